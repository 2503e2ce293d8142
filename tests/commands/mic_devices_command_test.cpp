// list_mic_devices through the dispatcher: the microphones of a private PulseAudio server, and
// the failure text when there is no server.
#include <gtest/gtest.h>

#include "tests/support/command_fixture.hpp"
#include "tests/support/pulse_server.hpp"

using namespace nimbrel;
using nlohmann::json;

namespace {

class MicDevices : public nimbrel::testing::CommandFixture {};

TEST_F(MicDevices, ListsTheServersMicrophones) {
  test::PulseServer server;
  EXPECT_EQ(ok_text("list_mic_devices"), R"(["default","virtual_mic"])");
}

TEST_F(MicDevices, NoServerIsTheFailureText) {
  nimbrel::testing::ScopedEnv server("PULSE_SERVER", "unix:" + (tmp.path() / "no-server").string());
  EXPECT_EQ(failure("list_mic_devices"), "connect to the sound server: Connection refused");
}

}  // namespace
