/*
 * Turns a calendar account into a source installed in the engine, either by a live connect or from
 * what is stored. A connect first takes the steps that can end it (the access request, the browser
 * sign-in, the feed check, the secret write) and calls set_provider after them, so an early return
 * leaves the engine as it was. The feed address that connect_ics stores is what restore_providers
 * later reads back to build the same source, and an account that cannot be restored is passed over
 * without stopping the others.
 */
#include "calendar/connect.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace nimbrel::calendar::connect {

namespace {

auto connect_logger() { return log::get("nimbrel::calendar::connect"); }

constexpr std::string_view kWebcal = "webcal://";
constexpr std::string_view kHttps = "https://";

// The host of an address ("scheme://[user@]host[:port]/..."), lower-cased; none when it has
// no scheme or an empty host.
std::optional<std::string> address_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  auto authority = url.substr(scheme_end + 3);
  // Cutting at the path first keeps a later '@' or ':' out of the host: me@Host:8443/a@b becomes
  // me@Host:8443 here, Host:8443 once the user part goes, and ends as "host".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host holds colons itself, so it ends at its bracket and not at the first
  // colon: [::1]:8443 gives [::1].
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

// Installs a web account's source after its sign-in; a failed label request gives the kind's
// fallback label.
Result<std::string> connect_web(Services& services, engine::Engine& engine, ProviderKind kind,
                                const OpenUrl& open, const CancelFlag& cancel, std::string_view fallback) {
  NIMBREL_TRY(services.sign_in(kind, open, cancel));
  auto web = services.web_source(kind);
  // The outcome is kept rather than tried, because the sign-in has already succeeded: a missing
  // label must not stop the source from being installed.
  auto label = web.account_label();
  engine.set_provider(std::move(web.source));
  return label ? std::move(*label) : std::string(fallback);
}

}  // namespace

std::optional<std::string_view> secret_account(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Google: return kGoogleAccount;
    case ProviderKind::Microsoft: return kMicrosoftAccount;
    case ProviderKind::Ics: return kIcsAccount;
    case ProviderKind::Apple: break;
  }
  return std::nullopt;
}

Result<std::string> connect_provider(Services& services, engine::Engine& engine, ProviderKind kind,
                                     const OpenUrl& open, const CancelFlag& cancel) {
  switch (kind) {
    case ProviderKind::Apple:
      NIMBREL_TRY(services.request_desktop_access());
      engine.set_provider(services.desktop_source());
      return std::string(kDesktopLabel);
    case ProviderKind::Google: return connect_web(services, engine, kind, open, cancel, kGoogleLabel);
    case ProviderKind::Microsoft: return connect_web(services, engine, kind, open, cancel, kMicrosoftLabel);
    case ProviderKind::Ics: break;
  }
  return fail("ICS connects via calendar_connect_ics");
}

Result<std::string> connect_ics(Services& services, engine::Engine& engine, const std::string& url) {
  auto feed = services.feed_source(url);
  auto name = NIMBREL_TRY(feed.check(local_date(LocalTime::now())));
  std::string label = std::move(name).or_else([&] { return address_host(url); }).value_or(std::string(kIcsLabel));
  // Stored before the install: if the secret store refuses the address, the early return comes
  // before the engine has changed.
  NIMBREL_TRY(services.secrets().store_secret(kIcsAccount, url));
  engine.set_provider(std::move(feed.source));
  return label;
}

Result<std::string> normalize_ics_url(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  // Both ends are inclusive, hence the + 1: with first 2 and last 10, nine characters stay.
  // All-blank text becomes an empty view, which matches neither scheme and fails below.
  text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (text.starts_with(kWebcal)) return std::string(kHttps) + std::string(text.substr(kWebcal.size()));
  if (text.starts_with(kHttps)) return std::string(text);
  return fail("the calendar link must start with https:// or webcal://");
}

void restore_providers(Services& services, engine::Engine& engine, const Config& config) {
  for (const auto& account : config.calendar_accounts) {
    const auto kind = parse_kind(account.provider);
    if (!kind) continue;
    if (*kind == ProviderKind::Apple) {
      if (services.desktop_access_granted()) engine.set_provider(services.desktop_source());
      continue;
    }
    // The dereference relies on the Apple branch above having continued, since that is the kind
    // without a secret account.
    auto secret = services.secrets().stored_secret(*secret_account(*kind));
    // Two layers to tell apart: an error means the store could not be read and is logged, while a
    // successful read with no value is skipped silently below.
    if (!secret) {
      connect_logger()->warn("{} {} restore failed: {}", kind_name(*kind), *kind == ProviderKind::Ics ? "url" : "token",
                     secret.error().describe());
      continue;
    }
    if (!*secret) continue;
    switch (*kind) {
      case ProviderKind::Ics: engine.set_provider(services.feed_source(**secret).source); break;
      // Google and Microsoft arrive here. Their secret is only tested for presence; its value is
      // not passed on.
      default: engine.set_provider(services.web_source(*kind).source); break;
    }
  }
}

}  // namespace nimbrel::calendar::connect
