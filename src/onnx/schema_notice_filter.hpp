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
//
// Debian's runtime shares the system's ONNX library, so the first model loaded in a process
// registers ~630 operator schemas twice and the library prints a two-line "Schema error: … already
// registered …" notice for each on standard error. Until one session has been built, sessions are
// built one at a time under a `SchemaNoticeFilter`: standard error is briefly a pipe whose reader
// thread drops exactly those notices and passes every other line on, in order; the destructor
// restores descriptor 2 and drains the pipe.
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
