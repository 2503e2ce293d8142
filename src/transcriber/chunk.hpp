#pragma once
// How a stored line reaches the page live: "transcript:line" for a new line,
// "transcript:line_updated" when a joined turn rewrote the previous one. The payload of both is
// recording::chunk_payload's.
#include <string_view>

#include "recording/line_payload.hpp"

namespace nimbrel::transcriber {

using recording::Chunk;

enum class ChunkKind { New, Updated };

// "transcript:line" or "transcript:line_updated".
std::string_view event_name(ChunkKind kind);

}  // namespace nimbrel::transcriber
