#pragma once
// Transcript commands: listing, reading, counting and purging day files. Each parses its date
// or instant arguments, calls one store operation and answers its value; nothing is broadcast.
//
// Transcript and span commands (`commands/transcript.*`, `commands/spans.*`) parse dates
// ("%Y-%m-%d") and RFC 3339 instants (`commands/time_args.*`: `date_arg`, `local_instant`, with the
// date-time reader's messages such as "premature end of input"), convert instants to the machine's
// zone and call one `Store` operation each. Storage commands call `commands::storage` under the
// configuration lock. None of them broadcasts an event.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "store/store.hpp"

namespace nimbrel::commands::transcript {

// The days that have a day file, ascending, as "YYYY-MM-DD".
Result<std::vector<std::string>> list_days(Store& store);
// The day's lines as compact JSON text.
Result<JsonText> load_transcript(Store& store, const std::string& date);
Result<std::vector<std::uint16_t>> load_minimap(Store& store, const std::string& date,
                                                std::uint64_t bucket_count);
Result<std::uint64_t> purge_range(Store& store, const std::string& start, const std::string& end);
Result<std::uint64_t> purge_day(Store& store, const std::string& date);

// list_days, load_transcript, load_minimap, purge_range, purge_day.
std::vector<Command> rows();

}  // namespace nimbrel::commands::transcript
