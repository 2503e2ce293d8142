#include "onnx/schema_notice_filter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace nimbrel::onnx_runtime {

bool is_schema_notice(std::string_view line) {
  return line.starts_with("Schema error: Trying to register schema with name ") &&
         line.contains(", but it is already registered from file ");
}

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flush_standard_error() {
  std::cerr.flush();
  std::fflush(stderr);
}

}  // namespace

SchemaNoticeFilter::SchemaNoticeFilter() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  flush_standard_error();
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(fds[1], 2) < 0) {
    if (saved_ >= 0) ::close(saved_);
    saved_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);  // descriptor 2 is now the pipe's only write end
  read_end_ = fds[0];
  reader_ = std::jthread([this](std::stop_token stop) { read_pipe(stop); });
}

SchemaNoticeFilter::~SchemaNoticeFilter() {
  if (saved_ < 0) return;
  flush_standard_error();
  ::dup2(saved_, 2);  // closes the write end: the reader sees the end of the pipe
  // A child started meanwhile may still hold the write end; the reader then stops once the
  // pipe is empty instead of waiting for that child to end.
  reader_.request_stop();
  reader_.join();
  if (!partial_.empty()) pass_line(partial_);
  ::close(read_end_);
  ::close(saved_);
}

void SchemaNoticeFilter::read_pipe(std::stop_token stop) {
  char buf[16 * 1024];
  for (;;) {
    pollfd p{read_end_, POLLIN, 0};
    int ready = ::poll(&p, 1, stop.stop_requested() ? 0 : 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) {
      if (stop.stop_requested()) return;
      continue;
    }
    ssize_t n = ::read(read_end_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void SchemaNoticeFilter::take(std::string_view bytes) {
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      pass_line(bytes.substr(0, end + 1));
    } else {
      partial_.append(bytes.substr(0, end + 1));
      pass_line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

// `line` with its line break, if it has one.
void SchemaNoticeFilter::pass_line(std::string_view line) {
  std::string_view text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  if (is_schema_notice(text)) {
    after_notice_ = true;
    return;
  }
  // Each notice is followed by a blank line of its own.
  bool blank_after_notice = after_notice_ && text.empty();
  after_notice_ = false;
  if (!blank_after_notice) write_all(saved_, line);
}

}  // namespace nimbrel::onnx_runtime
