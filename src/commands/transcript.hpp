#pragma once
// Transcript commands (reading, counting and purging day files) and span commands (listing,
// reading and editing spans). Each parses its date or instant arguments, calls one store
// operation and answers its value; nothing is broadcast.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"

namespace nimbrel::commands {

// An instant argument (RFC 3339 with an offset) in the machine's time zone, or the reader's
// message.
std::expected<LocalTime, std::string> local_instant(const std::string& text);

namespace transcript {
Answer list_days(Store& store);
Answer load_transcript(Store& store, const std::string& date);
Answer load_minimap(Store& store, const std::string& date, std::uint64_t bucket_count);
Answer purge_range(Store& store, const std::string& start, const std::string& end);
Answer purge_day(Store& store, const std::string& date);
}  // namespace transcript

namespace spans {
Answer list_spans(Store& store);
Answer get_span(Store& store, const std::string& id);
Answer save_span(Store& store, const std::string& start, const std::string& end,
                 const std::string& title, const std::optional<std::string>& notes,
                 const std::optional<std::string>& event_id);
Answer open_span(Store& store, const std::string& start, const std::string& title,
                 const std::optional<std::string>& notes);
Answer close_span(Store& store, const std::string& id, const std::string& end);
Answer edit_span(Store& store, const std::string& id, const std::string& title,
                 const std::optional<std::string>& notes);
Answer append_to_span(Store& store, const std::string& id, const std::string& end);
Answer prepend_to_span(Store& store, const std::string& id, const std::string& start);
Answer delete_span(Store& store, const std::string& id);
}  // namespace spans

}  // namespace nimbrel::commands
