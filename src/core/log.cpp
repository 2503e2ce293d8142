#include "core/log.hpp"

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace nimbrel::log {
namespace {

std::mutex g_mutex;
std::vector<Directive> g_directives;

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [name, level] : kLevels)
    if (lower == name) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A directive's path matches the module itself and its sub-modules ("a::b" matches "a::b::c").
bool matches(std::string_view path, std::string_view module) {
  if (path.empty()) return true;
  if (!module.starts_with(path)) return false;
  return module.size() == path.size() || module.substr(path.size()).starts_with("::");
}

// The message of a log line with its control bytes escaped, so that no text that reaches a
// message (a second start's arguments, an agent's error lines, a file name) can end the line or
// forge another one: line feed, carriage return and tab as \n, \r and \t, the other bytes
// below 0x20 and 0x7f as \xHH. Every other byte, UTF-8 included, is written as it is.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char* const text = msg.payload.data();
    const std::size_t size = msg.payload.size();
    std::size_t plain = 0;  // start of the run of bytes not yet written
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte != 0x7f) continue;
      dest.append(text + plain, text + i);
      plain = i + 1;
      char escape[4] = {'\\', 0, 0, 0};
      std::size_t length = 2;
      switch (byte) {
        case '\n': escape[1] = 'n'; break;
        case '\r': escape[1] = 'r'; break;
        case '\t': escape[1] = 't'; break;
        default:
          escape[1] = 'x';
          escape[2] = kHex[byte >> 4];
          escape[3] = kHex[byte & 0xf];
          length = 4;
      }
      dest.append(escape, escape + length);
    }
    dest.append(text + plain, text + size);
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
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) out.push_back({"", *level});
      else out.push_back({std::string(item), spdlog::level::trace});  // a bare path enables all levels
      continue;
    }
    if (auto level = parse_level(trim(item.substr(eq + 1))))
      out.push_back({std::string(trim(item.substr(0, eq))), *level});
  }
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view module) {
  const Directive* best = nullptr;
  for (const auto& d : directives)
    if (matches(d.path, module) && (!best || d.path.size() >= best->path.size())) best = &d;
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
