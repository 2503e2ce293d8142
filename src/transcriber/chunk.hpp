#pragma once
// A recognised line as the page receives it, and how it reaches the page live:
// "transcript:line" for a new line, "transcript:line_updated" when a joined turn rewrote the
// previous one, both with `chunk_payload` as their payload.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/local_time.hpp"

namespace nimbrel::transcriber {

// One recognised line as broadcast.
struct Chunk {
  LocalTime start;                    // local start time with its offset
  std::chrono::nanoseconds duration{};
  std::string text;
  std::optional<std::string> lang;    // none: the line carries no language
};

enum class ChunkKind { New, Updated };

// "transcript:line" or "transcript:line_updated".
std::string_view event_name(ChunkKind kind);

// {"t", "d", "text", "lang"} in that order. `t` is RFC 3339 with the numeric offset, +00:00 at
// offset zero (never "Z": the page reads this form, unlike the day files' one), the fraction
// left out on a whole second and otherwise 3, 6 or 9 digits; `d` is the duration in whole
// milliseconds (the fraction dropped, a negative duration as 0); `lang` is null without a
// language.
nlohmann::ordered_json chunk_payload(const Chunk& chunk);

}  // namespace nimbrel::transcriber
