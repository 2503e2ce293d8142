#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/log.hpp"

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
