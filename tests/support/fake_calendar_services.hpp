#pragma once
// Stand-ins for the calendar web services on one loopback HTTPS server, answering as the real
// ones do: Google's and Microsoft's OAuth endpoints (authorisation with PKCE and state, code
// exchange, refresh, with Microsoft rotating refresh tokens), the Google Calendar API and
// Microsoft Graph (events of a day, the calendar or profile behind the label), each checking
// the bearer token. `trust()` gives the HTTP client's test seam that sends the services' real
// host names here, so the program talks to its usual addresses.
//
// ScriptedBrowser plays the user's browser for a sign-in: it follows the authorisation address,
// and the service's redirect back to the program's loopback listener, on a thread of its own.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "calendar/oauth.hpp"
#include "core/error.hpp"
#include "tests/support/https_server.hpp"

namespace nimbrel::testing {

enum class FakeService { Google, Microsoft };

class FakeCalendarServices {
 public:
  // One OAuth client's account at a service, and what its APIs answer.
  struct Account {
    std::string client_id;
    std::optional<std::string> client_secret;  // a confidential client (Google)
    bool rotate_refresh_tokens = false;        // a new refresh token with every refresh
    std::optional<int> expires_in = 3599;      // none: left out of token answers
    bool deny = false;                         // the user refuses the sign-in
    bool refresh_on_exchange = true;           // a refresh token comes with the code exchange
    std::chrono::milliseconds token_delay{0};  // how long each token request takes
    std::size_t token_padding = 0;             // bytes of filler added to each token answer
    // The events answer (JSON text) and its status; the label answer.
    std::string events_body = "{}";
    int events_status = 200;
    std::string label_body;

    // What happened.
    std::set<std::string> refresh_tokens;  // currently valid
    std::set<std::string> access_tokens;   // currently valid
    int authorizations = 0;
    int exchanges = 0;
    int refreshes = 0;
    int max_token_requests_at_once = 0;
    std::vector<std::string> events_targets;  // path and raw query of each events request
    std::vector<httplib::Headers> events_headers;
    std::vector<std::string> token_forms;  // bodies of the token requests, for secrecy checks

    int in_flight = 0;
    struct Grant {
      std::string challenge, redirect_uri;
    };
    std::map<std::string, Grant> codes;
  };

  FakeCalendarServices()
      : server_({"accounts.google.com", "oauth2.googleapis.com", "www.googleapis.com", "login.microsoftonline.com",
                 "graph.microsoft.com"}) {
    account(FakeService::Google).client_id = "1234-fake.apps.googleusercontent.com";
    account(FakeService::Google).client_secret = "GOCSPX-fake-client-secret-000000000";
    account(FakeService::Google).label_body = R"({"kind":"calendar#calendar","id":"person@example.com"})";
    account(FakeService::Microsoft).client_id = "00000000-0000-0000-0000-0000000fa4e0";
    account(FakeService::Microsoft).rotate_refresh_tokens = true;
    account(FakeService::Microsoft).label_body = R"({"userPrincipalName":"person@example.com","mail":"person@example.org"})";
    auto& r = server_.routes();
    r.Get("/o/oauth2/v2/auth", [this](const auto& q, auto& a) { authorize(FakeService::Google, q, a); });
    r.Get("/common/oauth2/v2.0/authorize", [this](const auto& q, auto& a) { authorize(FakeService::Microsoft, q, a); });
    r.Post("/token", [this](const auto& q, auto& a) { token(FakeService::Google, q, a); });
    r.Post("/common/oauth2/v2.0/token", [this](const auto& q, auto& a) { token(FakeService::Microsoft, q, a); });
    r.Get("/calendar/v3/calendars/primary/events", [this](const auto& q, auto& a) { events(FakeService::Google, q, a); });
    r.Get("/calendar/v3/calendars/primary", [this](const auto& q, auto& a) { label(FakeService::Google, q, a); });
    r.Get("/v1.0/me/calendarView", [this](const auto& q, auto& a) { events(FakeService::Microsoft, q, a); });
    r.Get("/v1.0/me", [this](const auto& q, auto& a) { label(FakeService::Microsoft, q, a); });
    server_.start();
  }

  // The seam that sends the services' host names here and trusts this server.
  http::test_seam::Settings trust() const { return server_.trust(); }
  const HttpsServer& server() const { return server_; }

  // Changes or reads an account under the lock.
  template <class F>
  auto with(FakeService service, F&& f) {
    std::lock_guard lock(mutex_);
    return f(account(service));
  }
  // The program's settings for the service, with this fake's client identifier and secret.
  calendar::oauth::ProviderSettings settings(FakeService service) {
    std::lock_guard lock(mutex_);
    calendar::oauth::ProviderSettings s =
        service == FakeService::Google ? calendar::oauth::google_settings() : calendar::oauth::microsoft_settings();
    s.client_id = account(service).client_id;
    s.client_secret = account(service).client_secret;
    return s;
  }
  // A refresh token the service accepts, as if a sign-in had happened earlier.
  std::string issue_refresh_token(FakeService service) {
    std::lock_guard lock(mutex_);
    return new_refresh_token(account(service));
  }
  // Makes every access token handed out so far invalid (they expired at the service).
  void expire_access_tokens(FakeService service) {
    std::lock_guard lock(mutex_);
    account(service).access_tokens.clear();
  }

 private:
  Account& account(FakeService service) { return service == FakeService::Google ? google_ : microsoft_; }

  static std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    unsigned char out[64] = {};
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
  }
  static std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
    return out;
  }
  static void json_error(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
  }
  std::string new_refresh_token(Account& a) {
    std::string token = (&a == &google_ ? "1//0g-refresh-" : "M.C5_BAY.refresh-") + std::to_string(++serial_);
    a.refresh_tokens.insert(token);
    return token;
  }
  std::string new_access_token(Account& a) {
    std::string token = (&a == &google_ ? "ya29.access-" : "EwBIA8l6-access-") + std::to_string(++serial_);
    a.access_tokens.insert(token);
    return token;
  }

  // The authorisation endpoint: checks the request as the services do, then sends the browser
  // back to the redirect address with a code and the state (or the refusal).
  void authorize(FakeService service, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account& a = account(service);
    ++a.authorizations;
    const std::string redirect = req.get_param_value("redirect_uri");
    if (req.get_param_value("client_id") != a.client_id || req.get_param_value("response_type") != "code" ||
        req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("code_challenge").empty() ||
        !redirect.starts_with("http://127.0.0.1:") || redirect.find('/', 17) != std::string::npos ||
        !req.has_param("state") || !req.has_param("scope")) {
      res.status = 400;
      res.set_content("invalid_request", "text/plain");
      return;
    }
    std::string state = httplib::encode_query_component(req.get_param_value("state"));
    if (a.deny) {
      res.set_redirect(redirect + "/?error=access_denied&state=" + state);
      return;
    }
    std::string code = "4/0Ad-code-" + std::to_string(++serial_);
    a.codes[code] = {req.get_param_value("code_challenge"), redirect};
    res.set_redirect(redirect + "/?state=" + state + "&code=" + httplib::encode_query_component(code) +
                     "&scope=" + httplib::encode_query_component(req.get_param_value("scope")));
  }

  bool client_authenticated(const Account& a, const httplib::Request& req) {
    std::string id = req.get_param_value("client_id"), secret = req.get_param_value("client_secret");
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Basic ")) {
      std::string pair = base64_decode(auth.substr(6));
      auto colon = pair.find(':');
      if (colon == std::string::npos) return false;
      id = httplib::decode_query_component(pair.substr(0, colon));
      secret = httplib::decode_query_component(pair.substr(colon + 1));
    }
    if (id != a.client_id) return false;
    return a.client_secret ? secret == *a.client_secret : secret.empty();
  }

  void token(FakeService service, const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      Account& a = account(service);
      a.token_forms.push_back(req.body + "|" + req.get_header_value("Authorization"));
      a.max_token_requests_at_once = std::max(a.max_token_requests_at_once, ++a.in_flight);
      delay = a.token_delay;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    Account& a = account(service);
    --a.in_flight;
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0)
      return json_error(res, 400, R"({"error":"invalid_request"})");
    if (!client_authenticated(a, req))
      return json_error(res, 401, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})");
    const std::string grant = req.get_param_value("grant_type");
    std::optional<std::string> refresh;
    if (grant == "authorization_code") {
      ++a.exchanges;
      auto it = a.codes.find(req.get_param_value("code"));
      if (it == a.codes.end() || it->second.redirect_uri != req.get_param_value("redirect_uri") ||
          s256(req.get_param_value("code_verifier")) != it->second.challenge)
        return json_error(res, 400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
      a.codes.erase(it);  // a code is good once
      if (a.refresh_on_exchange) refresh = new_refresh_token(a);
    } else if (grant == "refresh_token") {
      ++a.refreshes;
      const std::string old = req.get_param_value("refresh_token");
      if (!a.refresh_tokens.contains(old))
        return json_error(res, 400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
      if (a.rotate_refresh_tokens) {
        a.refresh_tokens.erase(old);
        refresh = new_refresh_token(a);
      }
    } else {
      return json_error(res, 400, R"({"error":"unsupported_grant_type"})");
    }
    nlohmann::json body = {{"access_token", new_access_token(a)}, {"token_type", "Bearer"}, {"scope", "calendar"}};
    if (a.expires_in) body["expires_in"] = *a.expires_in;
    if (refresh) body["refresh_token"] = *refresh;
    if (a.token_padding > 0) body["padding"] = std::string(a.token_padding, 'x');
    json_error(res, 200, body.dump());
  }

  bool authorised(FakeService service, const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && account(service).access_tokens.contains(auth.substr(7))) return true;
    json_error(res, 401,
               service == FakeService::Google
                   ? R"({"error":{"code":401,"message":"Request had invalid authentication credentials.","status":"UNAUTHENTICATED"}})"
                   : R"({"error":{"code":"InvalidAuthenticationToken","message":"Lifetime validation failed, the token is expired."}})");
    return false;
  }

  void events(FakeService service, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    Account& a = account(service);
    a.events_targets.push_back(req.target);
    a.events_headers.push_back(req.headers);
    if (!authorised(service, req, res)) return;
    json_error(res, a.events_status, a.events_body);
  }

  void label(FakeService service, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorised(service, req, res)) return;
    json_error(res, 200, account(service).label_body);
  }

  HttpsServer server_;
  std::mutex mutex_;
  Account google_, microsoft_;
  int serial_ = 0;
};

// The user's browser during a sign-in, for `oauth::connect`'s open function: on a thread of its
// own it follows the authorisation address at the fake services, then the redirect to the
// program's listener, and keeps the pages it was shown.
class ScriptedBrowser {
 public:
  struct Script {
    bool favicon_first = false;  // asks the listener for its icon before the redirect
    bool forged_state = false;   // first sends the redirect with another state
    bool follow = true;          // sends the real redirect
  };

  ScriptedBrowser(const FakeCalendarServices& services, Script script) : services_(services), script_(script) {}
  ~ScriptedBrowser() { join(); }

  // The open function: records the address and starts the browser.
  std::function<Result<void>(const std::string&)> opener() {
    return [this](const std::string& url) -> Result<void> {
      opened_ = url;
      thread_ = std::thread([this, url] { run(url); });
      return {};
    };
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& opened() const { return opened_; }
  // The listener's pages in the order they came (after join()).
  const std::vector<std::string>& pages() const { return pages_; }
  int authorization_status() const { return authorization_status_; }

 private:
  void run(const std::string& url) {
    // https://HOST/PATH?QUERY, served by the fake at 127.0.0.1.
    std::size_t path = url.find('/', 8);
    httplib::SSLClient service("127.0.0.1", services_.server().port());
    service.set_ca_cert_path(services_.server().ca_file().string());
    service.enable_server_certificate_verification(true);
    auto answer = service.Get(url.substr(path));
    if (!answer) return;
    authorization_status_ = answer->status;
    if (answer->status != 302) return;
    std::string location = answer->get_header_value("Location");  // http://127.0.0.1:PORT/?...
    std::size_t at = location.find('/', 7);
    std::string host_port = location.substr(7, at - 7);
    httplib::Client listener("127.0.0.1", std::stoi(host_port.substr(host_port.find(':') + 1)));
    listener.set_read_timeout(std::chrono::seconds(20));
    auto visit = [&](const std::string& target) {
      auto page = listener.Get(target);
      pages_.push_back(page ? std::to_string(page->status) + " " + page->body : "no answer");
    };
    std::string target = location.substr(at);
    if (script_.favicon_first) visit("/favicon.ico");
    if (script_.forged_state) {
      std::size_t s = target.find("state=");
      std::size_t e = target.find('&', s);
      visit(target.substr(0, s) + "state=forged" + (e == std::string::npos ? "" : target.substr(e)));
    }
    if (script_.follow) visit(target);
  }

  const FakeCalendarServices& services_;
  Script script_;
  std::string opened_;
  std::thread thread_;
  std::vector<std::string> pages_;
  int authorization_status_ = 0;
};

}  // namespace nimbrel::testing
