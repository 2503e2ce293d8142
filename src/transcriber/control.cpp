/*
 * Holds the settings that commands write and the transcription worker reads. A setter stores the
 * new value and raises its flag while still holding the lock, so a worker that takes the flag and
 * then asks for the value waits for the lock and gets the new one. Model changes and finished
 * downloads also advance one counter, on which a waiting bootstrap sleeps.
 */
#include "transcriber/control.hpp"

#include <mutex>
#include <vector>

namespace nimbrel::transcriber {

namespace fs = std::filesystem;

namespace {

// The components that name something: empty ones (a trailing separator) and "." after the
// first component are left out.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    // "a/./b/" gives a and b, while "./a" keeps its dot and so differs from "a".
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

TranscriberControl::TranscriberControl(std::string language, ModelLocation model)
    : language_(std::move(language)), model_path_(std::move(model.path)), parakeet_(model.parakeet) {}

void TranscriberControl::set_language(std::string language) {
  std::unique_lock lock(language_mu_);
  if (language == language_) return;
  language_ = std::move(language);
  reset_.store(true);
}

void TranscriberControl::set_model(bool parakeet, fs::path path) {
  {
    std::unique_lock path_lock(model_path_mu_);
    std::unique_lock engine_lock(parakeet_mu_);
    // Both locks span the comparison and the writes, so two setters cannot leave the path of one
    // with the engine of the other.
    if (same_components(path, model_path_) && parakeet == parakeet_) return;
    model_path_ = std::move(path);
    parakeet_ = parakeet;
    reload_.store(true);
    // Released in reverse order: the engine's lock, then the path's.
  }
  // Notified with both locks released, so a woken waiter can read path and engine at once.
  news_.notify();
}

void TranscriberControl::request_reset() { reset_.store(true); }

void TranscriberControl::model_arrived() { news_.notify(); }

std::uint64_t TranscriberControl::model_news() const { return news_.count(); }

void TranscriberControl::wait_for_model_news(std::uint64_t seen, std::chrono::milliseconds wait,
                                             std::stop_token stop) const {
  news_.wait(seen, wait, stop);
}

std::string TranscriberControl::language() const {
  std::shared_lock lock(language_mu_);
  return language_;
}

bool TranscriberControl::parakeet() const {
  std::shared_lock lock(parakeet_mu_);
  return parakeet_;
}

fs::path TranscriberControl::current_model_path() const {
  std::shared_lock lock(model_path_mu_);
  return model_path_;
}

// The exchange reads and clears in one step; with a separate load and store, a raise landing
// between them would be lost.
bool TranscriberControl::take_reset() { return reset_.exchange(false); }
bool TranscriberControl::take_reload() { return reload_.exchange(false); }

}  // namespace nimbrel::transcriber
