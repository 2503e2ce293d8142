/*
 * Lists the sound server's inputs and opens one of them as a microphone stream. Opening connects,
 * picks a source, builds a MicChain for that source's rate and channel count, then starts a record
 * stream whose callback feeds the chain on the connection's loop thread. The returned object owns
 * all three, since the callback needs the chain and the stream needs the connection.
 */
#include "recording/pulse_mic.hpp"

#include <algorithm>
#include <ranges>

#include "recording/mic_chain.hpp"
#include "recording/pulse_internal.hpp"

namespace nimbrel::recording {

namespace {

constexpr const char* client_name = "Nimbrel microphone";

// The source "default" or `device` names, among those that are not monitors.
Result<pulse::SourceInfo> choose_source(const pulse::Sources& sources, const std::string& device) {
  auto inputs = sources.all | std::views::filter([](const pulse::SourceInfo& s) { return !s.monitor; });
  if (device == "default") {
    // The server's default can be a monitor, which the filter has removed, or be missing. The
    // first input in the server's order then stands in: with monitor A as default and inputs B and
    // C, B is chosen.
    auto it = std::ranges::find(inputs, sources.default_source, &pulse::SourceInfo::name);
    if (it != inputs.end()) return *it;
    if (inputs.begin() != inputs.end()) return *inputs.begin();
    return fail("no default input device");
  }
  auto it = std::ranges::find(inputs, device, &pulse::SourceInfo::name);
  if (it == inputs.end()) return fail("input device not found: " + device);
  return *it;
}

class PulseMicStream final : public MicStream {
 public:
  PulseMicStream(std::unique_ptr<pulse::Connection> connection, std::unique_ptr<MicChain> chain)
      : connection_(std::move(connection)), chain_(std::move(chain)) {}
  // RecordStream's destructor takes the connection's loop lock, so the connection must still be
  // alive here.
  ~PulseMicStream() override { stream_.reset(); }

  pulse::Connection& connection() { return *connection_; }
  MicChain& chain() { return *chain_; }
  void attach(std::unique_ptr<pulse::RecordStream> stream) { stream_ = std::move(stream); }

 private:
  // Destroyed in this order: the stream (no callback after), the chain, the connection.
  std::unique_ptr<pulse::Connection> connection_;
  std::unique_ptr<MicChain> chain_;
  std::unique_ptr<pulse::RecordStream> stream_;
};

}  // namespace

Result<std::vector<std::string>> PulseMicHost::input_devices() {
  auto connection = NIMBREL_TRY(pulse::Connection::open(client_name));
  auto sources = NIMBREL_TRY(pulse::list_sources(*connection));
  std::vector<std::string> names;
  for (const auto& s : sources.all) {
    if (!s.monitor) names.push_back(s.name);
  }
  return names;
}

Result<std::unique_ptr<MicStream>> PulseMicHost::open(const std::string& device, Sender<AudioFrame> tx,
                                                      StreamErrorHandler on_error) {
  auto connection = NIMBREL_TRY(pulse::Connection::open(client_name));
  auto sources = NIMBREL_TRY(pulse::list_sources(*connection));
  auto source = NIMBREL_TRY(choose_source(sources, device));
  auto chain = NIMBREL_TRY(MicChain::create(source.rate, source.channels, std::move(tx)));
  auto mic = std::make_unique<PulseMicStream>(std::move(connection), std::move(chain));
  // Recording in the source's own rate and channel count matches what the chain was created with.
  // With dont_move, a source that goes away ends in on_error instead of a silent switch to
  // another.
  pulse::RecordSettings settings{.source = source.name,
                                 .rate = source.rate,
                                 .channels = source.channels,
                                 .dont_move = true,
                                 .corked = false};
  // The stream starts uncorked, so samples may reach the chain before attach runs. The plain
  // pointer stays valid because mic already owns the chain, and moving mic does not move the
  // chain.
  MicChain* run = &mic->chain();
  auto stream = NIMBREL_TRY(pulse::RecordStream::open(
      mic->connection(), settings, [run](std::span<const float> samples, ReadPiece piece) { run->on_f32(samples, piece); },
      std::move(on_error)));
  mic->attach(std::move(stream));
  return std::unique_ptr<MicStream>(std::move(mic));
}

}  // namespace nimbrel::recording
