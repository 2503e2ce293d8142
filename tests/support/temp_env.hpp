#pragma once
// Test helpers: a unique temporary folder removed at the end, whole-file reads and writes,
// environment variables set for one test and restored afterwards, captured log output, and a
// file's permission bits.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"

namespace nimbrel::testing {

// A fresh folder of its own under `base` (the system's temporary folder unless a test needs
// another file system), removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "nimbrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of a file or folder (links followed); ~0u when it cannot be read.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

namespace detail {
// One sink per logger, added the first time a test captures that logger and kept for the
// process's life: spdlog's list of sinks may not change while another thread logs, and a
// capture often ends while threads the test started are still logging. Captures come and go
// under the sink's own lock instead.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<CaptureSink> of(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex mutex;
    static std::map<spdlog::logger*, std::shared_ptr<CaptureSink>> sinks;
    std::lock_guard lock(mutex);
    auto& sink = sinks[logger.get()];
    if (!sink) {
      sink = std::make_shared<CaptureSink>();
      sink->set_pattern("%v");
      logger->sinks().push_back(sink);
    }
    return sink;
  }
  void add(std::ostringstream* out) {
    std::lock_guard lock(mutex_);
    outs_.push_back(out);
  }
  void remove(std::ostringstream* out) {
    std::lock_guard lock(mutex_);
    std::erase(outs_, out);
  }
  std::string text(const std::ostringstream& out) {
    std::lock_guard lock(mutex_);
    return out.str();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (outs_.empty()) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    for (auto* out : outs_) out->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::ostringstream*> outs_;
};
}  // namespace detail

// Collects what one module logs at warning level (or the level given) or above while it lives.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& module, spdlog::level::level_enum level = spdlog::level::warn)
      : logger_(nimbrel::log::get(module)), sink_(detail::CaptureSink::of(logger_)) {
    sink_->add(&out_);
    old_level_ = logger_->level();
    logger_->set_level(level);
  }
  ~CapturedLog() {
    logger_->set_level(old_level_);
    sink_->remove(&out_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const { return sink_->text(out_); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<detail::CaptureSink> sink_;
  std::ostringstream out_;
  spdlog::level::level_enum old_level_;
};

}  // namespace nimbrel::testing
