/*
 * Builds what the page gets for a recognised line: the event name, and a JSON object whose keys
 * keep the order of assignment.
 */
#include "transcriber/chunk.hpp"

#include "core/events.hpp"

namespace nimbrel::transcriber {

std::string_view event_name(ChunkKind kind) {
  return kind == ChunkKind::Updated ? events::transcript_line_updated : events::transcript_line;
}

nlohmann::ordered_json chunk_payload(const Chunk& chunk) {
  std::string t = format_rfc3339_numeric(chunk.start);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(chunk.duration).count();
  nlohmann::ordered_json payload;
  payload["t"] = std::move(t);
  // Clamped before the cast, as -5 would wrap to a huge unsigned number.
  payload["d"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  payload["text"] = chunk.text;
  payload["lang"] = chunk.lang ? nlohmann::ordered_json(*chunk.lang) : nlohmann::ordered_json(nullptr);
  return payload;
}

}  // namespace nimbrel::transcriber
