#pragma once
// The user's settings: the record kept in memory (behind the configuration lock of AppState),
// its file `config.json` in the application data folder, the reply form sent to the page and
// the partial update (`ConfigPatch`) the page sends.
//
// `Config` is a plain value; `AppState` keeps the one live copy behind the configuration lock.
// Readers copy it; writers change it and call `Config::save` under that lock (the temporary name
// `config.json.tmp` is fixed, so saves must not overlap).
//
// Save: `replace_file` with mode 0600 (through `config.json.tmp`). An existing `config.json` that
// does not parse is renamed to `config.json.bad` just before the rename (`before_rename`), so a
// save never silently discards a file the user may want back.
//
// `decode_patch` / `decode_config` / `to_json` give the page-facing JSON with the reader's error
// texts ("missing field `x`", "invalid type: …, expected struct ConfigPatch").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nimbrel {

// A connected calendar account.
struct CalendarAccount {
  std::string provider;  // "apple", "google", "microsoft" or "ics"
  std::string label;
  bool enabled = true;

  bool operator==(const CalendarAccount&) const = default;
};

// One of the user's own coding-agent definitions.
struct AgentDef {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // Environment variables, name first; written as lists of exactly two strings.
  std::vector<std::pair<std::string, std::string>> env;

  bool operator==(const AgentDef&) const = default;
};

// A prompt template for agent sessions.
struct AgentTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string agent_id;
  std::string cwd;
  std::string instructions;
  bool enabled = true;

  bool operator==(const AgentTemplate&) const = default;
};

struct ConfigPatch;

// The settings record. Member initialisers are the defaults, so `Config{}` is the default
// record; members are declared in the order they are written.
struct Config {
  std::optional<std::string> transcripts_dir;
  std::string mic_device = "default";
  bool system_audio_enabled = true;
  std::string whisper_model = "large-v3-turbo";
  std::string whisper_language = "auto";
  bool start_at_login = true;
  std::uint16_t mcp_port = 8730;
  bool calendar_auto_spans = false;
  std::vector<CalendarAccount> calendar_accounts;
  std::vector<AgentDef> agents;
  std::vector<AgentTemplate> agent_templates;
  std::optional<std::string> last_agent_id;
  std::optional<std::string> last_cwd;
  std::vector<std::string> recent_cwds;
  std::vector<std::string> skipped_events;
  bool consent_ack = false;

  bool operator==(const Config&) const = default;

  // Reads `config.json` in `app_dir`. A missing file gives the defaults; a file that does not
  // parse gives the defaults with a warning in the log. Fails only when the file exists but
  // cannot be read (the read's own message, e.g. "Is a directory (os error 21)", "not a regular
  // file" for a FIFO or a device, links followed, which is never waited on, or "stream did not
  // contain valid UTF-8").
  static Result<Config> load(const std::filesystem::path& app_dir);

  // Parses the file text strictly and applies the load-time migration.
  static Result<Config> parse(std::string_view text);

  // Writes the record to `config.json` in `app_dir` (creating the folder), through
  // "config.json.tmp" synced to disk and renamed over the target; both are mode 0600. An
  // existing `config.json` that does not parse is first kept as "config.json.bad". Fails with
  // the operating system's message of the failed step. Callers hold the configuration lock,
  // since the temporary name is fixed.
  Result<> save(const std::filesystem::path& app_dir) const;

  // Replaces every key the patch carries (lists as a whole). Cannot fail.
  void apply(ConfigPatch patch);

  // The file form: two-space indentation, every key present, no final newline.
  std::string to_file_text() const;
  // The reply form: the same object without white space.
  std::string to_reply_text() const;
};

// A partial Config sent by the page; an absent or null key leaves the setting unchanged.
// `transcripts_dir` and `skipped_events` are not part of it.
struct ConfigPatch {
  std::optional<std::string> mic_device;
  std::optional<bool> system_audio_enabled;
  std::optional<std::string> whisper_model;
  std::optional<std::string> whisper_language;
  std::optional<bool> start_at_login;
  std::optional<std::uint16_t> mcp_port;
  std::optional<bool> calendar_auto_spans;
  std::optional<std::vector<CalendarAccount>> calendar_accounts;
  std::optional<std::vector<AgentDef>> agents;
  std::optional<std::vector<AgentTemplate>> agent_templates;
  std::optional<std::string> last_agent_id;
  std::optional<std::string> last_cwd;
  std::optional<std::vector<std::string>> recent_cwds;
  std::optional<bool> consent_ack;

  bool operator==(const ConfigPatch&) const = default;
};

// JSON forms (keys in the order of the record).
nlohmann::ordered_json to_json(const Config& config);
nlohmann::ordered_json to_json(const CalendarAccount& account);
nlohmann::ordered_json to_json(const AgentDef& agent);
nlohmann::ordered_json to_json(const AgentTemplate& tmpl);

// Decoders of the record and of a patch, with the reader's own error texts: "missing field `mic_device`",
// "invalid type: string \"8730\", expected u16", "invalid value: integer `65536`, expected u16",
// "invalid type: null, expected struct ConfigPatch", "invalid length 1, expected a tuple of
// size 2", ... Unknown keys are ignored. A null or absent patch key means "unchanged".
Result<Config> decode_config(const nlohmann::ordered_json& value);
Result<ConfigPatch> decode_patch(const nlohmann::json& value);
Result<ConfigPatch> decode_patch(const nlohmann::ordered_json& value);

// The load-time migration: the agent id "claude-code" (exact match) becomes "claude" in every
// template's `agent_id` and in `last_agent_id`. Definitions in `agents` keep their ids.
void migrate(Config& config);

}  // namespace nimbrel
