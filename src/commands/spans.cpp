/*
 * Translates the page's span commands into store calls. Instant texts go through `local_instant`
 * first, so a malformed time is answered as an error before the store is called. Absent notes
 * become empty text on the way, and the store's value or error becomes the answer.
 */
#include "commands/spans.hpp"

#include "commands/time_args.hpp"

namespace nimbrel::commands::spans {

Result<std::vector<Span>> list_spans(Store& store) { return store.list_spans(); }

Result<std::optional<SpanDetail>> get_span(Store& store, const std::string& id) {
  return store.get_span_detail(id);
}

// Both times must parse before anything is saved; when both are bad, the error is the one for
// `start`. The presence of an event id, not its content, decides the source: an id of "" still
// gives a calendar span, while an absent one gives a user span.
Result<Span> save_span(Store& store, const std::string& start, const std::string& end,
                       const std::string& title, const std::optional<std::string>& notes,
                       const std::optional<std::string>& event_id) {
  auto from = NIMBREL_TRY(local_instant(start));
  auto to = NIMBREL_TRY(local_instant(end));
  auto source = event_id ? SpanSource::Calendar : SpanSource::User;
  // A view into the caller's `event_id`, valid for this call because that string outlives it.
  std::optional<std::string_view> event;
  if (event_id) event = *event_id;
  return store.create_span_with(from, to, title, notes.value_or(""), source, event);
}

// Only the start is known here, and the source is fixed to the user with no event; `close_span`
// takes the end later.
Result<Span> open_span(Store& store, const std::string& start, const std::string& title,
                       const std::optional<std::string>& notes) {
  auto from = NIMBREL_TRY(local_instant(start));
  return store.open_span_with(from, title, notes.value_or(""), SpanSource::User, std::nullopt);
}

Result<Span> close_span(Store& store, const std::string& id, const std::string& end) {
  // A bad `end` returns from inside this argument, so the store is not called.
  return store.close_span(id, NIMBREL_TRY(local_instant(end)));
}

Result<Span> edit_span(Store& store, const std::string& id, const std::string& title,
                       const std::optional<std::string>& notes) {
  // The store cannot tell absent notes from empty ones: leaving `notes` out of an edit passes "",
  // not a request to keep the old notes.
  return store.edit_span(id, title, notes.value_or(""));
}

Result<Span> append_to_span(Store& store, const std::string& id, const std::string& end) {
  return store.append_to_span(id, NIMBREL_TRY(local_instant(end)));
}

Result<Span> prepend_to_span(Store& store, const std::string& id, const std::string& start) {
  return store.prepend_to_span(id, NIMBREL_TRY(local_instant(start)));
}

Result<void> delete_span(Store& store, const std::string& id) {
  // Only the store's error is passed on; whatever it returns on success is dropped.
  NIMBREL_TRY(store.delete_span(id));
  return {};
}

// The numbers given to `text` and `opt_text` are positions in the row's own argument list, so in
// `save_span` 3 is `notes` and 4 is `eventId`. Inserting or reordering arguments means renumbering
// them in the handler.
std::vector<Command> rows() {
  using enum ArgKind;
  return {
      {"list_spans", {}, kSync, [](const Context& c, Args&) { return reply(list_spans(*c.state->store)); }},
      {"get_span", {{"id", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(get_span(*c.state->store, a.text(0))); }},
      {"save_span", {{"start", Text}, {"end", Text}, {"title", Text}, {"notes", OptText}, {"eventId", OptText}},
       kSync,
       [](const Context& c, Args& a) {
         return reply(save_span(*c.state->store, a.text(0), a.text(1), a.text(2), a.opt_text(3), a.opt_text(4)));
       }},
      {"open_span", {{"start", Text}, {"title", Text}, {"notes", OptText}}, kSync,
       [](const Context& c, Args& a) {
         return reply(open_span(*c.state->store, a.text(0), a.text(1), a.opt_text(2)));
       }},
      {"close_span", {{"id", Text}, {"end", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(close_span(*c.state->store, a.text(0), a.text(1))); }},
      {"edit_span", {{"id", Text}, {"title", Text}, {"notes", OptText}}, kSync,
       [](const Context& c, Args& a) {
         return reply(edit_span(*c.state->store, a.text(0), a.text(1), a.opt_text(2)));
       }},
      {"append_to_span", {{"id", Text}, {"end", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(append_to_span(*c.state->store, a.text(0), a.text(1))); }},
      {"prepend_to_span", {{"id", Text}, {"start", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(prepend_to_span(*c.state->store, a.text(0), a.text(1))); }},
      {"delete_span", {{"id", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(delete_span(*c.state->store, a.text(0))); }},
  };
}

}  // namespace nimbrel::commands::spans
