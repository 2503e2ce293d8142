#pragma once
// A loopback HTTP server standing in for the model hub: it serves generated files by path and
// can answer with another status, leave the length out of HEAD or GET answers, declare another
// length in HEAD answers, cut a body short, stall in the middle of a body, or hold bodies back
// until released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <format>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace nimbrel::testing {

class FakeHub {
 public:
  struct File {
    std::string body;
    int status = 200;
    bool head_without_length = false;  // HEAD answers carry no Content-Length
    std::optional<std::size_t> cut_at = {};  // the body ends (connection closed) after this many bytes
    bool stall = false;                 // with cut_at: stays silent after those bytes instead
    bool gated = false;                 // the body waits until release()
    bool get_without_length = false;    // GET answers carry no length: closing ends the body
    std::optional<std::size_t> head_length = {};  // HEAD answers declare this length, not the body's
  };

  FakeHub() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~FakeHub() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // The hub's base address, ending in a slash.
  std::string base_url() const { return std::format("http://127.0.0.1:{}/", port_); }

  // Serves `file` at "/PATH" (e.g. "owner/repo/resolve/main/ggml-tiny.bin").
  void serve(const std::string& path, File file) {
    std::lock_guard lock(mu_);
    files_["/" + path] = std::move(file);
  }
  // Lets gated bodies go.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // How many GET requests reached "/PATH".
  int gets(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = get_count_.find("/" + path);
    return it == get_count_.end() ? 0 : it->second;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    File file;
    {
      std::lock_guard lock(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
        return;
      }
      file = it->second;
      if (req.method == "GET") ++get_count_[req.path];
    }
    res.status = file.status;
    if (req.method == "HEAD") {
      if (file.head_without_length)
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
          sink.done();
          return true;
        });
      else
        res.set_content(file.head_length ? std::string(*file.head_length, '\0') : file.body, "application/octet-stream");
      return;
    }
    if (file.get_without_length) {
      res.set_content_provider("application/octet-stream", [file](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t end = file.cut_at.value_or(file.body.size());
        if (offset < end) sink.write(file.body.data() + offset, end - offset);
        return false;  // the connection closes: the end of the body, or an early drop with cut_at
      });
      return;
    }
    if (!file.cut_at && !file.gated) {
      res.set_content(file.body, "application/octet-stream");
      return;
    }
    res.set_content_provider(
        file.body.size(), "application/octet-stream",
        [this, file](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (file.gated) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return released_; });
          }
          const std::size_t end = file.cut_at.value_or(file.body.size());
          if (offset < end && !sink.write(file.body.data() + offset, end - offset)) return false;
          if (!file.cut_at) return true;
          if (file.stall) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_; });
          }
          return false;  // closes the connection short of the declared length
        });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, File> files_;
  std::map<std::string, int> get_count_;
};

}  // namespace nimbrel::testing
