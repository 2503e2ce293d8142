// A feed reader for the tests of the feed source's failure handling: the real reader's loop,
// which fails on chosen events as a reader can fail, whatever libical does with any text. The
// event's UID chooses:
//   "crash-…"    a segmentation fault (in the sanitizer build, the sanitizer's exit);
//   "crash-moved-…"  the same, on an override (a moved occurrence) only;
//   "hang-…"     waits forever, using no processor time;
//   "spin-…"     uses processor time until a limit ends it;
//   "garbage-…"  writes what is not an answer and exits.
// With NIMBREL_TEST_READER=crash-at-start it crashes before it reads anything; with
// NIMBREL_TEST_READER_LOG set it appends a line "start" to that file as it starts; with
// NIMBREL_TEST_READER_HANGING set, a reader that begins to wait on a "hang-…" event writes its
// process id and whether it may dump core ("pid 0" or "pid 1") to that file.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "calendar/ics_reader.hpp"

int main() {
  if (const char* log = std::getenv("NIMBREL_TEST_READER_LOG")) std::ofstream(log, std::ios::app) << "start\n";
  if (const char* mode = std::getenv("NIMBREL_TEST_READER"); mode && std::string_view(mode) == "crash-at-start")
    ::raise(SIGSEGV);
  nimbrel::calendar::ics::serve_reader([](const nimbrel::calendar::ics::FeedEvent& event) {
    if (event.uid.starts_with("crash-moved-")) {
      if (event.override) ::raise(SIGSEGV);
    } else if (event.uid.starts_with("crash-")) {
      ::raise(SIGSEGV);
    }
    if (event.uid.starts_with("hang-")) {
      if (const char* hanging = std::getenv("NIMBREL_TEST_READER_HANGING"))
        std::ofstream(hanging) << ::getpid() << ' ' << ::prctl(PR_GET_DUMPABLE) << '\n';
      for (;;) ::pause();
    }
    if (event.uid.starts_with("spin-"))
      for (volatile unsigned long n = 0;; n = n + 1) {
      }
    if (event.uid.starts_with("garbage-")) {
      constexpr std::string_view text = "this is not an answer\n";
      [[maybe_unused]] auto written = ::write(1, text.data(), text.size());
      ::_exit(0);
    }
  });
}
