// The program with a test page instead of the product page. The page drives the bridge and
// sends what it saw with "test_report" {name, results}, written to $NIMBREL_TEST_REPORT/NAME.json.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib.hpp"

namespace nimbrel::test {
EmbeddedDir bridge_page();
}

namespace {

using nimbrel::AppHandle;
using nimbrel::CommandHandler;
using nimbrel::Responder;
using nlohmann::json;

class TestCommands final : public CommandHandler {
 public:
  TestCommands(CommandHandler* inner, AppHandle& app) : inner_(inner), app_(app) {}

  bool handle(const std::string& name, const json& args, Responder respond) override {
    if (name == "test_report") {
      std::filesystem::path out = std::filesystem::path(std::getenv("NIMBREL_TEST_REPORT")) /
                                  (args.value("name", "report") + ".json");
      std::ofstream(out.string() + ".tmp") << args.dump(2);
      std::filesystem::rename(out.string() + ".tmp", out);
      respond(nullptr);
      return true;
    }
    if (name == "test_emit") {
      // Events and answers from a thread other than the main one.
      std::thread([this, respond] {
        app_.emit("test:event", {{"n", 1}, {"text", "quote \" and line\u2028separator"}});
        respond(nullptr);
      }).detach();
      return true;
    }
    if (inner_) return inner_->handle(name, args, respond);
    // Stand-ins for the application's commands, answering from another thread as the
    // command pool does.
    if (name == "get_status") {
      std::thread([respond] { respond(json{{"recording", false}, {"mcp_url", nullptr}}); }).detach();
      return true;
    }
    if (name == "pick_directory") {
      std::thread([this, respond] {
        auto picked = app_.pick_directory();
        if (!picked) respond(std::unexpected(picked.error().message()));
        else respond(*picked ? json((*picked)->string()) : json(nullptr));
      }).detach();
      return true;
    }
    if (name == "load_transcript") {
      auto date = args.value("date", "");
      if (date.size() != 10) {
        respond(std::unexpected(std::string("invalid args `date` for command `load_transcript`: "
                                            "input contains invalid characters")));
      } else {
        respond(json::array({{{"t", date + "T09:00:00+00:00"}, {"d", 1500}, {"text", "Hallo."}}}));
      }
      return true;
    }
    return false;
  }

 private:
  CommandHandler* inner_;
  AppHandle& app_;
};

}  // namespace

int main(int argc, char** argv) {
  nimbrel::RunOptions options;
  options.page = nimbrel::test::bridge_page();
  options.wrap_handler = [](CommandHandler* inner, AppHandle& app) -> std::unique_ptr<CommandHandler> {
    return std::make_unique<TestCommands>(inner, app);
  };
  return nimbrel::run(argc, argv, std::move(options));
}
