// A feed reader for the tests of the feed source's failure handling: the real reader's loop,
// which fails on chosen events as a reader can fail, whatever libical does with any text. The
// event's UID chooses:
//   "crash-…"    a segmentation fault (in the sanitizer build, the sanitizer's exit);
//   "crash-moved-…"  the same, on an override (a moved occurrence) only;
//   "crash-rid-…"  the same, as its master reads an override's RECURRENCE-ID only;
//   "hang-…"     waits forever, using no processor time;
//   "spin-…"     uses processor time until a limit ends it;
//   "xcpu-…"     the same, with the event's own limit disarmed: the request's ends it (SIGXCPU);
//   "killed-…"   ends itself with SIGKILL, as the out-of-memory killer would;
//   "garbage-…"  writes what is not an answer and exits.
// With NIMBREL_TEST_READER=crash-at-start it crashes before it reads anything; with
// NIMBREL_TEST_READER_LOG set it appends a line "start" to that file as it starts; with
// NIMBREL_TEST_READER_HANGING set, a reader that begins to wait on a "hang-…" event writes its
// process id and whether it may dump core ("pid 0" or "pid 1") to that file; with
// NIMBREL_TEST_READER_REQUEST_CPU set, that many seconds are a request's processor time; with
// NIMBREL_TEST_READER_IDLE set, it ends by itself after that many seconds without a request; with
// NIMBREL_TEST_READER_EVENTS set, it appends a line "UID" to that file for each event it reads;
// with NIMBREL_TEST_READER_PARSING set, it writes its process id to that file (whole, by a rename)
// once the text is in, as its parse begins. With NIMBREL_TEST_READER_STOP_AT and
// NIMBREL_TEST_READER_STOPPED set, the first reader (of all those a test starts) to come to that
// moment of its life writes its process id to the second file (whole, by a rename) and waits there
// for a signal, forever; a moment is one of "start" (before the reader's loop begins, its
// signals' handlers not set yet), "parse" (the text in, as its parse begins), "master",
// "override" (before such an event is read), "zone" (before a zone of the feed's own is worked out,
// as an event is read), "rid" (before an override's RECURRENCE-ID is read, as its master is read),
// "last" (a day's last event done, before its answer), or a number N: the Nth of those moments
// of any kind, counted from 1 over the reader's life.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "calendar/ics_reader.hpp"

namespace {

void spin() {
  for (volatile unsigned long n = 0;; n = n + 1) {
  }
}

// Writes the process id to `path`, whole (by a rename).
void write_pid(const std::string& path) {
  const std::string part = path + ".part";
  std::ofstream(part) << ::getpid() << '\n';
  std::rename(part.c_str(), path.c_str());
}

// The stop of NIMBREL_TEST_READER_STOP_AT: at that moment, the first reader to come there names
// itself and waits for a signal.
void moment(std::string_view kind) {
  static int count = 0;
  ++count;
  const char* at = std::getenv("NIMBREL_TEST_READER_STOP_AT");
  const char* stopped = std::getenv("NIMBREL_TEST_READER_STOPPED");
  if (!at || !stopped || (std::string_view(at) != kind && std::to_string(count) != at)) return;
  const std::string claim = std::string(stopped) + ".claim";
  const int fd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;  // another reader stopped there
  ::close(fd);
  write_pid(stopped);
  for (;;) ::pause();
}

}  // namespace

int main() {
  using nimbrel::calendar::ics::FeedEvent;
  if (const char* log = std::getenv("NIMBREL_TEST_READER_LOG")) std::ofstream(log, std::ios::app) << "start\n";
  moment("start");
  if (const char* mode = std::getenv("NIMBREL_TEST_READER"); mode && std::string_view(mode) == "crash-at-start")
    ::raise(SIGSEGV);
  std::chrono::seconds request_cpu = nimbrel::calendar::ics::kRequestCpu;
  if (const char* cpu = std::getenv("NIMBREL_TEST_READER_REQUEST_CPU")) request_cpu = std::chrono::seconds(std::atoi(cpu));
  std::chrono::seconds idle_exit = nimbrel::calendar::ics::kIdleExit;
  if (const char* idle = std::getenv("NIMBREL_TEST_READER_IDLE")) idle_exit = std::chrono::seconds(std::atoi(idle));
  nimbrel::calendar::ics::serve_reader(
      [](const FeedEvent* part, bool aside) {
        if (!part) return moment("last");
        const FeedEvent& event = *part;
        const bool an_override = event.kind == FeedEvent::Kind::Override;
        moment(event.kind == FeedEvent::Kind::Zone ? "zone"
               : aside                            ? "rid"
               : an_override                      ? "override"
                                                  : "master");
        if (const char* events = std::getenv("NIMBREL_TEST_READER_EVENTS"); events && !aside)
          std::ofstream(events, std::ios::app) << event.uid << '\n';
        if (event.uid.starts_with("crash-rid-")) {
          if (aside && an_override) ::raise(SIGSEGV);
          return;
        }
        if (aside) return;
        if (event.uid.starts_with("crash-moved-")) {
          if (an_override) ::raise(SIGSEGV);
        } else if (event.uid.starts_with("crash-")) {
          ::raise(SIGSEGV);
        }
        if (event.uid.starts_with("hang-")) {
          if (const char* hanging = std::getenv("NIMBREL_TEST_READER_HANGING"))
            std::ofstream(hanging) << ::getpid() << ' ' << ::prctl(PR_GET_DUMPABLE) << '\n';
          for (;;) ::pause();
        }
        if (event.uid.starts_with("spin-")) spin();
        if (event.uid.starts_with("xcpu-")) {
          const itimerval off{};
          ::setitimer(ITIMER_PROF, &off, nullptr);
          spin();
        }
        if (event.uid.starts_with("killed-")) ::raise(SIGKILL);
        if (event.uid.starts_with("garbage-")) {
          constexpr std::string_view text = "this is not an answer\n";
          [[maybe_unused]] auto written = ::write(1, text.data(), text.size());
          ::_exit(0);
        }
      },
      request_cpu, idle_exit, [] {
        if (const char* parsing = std::getenv("NIMBREL_TEST_READER_PARSING")) write_pid(parsing);
        moment("parse");
      });
}
