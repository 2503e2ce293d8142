#include "calendar/ics_reader_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <format>
#include <utility>
#include <vector>

#include "core/child_keeper.hpp"
#include "core/child_process.hpp"
#include "core/paths.hpp"

namespace nimbrel::calendar::ics {

namespace {

constexpr std::size_t kErrorTail = 4096;
// The most room for answers a thread keeps between requests: a day's hold and the warnings.
constexpr std::size_t kKeptAnswerRoom = kMostHeldBytes + 1024 * 1024;

std::int64_t reader_clock_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

constexpr std::int64_t ns_of(std::chrono::nanoseconds d) { return d.count(); }

// A memfd of one zeroed page, for the note.
Result<UniqueFd> note_page() {
  UniqueFd fd(::memfd_create("nimbrel-ics-note", MFD_CLOEXEC));
  if (!fd.valid()) return fail(Error::last_os_error());
  if (::ftruncate(fd.get(), static_cast<off_t>(wire::kNoteBytes)) != 0) return fail(Error::last_os_error());
  return fd;
}

// Blocks SIGPIPE on this thread while it lives, so that writing to a reader that died fails
// (EPIPE) instead of ending the program; a SIGPIPE left pending is taken back.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &before_);
  }
  ~PipeSignalBlock() {
    if (!sigismember(&before_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      const timespec none{};
      if (sigismember(&pending, SIGPIPE))
        while (sigtimedwait(&pipe_only_, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t pipe_only_, before_;
};

// What is still to be written to the reader: the text's header and the text (before the first
// request), and the request. The text's pages are handed to the pipe (vmsplice) rather than
// copied: the reader copies them out as it reads, and the text stays unchanged while it lives.
class Outgoing {
 public:
  explicit Outgoing(std::array<std::string_view, 3> parts) : parts_(parts) {}
  bool done() const {
    return std::ranges::all_of(parts_, [](std::string_view p) { return p.empty(); });
  }
  // Writes what the pipe takes (the descriptor is non-blocking); false when the reader is gone.
  bool write_to(int fd) {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      std::string_view& part = parts_[i];
      while (!part.empty()) {
        const bool splice = i == 1 && splice_;
        iovec iov{const_cast<char*>(part.data()), part.size()};
        const ssize_t n = splice ? ::vmsplice(fd, &iov, 1, SPLICE_F_NONBLOCK) : ::write(fd, part.data(), part.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && splice && (errno == EINVAL || errno == ENOSYS)) {
          splice_ = false;  // copied then
          continue;
        }
        if (n <= 0) {
          parts_ = {};
          return false;
        }
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

 private:
  std::array<std::string_view, 3> parts_;
  bool splice_ = true;
};

// Reads what is there (the descriptors are non-blocking); false at the end of the stream.
bool take_available(int fd, std::string& into, std::size_t most) {
  char chunk[65536];
  for (;;) {
    const std::size_t room = most > into.size() ? most - into.size() : 0;
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, std::max<std::size_t>(room, 1)));
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      if (into.size() > most) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The signals a reader raises itself: a crash's (a fault, an abort, a trap), which a process
// could send too but which cannot be told from the reader's own, and its limits' (SIGXCPU,
// SIGPROF), which it notes when a process sent them.
bool a_crash(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT ||
         signal == SIGTRAP || signal == SIGSYS;
}
bool a_limit(int signal) { return signal == SIGXCPU || signal == SIGPROF; }

// A signal a reader only gets from outside: a kill (the out-of-memory killer's), a request to end
// (SIGTERM, as a memory killer in user space sends first; SIGINT, SIGHUP), any other signal whose
// default action ends a process (SIGUSR1, SIGALRM, a real-time signal, ...), which nothing in the
// reader raises, or a limit's signal the reader noted as sent by a process (or got before it told
// them apart, its limits far off then). The program kills its readers without being told how they
// ended.
bool sent_from_outside(int signal, const wire::Note* note) {
  return !a_crash(signal) && (!a_limit(signal) || (note && wire::limit_signal_was_sent(*note, signal)));
}

}  // namespace

std::filesystem::path reader_beside_program() {
  const std::filesystem::path self = paths::running_program();
  if (self.empty()) return kReaderProgram;
  return self.parent_path() / kReaderProgram;
}

Result<ReaderProcess> ReaderProcess::start(const std::filesystem::path& program, ReaderWalls walls,
                                           std::function<void()> on_end) {
  ReaderProcess reader;
  reader.walls_ = walls;
  reader.note_fd_ = NIMBREL_TRY(with_context(note_page(), "start the feed reader"));
  void* page = ::mmap(nullptr, wire::kNoteBytes, PROT_READ, MAP_SHARED, reader.note_fd_.get(), 0);
  if (page == MAP_FAILED) return fail(Error::last_os_error().context("start the feed reader"));
  reader.note_ = static_cast<const wire::Note*>(page);
  const int inherit[] = {reader.note_fd_.get()};
  auto child = NIMBREL_TRY(with_context(spawn_kept({program.string()}, {}, inherit, std::move(on_end)), "start the feed reader"));
  reader.child_ = std::move(child.child);
  reader.in_ = std::move(child.in);
  reader.out_ = std::move(child.out);
  reader.err_ = std::move(child.err);
  for (int fd : {reader.in_.get(), reader.out_.get(), reader.err_.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A pipe of 1 MiB (where the system allows it) takes a text in a few writes.
  ::fcntl(reader.in_.get(), F_SETPIPE_SZ, 1 << 20);
  reader.pidfd_ = std::move(child.pidfd);
  return reader;
}

ReaderProcess::ReaderProcess(ReaderProcess&& other) noexcept
    : child_(std::move(other.child_)),
      walls_(other.walls_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)),
      note_fd_(std::move(other.note_fd_)),
      note_(std::exchange(other.note_, nullptr)),
      requests_(other.requests_),
      err_text_(std::move(other.err_text_)) {}

ReaderProcess& ReaderProcess::operator=(ReaderProcess&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    walls_ = other.walls_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pidfd_ = std::move(other.pidfd_);
    note_fd_ = std::move(other.note_fd_);
    note_ = std::exchange(other.note_, nullptr);
    requests_ = other.requests_;
    err_text_ = std::move(other.err_text_);
  }
  return *this;
}

ReaderProcess::~ReaderProcess() { release(); }

void ReaderProcess::release() {
  if (child_.valid()) std::exchange(child_, {}).kill_group_and_reap();
  if (note_) ::munmap(const_cast<wire::Note*>(note_), wire::kNoteBytes);
  note_ = nullptr;
}

bool ReaderProcess::alive() const {
  if (!child_.valid()) return false;
  if (!pidfd_.valid()) return !child_.has_ended();
  pollfd fd{pidfd_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

std::optional<wire::SeenNote> ReaderProcess::note_of_this_request() const {
  if (!note_) return std::nullopt;
  auto seen = wire::read_note(*note_);
  if (!seen || seen->request != requests_ || seen->kind == wire::NoteKind::None) return std::nullopt;
  return seen;
}

ReaderFailure ReaderProcess::end(std::string what_if_alive, bool ran_out_of_time) {
  // Whether it had ended by itself before it is killed.
  ChildEnd how;
  if (child_.has_ended())
    how = child_.reap();
  else
    child_.kill_group_and_reap();
  child_ = {};
  ReaderFailure failure{std::move(what_if_alive), note_of_this_request()};
  if (ran_out_of_time) {
    failure.what = "the reader ran out of time";
    failure.again = true;
  } else if (how.signal && sent_from_outside(*how.signal, note_)) {
    failure.what = std::format("the reader was killed (signal {})", *how.signal);
    failure.again = failure.from_outside = true;
    failure.on.reset();  // no part of the feed did it
  } else if (how.signal && *how.signal == SIGXCPU) {
    failure.what = "the reader ran out of time";
    failure.on.reset();  // the whole request's processor time: no one part used it all
  } else if (how.signal && *how.signal == SIGPROF) {
    failure.what = "the reader ran out of time";
  } else if (how.signal)
    failure.what = std::format("the reader crashed (signal {})", *how.signal);
  else if (failure.what.empty() && how.exit_code && *how.exit_code != 0)
    failure.what = std::format("the reader crashed (exit code {})", *how.exit_code);
  else if (failure.what.empty())
    failure.what = "the reader ended without an answer";
  return failure;
}

std::expected<wire::Answer, ReaderFailure> ReaderProcess::ask(const wire::Request& request, std::string_view text) {
  using Clock = std::chrono::steady_clock;
  if (!child_.valid()) return std::unexpected(ReaderFailure{"the reader ended", std::nullopt});
  const PipeSignalBlock no_sigpipe;
  const bool first = ++requests_ == 1;
  const auto started = Clock::now();
  const auto wall = first ? 2 * walls_.request : walls_.request;
  const std::string head = first ? std::format("text {}\n", text.size()) : "";
  const std::string line = wire::request_line(request);
  Outgoing outgoing({head, first ? text : std::string_view{}, line});
  // The answer is read into room the asking thread keeps for its next one (a day's answer is at
  // most the day's hold and its warnings): the next day's takes no new pages. Room made for a
  // larger answer is given back.
  thread_local std::string answer;
  answer.clear();
  struct GiveBackLarge {
    ~GiveBackLarge() {
      if (answer.capacity() > kKeptAnswerRoom) std::string().swap(answer);
    }
  } give_back_large;
  bool sized = false;  // room made for the whole answer
  bool out_open = true, exited = false;
  for (;;) {
    const wire::Progress progress = wire::answer_progress(answer);
    if (progress == wire::Progress::Complete) break;
    if (progress == wire::Progress::Unreadable) return std::unexpected(end("the reader's answer could not be read", false));
    if (progress == wire::Progress::TooLarge)
      return std::unexpected(
          end(std::format("the reader's answer is larger than {} MiB", wire::kMaxAnswerBytes >> 20), false));
    // Once its header says how long it is, the answer is read into room made once for it (a
    // growing buffer holds up to three times an answer while it moves).
    if (!sized && answer.size() >= wire::kHeaderBytes) {
      const auto header = wire::parse_header(std::span<const char, wire::kHeaderBytes>(answer.data(), wire::kHeaderBytes));
      answer.reserve(wire::kHeaderBytes + header->length);
      sized = true;
    }
    if (!out_open && !exited && pidfd_.valid()) {
      // The output closes a moment before the process ends: its end says what happened.
      pollfd fd{pidfd_.get(), POLLIN, 0};
      while (::poll(&fd, 1, static_cast<int>(walls_.event.count())) < 0 && errno == EINTR) {
      }
    }
    if (!out_open || exited) return std::unexpected(end("", false));

    // Past a limit of the wall clock: the request's, or the event's it has been on too long.
    if (Clock::now() - started > wall) {
      auto failure = end("", true);
      failure.on.reset();  // the whole request was slow, not that event
      failure.past_request_wall = true;
      return std::unexpected(failure);
    }
    if (auto on = note_of_this_request(); on && reader_clock_ns() - on->since_ns > ns_of(walls_.event))
      return std::unexpected(end("", true));

    // Wakes every half second to look at the note and the clock.
    std::array<pollfd, 4> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0},
                              pollfd{pidfd_.get(), POLLIN, 0},
                              pollfd{outgoing.done() ? -1 : in_.get(), POLLOUT, 0}};
    if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) return std::unexpected(end("", false));
    if (!outgoing.done() && fds[3].revents != 0) outgoing.write_to(in_.get());
    out_open = take_available(out_.get(), answer, wire::kHeaderBytes + wire::kMaxAnswerBytes);
    if (err_.valid() && !take_available(err_.get(), err_text_, 2 * kErrorTail)) err_.reset();
    if (err_text_.size() > kErrorTail) err_text_.erase(0, err_text_.size() - kErrorTail);
    // Ended: what it wrote before is read once more, then its end is the failure.
    if (pidfd_.valid() ? (fds[2].revents & POLLIN) != 0 : child_.has_ended()) {
      take_available(out_.get(), answer, wire::kHeaderBytes + wire::kMaxAnswerBytes);
      exited = true;
    }
  }
  const auto header = wire::parse_header(std::span<const char, wire::kHeaderBytes>(answer.data(), wire::kHeaderBytes));
  auto decoded = wire::decode(header->kind, std::string_view(answer).substr(wire::kHeaderBytes));
  if (!decoded) return std::unexpected(end("the reader's answer could not be read", false));
  return std::move(*decoded);
}

}  // namespace nimbrel::calendar::ics
