/*
 * Pins which files a shell command is taken to write, judged from its text alone and without
 * running it. Here-document bodies are removed first, then redirections and tee targets are
 * collected, and each target is unquoted and resolved against the folder set by cd and the home
 * folder. Whatever cannot be worked out from the text gives no path instead of a guess. The last
 * test checks the unquoting and resolving steps on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agent_event.hpp"
#include "agents/shell_writes.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace nimbrel::agents;
using Paths = std::vector<std::string>;

// A redirection counts only in a command with a here-document, so "echo hi > out.txt" gives
// nothing. Targets that hold a variable, a pattern or a backquote are left out, as are devices and
// names ending in a slash. Of several tee files the first is reported.
TEST(ShellWrites, HereDocumentTargets) {
  // In "cd /tmp/p && cat > ./a/../b.md" the folder becomes /tmp/p and the target shrinks to b.md,
  // giving /tmp/p/b.md. After "cd sub" the folder counts as unknown: a relative target gives
  // nothing, an absolute one still does.
  struct Case {
    const char* command;
    // Paths come in the order of the commands, and a file written twice is listed once.
    Paths writes;
    // Two rows replace this with an empty folder, where a relative target has nothing to resolve
    // against but an absolute one is still reported.
    const char* cwd = "/w";
  } cases[] = {
      {"echo hi > out.txt", {}},
      {"cat > notes.md <<'EOF'\nbody\nEOF", {"/w/notes.md"}},
      {"cat <<EOF > notes.md\nbody\nEOF", {"/w/notes.md"}},
      {"cat <<-EOF > notes.md\n\tbody\n\tEOF", {"/w/notes.md"}},
      {"cat <<\"EOF\" > notes.md\nbody\nEOF", {"/w/notes.md"}},
      {"cat <<  EOF > notes.md\nbody\nEOF", {"/w/notes.md"}},
      {"cat <<EOF >> log.md\nbody\nEOF", {"/w/log.md"}},
      {"cat <<EOF > out.txt 2> err.txt\nx\nEOF", {"/w/out.txt"}},
      {"cat <<EOF 2>>err.txt 1>x.txt\nx\nEOF", {}},
      {"cat <<EOF &> all.txt\nx\nEOF", {}},
      {"cat <<EOF >&2\nx\nEOF", {}},
      {"cat <<EOF >>&2\nx\nEOF", {}},
      {"cat <<EOF >| f.txt\nx\nEOF", {}},
      {"cat <<< text > f.txt", {}},
      {"cat <<<< text > f.txt", {}},
      // Incomplete headers: no delimiter word, an unclosed or mismatched quote.
      {"cat <<$X > f.txt", {}},
      {"cat <<\\EOF > f.txt", {}},
      {"cat <<'EOF > f.txt", {}},
      {"cat <<'EOF\" > f.txt", {}},
      {"cat > f.txt <<", {}},
      {"cat <<EOF | tee -a a.txt b.txt\nx\nEOF", {"/w/a.txt"}},
      {"cat <<EOF | sudo tee /etc/x\nx\nEOF", {}},
      {"tee -a log.txt <<EOF\nx\nEOF", {"/w/log.txt"}},
      {"tee <<EOF\nx\nEOF", {}},
      {"cat <<EOF | tee out.txt > out.txt\nx\nEOF", {"/w/out.txt"}},
      {"cat <<EOF > /dev/null\nx\nEOF", {}},
      {"cat <<EOF > \"$OUT\"\nx\nEOF", {}},
      {"cat <<EOF > out/\nx\nEOF", {}},
      {"cat <<EOF > *.md\nx\nEOF", {}},
      {"cat <<EOF > -\nx\nEOF", {}},
      {"cat <<EOF > ''\nx\nEOF", {}},
      {"cat <<EOF > `name`\nx\nEOF", {}},
      {"cat > 'my notes.md' <<EOF\nx\nEOF", {"/w/my notes.md"}},
      {"cat > my\\ notes.md <<EOF\nx\nEOF", {"/w/my\\"}},
      {"cat > ~/x.md <<EOF\nx\nEOF", {"/h/x.md"}},
      {"cat > ~bob/x.md <<EOF\nx\nEOF", {"/w/~bob/x.md"}},
      {"cd /tmp/p && cat > ./a/../b.md <<EOF\nx\nEOF", {"/tmp/p/b.md"}},
      {"cd /tmp/p/.. && cat > b.md <<EOF\nx\nEOF", {"/tmp/b.md"}},
      {"cd '/tmp/q'; cat > b.md <<EOF\nx\nEOF", {"/tmp/q/b.md"}},
      // `cd` reads words split at white space: a quoted folder with a blank is not understood.
      {"cd '/tmp/q r'; cat > b.md <<EOF\nx\nEOF", {}},
      {"cd ~/proj\ncat > b.md <<EOF\nx\nEOF", {"/h/proj/b.md"}},
      {"cd sub && cat > b.md <<EOF\nx\nEOF", {}},
      {"cd sub && cat > /abs/b.md <<EOF\nx\nEOF", {"/abs/b.md"}},
      {"cd && cat > b.md <<EOF\nx\nEOF", {"/h/b.md"}},
      {"cd ~ && cat > b.md <<EOF\nx\nEOF", {}},
      {"cd - || cat > b.md <<EOF\nx\nEOF", {}},
      {"cat > ../../../../up.md <<EOF\nx\nEOF", {"/up.md"}},
      {"cat > //a//./b/ <<EOF\nx\nEOF", {}},
      {"cat > //a//./b <<EOF\nx\nEOF", {"/a/b"}},
      {"cat > rel.md <<EOF\nx\nEOF", {}, ""},
      {"cat > /abs.md <<EOF\nx\nEOF", {"/abs.md"}, ""},
      // Bodies are removed before the search, whatever they hold.
      {"cat > a.md <<EOF\necho x > secret.txt\nEOF", {"/w/a.md"}},
      {"cat > a.md <<EOF\nline\n> secret.txt", {"/w/a.md"}},
      {"cat > a.md <<EOF\nbody\n\t EOF  \ncat <<X > b.md\ny\nX", {"/w/a.md", "/w/b.md"}},
      {"cat > a.md <<EOF\nbody\nEOF\r\necho > c.md", {"/w/a.md"}},
      {"cat <<A > a.txt; cat <<B > b.txt\nbody A\nA\nbody B\nB", {"/w/a.txt", "/w/b.txt"}},
      {"echo start && cat > r.md <<EOF\nx\nEOF", {"/w/r.md"}},
      {"cat > r.md <<EOF\nx\nEOF\ncat >> r.md <<EOF\ny\nEOF", {"/w/r.md"}},
      {"cat <<EOF > 'a;b.md'\nx\nEOF", {}},
      {"cat <<EOF >\"q.md\"\nx\nEOF", {"/w/q.md"}},
  };
  // The home folder is passed in, so the expected paths do not depend on who runs the tests.
  for (const auto& c : cases)
    EXPECT_EQ(detect_shell_writes(c.command, c.cwd, std::string("/h")), c.writes) << c.command;
}

TEST(ShellWrites, HomeFolder) {
  // Without a home folder "~/" paths and a bare `cd` give nothing.
  EXPECT_EQ(detect_shell_writes("cat > ~/x.md <<EOF\nx\nEOF", "/w", std::nullopt), Paths{});
  EXPECT_EQ(detect_shell_writes("cd && cat > b.md <<EOF\nx\nEOF", "/w", std::nullopt), Paths{});
  // The plain form reads the user's home folder.
  nimbrel::testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(detect_shell_writes("cat > ~/x.md <<EOF\nx\nEOF", "/w"), Paths{"/home/someone/x.md"});
  // The detector object has to agree with the free function, here for a relative target.
  EXPECT_EQ(heredoc_shell_writes().detect("cat > x.md <<EOF\nx\nEOF", "/w"), Paths{"/w/x.md"});
}

// Unquoting strips one matching pair of quotes or refuses the target; resolving then makes an
// absolute path from the folder and the home folder, each of which may be absent.
TEST(ShellWrites, UnquoteAndResolve) {
  EXPECT_EQ(unquote_target("'a b'"), "a b");
  EXPECT_EQ(unquote_target("\"a\""), "a");
  // A lone quote cannot be both the opening and the closing one.
  EXPECT_EQ(unquote_target("'"), std::nullopt);
  EXPECT_EQ(unquote_target("'a"), std::nullopt);
  EXPECT_EQ(unquote_target("/dev/tty"), std::nullopt);
  EXPECT_EQ(unquote_target("a?"), std::nullopt);
  EXPECT_EQ(resolve_target("~/", std::nullopt, "/h"), "/h");
  // Just "~/" stands for the home folder; a bare "~" is taken as a file name in the current
  // folder.
  EXPECT_EQ(resolve_target("~", "/w", "/h"), "/w/~");
  // An empty folder counts the same as none.
  EXPECT_EQ(resolve_target("x", std::string(""), "/h"), std::nullopt);
  // ".." at the root stays at the root.
  EXPECT_EQ(resolve_target("/..", std::nullopt, std::nullopt), "/");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(resolve_target("/a/\xff", std::nullopt, std::nullopt), "/a/\xEF\xBF\xBD");
}

}  // namespace
