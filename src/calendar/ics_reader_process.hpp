#pragma once
// One feed reader (ics_reader.hpp) as the program holds it: started for one text, asked one
// thing at a time, killed and reaped when dropped or when a request fails. It is a kept child
// (core/child_keeper.hpp): reaped as soon as it ends (an idle one that ends by itself is no
// zombie), killed by the kernel when the program ends, and ended by the exit hook before a
// restart.
//
// The text goes to the reader's input before its first request, written from the caller's
// buffer without a copy, with SIGPIPE blocked on the writing thread (a reader that died cannot end
// the program) and within the request's wall-clock limit; the note's page is a memfd of each
// reader's, which the program maps to read it. The answer is read into room that the asking
// thread keeps for its next one (up to a day's hold, ics::kMostHeldBytes, and its warnings), so
// that a day's answer after the first takes no new pages. A request fails when the
// reader crashes or is ended by a signal ("the reader crashed (signal 11)"; in the sanitizer
// build a crash ends with the sanitizer's exit code: "the reader crashed (exit code 1)"; "the
// reader was killed (signal 9)" by a SIGKILL the program did not send, likewise by a SIGTERM,
// SIGINT, SIGHUP, SIGUSR1 or any other signal nothing in the reader raises, and by a SIGXCPU or
// SIGPROF the reader noted as sent by a process or that ended it before it told them apart), when a processor-time limit ends it (the
// kernel's SIGXCPU or SIGPROF) or it passes a wall-clock limit ("the reader ran out of time":
// kEventWall on one event, kRequestWall on the whole request, twice that for the first, which also
// parses), or when its answer does not read or passes wire::kMaxAnswerBytes. The failure names
// the part of the feed the reader was on when it belonged to this request and its note was
// whole, except for the request's limits (its wall clock, its processor time: SIGXCPU), which no
// one part passed, and for a kill or a request to end from outside, which no part did. A
// wall-clock limit and a kill or a request to end from outside are what the machine did, not
// the text: the failure says so (`again`; `from_outside` for the kill). A crash's signal sent
// from outside (SIGSEGV, SIGABRT, ...) reads as a crash.
//
// Threads and locks: none of its own; one thread asks at a time (the caller's).
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/ics_reader.hpp"
#include "calendar/ics_wire.hpp"
#include "core/child_keeper.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel::calendar::ics {

// The wall-clock limits, a few times the processor-time limits, for a loaded machine.
inline constexpr std::chrono::seconds kEventWall = 4 * kEventCpu;
inline constexpr std::chrono::seconds kRequestWall = 4 * kRequestCpu;

// The reader beside the running program (as `nimbrel` finds `nimbrel-app`).
std::filesystem::path reader_beside_program();

// The wall-clock limits of a reader's requests (a test seam makes them small).
struct ReaderWalls {
  std::chrono::milliseconds event = kEventWall;
  std::chrono::milliseconds request = kRequestWall;
};

// How a request failed: what happened, and the part of the feed the reader was reading then, if
// any.
struct ReaderFailure {
  std::string what;
  std::optional<wire::SeenNote> on;
  // What the machine did rather than what the text does: a wall-clock limit passed (under load)
  // or a kill or a request to end the program did not send (`from_outside`). The next read tries
  // again.
  bool again = false;
  // A signal from outside ended the reader (the out-of-memory killer's SIGKILL, a memory killer's
  // SIGTERM in user space, a SIGUSR1, a SIGXCPU a process sent, ...): no part of the feed is named.
  bool from_outside = false;
  // The whole request passed its wall-clock limit (no one part did: `on` is empty).
  bool past_request_wall = false;
};

class ReaderProcess {
 public:
  // Starts `program`. Fails with "start the feed reader" over the system's error. `on_end` is
  // called once the reader has ended and was reaped while nobody waited for it (an idle one that
  // ended by itself), on the child keeper's thread (core/child_keeper.hpp).
  static Result<ReaderProcess> start(const std::filesystem::path& program, ReaderWalls walls = {},
                                     std::function<void()> on_end = {});

  ReaderProcess(ReaderProcess&& other) noexcept;
  ReaderProcess& operator=(ReaderProcess&& other) noexcept;
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;
  // Kills and reaps the reader.
  ~ReaderProcess();

  // Whether the reader still runs (an idle one ends by itself after kIdleExit).
  bool alive() const;
  // Asks, and waits for the answer; `text`, the feed's, is sent before the first request (and
  // ignored after it). After a failure the reader is gone.
  std::expected<wire::Answer, ReaderFailure> ask(const wire::Request& request, std::string_view text);
  // What the reader wrote to its standard error (its last 4 KiB).
  const std::string& error_output() const { return err_text_; }

 private:
  ReaderProcess() = default;
  // Ends the reader (killing it unless it ended) and says how, with its note.
  ReaderFailure end(std::string what_if_alive, bool ran_out_of_time);
  std::optional<wire::SeenNote> note_of_this_request() const;
  void release();

  KeptChild child_;
  ReaderWalls walls_;
  UniqueFd in_, out_, err_, pidfd_, note_fd_;
  const wire::Note* note_ = nullptr;  // the shared page, mapped read-only
  std::uint64_t requests_ = 0;
  std::string err_text_;
};

}  // namespace nimbrel::calendar::ics
