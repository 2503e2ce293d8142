// pipeline_bench: the recorder as the program runs it (PulseAudio devices, the microphone's
// conditioning, the mixer, the Silero detector, the pipeline and the store), on the tests'
// private sound server, with a scripted recogniser. Prints:
//   idle: the microphone hears silence for --idle-seconds (default 300); the process's processor
//     time as a share of one core, its context switches a second (voluntary and involuntary,
//     all threads) and its resident memory every --sample-seconds (default 30);
//   speech: --sentences sentences (default 8), each followed by 2.5 s of silence, played into
//     the microphone on the clock; the lag from the end of each sentence to its stored line.
// With --no-server the recorder runs as on a machine without a sound server whose model
// download fails (the hub's address refuses): only the idle figures, of the retries.
// --server-address ADDRESS sets where it looks for the server (default: a missing socket; a
// "tcp:" address that refuses cannot be judged from a socket's path, so every try connects).
// The load average is printed before and after: the figures are only as quiet as the machine.
// The sound server's sinks run at NIMBREL_TEST_AUDIO_CLOCK_MS (default 20 ms, as when another
// program plays or records at low latency); at 100 or more the recorder's own fragments set
// the pace, as on a machine where it is the sound card's only client.
//
// `bench/pipeline_bench` (the same harness; `--idle-seconds`, default 300, `--sentences`): the
// process's processor time over idle capture and its resident memory, then the lag from the end of
// each sentence to its stored line. The detector's ONNX Runtime threads sleep between runs
// (`SessionOptions::spin_between_runs` false): spinning, they cost ~44 % of a core at idle.
// Waking them for every 30 ms frame is most of what idle capture still costs in switches (a few
// hundred a second); the recorder's own threads wake about ten times a second each.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "recorder/recorder.hpp"
#include "recording/model_catalog.hpp"
#include "tests/support/clocked_player.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/speech.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using namespace std::chrono;
namespace fs = std::filesystem;
namespace catalog = recording::model_catalog;

namespace {

struct Options {
  int idle_seconds = 300;
  int sample_seconds = 30;
  int sentences = 8;
  bool no_server = false;
  std::string server_address;  // with --no-server; empty: a socket that is not there
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (arg == "--idle-seconds") o.idle_seconds = value();
    else if (arg == "--sample-seconds") o.sample_seconds = std::max(1, value());
    else if (arg == "--sentences") o.sentences = value();
    else if (arg == "--no-server") o.no_server = true;
    else if (arg == "--server-address" && i + 1 < argc) o.server_address = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: pipeline_bench [--idle-seconds N] [--sample-seconds N] [--sentences N] [--no-server "
                   "[--server-address ADDRESS]]\n");
      std::exit(2);
    }
  }
  return o;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Processor time and context switches of the whole process (all its threads; not the sound
// server or the player).
struct Usage {
  duration<double> cpu{};
  long switches = 0;
};
Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {duration<double>(tv(u.ru_utime) + tv(u.ru_stime)), u.ru_nvcsw + u.ru_nivcsw};
}

// Each live thread's run time and context switches, by thread id, to tell which threads the
// idle cost goes to (the detector's ONNX Runtime workers wake together, a few hundred times a
// second; the recorder's own threads about ten times a second each).
struct ThreadUse {
  double run_s = 0;
  long switches = 0;
};
std::map<long, ThreadUse> thread_use() {
  std::map<long, ThreadUse> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    ThreadUse use;
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    if (!(sched >> ns)) continue;
    use.run_s = ns / 1e9;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) use.switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    out[std::atol(task.path().filename().c_str())] = use;
  }
  return out;
}

void print_threads(const std::map<long, ThreadUse>& before, const std::map<long, ThreadUse>& after, double span) {
  std::printf("  by thread (live through the run, id order):\n");
  for (const auto& [tid, use] : after) {
    auto was = before.find(tid);
    if (was == before.end()) continue;
    double share = 100.0 * (use.run_s - was->second.run_s) / span;
    double switches = double(use.switches - was->second.switches) / span;
    if (share < 0.005 && switches < 0.05) continue;
    std::printf("    %8ld  %7.3f%% of a core  %7.1f switches/s\n", tid, share, switches);
  }
}

double resident_mib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The shell's stand-in, noting when each line was stored (its event follows the append). The
// meter's events (one per mixed block) are let go, as the shell does once the page has them.
class TimedApp : public nimbrel::testing::FakeAppHandle {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (event == "audio:level") {
      ++levels_;
      return;
    }
    if (event == "transcript:line") {
      std::lock_guard lock(mutex_);
      lines_.push_back(system_clock::now());
    }
    FakeAppHandle::emit(event, payload);
  }
  std::vector<system_clock::time_point> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  long levels() const { return levels_; }

 private:
  std::atomic<long> levels_{0};
  mutable std::mutex mutex_;
  std::vector<system_clock::time_point> lines_;
};

void idle(const Options& o, const char* what, const TimedApp& app) {
  std::printf("idle: %d s of %s, a sample every %d s\n", o.idle_seconds, what, o.sample_seconds);
  auto wall0 = steady_clock::now();
  auto use0 = usage();
  const long levels0 = app.levels();
  const auto threads0 = thread_use();
  double first_mib = resident_mib(), low = first_mib, high = first_mib;
  std::printf("  %5s  %8s  %10s  %8s\n", "s", "CPU %", "switches/s", "RSS MiB");
  std::printf("  %5d  %8s  %10s  %8.1f\n", 0, "", "", first_mib);
  auto last_wall = wall0;
  auto last_use = use0;
  for (int t = o.sample_seconds; t <= o.idle_seconds; t += o.sample_seconds) {
    std::this_thread::sleep_until(wall0 + seconds(t));
    auto wall = steady_clock::now();
    auto use = usage();
    double mib = resident_mib();
    low = std::min(low, mib);
    high = std::max(high, mib);
    double span = duration<double>(wall - last_wall).count();
    std::printf("  %5d  %8.2f  %10.1f  %8.1f\n", t, 100.0 * (use.cpu - last_use.cpu).count() / span,
                double(use.switches - last_use.switches) / span, mib);
    std::fflush(stdout);
    last_wall = wall;
    last_use = use;
  }
  auto use = usage();
  double span = duration<double>(steady_clock::now() - wall0).count();
  std::printf("idle: %.3f%% of one core and %.1f context switches a second over the run; resident memory %.1f MiB "
              "at the start, %.1f to %.1f MiB; %.1f level events a second\n",
              100.0 * (use.cpu - use0.cpu).count() / span, double(use.switches - use0.switches) / span, first_mib,
              low, high, double(app.levels() - levels0) / span);
  print_threads(threads0, thread_use(), span);
}

// The recorder on a machine without a sound server, its model download failing: idle figures
// once the first start of the devices and the first download have failed.
int without_server(const Options& o) {
  nimbrel::testing::TempDir temp;
  std::string address = o.server_address.empty() ? "unix:" + (temp.path() / "nowhere" / "native").string()
                                                 : o.server_address;
  nimbrel::testing::ScopedEnv no_server("PULSE_SERVER", address);
  std::printf("sound server looked for at %s\n", address.c_str());
  catalog::set_hub_settings_for_tests({"http://127.0.0.1:9/", 2s});  // nothing listens: refused at once
  auto state = build_state({temp.path() / "data", temp.path() / "meetings"}).value();
  TimedApp app;
  Config config;
  config.whisper_model = "tiny";
  auto recorder = recorder::spawn_recorder(app, state, config);
  while (app.events().empty()) std::this_thread::sleep_for(10ms);  // the devices' first failure
  std::this_thread::sleep_for(10s);                                 // and the first download's
  idle(o, "no sound server and a failing model download", app);
  std::printf("load average after: %s\n", load_average().c_str());
  recorder.reset();
  return 0;
}

void speech(const Options& o, TimedApp& app) {
  std::vector<test::Sound> sounds;
  for (const auto& text : test::crisp_sentences()) sounds.push_back(test::espeak(text));
  test::ClockedPlayer mic("mic_in", sounds.front().rate);
  std::this_thread::sleep_for(1s);
  std::size_t before = app.lines().size();
  std::vector<system_clock::time_point> ends;
  for (int i = 0; i < o.sentences; ++i) {
    ends.push_back(mic.say(sounds[std::size_t(i) % sounds.size()]).end);
    std::this_thread::sleep_until(ends.back() + 2500ms);
  }
  std::this_thread::sleep_for(3s);
  auto lines = app.lines();
  std::vector<double> lags;
  std::printf("speech: %d sentences, each followed by 2.5 s of silence\n", o.sentences);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (before + i >= lines.size()) {
      std::printf("  sentence %zu: no line\n", i + 1);
      continue;
    }
    double lag = duration<double>(lines[before + i] - ends[i]).count();
    lags.push_back(lag);
    std::printf("  sentence %zu: line stored %.3f s after its end\n", i + 1, lag);
  }
  if (lines.size() - before != ends.size())
    std::printf("  %zu lines for %zu sentences\n", lines.size() - before, ends.size());
  if (!lags.empty()) {
    std::sort(lags.begin(), lags.end());
    std::printf("speech: lag from the end of speech to the stored line: min %.3f s, median %.3f s, max %.3f s "
                "(the detector waits for 1.5 s of silence)\n",
                lags.front(), lags[lags.size() / 2], lags.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::printf("load average before: %s (%u hardware threads)\n", load_average().c_str(),
              std::thread::hardware_concurrency());
  if (o.no_server) return without_server(o);
  test::PulseServer server;
  std::printf("the sound server's sinks run at %lld ms\n", static_cast<long long>(test::audio_clock().count()));
  nimbrel::testing::TempDir temp;
  auto state = build_state({temp.path() / "data", temp.path() / "meetings"}).value();
  TimedApp app;

  Config config;
  config.whisper_model = "tiny";
  config.whisper_language = "en";
  const auto& model = *catalog::find("tiny");
  fs::create_directories(catalog::install_dir(state->app_dir, model));
  nimbrel::testing::write_file(catalog::model_path(state->app_dir, model), "not read by the scripted recogniser");
  auto script = std::make_shared<nimbrel::testing::FakeBackend::Script>();
  for (int i = 0; i < o.sentences; ++i) script->answers.push_back(transcriber::BackendOutput{"words", "en"});
  auto parts = recorder::default_recorder_parts();
  parts.pipeline.load_backend = [script](bool, const fs::path&) {
    return Result<std::unique_ptr<transcriber::TranscriptionBackend>>(
        std::make_unique<nimbrel::testing::FakeBackend>(script));
  };
  auto listening = std::make_shared<std::atomic<bool>>(false);
  parts.pipeline.make_detector = [listening, make = std::move(parts.pipeline.make_detector)] {
    auto detector = make();
    *listening = true;
    return detector;
  };
  auto recorder = recorder::spawn_recorder(app, state, config, std::move(parts));
  while (!state->recording.get() || !listening->load()) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(5s);  // the blocks that waited for the detector taken, streams settled

  if (o.idle_seconds > 0) idle(o, "silence", app);
  if (o.sentences > 0) speech(o, app);
  std::printf("load average after: %s\n", load_average().c_str());
  recorder.reset();
  return 0;
}
