// The program with a test page instead of the product page. The page drives the bridge and
// sends what it saw with "test_report" {name, results}, written to $NIMBREL_TEST_REPORT/NAME.json.
// With $NIMBREL_TEST_PROBE naming scripts (separated by ':'), the program serves the product page
// instead and runs those scripts, in order, in it after each load; they report the same way.
// "test_keys" {keys}, "test_click" {x, y} and "test_wheel" {x, y, ticks} give the page a person's
// key presses, clicks and wheel turns (real_input.hpp); they answer once GTK has handed the
// events on, before the page has them. "test_double_click" {x, y, gap} clicks there twice, the
// second click `gap` ms after the first, and answers once the second is handed on. "test_drag"
// {x0, y0, x1, y1, steps, step_ms} presses there, moves to (x1, y1) in `steps` moves `step_ms`
// apart and releases; it answers once released. "test_press" {x, y} moves there and presses the
// first button, leaving it held; "test_release" {} releases it where it was pressed; each answers
// once GTK has handed the event on. "test_focus_out" {} tells the main window that it lost the
// keyboard focus (as when another window takes it); it answers once GTK has handed the event on.
// "test_resize" {width, height} asks for the main window at that size, as a person dragging its
// edge does; it answers at once, before the window changes. "test_append_line" {text} writes
// today's next line to the day file of the program's transcripts folder and broadcasts it, as the
// recorder does.
#include <cstdio>
#include <expected>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "startup/startup.hpp"
#include "core/events.hpp"
#include "core/file_read.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "real_input.hpp"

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
    if (name == "test_written") {
      // An answer already written as JSON text.
      respond(nimbrel::JsonText{R"({"z": 1, "a": ["two", null, "line\u2028separator"]})"});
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
    if (name == "test_emit_event") {
      // Any event {name, payload}, from a thread other than the main one (as the recorder's).
      std::thread([this, respond, event = args.value("name", std::string()), payload = args.value("payload", json())] {
        app_.emit(event, payload);
        respond(nullptr);
      }).detach();
      return true;
    }
    if (name == "test_emit_events") {
      // Events {name, payloads} in order, one after the other from one thread.
      std::thread([this, respond, event = args.value("name", std::string()), payloads = args.value("payloads", json::array())] {
        for (const auto& payload : payloads) app_.emit(event, payload);
        respond(nullptr);
      }).detach();
      return true;
    }
    if (name == "test_wait_file") {
      // Answers once the test has created the named file in the report folder.
      std::filesystem::path file = std::filesystem::path(std::getenv("NIMBREL_TEST_REPORT")) /
                                   args.value("name", "go");
      std::thread([file, respond] {
        while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        respond(nullptr);
      }).detach();
      return true;
    }
    if (name == "test_keys") {
      auto keys = args.value("keys", std::vector<std::string>());
      nimbrel::test::on_main_loop([keys, respond] {
        if (nimbrel::test::press_keys(keys)) respond(nullptr);
        else respond(std::unexpected(std::string("no main window, or not a key")));
      });
      return true;
    }
    if (name == "test_click") {
      double x = args.value("x", 0.0), y = args.value("y", 0.0);
      nimbrel::test::on_main_loop([x, y, respond] {
        if (nimbrel::test::click_at(x, y)) respond(nullptr);
        else respond(std::unexpected(std::string("no main window")));
      });
      return true;
    }
    if (name == "test_double_click") {
      double x = args.value("x", 0.0), y = args.value("y", 0.0);
      unsigned gap = args.value("gap", 0u);
      nimbrel::test::on_main_loop([x, y, gap, respond] {
        nimbrel::test::double_click_at(x, y, gap, [respond](bool given) {
          if (given) respond(nullptr);
          else respond(std::unexpected(std::string("no main window")));
        });
      });
      return true;
    }
    if (name == "test_drag") {
      double x0 = args.value("x0", 0.0), y0 = args.value("y0", 0.0), x1 = args.value("x1", 0.0), y1 = args.value("y1", 0.0);
      int steps = args.value("steps", 10);
      unsigned step_ms = args.value("step_ms", 16u);
      nimbrel::test::on_main_loop([=] {
        nimbrel::test::drag(x0, y0, x1, y1, steps, step_ms, [respond](bool given) {
          if (given) respond(nullptr);
          else respond(std::unexpected(std::string("no main window")));
        });
      });
      return true;
    }
    if (name == "test_press") {
      double x = args.value("x", 0.0), y = args.value("y", 0.0);
      nimbrel::test::on_main_loop([x, y, respond] {
        if (nimbrel::test::press_at(x, y)) respond(nullptr);
        else respond(std::unexpected(std::string("no main window")));
      });
      return true;
    }
    if (name == "test_release") {
      nimbrel::test::on_main_loop([respond] {
        if (nimbrel::test::release_button()) respond(nullptr);
        else respond(std::unexpected(std::string("no button held, or no main window")));
      });
      return true;
    }
    if (name == "test_append_line") {
      // Today's next line {text} written to the day file and broadcast, as the recorder does
      // (from a thread of its own, through a store of its own on the program's transcripts
      // folder, as get_storage_info names it now); answers the line. It starts now, or after the
      // end of the line written before (each lasts 1.8 s).
      std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "meetings";
      if (inner_)
        inner_->handle("get_storage_info", json::object(), [&dir](nimbrel::Answer answer) {
          if (answer) dir = answer->json().value("dir", dir.string());
        });
      std::thread([this, respond, dir, text = args.value("text", std::string())] {
        static std::mutex order;
        static nimbrel::LocalTime last{};
        std::lock_guard lock(order);
        auto at = nimbrel::LocalTime::now();
        auto after = last.utc + std::chrono::milliseconds(2000);
        if (at.utc < after) at = nimbrel::LocalTime::from_utc(after);
        last = at;
        auto store = nimbrel::Store::create(dir);
        auto line = store->append(at, 1800, text, std::nullopt);
        if (!line) {
          respond(std::unexpected(line.error().describe()));
          return;
        }
        nlohmann::ordered_json payload = *line;
        app_.emit(nimbrel::events::transcript_line, json::parse(payload.dump()));
        respond(nimbrel::Reply(std::move(payload)));
      }).detach();
      return true;
    }
    if (name == "test_resize") {
      int width = args.value("width", 0), height = args.value("height", 0);
      nimbrel::test::on_main_loop([width, height, respond] {
        if (nimbrel::test::resize_window(width, height)) respond(nullptr);
        else respond(std::unexpected(std::string("no main window")));
      });
      return true;
    }
    if (name == "test_focus_out") {
      nimbrel::test::on_main_loop([respond] {
        if (nimbrel::test::focus_out()) respond(nullptr);
        else respond(std::unexpected(std::string("no main window")));
      });
      return true;
    }
    if (name == "test_wheel") {
      double x = args.value("x", 0.0), y = args.value("y", 0.0);
      int ticks = args.value("ticks", 0);
      nimbrel::test::on_main_loop([x, y, ticks, respond] {
        if (nimbrel::test::wheel_at(x, y, ticks)) respond(nullptr);
        else respond(std::unexpected(std::string("no main window")));
      });
      return true;
    }
    return inner_ && inner_->handle(name, args, respond);
  }

 private:
  CommandHandler* inner_;
  AppHandle& app_;
};

}  // namespace

int main(int argc, char** argv) {
  nimbrel::RunOptions options;
  if (const char* probes = std::getenv("NIMBREL_TEST_PROBE")) {
    std::string_view list = probes;
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t end = std::min(list.find(':', at), list.size());
      std::string probe(list.substr(at, end - at));
      auto script = nimbrel::read_whole_file(probe);
      if (!script || !*script) {
        std::fprintf(stderr, "cannot read the probe script %s\n", probe.c_str());
        return 2;
      }
      options.page_probe += **script;
      options.page_probe += "\n";
      at = end + 1;
    }
  } else {
    options.page = nimbrel::test::bridge_page();
  }
  options.wrap_handler = [](CommandHandler* inner, AppHandle& app) -> std::unique_ptr<CommandHandler> {
    return std::make_unique<TestCommands>(inner, app);
  };
  return nimbrel::run(argc, argv, std::move(options));
}
