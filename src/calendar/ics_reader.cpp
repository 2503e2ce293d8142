#include "calendar/ics_reader.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <format>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "calendar/ics_wire.hpp"
#include "core/child_keeper.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel::calendar::ics {

namespace {

// The warnings a request logs, kept for its answer: each cut to wire::kLongestWarning bytes, at
// most kWarningsPerEvent of one event (then one more counts the rest of them), at most
// wire::kMostWarnings in all (the last counts the rest).
class WarningSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // The warnings that follow are the event's of that UID (none: the feed's).
  void event(std::optional<std::string_view> uid) {
    close_event();
    if (!uid) return;
    in_event_ = true;
    event_uid_ = utf8::sanitize(uid->substr(0, wire::kLongestWarning));
    event_uid_.resize(utf8::boundary_at_or_before(event_uid_, wire::kLongestWarning));
  }
  std::vector<std::string> take() {
    close_event();
    if (dropped_ > 0) taken_.push_back(std::format("ICS feed: {} more warnings", dropped_));
    dropped_ = 0;
    return std::exchange(taken_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (in_event_ && ++of_event_ > kWarningsPerEvent) {
      ++held_back_;
      return;
    }
    keep({msg.payload.data(), msg.payload.size()});
  }
  void flush_() override {}

 private:
  void close_event() {
    if (held_back_ > 0) keep(std::format("ICS event {}: {} more warnings", event_uid_, held_back_));
    in_event_ = false;
    of_event_ = held_back_ = 0;
  }
  // Kept as the program will hold it: valid UTF-8 (each ill-formed sequence a U+FFFD), then cut
  // at a character's end.
  void keep(std::string_view raw) {
    if (taken_.size() + 1 >= wire::kMostWarnings) {
      ++dropped_;
      return;
    }
    // (A repair never makes a text shorter: what is past the cut is not repaired.)
    const std::string text = utf8::sanitize(raw.substr(0, wire::kLongestWarning + 8));
    if (text.size() <= wire::kLongestWarning) {
      taken_.emplace_back(text);
      return;
    }
    constexpr std::string_view kCut = "\u2026";
    const std::size_t kept = utf8::boundary_at_or_before(text, wire::kLongestWarning - kCut.size());
    taken_.emplace_back(text.substr(0, kept)) += kCut;
  }

  std::vector<std::string> taken_;
  std::size_t dropped_ = 0;  // warnings past wire::kMostWarnings
  bool in_event_ = false;
  std::string event_uid_;
  std::size_t of_event_ = 0;   // the event's warnings so far
  std::size_t held_back_ = 0;  // those past kWarningsPerEvent
};

[[noreturn]] void reader_gives_up(std::string_view why) {
  const std::string line = std::string("nimbrel-ics-reader: ") + std::string(why) + "\n";
  [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
  ::_exit(2);
}

// Sets a limit's soft value, keeping the hard one (and below it).
void soft_limit(int resource, rlim_t value) {
  rlimit now{};
  ::getrlimit(resource, &now);
  if (now.rlim_max != RLIM_INFINITY && value > now.rlim_max) value = now.rlim_max;
  now.rlim_cur = value;
  ::setrlimit(resource, &now);
}

// The processor time the reader has used, in whole seconds rounded up.
rlim_t cpu_seconds_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
                      usage.ru_stime.tv_usec;
  return static_cast<rlim_t>((micros + 999'999) / 1'000'000);
}

// `cpu` more from now (at most a second more, as RLIMIT_CPU counts whole seconds).
void limit_request_cpu(std::chrono::seconds cpu) { soft_limit(RLIMIT_CPU, cpu_seconds_used() + cpu.count()); }

// Arms (or disarms) the processor-time limit of one event; what was left of the one before.
itimerval event_timer(bool armed) {
  itimerval value{}, left{};
  if (armed) value.it_value.tv_sec = kEventCpu.count();
  ::setitimer(ITIMER_PROF, &value, &left);
  return left;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// The note the program reads, and the processor-time limit of the part of the feed it names: an
// event from its start, and a part set aside for while the event is read (an override whose
// RECURRENCE-ID its master reads, a zone of the feed's own), whose note and limit are its own
// until the event's come back as they were (the time aside is not the event's).
class NoteKeeper {
 public:
  explicit NoteKeeper(wire::Note& note) : note_(note) { between(); }

  void next_request() {
    ++request_;
    between();
  }
  void between() {
    aside_.clear();
    event_timer(false);
    write({wire::NoteKind::None, 0, {}, monotonic_ns()});
  }
  void begin(const FeedEvent& event) {
    aside_.clear();
    write({kind_of(event), event.place, std::string(event.uid.substr(0, wire::kNoteUid)), monotonic_ns()});
    event_timer(true);
  }
  void aside(const FeedEvent* part) {
    if (part) {
      aside_.push_back({current_, event_timer(true), monotonic_ns()});
      write({kind_of(*part), part->place, std::string(part->uid.substr(0, wire::kNoteUid)), monotonic_ns()});
      return;
    }
    if (aside_.empty()) return;
    Saved saved = std::move(aside_.back());
    aside_.pop_back();
    saved.noted.since_ns += monotonic_ns() - saved.at_ns;
    ::setitimer(ITIMER_PROF, &saved.timer, nullptr);
    write(std::move(saved.noted));
  }

 private:
  struct Noted {
    wire::NoteKind kind;
    std::uint64_t place;
    std::string uid;
    std::int64_t since_ns;
  };
  struct Saved {
    Noted noted;
    itimerval timer;    // what was left of its limit
    std::int64_t at_ns;  // when it was set aside
  };

  static wire::NoteKind kind_of(const FeedEvent& part) {
    switch (part.kind) {
      case FeedEvent::Kind::Master: return wire::NoteKind::Master;
      case FeedEvent::Kind::Override: return wire::NoteKind::Override;
      case FeedEvent::Kind::Zone: return wire::NoteKind::Zone;
    }
    return wire::NoteKind::None;
  }
  void write(Noted noted) {
    current_ = std::move(noted);
    wire::write_note(note_, request_, current_.kind, current_.place, current_.uid, current_.since_ns);
  }

  wire::Note& note_;
  std::uint64_t request_ = 0;
  Noted current_{wire::NoteKind::None, 0, {}, 0};
  std::vector<Saved> aside_;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) reader_gives_up("cannot write the answer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The next request line from standard input; ends the reader when the input closes or stays
// silent for `idle_exit`.
std::string next_request(std::string& buffer, std::chrono::seconds idle_exit = kIdleExit) {
  constexpr std::size_t kLongestRequest = 64 * 1024 * 1024;
  for (;;) {
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (buffer.size() > kLongestRequest) reader_gives_up("request too long");
    pollfd in{0, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(std::chrono::milliseconds(idle_exit).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) ::_exit(0);
    char chunk[65536];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The note's page, shared with the program.
wire::Note& map_note() {
  struct stat note{};
  if (::fstat(wire::kNoteFd, &note) != 0 || static_cast<std::size_t>(note.st_size) < wire::kNoteBytes)
    reader_gives_up("no note on descriptor 3");
  void* page = ::mmap(nullptr, wire::kNoteBytes, PROT_READ | PROT_WRITE, MAP_SHARED, wire::kNoteFd, 0);
  if (page == MAP_FAILED) reader_gives_up("cannot map the note");
  ::close(wire::kNoteFd);
  return *static_cast<wire::Note*>(page);
}

// The note a SIGXCPU or SIGPROF sent by a process is noted beside (set once, before the handler).
wire::Note* sent_signals_note = nullptr;

// A limit's signal: noted when a process sent it (si_code SI_USER, SI_QUEUE, SI_TKILL: at most 0;
// the kernel's for RLIMIT_CPU and ITIMER_PROF is SI_KERNEL), then taken again with the default
// action, which ends the reader by it (the handler was reset as it was entered).
void on_limit_signal(int signal, siginfo_t* info, void*) {
  if (info && info->si_code <= 0 && sent_signals_note) wire::note_sent_signal(*sent_signals_note, signal);
  ::raise(signal);
}

// The limits' signals end the reader as before, noted first when a process sent them.
// (Every other signal is held off while the handler runs: the signal that entered it is the one
// the reader ends by.)
void tell_limits_from_senders(wire::Note& note) {
  sent_signals_note = &note;
  struct sigaction action{};
  action.sa_sigaction = on_limit_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_RESTART;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGXCPU, SIGPROF}) ::sigaction(signal, &action, nullptr);
  wire::note_signals_told(note);
}

// The feed's text, first on standard input: "text N", a line feed and N bytes.
std::string read_text(std::string& buffer) {
  const std::string head = next_request(buffer);
  std::size_t size = 0;
  if (!head.starts_with("text ")) reader_gives_up("no text");
  const auto [end, ec] = std::from_chars(head.data() + 5, head.data() + head.size(), size);
  if (ec != std::errc{} || end != head.data() + head.size() || size > wire::kMaxTextBytes) reader_gives_up("no text");
  // What came with the header line, then the rest straight into place (a few large reads).
  std::string text = buffer.substr(0, std::min(size, buffer.size()));
  buffer.erase(0, text.size());
  std::size_t have = text.size();
  text.resize(size);
  while (have < size) {
    const ssize_t n = ::read(0, text.data() + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);
    have += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace

void serve_reader(BeforePart before_part, std::chrono::seconds request_cpu, std::chrono::seconds idle_exit,
                  std::function<void()> before_parse) {
  end_with_parent();
  // No core file, and no core handler either (a piped core_pattern runs whatever RLIMIT_CORE says).
  ::prctl(PR_SET_DUMPABLE, 0);
  soft_limit(RLIMIT_CORE, 0);
#if !defined(__SANITIZE_ADDRESS__)
  soft_limit(RLIMIT_AS, kReaderMemory);
#endif
  limit_request_cpu(request_cpu);
  wire::Note& note = map_note();
  tell_limits_from_senders(note);
  NoteKeeper notes(note);

  auto sink = std::make_shared<WarningSink>();
  auto logger = log::get("nimbrel::calendar::ics");
  logger->sinks().assign({sink});
  logger->set_level(spdlog::level::warn);

  std::string buffer;
  const std::string text = read_text(buffer);
  if (before_parse) before_parse();
  auto feed = ParsedFeed::parse(text);
  for (;;) {
    const std::string line = next_request(buffer, idle_exit);
    const auto asked = wire::parse_request(line);
    if (!asked) reader_gives_up("unreadable request");
    limit_request_cpu(request_cpu);
    notes.next_request();

    wire::Answer answer;
    if (asked->kind == wire::Request::Kind::Name) {
      answer.kind = wire::AnswerKind::Name;
      if (feed)
        if (auto name = feed->name()) answer.name = utf8::sanitize(*name);
    } else {
      EventWatch watch;
      watch.left_out = asked->skip;
      watch.unread = asked->unread;
      watch.zones_left_out = asked->zones;
      watch.before = [&](const FeedEvent* event) {
        sink->event(event ? std::optional(event->uid) : std::nullopt);
        if (!event) {
          notes.between();
          if (before_part) before_part(nullptr, false);
          return;
        }
        notes.begin(*event);
        if (before_part) before_part(event, false);
      };
      watch.aside = [&](const FeedEvent* part) {
        notes.aside(part);
        if (part && before_part) before_part(part, true);
      };
      auto events =
          feed ? feed->events(asked->date, {}, watch) : Result<std::vector<CalendarEvent>>(fail(feed.error()));
      notes.between();
      if (events) {
        answer.events = std::move(*events);
      } else {
        answer.kind = wire::AnswerKind::Failure;
        for (const auto& text : events.error().chain()) answer.failure.push_back(utf8::sanitize(text));
      }
    }
    answer.warnings = sink->take();
    write_all(1, wire::encode(answer));
  }
}

}  // namespace nimbrel::calendar::ics
