#pragma once
// Span commands: listing, reading and editing spans. Each parses its instant arguments, calls
// one store operation and answers its value; nothing is broadcast.
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "store/store.hpp"

namespace nimbrel::commands::spans {

Result<std::vector<Span>> list_spans(Store& store);
// The span and its lines; none when there is no such span.
Result<std::optional<SpanDetail>> get_span(Store& store, const std::string& id);
// A span saved for a calendar event (any event id, also an empty one) is a calendar span.
Result<Span> save_span(Store& store, const std::string& start, const std::string& end,
                       const std::string& title, const std::optional<std::string>& notes,
                       const std::optional<std::string>& event_id);
Result<Span> open_span(Store& store, const std::string& start, const std::string& title,
                       const std::optional<std::string>& notes);
Result<Span> close_span(Store& store, const std::string& id, const std::string& end);
Result<Span> edit_span(Store& store, const std::string& id, const std::string& title,
                       const std::optional<std::string>& notes);
Result<Span> append_to_span(Store& store, const std::string& id, const std::string& end);
Result<Span> prepend_to_span(Store& store, const std::string& id, const std::string& start);
// Succeeds also when there is no such span.
Result<void> delete_span(Store& store, const std::string& id);

// list_spans, get_span, save_span, open_span, close_span, edit_span, append_to_span,
// prepend_to_span, delete_span.
std::vector<Command> rows();

}  // namespace nimbrel::commands::spans
