#pragma once
// Logging: one spdlog logger per module path ("nimbrel::store"), writing to standard error.
// The level filter comes from NIMBREL_LOG, in the form "LEVEL" or "PATH=LEVEL" items separated
// by commas ("warn,nimbrel::store=debug"); the longest matching path wins. Without it only
// errors are printed.
//
// A line is "TIME LEVEL MODULE: MESSAGE", one per message: the message's control bytes are
// escaped (\n, \r, \t, else \xHH for the bytes below 0x20 and 0x7f), so text from outside (a
// second start's arguments, an agent's error stream) cannot end a line or forge one; every
// other byte is written unchanged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace nimbrel::log {

struct Directive {
  std::string path;  // empty: the default for every module
  spdlog::level::level_enum level;
};

// Parses a filter text; unknown items are skipped. An empty text gives no directives.
std::vector<Directive> parse_filter(std::string_view text);

// The level that applies to a module path under the given directives (error when none matches).
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view module);

// Reads NIMBREL_LOG and sets the filter for every logger, present and future.
void init_from_env();
// Sets the filter from a text (for tests and tools).
void init(std::string_view filter);

// The logger of a module path, created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& module);

}  // namespace nimbrel::log
