#pragma once
// Keeps ONNX Runtime's schema-registration notices off standard error. Debian's runtime shares
// the system's ONNX library, so the first model it loads in a process registers about 630
// operator schemas a second time, and the library writes a two-line notice for each
// ("Schema error: Trying to register schema with name Abs (domain:  version: 1) from file …,
// but it is already registered from file …" and a blank line). They would bury the program's
// own log.
//
// While a filter lives, the process's standard error (descriptor 2) is a pipe: its thread
// reads the pipe, drops those notices and writes every other line, unchanged and in order, to
// the real standard error. The destructor puts the real one back and passes on what is left.
// Meant for the short span of a library call; lines other threads write meanwhile pass too,
// just a little later. Threads: one reader thread per filter, ended by the destructor. Not
// nested; one filter at a time (the caller serialises).
#include <string>
#include <string_view>
#include <thread>

namespace nimbrel::onnx_runtime {

// Whether `line` (without its line break) is one of the notices.
bool is_schema_notice(std::string_view line);

class SchemaNoticeFilter {
 public:
  // Starts filtering; if the pipe cannot be set up, standard error is left as it is.
  SchemaNoticeFilter();
  ~SchemaNoticeFilter();
  SchemaNoticeFilter(const SchemaNoticeFilter&) = delete;
  SchemaNoticeFilter& operator=(const SchemaNoticeFilter&) = delete;

 private:
  void read_pipe(std::stop_token stop);
  void take(std::string_view bytes);
  void pass_line(std::string_view line);

  int saved_ = -1;      // the real standard error
  int read_end_ = -1;   // the pipe's end the thread reads
  std::string partial_;  // bytes of a line not yet ended
  bool after_notice_ = false;
  std::jthread reader_;
};

}  // namespace nimbrel::onnx_runtime
