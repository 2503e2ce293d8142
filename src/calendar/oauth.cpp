/*
 * Signs a user in with OAuth's authorization code flow and PKCE, and renews access with a refresh
 * token. connect runs the whole sign-in: it opens a local listener, sends the user to the
 * provider's page, waits for the redirect, trades the code for tokens and stores the refresh
 * token. exchange_code and refresh_grant differ only in their fields; both post through
 * token_request, which authenticates the client and reads the reply with decode_token_response.
 * The verifier and the state live only as long as one connect call.
 */
#include "calendar/oauth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "calendar/pkce.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "http/http_client.hpp"

namespace nimbrel::calendar::oauth {
namespace {

std::shared_ptr<spdlog::logger> oauth_logger() { return log::get("nimbrel::calendar::oauth"); }

bool is_web_address(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
    }
  }
  return false;
}

// The provider's OAuth error code ("invalid_grant") when the body is a JSON object holding a
// short plain one; never the description, which may echo what was sent.
std::optional<std::string> oauth_error_code(const std::string& body) {
  auto json = json_depth::parse(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("error");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  const auto& code = it->get_ref<const std::string&>();
  // The code goes into an error message, so spaces, line breaks and long texts make it count as
  // absent, and the status error stands alone.
  if (code.empty() || code.size() > 64) return std::nullopt;
  for (char c : code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return std::nullopt;
  return code;
}

// One POST to the token endpoint with the client's authentication added.
Result<TokenResponse> token_request(const Client& client, http::Pairs fields) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = client.token_url;
  // The request carries the code or refresh token, and the client secret if there is one;
  // following a redirect could take them to another address.
  request.follow_redirects = false;
  request.timeout = http::kApiTimeout;
  request.max_body = kMaxTokenReplyBytes;
  request.headers = {{"Accept", "application/json"}};
  if (client.client_secret) {
    // RFC 6749 section 2.3.1: both form-encoded, then Basic.
    request.auth = http::Basic{http::percent_encode(client.client_id), http::percent_encode(*client.client_secret)};
  } else {
    // A client without a secret has no Basic header, so it names itself in the body. This has to
    // happen before the body is built from the fields.
    fields.emplace_back("client_id", client.client_id);
  }
  request.body = http::form_body(fields);
  http::Response response = NIMBREL_TRY(http::send(request));
  if (!response.success()) {
    Error error = http::check_status(response).error();
    // The provider's code becomes the innermost cause, with the status message around it.
    if (auto code = oauth_error_code(response.body)) error = Error::msg(*code).context(error.message());
    return fail(std::move(error));
  }
  return decode_token_response(response.body);
}

}  // namespace

// Every refusal gives the same short message and quotes nothing of the body, which may hold
// tokens.
Result<TokenResponse> decode_token_response(std::string_view body) {
  auto json = json_depth::parse(body);
  if (!json || !json->is_object()) return fail("decode the token response");
  TokenResponse out;
  auto access = json->find("access_token");
  if (access == json->end() || !access->is_string()) return fail("decode the token response");
  out.access_token = access->get<std::string>();
  // Absent and null both leave the refresh token empty, which is no error here; connect is the one
  // that insists on it.
  if (auto refresh = json->find("refresh_token"); refresh != json->end() && !refresh->is_null()) {
    if (!refresh->is_string()) return fail("decode the token response");
    out.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = json->find("expires_in"); expires != json->end() && !expires->is_null()) {
    // A number of seconds, some servers send it as text; taken no longer than a day before it
    // is added to the clock, so no value can overflow the expiry.
    constexpr double kMax = static_cast<double>(kMaxTokenLifetime.count());
    std::optional<double> seconds;
    // The unsigned case must come first: nlohmann's is_number_integer is true for unsigned numbers
    // too, and a value past the signed range would not survive the int64_t read.
    if (expires->is_number_unsigned()) seconds = std::min(static_cast<double>(expires->get<std::uint64_t>()), kMax);
    else if (expires->is_number_integer()) seconds = static_cast<double>(expires->get<std::int64_t>());
    else if (expires->is_number_float()) seconds = expires->get<double>();
    else if (expires->is_string()) {
      const auto& text = expires->get_ref<const std::string&>();
      // At most 11 digits, so stoll cannot overflow or throw. "3600" gives 3600, while "-5",
      // "3600.5" and an empty text leave `seconds` unset and fail below.
      if (!text.empty() && text.size() < 12 && text.find_first_not_of("0123456789") == std::string::npos)
        seconds = static_cast<double>(std::stoll(text));
    }
    // NaN, infinity and negative numbers are refused before the cast, whose result would be
    // undefined for a value that does not fit.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return fail("decode the token response");
    // The cast drops the fraction: 3599.9 becomes 3599 seconds.
    out.expires_in = std::chrono::seconds(static_cast<std::int64_t>(std::min(*seconds, kMax)));
  }
  return out;
}

Result<Client> basic_client(const ProviderSettings& settings, std::optional<std::string> redirect_uri) {
  if (settings.client_id.empty())
    return fail("no OAuth client id configured for this provider (set NIMBREL_*_CLIENT_ID at build time)");
  // Both addresses are checked before the user is sent to one and credentials to the other.
  if (!is_web_address(settings.auth_url) || !is_web_address(settings.token_url)) return fail("invalid endpoint address");
  Client client{.client_id = settings.client_id,
                .auth_url = settings.auth_url,
                .token_url = settings.token_url,
                .client_secret = std::nullopt,
                .redirect_uri = std::move(redirect_uri)};
  // An empty secret counts as none, so token_request sends the client id in the body and not a
  // Basic header with an empty password.
  if (settings.client_secret && !settings.client_secret->empty()) client.client_secret = settings.client_secret;
  return client;
}

std::string authorization_url(const Client& client, const ProviderSettings& settings, std::string_view state,
                              std::string_view code_challenge) {
  std::string scopes;
  for (const std::string& scope : settings.scopes) {
    if (!scopes.empty()) scopes += ' ';
    scopes += scope;
  }
  // Only the challenge travels through the browser; the verifier it was made from is first sent in
  // exchange_code, which lets the provider tie the two requests together.
  http::Pairs query = {{"response_type", "code"},
                       {"client_id", client.client_id},
                       {"state", std::string(state)},
                       {"code_challenge", std::string(code_challenge)},
                       {"code_challenge_method", "S256"}};
  if (client.redirect_uri) query.emplace_back("redirect_uri", *client.redirect_uri);
  query.emplace_back("scope", scopes);
  // These are added after the standard fields and do not replace one of the same name.
  for (const auto& pair : settings.extra_params) query.push_back(pair);
  return http::with_query(client.auth_url, query);
}

Result<TokenResponse> exchange_code(const Client& client, std::string_view code, std::string_view verifier) {
  http::Pairs fields = {{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  // OAuth wants the same redirect address here as in the authorization request, so both take it
  // from the client.
  if (client.redirect_uri) fields.emplace_back("redirect_uri", *client.redirect_uri);
  fields.emplace_back("code_verifier", std::string(verifier));
  return token_request(client, std::move(fields));
}

Result<TokenResponse> refresh_grant(const Client& client, std::string_view refresh_token) {
  return token_request(client, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
}

Result<std::string> connect(const ProviderSettings& settings, SecretStore& secrets, const OpenUrl& open,
                            const std::atomic<bool>& cancel, const RedirectSettings& redirect) {
  // The listener closes when this returns, whatever the outcome.
  RedirectListener listener = NIMBREL_TRY(RedirectListener::bind());
  // The listener has to be bound first, as its port is part of the redirect address.
  Client client = NIMBREL_TRY(basic_client(settings, listener.redirect_uri()));
  Pkce pkce = NIMBREL_TRY(new_pkce());
  std::string state = NIMBREL_TRY(new_state());

  // The page is opened only once the listener is bound, so even an immediate redirect finds the
  // port open.
  NIMBREL_TRY(open(authorization_url(client, settings, state, pkce.challenge)));
  // The log gets the account and port, not the state, code or tokens.
  oauth_logger()->info("waiting for the sign-in of {} on port {}", settings.keychain_account, listener.port());
  std::string code = NIMBREL_TRY(wait_for_redirect(listener, state, cancel, redirect));

  TokenResponse tokens = NIMBREL_TRY(with_context(exchange_code(client, code, pkce.verifier), "exchange authorization code"));
  // Without a refresh token the sign-in fails and nothing is stored, even though the access token
  // would work for now.
  if (!tokens.refresh_token) return fail("provider returned no refresh token");
  // The access token is returned only after this succeeds, so a caller that gets one knows that
  // the refresh token was stored.
  NIMBREL_TRY(with_context(secrets.store_secret(settings.keychain_account, *tokens.refresh_token),
                           "store refresh token in keychain"));
  oauth_logger()->info("{} connected", settings.keychain_account);
  return std::move(tokens.access_token);
}

}  // namespace nimbrel::calendar::oauth
