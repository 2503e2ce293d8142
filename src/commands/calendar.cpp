/*
 * Implements the calendar commands on top of three parts of AppState that may be absent: the
 * engine, the account services and the transcript store. Each handler first turns what it needs
 * into a pointer or an error, then works on the engine, and the handlers that change something go
 * on to broadcast the new state. Accounts live in two places, as sources in the engine and as
 * stored entries in the configuration, so connecting and disconnecting touch both, the engine
 * first. The table at the end binds each command name to its handler and turns results into JSON.
 */
#include "commands/calendar.hpp"

#include <algorithm>
#include <atomic>
#include <format>
#include <memory>
#include <utility>

#include "calendar/connect.hpp"
#include "calendar/sync.hpp"
#include "commands/time_args.hpp"
#include "core/events.hpp"
#include "core/log.hpp"

namespace nimbrel::commands::calendar {

namespace cal = nimbrel::calendar;
namespace connect = nimbrel::calendar::connect;
using cal::engine::Engine;

namespace {

auto calendar_logger() { return log::get("nimbrel::commands"); }

// The pointer is borrowed from the state and never null on success, so callers use it without a
// check; it must not be kept beyond the state's life.
Result<Engine*> engine_of(const AppState& state) {
  if (!state.calendar) return fail("calendar is not available");
  return state.calendar.get();
}

Result<connect::Services*> services_of(const AppState& state) {
  if (!state.calendar_services) return fail("calendar accounts are not available");
  return state.calendar_services.get();
}

Result<Store*> store_of(const AppState& state) {
  if (!state.store) return fail("transcript store is not available");
  return state.store.get();
}

// Runs before the engine and the services are looked up, so a wrong name is what the page hears
// about even when those are absent: "foo" gives "unknown provider: foo".
Result<ProviderKind> parse_provider(const std::string& text) {
  if (auto kind = cal::parse_kind(text)) return *kind;
  return fail(std::format("unknown provider: {}", text));
}

std::vector<ProviderKind> enabled_kinds(AppState& state) {
  // The lock is a temporary that lasts until the list is built and ends with this statement, so
  // callers hold a plain copy and can go on to slow engine calls without blocking the
  // configuration.
  return cal::enabled_kinds(state.config.lock()->calendar_accounts);
}

// The account list from the stored accounts, built under the configuration lock (held by the
// caller).
std::vector<AccountStatus> account_rows(const Config& config, const Engine* engine) {
  // The rows follow kAllKinds, not the stored order, so the page gets a row for a kind that was
  // never connected too.
  std::vector<AccountStatus> rows;
  for (const auto kind : cal::kAllKinds) {
    AccountStatus row;
    row.provider = kind;
    // Asked of the engine alone: a kind can have a stored account and still show as not connected,
    // and without an engine every row does.
    row.connected = engine && engine->has_provider(kind);
    // Finds the first stored account of the kind; later ones are ignored. With none, the label and
    // the switch keep the defaults of AccountStatus.
    const auto stored = std::ranges::find(config.calendar_accounts, cal::kind_name(kind), &CalendarAccount::provider);
    if (stored != config.calendar_accounts.end()) {
      row.label = stored->label;
      row.enabled = stored->enabled;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Uses ordered_json so that the reply keeps the keys in the order to_json wrote them.
nlohmann::ordered_json accounts_json(const std::vector<AccountStatus>& rows) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(cal::to_json(row));
  return list;
}

nlohmann::ordered_json events_json(const std::vector<CalendarEvent>& events) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& event : events) list.push_back(cal::to_json(event));
  return list;
}

void emit_status(AppHandle& app, const std::vector<AccountStatus>& rows) {
  // The conversion to plain json sorts the keys by name, so the broadcast can differ from the
  // reply in key order, though not in content.
  app.emit(events::calendar_status, nlohmann::json(accounts_json(rows)));
}

void emit_pending(AppHandle& app, const Engine& engine) {
  app.emit(events::calendar_pending, nlohmann::json(cal::sync::to_json(engine.pending())));
}

// Removes every stored account of the kind (and appends `added`), then saves; a failed save
// keeps the change in memory, matching the engine, which keeps the source it installed or
// removed before.
Result<void> replace_accounts(AppState& state, ProviderKind kind, std::optional<CalendarAccount> added) {
  // Held from the removal to the end of the save, so nobody sees the list without the kind's
  // account in between, and what is written is what was just changed.
  auto config = state.config.lock();
  std::erase_if(config->calendar_accounts, [&](const auto& a) { return a.provider == cal::kind_name(kind); });
  if (added) config->calendar_accounts.push_back(std::move(*added));
  return config->save(state.app_dir);
}

// The opener as the sign-in wants it: the address in the user's browser.
connect::OpenUrl browser_opener(AppHandle& app) {
  // Captures the handle by reference, so the opener must not be called after the handle is gone;
  // calendar_connect only passes it to a call it waits for.
  return [&app](const std::string& url) -> Result<void> {
    if (auto opened = app.open_url(url); !opened) return fail(std::format("open browser: {}", opened.error().message()));
    return {};
  };
}

// Runs after calendar_list_events answered from the cache: fetches the day and tells the page
// when it differs from what it was given.
void refresh_in_background(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                           cal::Date date, const std::vector<CalendarEvent>& shown) {
  // Not checked for null: calendar_list_events has already got past engine_of before it queues
  // this task.
  auto* engine = state->calendar.get();
  auto fresh = engine->events_for_day(enabled_kinds(*state), date, LocalTime::now());
  // The page already has its answer by now, so a failure can only be logged; the cached events it
  // was shown stay as they are.
  if (!fresh) {
    calendar_logger()->warn("calendar background refresh failed for {}: {}", format_day(date), fresh.error().describe());
    return;
  }
  // Sends only the day, not the events, so the page has to ask for that day again to see the
  // change.
  if (*fresh != shown) app->emit(events::calendar_events, format_day(date));
}

}  // namespace

std::vector<AccountStatus> calendar_list_accounts(AppState& state) {
  auto config = state.config.lock();
  return account_rows(*config, state.calendar.get());
}

Result<std::vector<AccountStatus>> record_account(AppHandle& app, AppState& state, ProviderKind kind,
                                                  std::string label) {
  // A failed save returns from here, before the broadcast. The lock taken inside is released again
  // before the list is built, which takes it anew.
  NIMBREL_TRY(replace_accounts(state, kind, CalendarAccount{std::string(cal::kind_name(kind)), std::move(label), true}));
  auto rows = calendar_list_accounts(state);
  emit_status(app, rows);
  return rows;
}

Result<std::vector<AccountStatus>> calendar_connect(AppHandle& app, AppState& state, const std::string& provider) {
  const auto kind = NIMBREL_TRY(parse_provider(provider));
  auto* engine = NIMBREL_TRY(engine_of(state));
  auto* services = NIMBREL_TRY(services_of(state));

  // This connect's flag replaces that of an older one, which is raised: a sign-in still waiting
  // for its browser ends.
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  // Say connect A waits with flag fA and B starts: the slot now holds fB and fA is raised. When A
  // ends it finds fB, not fA, and leaves the slot alone, so a cancel still reaches B. The lock
  // covers only the swap.
  if (auto older = std::exchange(*state.connect_cancel.lock(), flag)) older->store(true);

  // Kept as a Result and not unwrapped yet: returning here on a failed or cancelled sign-in would
  // skip the step below and leave a finished connect's flag in the slot.
  auto label = connect::connect_provider(*services, *engine, kind, browser_opener(app), flag);
  {
    // Only this connect's own flag: a newer connect's stays in place.
    auto slot = state.connect_cancel.lock();
    if (*slot == flag) slot->reset();
  }
  return record_account(app, state, kind, NIMBREL_TRY(std::move(label)));
}

Result<std::vector<AccountStatus>> calendar_connect_ics(AppHandle& app, AppState& state, const std::string& url) {
  // The address is checked first, so a malformed one is refused before any source is installed;
  // later steps use only the normalised form.
  const auto address = NIMBREL_TRY(connect::normalize_ics_url(url));
  auto* engine = NIMBREL_TRY(engine_of(state));
  auto* services = NIMBREL_TRY(services_of(state));
  auto label = NIMBREL_TRY(connect::connect_ics(*services, *engine, address));
  return record_account(app, state, ProviderKind::Ics, std::move(label));
}

void calendar_connect_cancel(AppState& state) {
  auto slot = state.connect_cancel.lock();
  // Taking the flag out empties the slot, so a second cancel does nothing, and the ending connect
  // finds the slot no longer holds its flag and leaves it.
  if (auto flag = std::exchange(*slot, nullptr)) flag->store(true);
}

Result<std::vector<AccountStatus>> calendar_disconnect(AppHandle& app, AppState& state, const std::string& provider) {
  const auto kind = NIMBREL_TRY(parse_provider(provider));
  auto* engine = NIMBREL_TRY(engine_of(state));
  const auto secret = connect::secret_account(kind);
  connect::Services* services = nullptr;
  // Fetched before anything is removed: if the kind has a secret but the services are absent, the
  // command fails with the source still installed. Kinds without a secret do not need the
  // services.
  if (secret) services = NIMBREL_TRY(services_of(state));

  engine->remove_provider(kind);
  if (secret) NIMBREL_TRY(services->secrets().forget_secret(*secret));
  NIMBREL_TRY(replace_accounts(state, kind, std::nullopt));
  auto rows = calendar_list_accounts(state);
  emit_status(app, rows);
  return rows;
}

Result<void> calendar_sync_now(AppHandle& app, AppState& state) {
  auto* engine = NIMBREL_TRY(engine_of(state));
  auto* store = NIMBREL_TRY(store_of(state));
  // Must come before the fetch below, which could otherwise be met from events already held.
  engine->invalidate();
  // Read once and used for both steps, so an account switched on or off meanwhile cannot make the
  // pass look at other kinds than those fetched.
  const auto kinds = enabled_kinds(state);
  engine->prefetch_week(kinds, LocalTime::now());
  const auto outcome = NIMBREL_TRY(engine->tick(*store, kinds, LocalTime::now()));
  // The two outcomes are independent; a pass that changed nothing sends no broadcast.
  if (outcome.spans_changed) app.emit(events::spans_changed, nullptr);
  if (outcome.pending_changed) emit_pending(app, *engine);
  return {};
}

Result<std::vector<CalendarEvent>> calendar_list_events(const Context& context, const std::string& date_text) {
  const auto date = NIMBREL_TRY(date_arg(date_text));
  auto* engine = NIMBREL_TRY(engine_of(*context.state));
  const auto kinds = enabled_kinds(*context.state);
  const auto now = LocalTime::now();
  if (auto cached = engine->cached_events(kinds, date, now)) {
    // Copies the events into the task before the return below moves them out, so these two steps
    // must keep their order. The shared pointers keep the handle and the state alive until the
    // task has run.
    context.pool->spawn([app = context.app, state = context.state, date, shown = *cached] {
      refresh_in_background(app, state, date, shown);
    });
    return std::move(*cached);
  }
  // Nothing cached: the caller waits for the fetch and gets its error, and no background task is
  // started.
  return engine->events_for_day(kinds, date, now);
}

Result<std::vector<PendingSpan>> calendar_pending(AppState& state) { return NIMBREL_TRY(engine_of(state))->pending(); }

Result<void> calendar_save_pending(AppHandle& app, AppState& state, const std::string& event_id) {
  auto* engine = NIMBREL_TRY(engine_of(state));
  auto* store = NIMBREL_TRY(store_of(state));
  // Success may still carry no span, in which case only the pending list is sent again.
  const auto span = NIMBREL_TRY(engine->save_pending_now(*store, event_id, LocalTime::now()));
  if (span) app.emit(events::spans_changed, nullptr);
  emit_pending(app, *engine);
  return {};
}

Result<void> calendar_discard_pending(AppHandle& app, AppState& state, const std::string& event_id) {
  auto* engine = NIMBREL_TRY(engine_of(state));
  engine->discard_pending(event_id);
  emit_pending(app, *engine);
  return {};
}

// Arguments are read by position, so each index and accessor must match the row's argument list; a
// mismatch throws, and run_command turns that into an error answer. Rows whose handlers fetch or
// sign in are marked kAsync to keep the delivering thread free.
std::vector<Command> rows() {
  using enum ArgKind;
  return {
      {"calendar_list_accounts", {}, kSync,
       [](const Context& c, Args&) { return reply(accounts_json(calendar_list_accounts(*c.state))); }},
      {"calendar_connect", {{"provider", Text}}, kAsync,
       [](const Context& c, Args& a) {
         // transform converts only a success to JSON; an error passes through to reply unchanged.
         return reply(calendar_connect(*c.app, *c.state, a.text(0)).transform(accounts_json));
       }},
      {"calendar_connect_ics", {{"url", Text}}, kAsync,
       [](const Context& c, Args& a) {
         return reply(calendar_connect_ics(*c.app, *c.state, a.text(0)).transform(accounts_json));
       }},
      {"calendar_connect_cancel", {}, kSync,
       [](const Context& c, Args&) {
         calendar_connect_cancel(*c.state);
         return reply(Result<void>{});
       }},
      {"calendar_disconnect", {{"provider", Text}}, kSync,
       [](const Context& c, Args& a) {
         return reply(calendar_disconnect(*c.app, *c.state, a.text(0)).transform(accounts_json));
       }},
      {"calendar_sync_now", {}, kAsync, [](const Context& c, Args&) { return reply(calendar_sync_now(*c.app, *c.state)); }},
      {"calendar_list_events", {{"date", Text}}, kAsync,
       [](const Context& c, Args& a) { return reply(calendar_list_events(c, a.text(0)).transform(events_json)); }},
      {"calendar_pending", {}, kSync,
       [](const Context& c, Args&) {
         return reply(calendar_pending(*c.state).transform(
             [](const auto& pending) { return cal::sync::to_json(pending); }));
       }},
      {"calendar_save_pending", {{"eventId", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(calendar_save_pending(*c.app, *c.state, a.text(0))); }},
      {"calendar_discard_pending", {{"eventId", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(calendar_discard_pending(*c.app, *c.state, a.text(0))); }},
  };
}

}  // namespace nimbrel::commands::calendar
