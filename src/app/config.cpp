/*
 * Moves the settings between the in-memory record and `config.json`. Loading reads the text,
 * checks its encoding, parses, decodes and migrates it, and falls back to the defaults when
 * parsing or decoding fails. Saving writes the whole record and first sets aside a file that fails
 * the same Config::parse, so a load that fell back to defaults does not cost the user the old
 * text. Changes from the page arrive through `apply`, which alters memory only; storing them takes
 * a separate `save`.
 */
#include "app/config.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "config.json";
constexpr const char* kBadName = "config.json.bad";

std::shared_ptr<spdlog::logger> config_logger() { return log::get("nimbrel::config"); }

// Whether the existing settings file holds something that would load as the defaults only
// because it does not parse (so overwriting it would lose what the user had).
bool holds_unparsable_settings(const fs::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Judges the file as it is on disk at the time of the save, not as an earlier load saw it.
  auto text = read_whole_file(target);
  if (!text || !*text) return false;
  // Parsing includes decoding, so well-formed JSON with a missing field or a wrong type also
  // counts as unparsable.
  return !Config::parse(**text).has_value();
}

}  // namespace

std::string Config::to_file_text() const {
  // The `replace` handler writes U+FFFD for bytes that are not valid UTF-8; the library's default
  // would throw in the middle of a save.
  return to_json(*this).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Config::to_reply_text() const {
  return to_json(*this).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void migrate(Config& config) {
  constexpr std::string_view old_id = "claude-code";
  // Changes only the record in memory; the file keeps the old id until the next save. Running it
  // again changes nothing.
  for (auto& t : config.agent_templates)
    if (t.agent_id == old_id) t.agent_id = "claude";
  if (config.last_agent_id && *config.last_agent_id == old_id) config.last_agent_id = "claude";
}

Result<Config> Config::parse(std::string_view text) {
  auto value = NIMBREL_TRY(strict_json::parse(text));
  auto config = NIMBREL_TRY(decode_config(value));
  migrate(config);
  return config;
}

Result<Config> Config::load(const fs::path& app_dir) {
  const fs::path path = app_dir / kFileName;
  auto text = NIMBREL_TRY(read_whole_file(path));
  if (!text) return Config{};  // no file (or a dangling link): the defaults
  // Tested before parsing, so that bad encoding is reported as an error and does not end in the
  // defaults below.
  if (!utf8::valid(*text)) return fail("stream did not contain valid UTF-8");

  auto config = parse(*text);
  // The file is left untouched here; moving it aside is left to `save`.
  if (!config) {
    config_logger()->warn("{} could not be read as settings ({}); using the defaults, and the file is kept as {} at the next save",
                   path.string(), config.error().message(), kBadName);
    return Config{};
  }
  return config;
}

Result<> Config::save(const fs::path& app_dir) const {
  // Comes first because the temporary file is created in this folder.
  NIMBREL_TRY(paths::create_folders(app_dir));

  const fs::path target = app_dir / kFileName;
  // An unparsable file loaded as the defaults; keep what the user had before replacing it.
  auto keep_unparsable = [&]() -> Result<> {
    if (!holds_unparsable_settings(target)) return {};
    const fs::path bad = app_dir / kBadName;
    // The rename replaces an earlier "config.json.bad", so just the latest unparsable file is
    // kept.
    if (::rename(target.c_str(), bad.c_str()) != 0) {
      // Taken before the logging call, which could overwrite errno.
      Error e = Error::last_os_error();
      config_logger()->warn("could not keep unparsable {} as {}: {}", target.string(), bad.string(), e.message());
      return fail(std::move(e));
    }
    // It may hold agents' API keys and may come from a time files were created 0644.
    ::chmod(bad.c_str(), 0600);
    config_logger()->warn("kept unparsable {} as {}", target.string(), bad.string());
    return {};
  };
  // Written through "config.json.tmp"; both are mode 0600.
  return replace_file(target, to_file_text(), {.mode = 0600, .before_rename = keep_unparsable});
}

// The patch is taken by value so its strings and lists can be moved out. A list that is present
// but empty clears the setting, while an absent one leaves it alone.
void Config::apply(ConfigPatch patch) {
  if (patch.mic_device) mic_device = std::move(*patch.mic_device);
  if (patch.system_audio_enabled) system_audio_enabled = *patch.system_audio_enabled;
  if (patch.whisper_model) whisper_model = std::move(*patch.whisper_model);
  if (patch.whisper_language) whisper_language = std::move(*patch.whisper_language);
  if (patch.start_at_login) start_at_login = *patch.start_at_login;
  if (patch.mcp_port) mcp_port = *patch.mcp_port;
  if (patch.calendar_auto_spans) calendar_auto_spans = *patch.calendar_auto_spans;
  if (patch.calendar_accounts) calendar_accounts = std::move(*patch.calendar_accounts);
  if (patch.agents) agents = std::move(*patch.agents);
  if (patch.agent_templates) agent_templates = std::move(*patch.agent_templates);
  // The patch can set this and `last_cwd` to a text but cannot return them to none, since none
  // means unchanged.
  if (patch.last_agent_id) last_agent_id = std::move(*patch.last_agent_id);
  if (patch.last_cwd) last_cwd = std::move(*patch.last_cwd);
  if (patch.recent_cwds) recent_cwds = std::move(*patch.recent_cwds);
  if (patch.consent_ack) consent_ack = *patch.consent_ack;
}

}  // namespace nimbrel
