#pragma once
// PulseServer: the audio tests' private PulseAudio server (tests/support/pulse_server.sh) in a
// fresh folder, with PULSE_SERVER pointing at it for this process while it lives; `pactl`
// changes it (unloading and loading the virtual microphone), `play` plays a sound into one of
// its sinks as a person's speech or a call would. Its sinks run at `clock` (a recorder on each
// monitor asks for that latency): 20 ms as with another low-latency program about, longer to
// let the clients under test set the pace.
//
// Test harness: `tests/support/pulse_server.sh` runs a private PulseAudio server (`-n`, its own
// socket) with the null sinks "speakers" (default sink: system audio) and "mic_in" (its monitor
// remapped as the default source "virtual_mic": the microphone) and holds both at 20 ms with a
// recorder on each monitor (left alone a null sink renders 2 s ahead; NIMBREL_TEST_AUDIO_CLOCK_MS
// sets another pace for the keepers and the clocked player, e.g. 100 to let the program's own
// fragments set it, as on a sound card with no other client); `test::PulseServer`
// (pulse_server.hpp) starts it, sets PULSE_SERVER, plays espeak-ng speech into a sink with pacat,
// unplugs and plugs the microphone or the speakers with pactl, and plugs in a further sink
// (`plug_sink`, with its own clock keeper).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/speech.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::test {

// The sinks' clock when none is given: NIMBREL_TEST_AUDIO_CLOCK_MS, else 20 ms (so a bench or
// a test run can be repeated with the program alone setting the pace).
inline std::chrono::milliseconds audio_clock() {
  const char* text = std::getenv("NIMBREL_TEST_AUDIO_CLOCK_MS");
  const int ms = text ? std::atoi(text) : 0;
  return std::chrono::milliseconds(ms > 0 ? ms : 20);
}

class PulseServer {
 public:
  explicit PulseServer(std::chrono::milliseconds clock = audio_clock())
      : server_("PULSE_SERVER", "unix:" + (dir_.path() / "native").string()),
        cookie_("PULSE_COOKIE", (dir_.path() / "cookie").string()),
        clock_(clock) {
    pid_ = spawn({NIMBREL_SOURCE_DIR "/tests/support/pulse_server.sh", dir_.path().string(),
                  std::to_string(clock_.count())},
                 {}, dir_.path() / "server.log");
    for (int i = 0; i < 200; ++i) {
      if (settled()) return;
      if (wait_exit(pid_, std::chrono::milliseconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("the test sound server did not start:\n" +
                             testing::read_file(dir_.path() / "server.log"));
  }
  ~PulseServer() { stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // pactl's output for these arguments (run through the shell); throws when it fails.
  std::string pactl(const std::string& args) const {
    std::string out;
    FILE* p = popen(("pactl " + args + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("pactl: popen failed");
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) throw std::runtime_error("pactl " + args + " failed: " + out);
    return out;
  }

  // The index of the record stream of the client named `client`, or "" when it has none.
  std::string source_output_of(const std::string& client) const {
    std::string list = pactl("list source-outputs");
    std::string index;
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find('\n', at);
      std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.starts_with("Source Output #")) index = line.substr(15);
      if (line.find("application.name = \"" + client + "\"") != std::string::npos) return index;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "";
  }

  // The name of the source that the record stream of the client named `client` records, or ""
  // when it has none.
  std::string source_of(const std::string& client) const {
    std::string index = source_output_of(client);
    if (index.empty()) return "";
    std::string list = pactl("list source-outputs");
    std::size_t at = list.find("Source Output #" + index + "\n");
    if (at == std::string::npos) return "";
    at = list.find("Source: ", at);
    std::string source = list.substr(at + 8, list.find('\n', at) - at - 8);
    std::string sources = pactl("list short sources");
    for (std::size_t line = 0; line < sources.size();) {
      std::size_t end = sources.find('\n', line);
      std::string row = sources.substr(line, end - line);
      std::size_t tab = row.find('\t');
      if (row.substr(0, tab) == source) return row.substr(tab + 1, row.find('\t', tab + 1) - tab - 1);
      if (end == std::string::npos) break;
      line = end + 1;
    }
    return "";
  }

  // The index of the playback stream of the client named `client`, or "" when it has none.
  std::string sink_input_of(const std::string& client) const {
    std::string list = pactl("list sink-inputs");
    std::string index;
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find('\n', at);
      std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.starts_with("Sink Input #")) index = line.substr(12);
      if (line.find("application.name = \"" + client + "\"") != std::string::npos) return index;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "";
  }

  // A new output, as when a headset is plugged in: a null sink (48 kHz stereo) kept on the
  // clock like the others. It does not become the default by itself.
  void plug_sink(const std::string& name) {
    pactl("load-module module-null-sink sink_name=" + name + " rate=48000 channels=2");
    keepers_.push_back(spawn({"pacat", "--record", "--raw", "--format=s16le",
                              "--latency-msec=" + std::to_string(clock_.count()), "--client-name=keep-clock", "-d",
                              name + ".monitor"},
                             {}, "/dev/null"));
  }

  // The index of the first loaded module whose line (name and arguments) holds `text`.
  std::string module_index(const std::string& text) const {
    std::string list = pactl("list short modules");
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find('\n', at);
      std::string line = list.substr(at, end - at);
      if (line.find(text) != std::string::npos) return line.substr(0, line.find('\t'));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    throw std::runtime_error("no module with " + text + " loaded");
  }

  // The microphone goes away (as when unplugged) and comes back.
  void unplug_mic() const { pactl("unload-module " + module_index("module-remap-source")); }
  // The speakers go away; "mic_in" becomes the default sink.
  void unplug_speakers() const { pactl("unload-module " + module_index("sink_name=speakers")); }
  void plug_mic() const {
    pactl("load-module module-remap-source source_name=virtual_mic master=mic_in.monitor");
    pactl("set-default-source virtual_mic");
  }

  // Plays `sound` into `sink` ("speakers" or "mic_in"); returns when it has been handed over.
  // The playback runs in the background; `wait_played` waits for its end.
  void play(const std::string& sink, const Sound& sound) {
    auto raw = dir_.path() / ("play-" + std::to_string(plays_++) + ".f32");
    {
      std::ofstream out(raw, std::ios::binary);
      out.write(reinterpret_cast<const char*>(sound.samples.data()),
                static_cast<std::streamsize>(sound.samples.size() * sizeof(float)));
    }
    wait_played();
    player_ = spawn({"sh", "-c",
                     "exec pacat --playback --raw --format=float32le --channels=1 --latency-msec=20 --rate=" +
                         std::to_string(sound.rate) + " -d " + sink + " < '" + raw.string() + "'"},
                    {}, dir_.path() / "pacat.log");
  }
  void wait_played() {
    if (player_) wait_exit(*player_, std::chrono::seconds(60));
    player_.reset();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Up, with both sinks running at their clock (not the 2 s a null sink takes when left alone).
  bool settled() const {
    const long limit = std::max(100'000L, 2 * long(std::chrono::microseconds(clock_).count()));
    if (std::system("pactl info >/dev/null 2>&1") != 0) return false;
    std::string sinks = command_output("pactl list sinks 2>/dev/null");
    int low = 0;
    for (std::size_t at = sinks.find("Latency: "); at != std::string::npos; at = sinks.find("Latency: ", at + 1)) {
      if (std::stol(sinks.substr(at + 9)) < limit) ++low;
    }
    return low == 2;
  }

  void stop() {
    wait_played();
    for (pid_t keeper : keepers_) {
      ::kill(keeper, SIGTERM);
      wait_exit(keeper, std::chrono::seconds(10));
    }
    keepers_.clear();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(pid_, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, std::chrono::seconds(10));
      }
      pid_ = -1;
    }
  }

  testing::TempDir dir_;
  testing::ScopedEnv server_, cookie_;
  std::chrono::milliseconds clock_;
  pid_t pid_ = -1;
  std::optional<pid_t> player_;
  std::vector<pid_t> keepers_;  // the clock keepers of sinks plugged in by the test
  int plays_ = 0;
};

}  // namespace nimbrel::test
