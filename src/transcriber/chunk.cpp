#include "transcriber/chunk.hpp"

namespace nimbrel::transcriber {

std::string_view event_name(ChunkKind kind) {
  return kind == ChunkKind::Updated ? "transcript:line_updated" : "transcript:line";
}

}  // namespace nimbrel::transcriber
