/*
 * Checks how a command and its arguments become one line for a login shell, first as text and then
 * by running it. `quote_word` protects single words, and `login_shell_argv` joins them behind
 * `exec`. The tests that run commands do so in both zsh and bash, whose special characters differ,
 * and compare what the command received.
 */
#include <gtest/gtest.h>

#include "agents/login_shell.hpp"
#include "core/child_process.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

using namespace nimbrel::agents;
using nimbrel::run_captured;

// An empty word needs quotes or it would vanish from the line. A single quote cannot stand inside
// single quotes, so `it's` closes them, adds an escaped quote and opens them again.
TEST(LoginShell, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"-y", "-y"},
      {"@qwen-code/qwen-code", "@qwen-code/qwen-code"},
      {"/usr/local/bin/tool_1.2+x,y:z", "/usr/local/bin/tool_1.2+x,y:z"},
      {"café", "café"},
      {"/Applications/My Tool/bin/tool", "'/Applications/My Tool/bin/tool'"},
      {"it's", "'it'\\''s'"},
      {"{a,b}", "'{a,b}'"},
      {"!x", "'!x'"},
      {"^x", "'^x'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_word(c.word), c.quoted) << c.word;
  EXPECT_EQ(login_shell_argv("/bin/zsh", "npx", {"-y", "@google/gemini-cli", "--experimental-acp"}),
            (std::vector<std::string>{"/bin/zsh", "-lic", "exec npx -y @google/gemini-cli --experimental-acp"}));
  EXPECT_EQ(login_shell_argv("/bin/zsh", "agent", {"acp"}), (std::vector<std::string>{"/bin/zsh", "-lic", "exec agent acp"}));
  EXPECT_EQ(login_shell_argv("/bin/zsh", "tool", {"", "it's"})[2], "exec tool '' 'it'\\''s'");
  // A "--" is added only when the command itself begins with a dash; in the next check it is an
  // argument and is passed on as it stands.
  EXPECT_EQ(login_shell_argv("/bin/zsh", "-agent", {"-x"})[2], "exec -- -agent -x");
  EXPECT_EQ(login_shell_argv("/bin/zsh", "tool", {"--", "-x"})[2], "exec tool -- -x");
}

// A command whose word begins with "-" is run, not taken as an option of the shell's `exec`.
TEST(LoginShell, ACommandThatBeginsWithADashRuns) {
  nimbrel::testing::FakeAgentHome home;
  home.command("-agent", "echo \"ran with $*\"");
  home.command("--help", "echo \"ran with $*\"");
  for (std::string shell : {"/bin/zsh", "/bin/bash"}) {
    for (std::string command : {"-agent", "--help"}) {
      auto run = run_captured(login_shell_argv(shell, command, {"-x", "acp"}), std::chrono::seconds(20));
      ASSERT_TRUE(run) << shell;
      EXPECT_EQ(run->exit_code, 0) << shell << " " << command << ": " << run->err;
      // "$*" joins the arguments with blanks, so this shows that both arrived and that the added
      // "--" did not.
      EXPECT_EQ(run->out, "ran with -x acp\n") << shell << " " << command;
    }
  }
}

TEST(LoginShell, IsTheUsersZshOrBash) {
  std::string shell = login_shell();
  std::string name = std::filesystem::path(shell).filename().string();
  EXPECT_TRUE(name == "zsh" || name == "bash") << shell;
}

TEST(LoginShell, AwkwardWordsReachTheCommandUnchanged) {
  nimbrel::testing::FakeAgentHome home;
  // Unquoted, many of these would change on the way: "{1..3}" would become three words, and zsh
  // would replace "=ls" with the path of `ls`.
  const std::vector<std::string> words = {
      "", " ", "a b", "it's", "'", "\"q\"", "$HOME", "${HOME}", "$(id)", "`id`", "*", "?", "[ab]", "~",
      "~root", "{a,b}", "{1..3}", "!!", "!x", "a!b", "^x", "x^y", "#c", "a#b", "%1", "=ls", "a=b", "x;y",
      "a&b", "a|b", "(x)", "<x>", "\\", "\\n", "\t", "line\nbreak", "it's\nnext", "é ü", "-e", "--", "%s",
  };
  std::string expected;
  // `printf` reuses its format for each further argument, so every word, even an empty one, is
  // followed by a line feed.
  for (const auto& w : words) expected += w + "\n";
  for (std::string shell : {"/bin/zsh", "/bin/bash"}) {
    // The format comes first, so the words after it are printed as data and "%s" among them stays
    // as it is.
    std::vector<std::string> args{"%s\n"};
    args.insert(args.end(), words.begin(), words.end());
    // printf from the fake PATH's folder: the login shell replaces PATH.
    home.command("printf", "exec /usr/bin/printf \"$@\"");
    auto run = run_captured(login_shell_argv(shell, "printf", args), std::chrono::seconds(20));
    ASSERT_TRUE(run) << shell;
    EXPECT_EQ(run->exit_code, 0) << shell << ": " << run->err;
    EXPECT_EQ(run->out, expected) << shell;
  }
}

}  // namespace
