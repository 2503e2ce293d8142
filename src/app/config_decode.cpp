// Decoding the settings and settings patches from JSON, with the reader's error texts.
#include "app/config.hpp"

#include <cstdint>
#include <format>
#include <limits>

#include "core/json_describe.hpp"

namespace nimbrel {

namespace {

// The description of the offending value comes from describe_json in its settings style, so the
// text names what was found as well as what was wanted. The decoders below use it for wrong JSON
// types; a number of the right type but out of range gets "invalid value" instead.
template <class J>
Error invalid_type(const J& v, std::string_view expected) {
  return Error::msg(std::format("invalid type: {}, expected {}", describe_json(v, JsonDescribeStyle::settings), expected));
}

Error missing_field(std::string_view name) { return Error::msg(std::format("missing field `{}`", name)); }

// Nothing is converted: a number, boolean or null is an error, not turned into text. An empty
// string passes, which is why the struct decoders track presence with flags rather than by testing
// for empty text.
template <class J>
Result<std::string> as_string(const J& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.template get<std::string>();
}

// Only JSON true and false pass; 0, 1, "true" and null are type errors.
template <class J>
Result<bool> as_bool(const J& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.template get<bool>();
}

// Takes whole numbers from 0 to 65535. The library keeps unsigned and signed integers apart, so
// each is read in its own 64-bit type and checked before it is narrowed; 65536 fails here instead
// of wrapping to 0. A number with a fraction part, even 80.0, is stored as a float and ends as a
// type error.
template <class J>
Result<std::uint16_t> as_u16(const J& v) {
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  // Asked first because is_number_integer is also true for unsigned values. Read as int64, a
  // number above the signed maximum would turn negative and the error would show the wrong figure.
  if (v.is_number_unsigned()) {
    auto n = v.template get<std::uint64_t>();
    if (n > max) return fail(std::format("invalid value: integer `{}`, expected u16", n));
    return static_cast<std::uint16_t>(n);
  }
  // Reached by values stored as signed: the parser's negative numbers, or integers put into the
  // JSON from signed C++ types. Hence both ends of the range are checked; -1 gives "invalid value:
  // integer `-1`, expected u16".
  if (v.is_number_integer()) {
    auto n = v.template get<std::int64_t>();
    if (n < 0 || n > max) return fail(std::format("invalid value: integer `{}`, expected u16", n));
    return static_cast<std::uint16_t>(n);
  }
  return fail(invalid_type(v, "u16"));
}

// A value that may be null: null gives nothing, anything else goes through `decode`. In a
// patch, null and absent both mean "unchanged".
template <class T, class J, class F>
Result<std::optional<T>> optional_of(const J& v, F decode) {
  // The typed empty optional makes this a success holding nothing, distinct from a failed Result.
  // The decoder is not called, so its type check never sees the null.
  if (v.is_null()) return std::optional<T>{};
  return std::optional<T>(NIMBREL_TRY(decode(v)));
}

// Decodes in array order and stops at the first element that fails, so a list is taken whole or
// not at all. The element's error is passed on as it is, without its index. An empty array gives
// an empty vector; null is a type error unless the caller wraps this in optional_of.
template <class T, class J, class F>
Result<std::vector<T>> as_list(const J& v, F element) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    out.push_back(NIMBREL_TRY(element(item)));
  }
  return out;
}

// The order of the checks decides which error is reported. ["a"] fails on its length before any
// element is read, [1, "b", "c"] fails on the type of its first element, and ["a", "b", "c"] gets
// as far as the last check and fails with length 3.
template <class J>
Result<std::pair<std::string, std::string>> as_pair(const J& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
  // Must come before v[0] and v[1]: indexing a const JSON array past its end is undefined
  // behaviour in the library.
  if (v.size() < 2) return fail(std::format("invalid length {}, expected a tuple of size 2", v.size()));
  std::pair<std::string, std::string> out;
  out.first = NIMBREL_TRY(as_string(v[0]));
  out.second = NIMBREL_TRY(as_string(v[1]));
  if (v.size() > 2)
    return fail(std::format("invalid length {}, expected fewer elements in array", v.size()));
  return out;
}

template <class J>
Result<std::vector<std::string>> as_string_list(const J& v) {
  return as_list<std::string>(v, [](const J& e) { return as_string(e); });
}

// Walks the keys that are present, then checks that the required ones were seen, so a value of the
// wrong type is reported ahead of a missing field. Unknown keys are skipped. When "enabled" is
// absent it keeps the value CalendarAccount starts with, but an explicit null is an error.
template <class J>
Result<CalendarAccount> calendar_account_from(const J& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct CalendarAccount"));
  CalendarAccount out;
  // These record that the key was there, not that it had content: a label of "" counts as present.
  bool provider = false, label = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "provider") {
      out.provider = NIMBREL_TRY(as_string(*it));
      provider = true;
    } else if (key == "label") {
      out.label = NIMBREL_TRY(as_string(*it));
      label = true;
    } else if (key == "enabled") {
      out.enabled = NIMBREL_TRY(as_bool(*it));
    }
  }
  if (!provider) return fail(missing_field("provider"));
  if (!label) return fail(missing_field("label"));
  return out;
}

// Needs "id", "name" and "command"; "args" and "env" may be left out and then keep the struct's
// initial values. When several required keys are missing, only the first in the order of the
// checks after the loop is named.
template <class J>
Result<AgentDef> agent_def_from(const J& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct AgentDef"));
  AgentDef out;
  bool id = false, name = false, command = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id") {
      out.id = NIMBREL_TRY(as_string(*it));
      id = true;
    } else if (key == "name") {
      out.name = NIMBREL_TRY(as_string(*it));
      name = true;
    } else if (key == "command") {
      out.command = NIMBREL_TRY(as_string(*it));
      command = true;
    } else if (key == "args") {
      out.args = NIMBREL_TRY(as_string_list(*it));
    } else if (key == "env") {
      // The environment is a list of two-string arrays, such as [["LANG", "C"]], not a JSON
      // object. That keeps the order of the entries and lets a name occur twice.
      out.env = NIMBREL_TRY(
          as_list<std::pair<std::string, std::string>>(*it, [](const J& e) { return as_pair(e); }));
    }
  }
  if (!id) return fail(missing_field("id"));
  if (!name) return fail(missing_field("name"));
  if (!command) return fail(missing_field("command"));
  return out;
}

// Everything but "description" and "enabled" is required. A new required field needs three
// matching edits here: a flag, a branch that sets it and a check after the loop; without the check
// its absence would go unnoticed.
template <class J>
Result<AgentTemplate> agent_template_from(const J& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct AgentTemplate"));
  AgentTemplate out;
  bool id = false, name = false, agent_id = false, cwd = false, instructions = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id") {
      out.id = NIMBREL_TRY(as_string(*it));
      id = true;
    } else if (key == "name") {
      out.name = NIMBREL_TRY(as_string(*it));
      name = true;
    } else if (key == "description") {
      out.description = NIMBREL_TRY(as_string(*it));
    } else if (key == "agent_id") {
      out.agent_id = NIMBREL_TRY(as_string(*it));
      agent_id = true;
    } else if (key == "cwd") {
      out.cwd = NIMBREL_TRY(as_string(*it));
      cwd = true;
    } else if (key == "instructions") {
      out.instructions = NIMBREL_TRY(as_string(*it));
      instructions = true;
    } else if (key == "enabled") {
      out.enabled = NIMBREL_TRY(as_bool(*it));
    }
  }
  if (!id) return fail(missing_field("id"));
  if (!name) return fail(missing_field("name"));
  if (!agent_id) return fail(missing_field("agent_id"));
  if (!cwd) return fail(missing_field("cwd"));
  if (!instructions) return fail(missing_field("instructions"));
  return out;
}

// The lambda gives as_list a plain callable, since the name of a function template alone cannot be
// passed as an argument. The next two functions do the same.
template <class J>
Result<std::vector<CalendarAccount>> as_accounts(const J& v) {
  return as_list<CalendarAccount>(v, [](const J& e) { return calendar_account_from(e); });
}
template <class J>
Result<std::vector<AgentDef>> as_agents(const J& v) {
  return as_list<AgentDef>(v, [](const J& e) { return agent_def_from(e); });
}
template <class J>
Result<std::vector<AgentTemplate>> as_templates(const J& v) {
  return as_list<AgentTemplate>(v, [](const J& e) { return agent_template_from(e); });
}

// Decodes a full settings object. The five flagged keys must be there; the others keep Config's
// initial values when absent, so settings that lack them still load. Null is accepted only for
// "transcripts_dir", "last_agent_id" and "last_cwd", which go through optional_of.
template <class J>
Result<Config> config_from(const J& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct Config"));
  Config out;
  auto str = [](const J& e) { return as_string(e); };
  // One flag for each required key. `system_audio` stands for the key "system_audio_enabled", and
  // the error below uses the full key.
  bool mic_device = false, system_audio = false, whisper_model = false, whisper_language = false,
       start_at_login = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const J& value = *it;
    if (key == "transcripts_dir") {
      out.transcripts_dir = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "mic_device") {
      out.mic_device = NIMBREL_TRY(as_string(value));
      mic_device = true;
    } else if (key == "system_audio_enabled") {
      out.system_audio_enabled = NIMBREL_TRY(as_bool(value));
      system_audio = true;
    } else if (key == "whisper_model") {
      out.whisper_model = NIMBREL_TRY(as_string(value));
      whisper_model = true;
    } else if (key == "whisper_language") {
      out.whisper_language = NIMBREL_TRY(as_string(value));
      whisper_language = true;
    } else if (key == "start_at_login") {
      out.start_at_login = NIMBREL_TRY(as_bool(value));
      start_at_login = true;
    } else if (key == "mcp_port") {
      out.mcp_port = NIMBREL_TRY(as_u16(value));
    } else if (key == "calendar_auto_spans") {
      out.calendar_auto_spans = NIMBREL_TRY(as_bool(value));
    } else if (key == "calendar_accounts") {
      out.calendar_accounts = NIMBREL_TRY(as_accounts(value));
    } else if (key == "agents") {
      out.agents = NIMBREL_TRY(as_agents(value));
    } else if (key == "agent_templates") {
      out.agent_templates = NIMBREL_TRY(as_templates(value));
    } else if (key == "last_agent_id") {
      out.last_agent_id = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "last_cwd") {
      out.last_cwd = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "recent_cwds") {
      out.recent_cwds = NIMBREL_TRY(as_string_list(value));
    } else if (key == "skipped_events") {
      out.skipped_events = NIMBREL_TRY(as_string_list(value));
    } else if (key == "consent_ack") {
      out.consent_ack = NIMBREL_TRY(as_bool(value));
    }
  }
  // Runs only once every present key has decoded. For an empty object the answer is "missing field
  // `mic_device`", as the first check to fail returns.
  if (!mic_device) return fail(missing_field("mic_device"));
  if (!system_audio) return fail(missing_field("system_audio_enabled"));
  if (!whisper_model) return fail(missing_field("whisper_model"));
  if (!whisper_language) return fail(missing_field("whisper_language"));
  if (!start_at_login) return fail(missing_field("start_at_login"));
  return out;
}

// Same loop as config_from, but each value goes through optional_of and nothing is required, so {}
// is a valid patch that sets nothing. Null cannot clear a setting: "last_agent_id": null leaves
// the member empty, just as if the key were absent. "transcripts_dir" and "skipped_events" have no
// branch here and are passed over like unknown keys.
template <class J>
Result<ConfigPatch> patch_from(const J& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct ConfigPatch"));
  ConfigPatch out;
  auto str = [](const J& e) { return as_string(e); };
  auto boolean = [](const J& e) { return as_bool(e); };
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const J& value = *it;
    if (key == "mic_device") {
      out.mic_device = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "system_audio_enabled") {
      out.system_audio_enabled = NIMBREL_TRY(optional_of<bool>(value, boolean));
    } else if (key == "whisper_model") {
      out.whisper_model = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "whisper_language") {
      out.whisper_language = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "start_at_login") {
      out.start_at_login = NIMBREL_TRY(optional_of<bool>(value, boolean));
    } else if (key == "mcp_port") {
      out.mcp_port = NIMBREL_TRY(optional_of<std::uint16_t>(value, [](const J& e) { return as_u16(e); }));
    } else if (key == "calendar_auto_spans") {
      out.calendar_auto_spans = NIMBREL_TRY(optional_of<bool>(value, boolean));
    } else if (key == "calendar_accounts") {
      // A list in a patch is decoded whole, so null and [] differ: null leaves the optional empty,
      // while [] gives an optional holding an empty list.
      out.calendar_accounts = NIMBREL_TRY(optional_of<std::vector<CalendarAccount>>(
                                              value, [](const J& e) { return as_accounts(e); }));
    } else if (key == "agents") {
      out.agents = NIMBREL_TRY(optional_of<std::vector<AgentDef>>(
                                   value, [](const J& e) { return as_agents(e); }));
    } else if (key == "agent_templates") {
      out.agent_templates = NIMBREL_TRY(optional_of<std::vector<AgentTemplate>>(
                                            value, [](const J& e) { return as_templates(e); }));
    } else if (key == "last_agent_id") {
      out.last_agent_id = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "last_cwd") {
      out.last_cwd = NIMBREL_TRY(optional_of<std::string>(value, str));
    } else if (key == "recent_cwds") {
      out.recent_cwds = NIMBREL_TRY(optional_of<std::vector<std::string>>(
                                        value, [](const J& e) { return as_string_list(e); }));
    } else if (key == "consent_ack") {
      out.consent_ack = NIMBREL_TRY(optional_of<bool>(value, boolean));
    }
  }
  return out;
}

#undef NIMBREL_TAKE

}  // namespace

Result<Config> decode_config(const nlohmann::ordered_json& value) { return config_from(value); }
// The two overloads can report different errors for the same text. nlohmann::json iterates its
// keys sorted, ordered_json in insertion order: for {"mic_device": 1, "agents": 2} this one fails
// on "agents", the one below on "mic_device".
Result<ConfigPatch> decode_patch(const nlohmann::json& value) { return patch_from(value); }
Result<ConfigPatch> decode_patch(const nlohmann::ordered_json& value) { return patch_from(value); }

}  // namespace nimbrel
