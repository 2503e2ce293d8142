#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/error.hpp"
#include "core/log.hpp"
#include "tests/support/temp_env.hpp"

using nimbrel::Error;
using nimbrel::Result;

namespace {

Result<int> inner_failure() { return nimbrel::fail("no transcript line at 12:00"); }

Result<int> outer() { return nimbrel::with_context(inner_failure(), "update line"); }

}  // namespace

TEST(ErrorChain, OutermostMessageAndWrappedContext) {
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update line");
  EXPECT_EQ(r.error().describe(), "update line: no transcript line at 12:00");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().kind(), Error::Kind::Message);
}

TEST(ErrorChain, OsErrorsCarryTheirNumber) {
  auto e = Error::io(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
  auto wrapped = e.context("load config");
  EXPECT_EQ(wrapped.message(), "load config");
  EXPECT_EQ(wrapped.kind(), Error::Kind::Io);
  EXPECT_EQ(wrapped.os_code(), ENOENT);
  EXPECT_EQ(e.chain().size(), 1u) << "context on a const error copies";
}

TEST(ErrorChain, SuccessPassesThroughContext) {
  Result<int> ok = 7;
  auto r = nimbrel::with_context(ok, "never shown");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(LogFilter, LevelsPerModule) {
  using spdlog::level::level_enum;
  struct Case {
    const char* filter;
    const char* module;
    level_enum want;
  };
  const Case cases[] = {
      {"", "nimbrel::store", spdlog::level::err},
      {"info", "nimbrel::store", spdlog::level::info},
      {"INFO", "nimbrel", spdlog::level::info},
      {"nimbrel::store=debug", "nimbrel::store", spdlog::level::debug},
      {"nimbrel::store=debug", "nimbrel::store::reader", spdlog::level::debug},
      {"nimbrel::store=debug", "nimbrel::storage", spdlog::level::err},
      {"nimbrel::store=debug", "nimbrel::mcp", spdlog::level::err},
      {"warn,nimbrel::store=trace", "nimbrel::store", spdlog::level::trace},
      {"warn,nimbrel::store=trace", "nimbrel::config", spdlog::level::warn},
      {"nimbrel=info,nimbrel::store=off", "nimbrel::store", spdlog::level::off},
      {"nimbrel=info,nimbrel::store=off", "nimbrel::paths", spdlog::level::info},
      {" debug , nimbrel::mcp = error ", "nimbrel::mcp", spdlog::level::err},
      {"nimbrel::mcp", "nimbrel::mcp", spdlog::level::trace},
      {"nimbrel::x=bogus", "nimbrel::x", spdlog::level::err},
  };
  for (const auto& c : cases) {
    auto directives = nimbrel::log::parse_filter(c.filter);
    EXPECT_EQ(nimbrel::log::level_for(directives, c.module), c.want)
        << "filter '" << c.filter << "' module " << c.module;
  }
}

TEST(LogFilter, InitAppliesToExistingLoggers) {
  auto logger = nimbrel::log::get("nimbrel::test_module");
  nimbrel::log::init("nimbrel::test_module=debug");
  EXPECT_EQ(logger->level(), spdlog::level::debug);
  nimbrel::log::init("");
  EXPECT_EQ(logger->level(), spdlog::level::err);
  EXPECT_EQ(nimbrel::log::get("nimbrel::test_module"), logger);
}

namespace {

// What a logger of `log::get` writes to standard error for one error message.
std::string written_line(const std::string& module, const std::string& message) {
  nimbrel::testing::TempDir dir;
  const auto file = dir.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(to, STDERR_FILENO);
  ::close(to);
  nimbrel::log::get(module)->error("{}", message);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return nimbrel::testing::read_file(file);
}

}  // namespace

// A message's control bytes cannot end its line or start another: each is written escaped, and
// every other byte of well-formed UTF-8 as it is.
TEST(LogLine, ControlBytesOfAMessageAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"plain text", "plain text"},
      {"nimbrel://x\n[fake log line] error", "nimbrel://x\\n[fake log line] error"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x01\x1b[31mred\x1b[0m\x1f", "\\x01\\x1B[31mred\\x1B[0m\\x1F"},
      {"del\x7f", "del\\x7F"},
      {"\n", "\\n"},
      {" ~ edges", " ~ edges"},
      {"a backslash \\n stays", "a backslash \\n stays"},
      {"café ✳ 日本語 🎙", "café ✳ 日本語 🎙"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto line = written_line("nimbrel::log_line_test", c.message);
    const std::string tail = " nimbrel::log_line_test: " + c.written + "\n";
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

// Nor can a message drive a terminal through C1 controls, reorder what follows with bidi
// controls, break the line for a viewer with U+2028 or U+2029, or carry bytes that are not
// UTF-8: the code points are written \u{HHHH}, each stray byte \xHH; their neighbours, just
// below and above each range, stay as they are.
TEST(LogLine, TerminalAndBidiControlsAndStrayBytesAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      // C1 controls, U+0080 to U+009F (C2 80 to C2 9F): CSI, OSC and ST among them.
      {"\xC2\x9B" "31mred", "\\u{009B}31mred"},
      {"\xC2\x9D" "0;title\xC2\x9C" "x", "\\u{009D}0;title\\u{009C}x"},
      {"\xC2\x80|\xC2\x9F", "\\u{0080}|\\u{009F}"},
      {"\xC2\xA0no-break \xC2\xA9 \x7E", "\xC2\xA0no-break \xC2\xA9 \x7E"},
      // Bidi embeddings and overrides, U+202A to U+202E, and isolates, U+2066 to U+2069.
      {"file\xE2\x80\xAEtxt.exe", "file\\u{202E}txt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
      {"\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}"},
      {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA", "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA"},
      // The line and paragraph separators.
      {"one\xE2\x80\xA8two\xE2\x80\xA9three", "one\\u{2028}two\\u{2029}three"},
      // Bytes that are not UTF-8, one escape each: stray bytes, an overlong form, a surrogate,
      // a code point above U+10FFFF, a sequence cut short at the end and inside the text.
      {"\xff\xfe\x80 not UTF-8", "\\xFF\\xFE\\x80 not UTF-8"},
      {"\xC0\xAF|\xE0\x80\xAF", "\\xC0\\xAF|\\xE0\\x80\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"end\xE2\x80", "end\\xE2\\x80"},
      {"\xE2\x80" "abc", "\\xE2\\x80" "abc"},
      {"\xC2\x1B[2J", "\\xC2\\x1B[2J"},
      // Well-formed UTF-8 of every length stays.
      {"\xC3\xA9 \xE2\x9C\xB3 \xF0\x9F\x8E\x99 \xF4\x8F\xBF\xBF", "\xC3\xA9 \xE2\x9C\xB3 \xF0\x9F\x8E\x99 \xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    const auto line = written_line("nimbrel::log_line_test", c.message);
    const std::string tail = " nimbrel::log_line_test: " + c.written + "\n";
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  }
}
