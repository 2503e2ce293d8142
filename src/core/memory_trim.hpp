#pragma once
// Gives memory back to the system after large answers. A large answer (a span's transcript for
// the MCP server, a day's lines for the page) passes through several buffers of hundreds of
// kilobytes on a server thread; the allocator keeps what they freed in that thread's arena. Once
// no large answer has come for a second, the freed memory of every arena is handed back
// (malloc_trim), so an idle program returns to about the size it started with, while a steady
// stream of answers keeps reusing the memory it has.
//
// Threads and locks: one std::jthread, started with the first large answer and kept for the
// life of the process; one leaf mutex of its own.
//
// Memory: after every answer of 256 KiB or more (MCP bodies, written page answers)
// `memory::after_answer` (core/memory_trim) has a thread of its own call `malloc_trim` once no
// large answer came for a second, so an idle program gives back what large answers used; the
// allocator's own thresholds are left as they are.
#include <cstddef>

namespace nimbrel::memory {

// Answers from this size on count as large.
inline constexpr std::size_t kLargeAnswer = 256 * 1024;

// Notes an answer of `bytes` (written or about to be written).
void after_answer(std::size_t bytes);

}  // namespace nimbrel::memory
