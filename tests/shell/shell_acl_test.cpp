/*
 * Checks which commands and links the page may use, and what reaches the program when it uses
 * them. The first tests put tables of keys, URLs and patterns straight to the rules in acl. The
 * ServicesTest cases go one level up: they call Services with a command key and JSON arguments,
 * then read the reply or error text and what a recording host was asked to do. The last tests
 * cover the login entry: which program it starts and how that path is written in the desktop file.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/acl.hpp"
#include "shell/services.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/update_fixture.hpp"

namespace acl = nimbrel::shell::acl;
using nimbrel::Result;
using nimbrel::shell::Autostart;
using nimbrel::shell::ServiceHost;
using nimbrel::shell::Services;
using nlohmann::json;

// Separates three answers: Granted, Denied for a command that exists but is closed to the page,
// and Unknown for a key that names no command. The difference is visible to the page, since
// Services words the two refusals differently (see RefusalTexts). Keys are compared with their
// case, so "Plugin:" is unknown.
TEST(PageCapability, CommandKeys) {
  struct Case {
    const char* key;
    acl::Access access;
  } cases[] = {
      // What the page uses.
      {"plugin:app|version", acl::Access::Granted},
      {"plugin:opener|open_url", acl::Access::Granted},
      {"plugin:clipboard-manager|write_text", acl::Access::Granted},
      {"plugin:process|restart", acl::Access::Granted},
      {"plugin:updater|check", acl::Access::Granted},
      {"plugin:updater|download_and_install", acl::Access::Granted},
      {"plugin:resources|close", acl::Access::Granted},
      {"plugin:event|listen", acl::Access::Granted},
      {"plugin:event|unlisten", acl::Access::Granted},
      {"plugin:window|start_dragging", acl::Access::Granted},
      {"plugin:window|internal_toggle_maximize", acl::Access::Granted},
      {"plugin:autostart|enable", acl::Access::Granted},
      // Registered services whose other commands the page may not run.
      {"plugin:process|exit", acl::Access::Denied},
      {"plugin:opener|open_path", acl::Access::Denied},
      {"plugin:clipboard-manager|read_text", acl::Access::Denied},
      {"plugin:window|toggle_maximize", acl::Access::Denied},
      {"plugin:window|set_title", acl::Access::Denied},
      {"plugin:window|create", acl::Access::Denied},
      {"plugin:webview|create_webview", acl::Access::Denied},
      {"plugin:app|set_app_theme", acl::Access::Denied},
      {"plugin:deep-link|get_current", acl::Access::Denied},
      {"plugin:window-state|save_window_state", acl::Access::Denied},
      // Not commands at all.
      {"plugin:opener|no_such_thing", acl::Access::Unknown},
      {"plugin:nope|open_url", acl::Access::Unknown},
      {"plugin:opener", acl::Access::Unknown},
      {"plugin:|", acl::Access::Unknown},
      {"get_status", acl::Access::Unknown},
      {"Plugin:opener|open_url", acl::Access::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(acl::check(c.key), c.access) << c.key;
}

TEST(PageCapability, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/docs/", true},
      {"http://localhost:8730/mcp", true},
      {"mailto:someone@example.com", true},
      {"tel:+4930123456", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"nimbrel://oauth/done", false},
      {"https:example.com", false},
      {" https://example.com", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acl::opener_allows(c.url), c.allowed) << c.url;
}

// A star stands for any run of characters, including none, and the pattern has to cover the whole
// text. So "a**" matches "a", while "a*c" does not match "abcd", as the final d is left over.
TEST(PageCapability, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},       {"a*", "abc", true},    {"*c", "abc", true},  {"a*c", "abbbc", true},
      {"a*c", "abcd", false}, {"a*b*c", "axbyc", true}, {"abc", "abc", true}, {"abc", "abd", false},
      {"a**", "a", true},    {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acl::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

namespace {

// Stands in for the window and desktop: it records what Services asks for and reports success. A
// test can therefore tell a command that reached the host from one that was refused before it.
struct FakeHost : ServiceHost {
  std::vector<std::string> opened, revealed, clipboard;
  int restarts = 0, drags = 0, toggles = 0, closes = 0;
  Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  Result<void> reveal_path(const std::filesystem::path& p) override {
    revealed.push_back(p.string());
    return {};
  }
  Result<void> write_clipboard_text(const std::string& t) override {
    clipboard.push_back(t);
    return {};
  }
  void restart() override { ++restarts; }
  void start_dragging() override { ++drags; }
  void toggle_maximize() override { ++toggles; }
  void show_window() override {}
  void hide_window() override {}
  void close_window() override { ++closes; }
  // A fixed reply; the is_maximized check below expects its true to come back through Services.
  json window_info() override { return {{"maximized", true}, {"visible", true}}; }
  // Kept in the order of emission, which the updater test relies on when it looks at the first and
  // last event.
  std::vector<std::pair<std::string, json>> events;
  void emit(const std::string& event, const json& payload) override { events.emplace_back(event, payload); }
};

// The order of the members matters: services is built from both dir and host, so they have to be
// declared before it. No updater is passed, which is what makes the update check answer "not
// available" in RefusalTexts.
struct ServicesTest : ::testing::Test {
  nimbrel::testing::TempDir dir;
  FakeHost host;
  // The autostart folder does not exist yet, so enabling has to create it. The space in the
  // program's path makes the entry need quotes.
  Services services{host, {.version = "0.3.3", .shell_version = "test"},
                    Autostart(dir.path() / "autostart" / "com.quendalor.nimbrel.desktop", "/opt/nimbrel app/nimbrel")};

  // Returns the error text of a call that is expected to fail. If the call succeeds, the
  // expectation is recorded as failed and an empty string comes back, so that error() is not read
  // from a successful result.
  std::string failure(const char* key, const json& args = json::object()) {
    auto r = services.call(key, args);
    EXPECT_FALSE(r) << key;
    return r ? std::string() : r.error();
  }
};

}  // namespace

// The texts are compared in full because the page receives them as they are. They cover a closed
// command, an unknown one, a URL outside the scope, an absent updater and a missing argument.
TEST_F(ServicesTest, RefusalTexts) {
  EXPECT_EQ(failure("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(failure("plugin:opener|open_path", {{"path", "/etc/passwd"}}),
            "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_EQ(failure("plugin:nope|x"), "Command plugin:nope|x not found");
  EXPECT_EQ(failure("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(failure("plugin:updater|check"), "not available");
  EXPECT_EQ(failure("plugin:clipboard-manager|write_text"),
            "invalid args `text` for command `plugin:clipboard-manager|write_text`: command "
            "plugin:clipboard-manager|write_text missing required key text");
  // A refusal has to come before the host is involved; an error text alone would not show that.
  EXPECT_EQ(host.restarts, 0);
  EXPECT_TRUE(host.opened.empty());
}

TEST_F(ServicesTest, GrantedCommandsReachTheHost) {
  EXPECT_EQ(services.call("plugin:app|version", json::object()), json("0.3.3"));
  EXPECT_TRUE(services.call("plugin:opener|open_url", {{"url", "https://example.com/docs/"}}));
  EXPECT_TRUE(services.call("plugin:opener|open_url", {{"url", "mailto:a@example.com"}}));
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.com/docs/", "mailto:a@example.com"}));
  EXPECT_TRUE(services.call("plugin:clipboard-manager|write_text", {{"text", "hello"}}));
  EXPECT_EQ(host.clipboard, std::vector<std::string>{"hello"});
  EXPECT_TRUE(services.call("plugin:process|restart", json::object()));
  EXPECT_EQ(host.restarts, 1);
  // The window commands take no arguments, and null has to be accepted for them as well as an
  // empty object.
  EXPECT_TRUE(services.call("plugin:window|start_dragging", nullptr));
  EXPECT_TRUE(services.call("plugin:window|internal_toggle_maximize", nullptr));
  EXPECT_EQ(host.drags, 1);
  EXPECT_EQ(host.toggles, 1);
  EXPECT_EQ(services.call("plugin:window|is_maximized", nullptr), json(true));
  auto first = services.call("plugin:event|listen", {{"event", "transcript:line"}});
  auto second = services.call("plugin:event|listen", {{"event", "spans:changed"}});
  ASSERT_TRUE(first && second);
  // Two listeners must get different ids, or unlisten could not tell one from the other.
  EXPECT_NE(*first, *second);
}

// The update commands as the page's bindings use them: the check's reply, the progress events
// of the install, the handle closed, and a check after a reload reporting the installed update.
TEST_F(ServicesTest, UpdaterCommandsKeepTheBindingsContract) {
  nimbrel::testing::UpdateFixture fx(dir.path() / "work");
  fx.serve("0.4.0", fx.good_signature());
  nimbrel::updater::UpdaterSettings settings;
  settings.feed_url = fx.feed_url();
  settings.public_key = fx.keys.setting();
  // Installs go into the test's temporary folder, and the second Updater below finds the installed
  // update there.
  settings.app_dir = dir.path() / "app";
  settings.running_version = "0.3.3";
  nimbrel::updater::Updater updater(settings);
  Services with_updater{host, {.version = "0.3.3", .shell_version = "test"}, Autostart(dir.path() / "a.desktop", "/x"), &updater};
  // The check and the install are reported as blocking, while closing a handle is not.
  EXPECT_TRUE(Services::blocks("plugin:updater|check"));
  EXPECT_TRUE(Services::blocks("plugin:updater|download_and_install"));
  EXPECT_FALSE(Services::blocks("plugin:resources|close"));

  auto first = with_updater.call("plugin:updater|check", json::object());
  ASSERT_TRUE(first) << first.error();
  // Handles are counted from 1, so the first check holds rid 1 and the second rid 2.
  EXPECT_EQ(*first, (json{{"rid", 1}, {"version", "0.4.0"}, {"current_version", "0.3.3"},
                          {"date", "2026-12-01T10:00:00Z"}, {"body", "Faster start"}}));
  // A second check; the page closes the first handle, which then installs nothing.
  auto second = with_updater.call("plugin:updater|check", json::object());
  ASSERT_TRUE(with_updater.call("plugin:resources|close", {{"rid", 1}}));
  // A closed handle and a missing one are different errors: the first names the handle that holds
  // nothing, the second complains about the argument itself.
  EXPECT_EQ(with_updater.call("plugin:updater|download_and_install", {{"rid", 1}}).error(),
            "no update is held under the handle 1");
  EXPECT_EQ(with_updater.call("plugin:updater|download_and_install", json::object()).error(),
            "invalid args `rid` for command `plugin:updater|download_and_install`: expected an integer");

  // Closing the first handle must leave the second usable, although both came from checks of the
  // same update.
  ASSERT_TRUE(with_updater.call("plugin:updater|download_and_install", {{"rid", (*second)["rid"]}}));
  // At least one started, one progress and one finished event. The number of progress events is
  // left open, since it depends on how the download is split up.
  ASSERT_GE(host.events.size(), 3u);
  EXPECT_EQ(host.events.front(), (std::pair<std::string, json>{
                                     "updater:progress", {{"rid", 2}, {"kind", "started"}, {"content_length", fx.archive.size()}}}));
  EXPECT_EQ(host.events.back(), (std::pair<std::string, json>{"updater:progress", {{"rid", 2}, {"kind", "finished"}}}));
  // Chunk lengths are increments, not running totals: chunks of 600 and 400 would stand for an
  // archive of 1000. Their sum has to equal the size announced in the started event.
  std::uint64_t received = 0;
  for (const auto& [name, payload] : host.events)
    if (payload["kind"] == "progress") received += payload["chunk_length"].get<std::uint64_t>();
  EXPECT_EQ(received, fx.archive.size());

  // A new Updater with the same settings has none of the first one's handles, as after a reload.
  // The running version is still 0.3.3, so the reply offers no handle (rid is null) and marks
  // 0.4.0 as installed.
  nimbrel::updater::Updater reloaded(settings);
  Services after{host, {.version = "0.3.3", .shell_version = "test"}, Autostart(dir.path() / "a.desktop", "/x"), &reloaded};
  EXPECT_EQ(after.call("plugin:updater|check", json::object()),
            (json{{"rid", nullptr}, {"version", "0.4.0"}, {"current_version", "0.3.3"},
                  {"date", "2026-12-01T10:00:00Z"}, {"body", "Faster start"}, {"installed", true}}));
}

TEST_F(ServicesTest, LaunchAtLoginIsOnlySwitchedByThePage) {
  auto entry = dir.path() / "autostart" / "com.quendalor.nimbrel.desktop";
  EXPECT_EQ(services.call("plugin:autostart|is_enabled", nullptr), json(false));
  // Asking for the state must not create the entry; the file appears only after enable.
  EXPECT_FALSE(std::filesystem::exists(entry));
  ASSERT_TRUE(services.call("plugin:autostart|enable", nullptr));
  EXPECT_EQ(services.call("plugin:autostart|is_enabled", nullptr), json(true));
  auto text = nimbrel::testing::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The line breaks on both sides make this match the whole Exec line, so a missing quote or an
  // added argument would fail it.
  EXPECT_NE(text.find("\nExec=\"/opt/nimbrel app/nimbrel\"\n"), std::string::npos) << text;
  ASSERT_TRUE(services.call("plugin:autostart|disable", nullptr));
  EXPECT_EQ(services.call("plugin:autostart|is_enabled", nullptr), json(false));
}

TEST(Autostart, StartsTheLauncherThatStartedTheProgram) {
  nimbrel::testing::TempDir dir;
  // Sends the entry to the temporary folder, so the test does not touch the login entries of the
  // person running it.
  nimbrel::testing::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  struct Case {
    std::optional<std::string> launcher;
    std::string exec;
  } cases[] = {
      {"/home/ann/.local/bin/nimbrel", "/home/ann/.local/bin/nimbrel"},
      // Anything but an absolute path is not a launcher: the program starts itself.
      {"bin/nimbrel", std::filesystem::read_symlink("/proc/self/exe").string()},
      {std::nullopt, std::filesystem::read_symlink("/proc/self/exe").string()},
  };
  for (const auto& c : cases) {
    // Set before the Autostart is made, because for_current_user is what has to pick the launcher
    // up.
    nimbrel::testing::ScopedEnv launcher("NIMBREL_LAUNCHER", c.launcher);
    auto autostart = Autostart::for_current_user(dir.path() / "app");
    ASSERT_TRUE(autostart.enable());
    auto text = nimbrel::testing::read_file(dir.path() / "autostart" / "com.quendalor.nimbrel.desktop");
    // The expected path goes through the same quoting as the entry, since the test program may
    // itself lie in a folder whose name needs it. The quoting rules are checked separately in
    // DesktopExec.
    EXPECT_NE(text.find("\nExec=" + nimbrel::shell::desktop_exec_quote(c.exec) + "\n"), std::string::npos)
        << text;
  }
}

// Without a launcher the entry starts the program's first stage, and an installed update's
// through the "current" link, which outlives the update's own folder.
TEST(Autostart, WithoutALauncherStartsTheFirstStageAndUpdatesThroughCurrent) {
  namespace fs = std::filesystem;
  nimbrel::testing::TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path build = dir.path() / "build";
  const fs::path bare = dir.path() / "bare";
  // Only the folders are made under app, with no "current" link and no program file, so the
  // expected path there cannot depend on either being present.
  for (const fs::path& folder : {app / "versions" / "0.4.0", build, bare}) fs::create_directories(folder);
  // The build folder holds both stages and the bare one only nimbrel-app, which shows whether the
  // first stage is looked for beside the running program.
  for (const fs::path& file : {build / "nimbrel", build / "nimbrel-app", bare / "nimbrel-app"}) {
    nimbrel::testing::write_file(file, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  struct Case {
    fs::path running;
    fs::path starts;
  } cases[] = {
      {app / "versions" / "0.4.0" / "nimbrel-app", app / "current" / "nimbrel"},
      {app / "versions" / "0.4.0" / "nimbrel", app / "current" / "nimbrel"},
      {build / "nimbrel-app", build / "nimbrel"},
      {build / "nimbrel", build / "nimbrel"},
      {bare / "nimbrel-app", bare / "nimbrel-app"},
      {build / "other", build / "other"},
  };
  // From build/nimbrel-app the neighbour nimbrel is chosen. In bare there is no such neighbour, so
  // the running program is kept, and so is build/other, although nimbrel lies next to it.
  for (const auto& c : cases) EXPECT_EQ(nimbrel::shell::login_program(c.running, app), c.starts) << c.running;
  // An empty app folder must not be taken for a parent of the running program; the choice of the
  // first stage works as before.
  EXPECT_EQ(nimbrel::shell::login_program(build / "nimbrel-app", ""), build / "nimbrel");
}

// A plain path stays bare, and one with a space, dollar or percent sign is put in quotes. The
// dollar gets two backslashes in the file, because a desktop entry's value is unescaped once as a
// string and again as a quoted argument; the C++ literal doubles them once more. A percent sign is
// doubled because a single one begins a field code.
TEST(DesktopExec, Quoting) {
  using nimbrel::shell::desktop_exec_quote;
  EXPECT_EQ(desktop_exec_quote("/usr/bin/nimbrel"), "/usr/bin/nimbrel");
  EXPECT_EQ(desktop_exec_quote("/a b/nimbrel"), "\"/a b/nimbrel\"");
  EXPECT_EQ(desktop_exec_quote("/a$b"), "\"/a\\\\$b\"");
  EXPECT_EQ(desktop_exec_quote("/100%"), "\"/100%%\"");
}
