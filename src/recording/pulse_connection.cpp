// The PulseAudio connection, the source list and the float record stream (pulse_internal.hpp).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "recording/pulse_internal.hpp"

namespace nimbrel::recording::pulse {

namespace {

void signal_loop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// Fragments of about this length, for the microphone and system audio alike (so system audio
// never comes in longer blocks than the microphone that clocks the mixer). Each fragment wakes
// the stream's thread, the mixer and the worker once: 100 ms keeps an idle recorder to ten
// wake-ups a second each while the level meter (one event per mixed block) still moves ten
// times a second. Blocks are stamped with their first sample's time, so the length does not
// move the lines' starts; a line is stored at most one fragment later.
constexpr pa_usec_t fragment_usec = 100'000;

// Whether a client configuration names the server (libpulse then goes there).
bool configured_server() {
  std::vector<std::filesystem::path> files{"/etc/pulse/client.conf"};
  if (const char* home = std::getenv("HOME"); home && *home)
    files.push_back(std::filesystem::path(home) / ".config" / "pulse" / "client.conf");
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    files.push_back(std::filesystem::path(config) / "pulse" / "client.conf");
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto at = line.find_first_not_of(" \t");
      if (at != std::string::npos && line.compare(at, 14, "default-server") == 0) return true;
    }
  }
  return false;
}

// The local sockets the sound server would listen on, when the environment tells them: the
// path of PULSE_SERVER ("unix:PATH" or "PATH"), or else the user's runtime folder and the
// system-wide one. None when it cannot be told (another kind of address, a list of servers, a
// server named in client.conf, no runtime folder).
std::vector<std::filesystem::path> server_sockets() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
    std::string_view text(server);
    if (text.starts_with("unix:")) text.remove_prefix(5);
    if (!text.starts_with('/') || text.find_first_of(" \t") != std::string_view::npos) return {};
    return {std::filesystem::path(text)};
  }
  if (configured_server()) return {};
  std::vector<std::filesystem::path> sockets{"/run/pulse/native", "/var/run/pulse/native"};
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime)
    sockets.push_back(std::filesystem::path(runtime) / "native");
  else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    sockets.push_back(std::filesystem::path(runtime) / "pulse" / "native");
  else
    return {};
  return sockets;
}

// True only when every socket the server could listen on is known to be missing.
bool server_missing() {
  auto sockets = server_sockets();
  if (sockets.empty()) return false;
  return std::ranges::none_of(sockets, [](const std::filesystem::path& p) {
    std::error_code error;
    return std::filesystem::exists(p, error) || error;
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& client_name) {
  // Without a server, retrying every second would build a main loop thread and a context each
  // time only to be refused: a look at the socket's path tells as much.
  if (server_missing())
    return fail("connect to the sound server: " + std::string(pa_strerror(PA_ERR_CONNECTIONREFUSED)));
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail("connect to the sound server: out of memory");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name.c_str());
  if (!c->context_) return fail("connect to the sound server: out of memory");
  pa_context_set_state_callback(c->context_, signal_loop, c->loop_);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("connect to the sound server: " + std::string(pa_strerror(pa_context_errno(c->context_))));
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("connect to the sound server: no main loop thread");
  LoopLock lock(c->loop_);
  for (;;) {
    pa_context_state_t state = pa_context_get_state(c->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail("connect to the sound server: " + c->error_text());
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

Connection::~Connection() {
  if (context_) {
    {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  if (loop_) {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string Connection::error_text() const { return pa_strerror(pa_context_errno(context_)); }

void Connection::wait(pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

Result<void> Connection::watch_default_monitor(std::function<void(const std::string& monitor)> on_monitor) {
  LoopLock lock(loop_);
  on_monitor_ = std::move(on_monitor);
  pa_context_set_subscribe_callback(context_, server_changed, this);
  pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
  if (!op) return fail("watch the default output: " + error_text());
  pa_operation_unref(op);
  ask_default_monitor();
  return {};
}

void Connection::server_changed(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<Connection*>(self)->ask_default_monitor();
}

void Connection::ask_default_monitor() {
  // Operations still under way when the context goes are cancelled without their callbacks.
  pa_operation* server = pa_context_get_server_info(
      context_,
      [](pa_context* context, const pa_server_info* info, void* self) {
        if (!info || !info->default_sink_name) return;
        pa_operation* sink = pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context*, const pa_sink_info* sink, int eol, void* self) {
              auto* c = static_cast<Connection*>(self);
              if (eol == 0 && sink && sink->monitor_source_name && c->on_monitor_)
                c->on_monitor_(sink->monitor_source_name);
            },
            self);
        if (sink) pa_operation_unref(sink);
      },
      this);
  if (server) pa_operation_unref(server);
}

Result<Sources> list_sources(Connection& connection) {
  struct Query {
    Connection* connection;
    Sources sources;
  } query{&connection, {}};
  LoopLock lock(connection.loop());
  pa_operation* server = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* q) {
        auto* query = static_cast<Query*>(q);
        if (info && info->default_source_name) query->sources.default_source = info->default_source_name;
        pa_threaded_mainloop_signal(query->connection->loop(), 0);
      },
      &query);
  if (!server) return fail("list audio sources: " + connection.error_text());
  connection.wait(server);
  pa_operation* list = pa_context_get_source_info_list(
      connection.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* q) {
        auto* query = static_cast<Query*>(q);
        if (eol == 0 && info && info->name) {
          query->sources.all.push_back(SourceInfo{info->name, info->monitor_of_sink != PA_INVALID_INDEX,
                                                  info->sample_spec.rate, info->sample_spec.channels});
        }
        if (eol != 0) pa_threaded_mainloop_signal(query->connection->loop(), 0);
      },
      &query);
  if (!list) return fail("list audio sources: " + connection.error_text());
  connection.wait(list);
  if (pa_context_get_state(connection.context()) != PA_CONTEXT_READY) {
    return fail("list audio sources: " + connection.error_text());
  }
  return std::move(query.sources);
}

Result<std::unique_ptr<RecordStream>> RecordStream::open(Connection& connection, const RecordSettings& settings,
                                                         DataFn on_data, FailureFn on_failure) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, settings.rate, settings.channels};
  if (!pa_sample_spec_valid(&spec)) {
    return fail("unsupported audio format: " + std::to_string(settings.rate) + " Hz, " +
                std::to_string(settings.channels) + " channels");
  }
  std::unique_ptr<RecordStream> s(new RecordStream(connection, std::move(on_data), std::move(on_failure)));
  LoopLock lock(connection.loop());
  s->stream_ = pa_stream_new(connection.context(), "nimbrel capture", &spec, nullptr);
  if (!s->stream_) return fail("create record stream: " + connection.error_text());
  pa_stream_set_state_callback(s->stream_, state_changed, s.get());
  pa_stream_set_read_callback(s->stream_, readable, s.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &spec));
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (settings.dont_move) flags |= PA_STREAM_DONT_MOVE;
  if (settings.corked) flags |= PA_STREAM_START_CORKED;
  if (pa_stream_connect_record(s->stream_, settings.source.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
    return fail("open record stream on " + settings.source + ": " + connection.error_text());
  }
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(s->stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return fail("open record stream on " + settings.source + ": " + connection.error_text());
    pa_threaded_mainloop_wait(connection.loop());
  }
  s->ready_ = true;
  return s;
}

RecordStream::~RecordStream() {
  if (!stream_) return;
  LoopLock lock(connection_.loop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

std::string RecordStream::source_name() const {
  LoopLock lock(connection_.loop());
  const char* name = pa_stream_get_device_name(stream_);
  return name ? name : "";
}

void RecordStream::uncork() {
  LoopLock lock(connection_.loop());
  if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
}

void RecordStream::state_changed(pa_stream* stream, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED && s->ready_ && s->on_failure_) {
    s->ready_ = false;
    s->on_failure_(s->connection_.error_text());
  }
  pa_threaded_mainloop_signal(s->connection_.loop(), 0);
}

void RecordStream::readable(pa_stream* stream, std::size_t, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  // What waits now is one read; each piece says how much of it follows (nothing arrives on this
  // thread while it is read).
  std::size_t left = pa_stream_readable_size(stream);
  if (left == static_cast<std::size_t>(-1)) left = 0;
  bool first = true;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    left -= std::min(left, bytes);
    // No data with a size is a hole in the stream: skipped.
    if (data) {
      s->on_data_({static_cast<const float*>(data), bytes / sizeof(float)}, {first, left / sizeof(float)});
      first = false;
    }
    pa_stream_drop(stream);
  }
}

}  // namespace nimbrel::recording::pulse
