#include "core/log.hpp"

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/log_filter.hpp"
#include "core/utf8.hpp"

namespace nimbrel::log {
namespace {

std::mutex g_mutex;
std::vector<Directive> g_directives;

// Whether a code point of the message is written escaped though it is well-formed UTF-8: the C1
// controls (U+0080 to U+009F: a terminal may take U+009B as a CSI, U+009D as an OSC), the bidi
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which reorder the
// text shown after them, and the line and paragraph separators (U+2028, U+2029).
bool escaped_code_point(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// The message of a log line with what could drive a terminal or hide text escaped, so that no
// text that reaches a message (a second start's arguments, an agent's error lines, a file name)
// can end the line, forge another one or change how the rest reads: line feed, carriage return
// and tab as \n, \r and \t, the other bytes below 0x20 and 0x7f as \xHH, each byte that is not
// part of well-formed UTF-8 (core/utf8) as \xHH too, and the code points above as \u{HHHH}.
// Every other character is written as it is.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t plain = 0;  // start of the run of bytes not yet written
    std::size_t i = 0;
    // Writes the plain run before i, then the escape, and moves past `length` bytes.
    const auto escape = [&](std::string_view escaped, std::size_t length) {
      dest.append(text.data() + plain, text.data() + i);
      dest.append(escaped.data(), escaped.data() + escaped.size());
      i += length;
      plain = i;
    };
    const auto hex_byte = [&](unsigned char byte) {
      const char out[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      escape({out, 4}, 1);
    };
    while (i < text.size()) {
      const unsigned char byte = bytes[i];
      if (byte >= 0x80) {
        const std::size_t length = utf8::sequence_length(bytes + i, bytes + text.size());
        if (length == 0) {
          hex_byte(byte);
          continue;
        }
        std::size_t next = i;
        const char32_t c = utf8::next_code_point(text, next);
        if (!escaped_code_point(c)) {
          i += length;
          continue;
        }
        const char out[8] = {'\\', 'u', '{', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf],
                             kHex[(c >> 4) & 0xf], kHex[c & 0xf], '}'};
        escape({out, 8}, length);
        continue;
      }
      if (byte >= 0x20 && byte != 0x7f) {
        ++i;
        continue;
      }
      switch (byte) {
        case '\n': escape("\\n", 1); break;
        case '\r': escape("\\r", 1); break;
        case '\t': escape("\\t", 1); break;
        default: hex_byte(byte);
      }
    }
    dest.append(text.data() + plain, text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// Time, level, module and the escaped message.
std::unique_ptr<spdlog::formatter> line_format() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%-5l%$ %n: %*");
  return formatter;
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  std::string_view path;
  log_filter::Level level = log_filter::Level::error;
  while (log_filter::next_item(text, path, level))
    out.push_back({std::string(path), static_cast<spdlog::level::level_enum>(level)});
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view module) {
  const Directive* best = nullptr;
  for (const auto& d : directives)
    if (log_filter::matches(d.path, module) && (!best || d.path.size() >= best->path.size())) best = &d;
  return best ? best->level : spdlog::level::err;
}

void init(std::string_view filter) {
  std::lock_guard lock(g_mutex);
  g_directives = parse_filter(filter);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(level_for(g_directives, l->name()));
  });
}

void init_from_env() {
  const char* env = std::getenv("NIMBREL_LOG");
  init(env ? env : "");
}

std::shared_ptr<spdlog::logger> get(const std::string& module) {
  if (auto existing = spdlog::get(module)) return existing;
  std::lock_guard lock(g_mutex);
  if (auto existing = spdlog::get(module)) return existing;
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(module, sink);
  logger->set_formatter(line_format());
  logger->set_level(level_for(g_directives, module));
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace nimbrel::log
