/*
 * Pins how the configuration passes between its file, memory, the reply text and partial changes.
 * Config::load turns a missing or faulty document into defaults but reports a file it cannot read
 * as text, and save puts a broken file aside before writing a new one. Changes from outside take
 * another path: decode_patch checks the JSON and apply copies what is present into a record. The
 * helpers at the top build JSON texts and the records they should give, so both sides have to
 * change together when a required key does.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "app/config.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::AgentDef;
using nimbrel::AgentTemplate;
using nimbrel::CalendarAccount;
using nimbrel::Config;
using nimbrel::ConfigPatch;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;
using oj = nlohmann::ordered_json;

namespace {

const fs::path kData = NIMBREL_TEST_DATA;

// The record held by the golden file tests/data/config_full.json.
Config full_config() {
  // The texts hold a letter outside ASCII, quotes, a tab, a backslash, a line break and a control
  // character, so the golden file covers their escaping. last_cwd stays unset and shows how an
  // absent text is written.
  Config c;
  c.transcripts_dir = "/home/ana/Přepisy";
  c.mic_device = "USB \"Pro\" Mic";
  c.system_audio_enabled = false;
  c.whisper_model = "parakeet-tdt-0.6b-v3";
  c.whisper_language = "cs";
  c.start_at_login = false;
  // The largest port that fits; the load table checks that 65536 is refused.
  c.mcp_port = 65535;
  c.calendar_auto_spans = true;
  c.calendar_accounts = {{"google", "ana@example.com", true}, {"ics", "Team feed", false}};
  c.agents = {
      {"my-agent", "My agent", "/usr/local/bin/agent", {"--acp", "--tab\there"}, {{"API_KEY", "sk-123"}, {"EMPTY", ""}}},
      {"bare", "Bare", "bare", {}, {}},
  };
  c.agent_templates = {{"t1", "Summary", "", "claude", "C:\\work", "Line one\nLine two \x01 end", true}};
  c.last_agent_id = "my-agent";
  c.recent_cwds = {"/home/ana/src", "/tmp"};
  c.skipped_events = {"google:abc123"};
  c.consent_ack = true;
  return c;
}

// The five keys without which a file does not load.
const std::string kRequired =
    R"("mic_device":"USB","system_audio_enabled":false,"whisper_model":"small","whisper_language":"cs","start_at_login":false)";

// The record that kRequired describes. All five values differ from the defaults, so a load that
// fell back to defaults cannot pass for one that read the file.
Config only_required() {
  Config c;
  c.mic_device = "USB";
  c.system_audio_enabled = false;
  c.whisper_model = "small";
  c.whisper_language = "cs";
  c.start_at_login = false;
  return c;
}

// Starts from the record of the required keys, so a row states just what its extra JSON adds.
Config required_with(const std::function<void(Config&)>& change) {
  Config c = only_required();
  change(c);
  return c;
}

// The extra text goes in after the required keys, without braces of its own: "mcp_port":0 gives an
// object of six keys.
std::string object(const std::string& extra = "") {
  return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// Left open on purpose: each user appends its own env list and the closing brace.
const std::string kAgentPrefix = R"({"id":"a","name":"A","command":"x")";

// Gives the permission bits without the file type. A missing file gives 0, which then fails the
// comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

// One fault anywhere costs the whole file: the result is the complete defaults, not the keys that
// were still readable, and load reports success. Port 65535 is kept, for example, while 65536 or a
// repeated key gives defaults. Unknown keys are ignored, yet what they hold must still obey the
// rules on duplicates and nesting.
TEST(ConfigLoad, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no config.json at all
    Config expected;
  };
  const Config defaults;
  const Case cases[] = {
      {"missing file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"byte-order mark", "\xEF\xBB\xBF" + object(), defaults},
      {"trailing text", object() + "x", defaults},
      {"garbage after a NUL byte", object() + std::string("\0garbage", 8), defaults},
      {"second value after it", object() + " {}", defaults},
      {"trailing white space", object() + " \n\t\r\n", only_required()},
      {"leading white space", "\n  " + object(), only_required()},
      {"duplicate key", object(R"("mcp_port":1,"mcp_port":2)"), defaults},
      {"duplicate key in a nested record",
       object(R"("calendar_accounts":[{"provider":"ics","label":"a","label":"b"}])"), defaults},
      {"duplicate key inside an unknown value", object(R"("extra":{"k":1,"k":2})"), defaults},
      {"nesting past 64 levels in an unknown value",
       object(R"("extra":)" + std::string(65, '[') + std::string(65, ']')), defaults},
      {"nesting of 200000 levels in a list",
       object(R"("agents":)" + std::string(200'000, '[') + std::string(200'000, ']')), defaults},
      {"port 65536", object(R"("mcp_port":65536)"), defaults},
      {"port -1", object(R"("mcp_port":-1)"), defaults},
      {"port as text", object(R"("mcp_port":"8730")"), defaults},
      {"port fractional", object(R"("mcp_port":8730.5)"), defaults},
      {"port 0", object(R"("mcp_port":0)"), required_with([](Config& c) { c.mcp_port = 0; })},
      {"port 65535", object(R"("mcp_port":65535)"), required_with([](Config& c) { c.mcp_port = 65535; })},
      {"null list", object(R"("agents":null)"), defaults},
      {"null required text", R"({"mic_device":null,"system_audio_enabled":false,"whisper_model":"small","whisper_language":"cs","start_at_login":false})", defaults},
      {"null optional text", object(R"("transcripts_dir":null,"last_cwd":null)"), only_required()},
      {"missing mic_device",
       R"({"system_audio_enabled":false,"whisper_model":"small","whisper_language":"cs","start_at_login":false,"calendar_accounts":[{"provider":"ics","label":"x"}]})",
       defaults},
      {"missing start_at_login",
       R"({"mic_device":"USB","system_audio_enabled":false,"whisper_model":"small","whisper_language":"cs","agents":[{"id":"a","name":"A","command":"x"}]})",
       defaults},
      {"only the required keys", object(), only_required()},
      {"not an object", "[\"USB\",false,\"small\",\"cs\",false]", defaults},
      {"unknown keys at every level",
       object(R"("future":{"x":[1]},"calendar_accounts":[{"provider":"ics","label":"L","color":"red"}])"),
       required_with([](Config& c) { c.calendar_accounts = {{"ics", "L", true}}; })},
      {"env pair of one string", object(R"("agents":[)" + kAgentPrefix + R"(,"env":[["K"]]}])"), defaults},
      {"env pair of three strings", object(R"("agents":[)" + kAgentPrefix + R"(,"env":[["K","V","W"]]}])"), defaults},
      {"env pair not strings", object(R"("agents":[)" + kAgentPrefix + R"(,"env":[["K",1]]}])"), defaults},
      {"env pairs", object(R"("agents":[)" + kAgentPrefix + R"(,"env":[["K","V"],["L",""]]}])"),
       required_with([](Config& c) { c.agents = {{"a", "A", "x", {}, {{"K", "V"}, {"L", ""}}}}; })},
      {"nested records take their defaults",
       object(R"("calendar_accounts":[{"provider":"apple","label":"Mac"}],)"
              R"("agents":[{"id":"a","name":"A","command":"x"}],)"
              R"("agent_templates":[{"id":"t","name":"T","agent_id":"a","cwd":"/w","instructions":"go"}])"),
       required_with([](Config& c) {
         // The closing true values stand for keys the JSON leaves out, as do the empty argument
         // and environment lists below.
         c.calendar_accounts = {{"apple", "Mac", true}};
         c.agents = {{"a", "A", "x", {}, {}}};
         c.agent_templates = {{"t", "T", "", "a", "/w", "go", true}};
       })},
      {"nested record missing a required key",
       object(R"("agent_templates":[{"id":"t","name":"T","agent_id":"a","cwd":"/w"}])"), defaults},
      {"migration of exact matches",
       object(R"("last_agent_id":"claude-code","agents":[{"id":"claude-code","name":"C","command":"c"}],)"
              R"("agent_templates":[{"id":"t","name":"T","agent_id":"claude-code","cwd":"/w","instructions":"i"}])"),
       required_with([](Config& c) {
         // The old id is replaced where it is a reference, in last_agent_id and in the templates.
         // An agent defined by the user under that id keeps it.
         c.last_agent_id = "claude";
         c.agents = {{"claude-code", "C", "c", {}, {}}};
         c.agent_templates = {{"t", "T", "", "claude", "/w", "i", true}};
       })},
      {"near matches stay",
       object(R"("last_agent_id":"Claude-code",)"
              R"("agent_templates":[{"id":"t","name":"T","agent_id":"claude-code ","cwd":"/w","instructions":"i"},)"
              R"({"id":"u","name":"U","agent_id":"claude-codex","cwd":"/w","instructions":"i"}])"),
       required_with([](Config& c) {
         // Other capitals, a trailing blank or a longer name are different ids and stay as they
         // are.
         c.last_agent_id = "Claude-code";
         c.agent_templates = {{"t", "T", "", "claude-code ", "/w", "i", true},
                              {"u", "U", "", "claude-codex", "/w", "i", true}};
       })},
      {"golden file", read_file(kData / "config_full.json"), full_config()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row, so no file of an earlier row can affect the next.
    TempDir tmp;
    // The row without a file leaves the folder empty, which is not the same as the row with an
    // empty file.
    if (c.file) write_file(tmp.path() / "config.json", *c.file);
    auto loaded = Config::load(tmp.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, c.expected);
    // Loading never writes.
    EXPECT_FALSE(fs::exists(tmp.path() / "config.json.tmp"));
    // Putting a broken file aside is left to save, so a load alone does not create the kept copy.
    EXPECT_FALSE(fs::exists(tmp.path() / "config.json.bad"));
  }
}

// Shows both faces of the same fault: parse names the missing key, while load hides it behind the
// defaults.
TEST(ConfigLoad, EachRequiredKeyIsNeeded) {
  const char* required[] = {"mic_device", "system_audio_enabled", "whisper_model", "whisper_language", "start_at_login"};
  for (const char* key : required) {
    SCOPED_TRACE(key);
    // The account list is there to show that valid optional content does not make up for a missing
    // required key.
    oj doc = oj::parse(object(R"("calendar_accounts":[{"provider":"ics","label":"L"}])"));
    // The complete document must parse first; otherwise the failure after the erase could have
    // another cause.
    ASSERT_TRUE(Config::parse(doc.dump()));
    doc.erase(key);
    auto parsed = Config::parse(doc.dump());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), std::string("missing field `") + key + "`");
    TempDir tmp;
    write_file(tmp.path() / "config.json", doc.dump());
    auto loaded = Config::load(tmp.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, Config{});
  }
}

// Unlike a document with faulty content, a file that cannot be read as text is an error and does
// not turn into defaults.
TEST(ConfigLoad, UnreadableFileIsAnError) {
  struct Case {
    const char* name;
    // Creates the unusable file at the path it is given, inside the row's own temporary folder.
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const Case cases[] = {
      {"folder named config.json", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (os error 21)"},
      {"invalid UTF-8", [](const fs::path& p) { write_file(p, object("\"transcripts_dir\":\"\xC3\x28\"")); },
       "stream did not contain valid UTF-8"},
      {"invalid UTF-8 outside strings", [](const fs::path& p) { write_file(p, object() + "\xFF"); },
       "stream did not contain valid UTF-8"},
      // Neither waits for a writer nor reads without end.
      {"FIFO named config.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(tmp.path() / "config.json");
    auto loaded = Config::load(tmp.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.message);
    // A chain of one means that no context is wrapped around the system's message, so the text
    // above is all there is to show.
    EXPECT_EQ(loaded.error().chain().size(), 1u);
  }
}

TEST(ConfigLoad, DanglingLinkGivesDefaults) {
  TempDir tmp;
  // Opening a link to nowhere fails just as for a missing file, so it is treated like a first
  // start.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "config.json");
  auto loaded = Config::load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Config{});
}

// The comparison is byte for byte, so a change in key order, indent or escaping fails here and
// needs new golden files.
TEST(ConfigSave, MatchesTheGoldenFiles) {
  struct Case {
    const char* name;
    Config config;
    const char* golden;
  };
  const Case cases[] = {{"defaults", Config{}, "config_default.json"}, {"full", full_config(), "config_full.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Three levels of folders are missing, and save has to create them.
    const fs::path app_dir = tmp.path() / "not/yet/there";
    ASSERT_TRUE(c.config.save(app_dir));
    const std::string written = read_file(app_dir / "config.json");
    EXPECT_EQ(written, read_file(kData / c.golden));
    // The file ends with the closing brace and has no final line break.
    EXPECT_EQ(written.back(), '}');
    EXPECT_FALSE(fs::exists(app_dir / "config.json.tmp"));
    // Loading the file again has to give back the same record, so nothing is lost between writing
    // and reading.
    auto back = Config::load(app_dir);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.config);
  }
}

// This text also pins the default of each key and shows that unset texts are written as null
// instead of being left out.
TEST(ConfigSave, ReplyFormIsCompact) {
  EXPECT_EQ(Config{}.to_reply_text(),
            R"({"transcripts_dir":null,"mic_device":"default","system_audio_enabled":true,)"
            R"("whisper_model":"large-v3-turbo","whisper_language":"auto","start_at_login":true,)"
            R"("mcp_port":8730,"calendar_auto_spans":false,"calendar_accounts":[],"agents":[],)"
            R"("agent_templates":[],"last_agent_id":null,"last_cwd":null,"recent_cwds":[],)"
            R"("skipped_events":[],"consent_ack":false})");
  Config c;
  c.agents = {{"a", "A", "x", {"-v"}, {{"K", "V"}}}};
  // The environment is a list of two-element lists, the one shape the decoder takes back.
  EXPECT_EQ(to_json(c)["agents"].dump(), R"([{"id":"a","name":"A","command":"x","args":["-v"],"env":[["K","V"]]}])");
  // Same document as the file form, white space aside.
  EXPECT_EQ(oj::parse(full_config().to_reply_text()), oj::parse(full_config().to_file_text()));
}

TEST(ConfigSave, FilesAreReadableByTheUserOnly) {
  TempDir tmp;
  // A temporary file left behind with wider permissions is reused.
  write_file(tmp.path() / "config.json.tmp", "stale");
  ::chmod((tmp.path() / "config.json.tmp").c_str(), 0644);
  // A valid old file, so the save below has no reason to keep a copy of it.
  write_file(tmp.path() / "config.json", object());
  ::chmod((tmp.path() / "config.json").c_str(), 0644);

  ASSERT_TRUE(full_config().save(tmp.path()));
  // Both files found in the folder were readable by everyone at 0644; the saved one must not
  // inherit that mode.
  EXPECT_EQ(mode_of(tmp.path() / "config.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "config.json.tmp"));
  EXPECT_FALSE(fs::exists(tmp.path() / "config.json.bad"));
}

// Follows a broken file through a load, a save that puts it aside, and a later save that must not
// touch the copy.
TEST(ConfigSave, UnparsableFileIsKeptBesideIt) {
  TempDir tmp;
  const fs::path file = tmp.path() / "config.json";
  const fs::path bad = tmp.path() / "config.json.bad";
  // An earlier copy gives way to the newly broken file, which the check after the first save
  // shows.
  write_file(bad, "an older one");
  // The port does not fit in 16 bits, so the whole file is refused although its agent entry is
  // valid. That entry is what a user could want back from the copy.
  const std::string broken = object(R"("mcp_port":70000,"agents":[{"id":"keep","name":"K","command":"k"}])");
  write_file(file, broken);
  ::chmod(file.c_str(), 0644);

  // Load succeeds with defaults, so the log is where the reason can be seen.
  nimbrel::testing::CapturedLog log("nimbrel::config");
  auto loaded = Config::load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Config{});
  EXPECT_EQ(read_file(file), broken) << "load leaves the file alone";
  EXPECT_NE(log.text().find("invalid value: integer `70000`, expected u16"), std::string::npos) << log.text();

  Config changed = *loaded;
  changed.consent_ack = true;
  ASSERT_TRUE(changed.save(tmp.path()));
  // The save moved the text aside unchanged, including the parts that were valid.
  EXPECT_EQ(read_file(bad), broken);
  // The broken file was 0644. Its copy is narrowed too, since agent entries can hold keys in their
  // environment.
  EXPECT_EQ(mode_of(bad), 0600u);
  auto reloaded = Config::load(tmp.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, changed);

  // Later saves over a good file leave the kept copy alone.
  changed.consent_ack = false;
  // By now config.json is valid, so this save has nothing to put aside; replacing the copy would
  // lose the user's old text.
  ASSERT_TRUE(changed.save(tmp.path()));
  EXPECT_EQ(read_file(bad), broken);
}

// Each block makes a different step of save fail and checks that the system's own message comes
// out and that what was there before survives.
TEST(ConfigSave, FailuresAreTheSystemMessage) {
  {
    SCOPED_TRACE("target is a folder");
    TempDir tmp;
    // The inner folder keeps config.json from being empty, and its survival shows that save did
    // not clear the way by deleting.
    fs::create_directories(tmp.path() / "config.json/inner");
    auto saved = Config{}.save(tmp.path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(saved.error().chain().size(), 1u);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "config.json/inner"));
  }
  {
    SCOPED_TRACE("folder cannot be created");
    TempDir tmp;
    // An ordinary file stands where a parent folder is needed, so creating "file/app" cannot work.
    write_file(tmp.path() / "file", "");
    auto saved = Config{}.save(tmp.path() / "file/app");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
  }
  {
    SCOPED_TRACE("temporary file cannot be written");
    TempDir tmp;
    // A folder takes the place of the temporary file, so the write fails before config.json is
    // touched.
    fs::create_directories(tmp.path() / "config.json.tmp");
    write_file(tmp.path() / "config.json", object());
    auto saved = full_config().save(tmp.path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(tmp.path() / "config.json"), object()) << "the old file stays";
  }
}

// The rows compare the exact error text, which names the offending value and the expected type.
// Null and an absent key both mean no change, while an empty list is a real value.
TEST(ConfigPatch, DecodeTable) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<ConfigPatch> expected;  // none: decoding fails with `error`
    // Left empty in rows that decode; compared in full when decoding fails.
    std::string error;
  };
  // Wraps the result in an optional, since an empty optional in that column marks a row that must
  // fail.
  auto patch = [](const std::function<void(ConfigPatch&)>& f) {
    ConfigPatch p;
    f(p);
    return std::optional<ConfigPatch>(p);
  };
  const Case cases[] = {
      {"empty", "{}", ConfigPatch{}, ""},
      {"nulls leave everything unchanged",
       R"({"mic_device":null,"mcp_port":null,"agents":null,"last_agent_id":null,"last_cwd":null,"consent_ack":null})",
       ConfigPatch{}, ""},
      {"empty list clears", R"({"agents":[],"recent_cwds":[]})",
       patch([](ConfigPatch& p) {
         // A list that is present but empty clears the old one on apply; an unset list would leave
         // it alone.
         p.agents = std::vector<AgentDef>{};
         p.recent_cwds = std::vector<std::string>{};
       }),
       ""},
      {"keys outside the patch are ignored", R"({"transcripts_dir":"/x","skipped_events":["g:1"],"other":1})",
       ConfigPatch{}, ""},
      {"every key",
       R"({"mic_device":"M","system_audio_enabled":false,"whisper_model":"nope","whisper_language":"de",)"
       R"("start_at_login":false,"mcp_port":9000,"calendar_auto_spans":true,)"
       R"("calendar_accounts":[{"provider":"ics","label":"L"}],"agents":[{"id":"a","name":"A","command":"x","env":[["K","V"]]}],)"
       R"("agent_templates":[{"id":"t","name":"T","agent_id":"claude-code","cwd":"/w","instructions":"i","enabled":false}],)"
       R"("last_agent_id":"a","last_cwd":"/w","recent_cwds":["/w"],"consent_ack":true})",
       patch([](ConfigPatch& p) {
         p.mic_device = "M";
         p.system_audio_enabled = false;
         // Decoding does not check the model's name against any list of known models.
         p.whisper_model = "nope";
         p.whisper_language = "de";
         p.start_at_login = false;
         p.mcp_port = 9000;
         p.calendar_auto_spans = true;
         p.calendar_accounts = std::vector<CalendarAccount>{{"ics", "L", true}};
         p.agents = std::vector<AgentDef>{{"a", "A", "x", {}, {{"K", "V"}}}};
         // The old agent id stays as sent: its replacement by "claude" happens when a file is
         // loaded, not here.
         p.agent_templates = std::vector<AgentTemplate>{{"t", "T", "", "claude-code", "/w", "i", false}};
         p.last_agent_id = "a";
         p.last_cwd = "/w";
         p.recent_cwds = std::vector<std::string>{"/w"};
         p.consent_ack = true;
       }),
       ""},
      {"patch null", "null", std::nullopt, "invalid type: null, expected struct ConfigPatch"},
      {"patch list", "[]", std::nullopt, "invalid type: sequence, expected struct ConfigPatch"},
      {"port too large", R"({"mcp_port":65536})", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {"port negative", R"({"mcp_port":-1})", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {"port as text", R"({"mcp_port":"8730"})", std::nullopt, R"(invalid type: string "8730", expected u16)"},
      {"port fractional", R"({"mcp_port":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u16"},
      {"boolean as text", R"({"consent_ack":"yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean)"},
      {"text as number", R"({"last_cwd":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"list as map", R"({"recent_cwds":{}})", std::nullopt, "invalid type: map, expected a sequence"},
      {"agent without command", R"({"agents":[{"id":"a","name":"A"}]})", std::nullopt, "missing field `command`"},
      {"account without label", R"({"calendar_accounts":[{"provider":"ics"}]})", std::nullopt, "missing field `label`"},
      {"template without instructions", R"({"agent_templates":[{"id":"t","name":"T","agent_id":"a","cwd":"/w"}]})",
       std::nullopt, "missing field `instructions`"},
      {"account as text", R"({"calendar_accounts":["x"]})", std::nullopt,
       R"(invalid type: string "x", expected struct CalendarAccount)"},
      {"agent as number", R"({"agents":[true]})", std::nullopt, "invalid type: boolean `true`, expected struct AgentDef"},
      {"template as list", R"({"agent_templates":[[]]})", std::nullopt,
       "invalid type: sequence, expected struct AgentTemplate"},
      {"env pair of one string", R"({"agents":[)" + kAgentPrefix + R"(,"env":[["K"]]}]})", std::nullopt,
       "invalid length 1, expected a tuple of size 2"},
      {"env pair of three strings", R"({"agents":[)" + kAgentPrefix + R"(,"env":[["K","V","W"]]}]})", std::nullopt,
       "invalid length 3, expected fewer elements in array"},
      {"env pair as text", R"({"agents":[)" + kAgentPrefix + R"(,"env":["K=V"]}]})", std::nullopt,
       R"(invalid type: string "K=V", expected a tuple of size 2)"},
      {"text quoting", R"({"mic_device":["a\"b\n"]})", std::nullopt, "invalid type: sequence, expected a string"},
      {"null inside a record", R"({"agents":[{"id":"a","name":null,"command":"x"}]})", std::nullopt,
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dispatcher hands over plain (unordered) JSON; file code uses ordered JSON.
    auto plain = nimbrel::decode_patch(nlohmann::json::parse(c.json));
    auto ordered = nimbrel::decode_patch(oj::parse(c.json));
    // Both JSON types have to give the same patch, or the same error text down to the quoted
    // value.
    for (const auto* r : {&plain, &ordered}) {
      if (c.expected) {
        ASSERT_TRUE(*r) << r->error().message();
        EXPECT_EQ(**r, *c.expected);
      } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message(), c.error);
      }
    }
  }
}

// The JSON library stores a parsed 9000 as unsigned but the literal in this code as signed, so the
// decoder has to accept both kinds and still check the range.
TEST(ConfigPatch, ProgrammaticIntegersAreAccepted) {
  // Values built in code rather than parsed are signed integers.
  auto p = nimbrel::decode_patch(nlohmann::json{{"mcp_port", 9000}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mcp_port, 9000);
}

TEST(ConfigPatch, ApplyReplacesWhatIsPresent) {
  // Starting from a filled record makes an unwanted reset visible, which would not show on a
  // record of defaults.
  Config base = full_config();
  {
    SCOPED_TRACE("empty patch");
    Config c = base;
    c.apply(ConfigPatch{});
    EXPECT_EQ(c, base);
  }
  {
    SCOPED_TRACE("lists replace as a whole; texts are set; no migration");
    Config c = base;
    ConfigPatch p;
    p.agents = std::vector<AgentDef>{};
    p.calendar_accounts = std::vector<CalendarAccount>{{"apple", "Mac", false}};
    p.last_agent_id = "claude-code";
    p.whisper_model = "not-in-any-catalog";
    p.mcp_port = 9000;
    c.apply(std::move(p));
    // Built from the same base, so every field the patch does not name is also checked for staying
    // as it was.
    Config expected = base;
    expected.agents.clear();
    expected.calendar_accounts = {{"apple", "Mac", false}};
    expected.last_agent_id = "claude-code";
    expected.whisper_model = "not-in-any-catalog";
    expected.mcp_port = 9000;
    EXPECT_EQ(c, expected);
  }
  {
    SCOPED_TRACE("a patch carrying transcripts_dir or skipped_events changes neither");
    Config c = base;
    // Neither key is part of a patch, so decoding passes over them without an error and apply has
    // nothing to copy.
    auto p = nimbrel::decode_patch(nlohmann::json::parse(R"({"transcripts_dir":"/elsewhere","skipped_events":[],"last_cwd":null})"));
    ASSERT_TRUE(p);
    c.apply(std::move(*p));
    EXPECT_EQ(c, base);
  }
}
