// End to end: the nimbrel-invoke tool runs commands through the real dispatcher on folders.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/command_fixture.hpp"

namespace {

// What one run of the tool left behind: its exit status, or -1 if it did not exit normally, and
// its two output streams kept apart.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class Invoke : public ::testing::Test {
 protected:
  // Runs the tool in a shell and waits for it to end. The arguments stand in single quotes so that
  // the JSON's double quotes reach the tool untouched, which means args must not contain a single
  // quote itself. HOME points at the temporary folder, which is why the transcripts folder is
  // displayed as "~/t".
  ToolRun run(const std::string& command, const std::string& args) {
    auto err_file = tmp.path() / "stderr";
    std::string line = std::format("TZ=Europe/Prague HOME='{}' '{}' --data '{}' --transcripts '{}' {} '{}' 2>'{}'",
                                   tmp.path().string(), NIMBREL_INVOKE, (tmp.path() / "data").string(),
                                   (tmp.path() / "t").string(), command, args, err_file.string());
    ToolRun r{};
    // popen delivers standard output only, so standard error goes to a file that each run
    // overwrites. Output is read to its end before pclose collects the exit status.
    FILE* p = ::popen(line.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(err_file);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }

  nimbrel::testing::TempDir tmp;
};

TEST_F(Invoke, CommandsOnTheGivenFolders) {
  std::filesystem::create_directories(tmp.path() / "t");
  std::ofstream(tmp.path() / "t" / "2025-03-14.jsonl")
      << R"({"t":"2025-03-14T09:30:15+01:00","d":1200,"text":"hello","lang":"en"})" << "\n"
      << R"({"t":"2025-03-14T09:31:00.250+01:00","d":800,"text":"second"})" << "\n";

  struct Case {
    std::string command, args;
    int status;
    std::string out, err;
  };
  // The order matters: every case is a new process on the same folders, so a change reaches later
  // cases only through the files. The port 9000 set by set_config shows up in the get_status
  // address. The span starts at 08:30:15Z, which is 09:30:15 in Prague in March, the time in the
  // id that delete_span is given next.
  const std::vector<Case> cases = {
      {"list_days", "{}", 0, "[\"2025-03-14\"]\n", ""},
      {"load_transcript", R"({"date":"2025-03-14"})", 0,
       R"([{"t":"2025-03-14T09:30:15+01:00","d":1200,"text":"hello","lang":"en"},)"
       R"({"t":"2025-03-14T09:31:00.250+01:00","d":800,"text":"second"}])"
       "\n",
       ""},
      {"load_transcript", "{}", 1, "",
       "invalid args `date` for command `load_transcript`: command load_transcript missing required key date\n"},
      {"save_span", R"({"start":"2025-03-14T08:30:15Z","end":"2025-03-14T09:31:00.250+01:00","title":"Standup"})", 0,
       "", ""},
      {"delete_span", R"({"id":"2025-03-14T093015.000"})", 0, "null\n", ""},
      {"set_config", R"({"patch":{"mcp_port":9000}})", 0, "", ""},
      {"get_status", "{}", 0,
       R"({"recording":false,"mic_device":"default","system_audio":true,"model":"large-v3-turbo",)"
       R"("mcp_url":"http://127.0.0.1:9000/mcp"})"
       "\n",
       ""},
      {"get_storage_info", "{}", 0, R"({"dir":")" + (tmp.path() / "t").string() + R"(","display":"~/t"})" "\n", ""},
      {"capture_state", "{}", 0, "{\"suspended\":null,\"skipped_events\":[]}\n", ""},
      // The tool links neither PulseAudio nor libcurl: their services are refused.
      {"list_mic_devices", "{}", 1, "", "no sound server in nimbrel-invoke\n"},
      {"download_model", R"({"name":"tiny"})", 1, "", "no downloads in nimbrel-invoke\n"},
      {"get_statuS", "{}", 1, "", "Command get_statuS not found\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.command << " " << r.err;
    // An empty `out` means the output is not compared, as for save_span and set_config. Standard
    // error is compared only for failing cases, but is printed whenever the status is wrong.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.command;
    }
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err) << c.command;
    }
  }
  // The settings file lies in the data folder given.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "data" / "config.json"));
}

}  // namespace
