#pragma once
// Logging: one spdlog logger per module path ("nimbrel::store"), writing to standard error.
// The level filter comes from NIMBREL_LOG, in the form "LEVEL" or "PATH=LEVEL" items separated
// by commas ("warn,nimbrel::store=debug"); the longest matching path wins. Without it only
// errors are printed.
//
// A line is "TIME LEVEL MODULE: MESSAGE", one per message. What in a message could end the
// line, forge another, drive a terminal or reorder the text shown is escaped, so text from
// outside (a second start's arguments, an agent's error stream) cannot: \n, \r, \t, \xHH for
// the other bytes below 0x20, for 0x7F and for each byte that is not part of well-formed UTF-8,
// and \u{HHHH} for the C1 controls (U+0080 to U+009F), the bidi controls (U+202A to U+202E,
// U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029). Every other
// character is written unchanged.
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
