// The settings and settings patches to and from JSON: one table of fields per struct, which
// both the decoder (with the reader's error texts) and the writer follow.
#include "app/config.hpp"

#include <array>
#include <cstdint>
#include <format>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_describe.hpp"

namespace nimbrel {

namespace {

// Shared by the scalar, list and struct decoders for a value of the wrong JSON type. `expected`
// completes the sentence, so callers pass a phrase such as "a string" or "struct Config".
template <class J>
Error invalid_type(const J& v, std::string_view expected) {
  return Error::msg(std::format("invalid type: {}, expected {}", describe_json(v, JsonDescribeStyle::settings), expected));
}

Error missing_field(std::string_view name) { return Error::msg(std::format("missing field `{}`", name)); }

template <class J>
Result<std::string> as_string(const J& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.template get<std::string>();
}

template <class J>
Result<bool> as_bool(const J& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.template get<bool>();
}

// The stored kind of the number picks the branch, and the range is checked in 64 bits before the
// cast, so 65535 passes and 65536 is refused rather than becoming 0. Floats fall through to the
// type error even when they are whole.
template <class J>
Result<std::uint16_t> as_u16(const J& v) {
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  // Must precede the signed branch, since is_number_integer holds for unsigned values too and a
  // very large one would not fit in int64.
  if (v.is_number_unsigned()) {
    auto n = v.template get<std::uint64_t>();
    if (n > max) return fail(std::format("invalid value: integer `{}`, expected u16", n));
    return static_cast<std::uint16_t>(n);
  }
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
  if (v.is_null()) return std::optional<T>{};
  return std::optional<T>(NIMBREL_TRY(decode(v)));
}

// T has to be named by the caller because it appears only in the return type. The first element
// that fails ends the whole list.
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

// Too few elements is checked before indexing, too many only after both strings have decoded. So
// [1, 2, 3] reports the type of its first element, and only an array that starts with two strings
// reports its extra length.
template <class J>
Result<std::pair<std::string, std::string>> as_pair(const J& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
  if (v.size() < 2) return fail(std::format("invalid length {}, expected a tuple of size 2", v.size()));
  std::pair<std::string, std::string> out;
  out.first = NIMBREL_TRY(as_string(v[0]));
  out.second = NIMBREL_TRY(as_string(v[1]));
  if (v.size() > 2)
    return fail(std::format("invalid length {}, expected fewer elements in array", v.size()));
  return out;
}

// One member of a settings struct: its key, and whether a decoded object must carry it.
template <class S, class M>
struct Field {
  // A view, not a copy: the tables pass string literals, which live as long as the program.
  std::string_view key;
  // A pointer to member, so one row serves both to assign when decoding and to read when encoding.
  // Its type M also selects the decoder for the value.
  M S::*member;
  bool required;
};
// Optional means the key may be absent, in which case the member keeps its initial value. It does
// not mean null is accepted; that depends on the member being a std::optional.
template <class S, class M>
constexpr Field<S, M> optional_field(std::string_view key, M S::*member) {
  return {key, member, false};
}
template <class S, class M>
constexpr Field<S, M> required_field(std::string_view key, M S::*member) {
  return {key, member, true};
}

// The fields of each struct, in the order they are written; `expected` names the struct in the
// error for a value that is not an object.
template <class S>
struct Table;

// Each row ties a JSON key to a member for both directions, so changing a key here changes what is
// read and what is written together.
template <>
struct Table<CalendarAccount> {
  static constexpr std::string_view expected = "struct CalendarAccount";
  static constexpr auto fields = std::tuple{
      required_field("provider", &CalendarAccount::provider),
      required_field("label", &CalendarAccount::label),
      optional_field("enabled", &CalendarAccount::enabled),
  };
};

template <>
struct Table<AgentDef> {
  static constexpr std::string_view expected = "struct AgentDef";
  static constexpr auto fields = std::tuple{
      required_field("id", &AgentDef::id),
      required_field("name", &AgentDef::name),
      required_field("command", &AgentDef::command),
      optional_field("args", &AgentDef::args),
      optional_field("env", &AgentDef::env),
  };
};

template <>
struct Table<AgentTemplate> {
  static constexpr std::string_view expected = "struct AgentTemplate";
  static constexpr auto fields = std::tuple{
      required_field("id", &AgentTemplate::id),
      required_field("name", &AgentTemplate::name),
      optional_field("description", &AgentTemplate::description),
      required_field("agent_id", &AgentTemplate::agent_id),
      required_field("cwd", &AgentTemplate::cwd),
      required_field("instructions", &AgentTemplate::instructions),
      optional_field("enabled", &AgentTemplate::enabled),
  };
};

template <>
struct Table<Config> {
  static constexpr std::string_view expected = "struct Config";
  // Row order matters twice: it is the order of the keys in the written object, and among missing
  // required keys the earliest row is the one reported. An empty object therefore gives "missing
  // field `mic_device`", as the row before it is optional.
  static constexpr auto fields = std::tuple{
      optional_field("transcripts_dir", &Config::transcripts_dir),
      required_field("mic_device", &Config::mic_device),
      required_field("system_audio_enabled", &Config::system_audio_enabled),
      required_field("whisper_model", &Config::whisper_model),
      required_field("whisper_language", &Config::whisper_language),
      required_field("start_at_login", &Config::start_at_login),
      optional_field("mcp_port", &Config::mcp_port),
      optional_field("calendar_auto_spans", &Config::calendar_auto_spans),
      optional_field("calendar_accounts", &Config::calendar_accounts),
      optional_field("agents", &Config::agents),
      optional_field("agent_templates", &Config::agent_templates),
      optional_field("last_agent_id", &Config::last_agent_id),
      optional_field("last_cwd", &Config::last_cwd),
      optional_field("recent_cwds", &Config::recent_cwds),
      optional_field("skipped_events", &Config::skipped_events),
      optional_field("consent_ack", &Config::consent_ack),
  };
};

// Every patch key may be absent or null ("unchanged"); a patch is never written.
template <>
struct Table<ConfigPatch> {
  static constexpr std::string_view expected = "struct ConfigPatch";
  // "transcripts_dir" and "skipped_events" have no row, so in a patch they are ignored like
  // unknown keys.
  static constexpr auto fields = std::tuple{
      optional_field("mic_device", &ConfigPatch::mic_device),
      optional_field("system_audio_enabled", &ConfigPatch::system_audio_enabled),
      optional_field("whisper_model", &ConfigPatch::whisper_model),
      optional_field("whisper_language", &ConfigPatch::whisper_language),
      optional_field("start_at_login", &ConfigPatch::start_at_login),
      optional_field("mcp_port", &ConfigPatch::mcp_port),
      optional_field("calendar_auto_spans", &ConfigPatch::calendar_auto_spans),
      optional_field("calendar_accounts", &ConfigPatch::calendar_accounts),
      optional_field("agents", &ConfigPatch::agents),
      optional_field("agent_templates", &ConfigPatch::agent_templates),
      optional_field("last_agent_id", &ConfigPatch::last_agent_id),
      optional_field("last_cwd", &ConfigPatch::last_cwd),
      optional_field("recent_cwds", &ConfigPatch::recent_cwds),
      optional_field("consent_ack", &ConfigPatch::consent_ack),
  };
};

// These traits match the exact type only; they let `decode` and `encode` tell wrappers and lists
// from structs at compile time.
template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;
template <class T>
constexpr bool is_vector = false;
template <class T>
constexpr bool is_vector<std::vector<T>> = true;

// Taken from the table itself, so the `seen` array and the index sequences grow with it when a row
// is added.
template <class S>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Table<S>::fields)>>;

// Declared ahead because the two functions are mutually recursive: `decode` calls it for structs,
// and it comes back to `decode` for each member through decode_into.
template <class S, class J>
Result<S> decode_struct(const J& v);

// A value of type T, decoded as its type says: null gives an empty optional.
template <class T, class J>
Result<T> decode(const J& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return as_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return as_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return as_u16(v);
  } else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) {
    return as_pair(v);
  } else if constexpr (is_optional<T>) {
    using V = typename T::value_type;
    return optional_of<V>(v, [](const J& e) { return decode<V>(e); });
  } else if constexpr (is_vector<T>) {
    using V = typename T::value_type;
    return as_list<V>(v, [](const J& e) { return decode<V>(e); });
  } else {
    return decode_struct<T>(v);
  }
}

// A separate function so that NIMBREL_TRY has a Result-returning function of its own to leave;
// inside the fold in decode_struct it could only leave the lambda. The failure travels back as the
// returned Result.
template <class S, class M, class J>
Result<void> decode_into(S& out, const Field<S, M>& field, const J& value) {
  // Member access binds tighter than `.*`, so this reads as out.*(field.member). The member is
  // assigned only when decoding succeeded.
  out.*field.member = NIMBREL_TRY(decode<M>(value));
  return {};
}

// An object of the struct: each known key decoded in the object's order (the first failure is
// the answer), unknown keys ignored, then a missing required key, in the table's order.
template <class S, class J>
Result<S> decode_struct(const J& v) {
  if (!v.is_object()) return fail(invalid_type(v, Table<S>::expected));
  constexpr auto& fields = Table<S>::fields;
  S out;
  // Braces start every flag at false. The index is the row's position in the table, not the key's
  // position in the object.
  std::array<bool, field_count<S>> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // Stays a success when no row matches, which is how an unknown key gets through.
    Result<void> step;
    // Compares the key with each row in turn. The comma expression marks the row, decodes the
    // value and yields true, so the `||` fold stops at the first match. Marking before decoding
    // does no harm, as a failed step ends the function right after.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(fields).key == key ? (seen[I] = true, step = decode_into(out, std::get<I>(fields), *it), true)
                                       : false) ||
       ...);
    }(std::make_index_sequence<field_count<S>>{});
    // Leaves decode_struct with the first error. This has to happen inside the loop, because the
    // next key starts with a fresh `step`.
    NIMBREL_TRY(std::move(step));
  }
  std::optional<std::string_view> missing;
  // The fold stops at the first required row that was not seen. For a CalendarAccount with only
  // "enabled" that is "provider", although "label" is missing as well.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(fields).required && !seen[I] ? (missing = std::get<I>(fields).key, true) : false) || ...);
  }(std::make_index_sequence<field_count<S>>{});
  if (missing) return fail(missing_field(*missing));
  return out;
}

// A value of type T as written: an empty optional as null, lists as arrays, a pair as an array
// of two, a struct as an object with every field of its table.
template <class T>
nlohmann::ordered_json encode(const T& v) {
  using oj = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::uint16_t>) {
    return oj(v);
  } else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) {
    return oj::array({v.first, v.second});
  } else if constexpr (is_optional<T>) {
    return v ? encode(*v) : oj(nullptr);
  } else if constexpr (is_vector<T>) {
    // Starts as an explicit array so that an empty list is written as [] and not as null, which
    // as_list would refuse.
    oj out = oj::array();
    for (const auto& item : v) out.push_back(encode(item));
    return out;
  } else {
    oj out = oj::object();
    // The comma fold runs from left to right and ordered_json keeps insertion order, so the keys
    // come out in table order.
    std::apply([&](const auto&... field) { ((out[std::string(field.key)] = encode(v.*field.member)), ...); },
               Table<T>::fields);
    return out;
  }
}

}  // namespace

Result<Config> decode_config(const nlohmann::ordered_json& value) { return decode_struct<Config>(value); }
// With nlohmann::json the keys arrive sorted, with ordered_json in insertion order, so a patch
// with several bad values may name a different one in each overload.
Result<ConfigPatch> decode_patch(const nlohmann::json& value) { return decode_struct<ConfigPatch>(value); }
Result<ConfigPatch> decode_patch(const nlohmann::ordered_json& value) { return decode_struct<ConfigPatch>(value); }

// These take one argument and return the JSON, unlike the library's own two-argument to_json hook,
// so callers call them by name.
nlohmann::ordered_json to_json(const CalendarAccount& account) { return encode(account); }
nlohmann::ordered_json to_json(const AgentDef& agent) { return encode(agent); }
nlohmann::ordered_json to_json(const AgentTemplate& tmpl) { return encode(tmpl); }
nlohmann::ordered_json to_json(const Config& config) { return encode(config); }

}  // namespace nimbrel
