#pragma once
// The PulseAudio layer shared by the microphone and system-audio streams: a connection (a
// threaded main loop and a context), the server's sources, and a float record stream. Private
// to the pulse_*.cpp files of this module: libpulse's headers go nowhere else.
//
// Threads and locks: each `Connection` runs libpulse's threaded main loop, one thread of its
// own, on which every callback of its streams runs. Calls into libpulse from other threads
// take the loop's lock (`LoopLock`); the destructors take it themselves and clear the
// callbacks first, so no callback runs once a stream or connection is gone.
//
// PulseAudio (`pulse_internal.hpp` + `pulse_connection.cpp`; libpulse's headers are seen by the
// `pulse_*.cpp` files only): each stream owns a connection (a threaded main loop, one thread, on
// which its callbacks run); record streams are float, ask for ~100 ms fragments (both streams
// alike) with `PA_STREAM_ADJUST_LATENCY` (the default fragment is ~2 s, which would stall the
// level meter and delay every line): an idle recorder wakes its stream threads, the mixer and the
// worker ten times a second each (the meter gets one "audio:level" per mixed block), and blocks
// are stamped with their first sample's time (the microphone's by `StreamClock`, from the samples
// counted, so neither the fragments' length nor a late callback moves the lines' starts, while a
// gap in the samples or a suspend is followed; what waits when the stream is readable is one read,
// whatever pieces `pa_stream_peek` gives it in, each told where it lies in the read; system audio's
// by `first_sample_stamp`, which the mixer does not use). A source runs at the smallest latency any
// of its clients asks for, so with another low-latency client about the fragments are smaller. The
// streams never move to another source (`PA_STREAM_DONT_MOVE`: the server would rescue a
// stream onto the default source, the microphone). When the server's socket is known and missing
// (PULSE_SERVER's path, or the runtime folders'), `Connection::open` fails at once with "connect to
// the sound server: Connection refused", building no main loop or context, so the supervisor's
// once-a-second retries without a sound server cost nearly nothing.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "recording/audio_frame.hpp"

namespace nimbrel::recording::pulse {

// Holds the loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

class Connection {
 public:
  // Connects to the sound server (PULSE_SERVER, or the user's own), without starting one.
  // Fails with "connect to the sound server: {}"; when the server's socket is known and missing,
  // at once, without building a main loop or a context.
  static Result<std::unique_ptr<Connection>> open(const std::string& client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The context's last error as libpulse words it. Loop lock held.
  std::string error_text() const;
  // Waits, loop lock held, until the operation is done (its callback signals the loop).
  void wait(pa_operation* op);

  // Calls `on_monitor` on the loop thread with the monitor source of the server's default
  // sink: once now, and again after every change of the server's settings (a new default
  // sink among them). Loop lock not held by the caller.
  Result<void> watch_default_monitor(std::function<void(const std::string& monitor)> on_monitor);

 private:
  Connection() = default;
  static void server_changed(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                             void* self);
  // Asks for the default sink and then its monitor; loop lock held.
  void ask_default_monitor();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(const std::string&)> on_monitor_;
};

struct SourceInfo {
  std::string name;
  bool monitor = false;  // the monitor of a sink
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct Sources {
  std::string default_source;     // the server's default source ("" when none)
  std::vector<SourceInfo> all;    // in the server's order
};

// The server's sources and its default source.
Result<Sources> list_sources(Connection& connection);

struct RecordSettings {
  std::string source;  // a source's name, or "@DEFAULT_MONITOR@"
  std::uint32_t rate = 48000;
  std::uint8_t channels = 2;
  bool dont_move = false;  // fail rather than follow another source when this one goes away
  bool corked = false;     // start paused; `uncork` lets the samples flow
};

// A record stream of 32-bit floats at the given rate and channel count, asking for fragments
// of about 100 ms (a source that others ask to run faster delivers smaller ones). `on_data` gets
// the interleaved samples of each read: what waits to be read when libpulse says the stream is
// readable, handed on in as many pieces as `pa_stream_peek` gives (the memory blocks it came in;
// nothing promises one), back to back, each with where it lies in the read (`ReadPiece`).
// `on_failure` gets the text of a failure of the stream once it was ready (the source went away,
// the server closed the connection). Both run on the connection's loop thread.
class RecordStream {
 public:
  using DataFn = std::function<void(std::span<const float> interleaved, ReadPiece piece)>;
  using FailureFn = std::function<void(const std::string& text)>;

  static Result<std::unique_ptr<RecordStream>> open(Connection& connection, const RecordSettings& settings,
                                                    DataFn on_data, FailureFn on_failure);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  void uncork();
  // The name of the source recorded (once open; "@DEFAULT_MONITOR@" resolved).
  std::string source_name() const;

 private:
  RecordStream(Connection& connection, DataFn on_data, FailureFn on_failure)
      : connection_(connection), on_data_(std::move(on_data)), on_failure_(std::move(on_failure)) {}
  static void state_changed(pa_stream* stream, void* self);
  static void readable(pa_stream* stream, std::size_t bytes, void* self);

  Connection& connection_;
  DataFn on_data_;
  FailureFn on_failure_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

}  // namespace nimbrel::recording::pulse
