/*
 * Checks how output_paths turns a session's logged events into the list of files the agent
 * produced. Each table row holds a small log as text; lines() splits and parses it, and the
 * resulting events go through output_paths in log order. The rows fix the rules for merging
 * updates into their call by id, for which kinds and statuses count, and for where a path stands
 * in the list. A second test covers string_list, which reads a string array out of a Json object
 * and tolerates other shapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/outputs.hpp"

namespace {

using namespace nimbrel::agents;
using Paths = std::vector<std::string>;

// Event lines written one per line, as the log holds them.
std::vector<Json> lines(const char* text) {
  // An empty text never enters the loop and gives no events, which is what the empty log row
  // relies on.
  std::vector<Json> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // On a last line without a newline nl is npos, and substr(0, npos) takes all that is left.
    auto line = rest.substr(0, nl);
    if (!line.empty()) out.push_back(Json::parse(line));
    // This must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would parse the last line again without end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// A path takes the place of its tool_call line, not of the update that completes it: with
// "/first", call "e" and "/later" logged in that order, "/a.md" lands second although "e"
// completes last. Each row gets a fresh event list, so ids such as "e" can repeat between rows.
TEST(OutputPaths, FromLoggedEvents) {
  struct Case {
    const char* what;
    const char* events;
    // Compared element by element, so the order and the absence of duplicates are checked along
    // with the paths.
    Paths outputs;
  } cases[] = {
      {"an empty log", "", {}},
      {"an edit completed by an update counts at its call's place",
       R"({"type":"write_file","path":"/first"}
{"type":"tool_call","id":"e","title":"Edit","kind":"edit","status":"in_progress","locations":["/a.md"]}
{"type":"write_file","path":"/later"}
{"type":"tool_call_update","id":"e","status":"completed"})",
       {"/first", "/a.md", "/later"}},
      {"a failed edit, and one never past pending, list nothing",
       R"({"type":"tool_call","id":"f","kind":"edit","status":"pending","locations":["/f"]}
{"type":"tool_call_update","id":"f","status":"failed"}
{"type":"tool_call","id":"p","kind":"edit","status":"pending","locations":["/p"]})",
       {}},
      {"a completed execute call lists its shell writes, not its locations",
       R"({"type":"tool_call","id":"x","kind":"execute","status":"completed","locations":["/loc"],"shell_writes":["/w/out.md"]})",
       {"/w/out.md"}},
      {"locations before shell writes within one call",
       R"({"type":"tool_call","id":"x","kind":"edit","status":"completed","locations":["/l1","/l2"],"shell_writes":["/s1"]})",
       {"/l1", "/l2", "/s1"}},
      {"an update's locations replace the call's",
       R"({"type":"tool_call","id":"e","kind":"edit","status":"pending","locations":["/old"]}
{"type":"tool_call_update","id":"e","status":"completed","locations":["/new"]})",
       {"/new"}},
      {"an empty location list empties them",
       R"({"type":"tool_call","id":"e","kind":"edit","status":"pending","locations":["/old"]}
{"type":"tool_call_update","id":"e","status":"completed","locations":[]})",
       {}},
      {"no locations, or null, keep them",
       R"({"type":"tool_call","id":"e","kind":"edit","status":"pending","locations":["/old"]}
{"type":"tool_call_update","id":"e","locations":null}
{"type":"tool_call_update","id":"e","status":"completed"})",
       {"/old"}},
      {"shell writes of the call and its updates once each, new ones after",
       R"({"type":"tool_call","id":"x","kind":"execute","status":"in_progress","shell_writes":["/a","/b"]}
{"type":"tool_call_update","id":"x","shell_writes":["/b","/c"]}
{"type":"tool_call_update","id":"x","status":"completed","shell_writes":["/a"]})",
       {"/a", "/b", "/c"}},
      {"an update of a call never logged adds nothing",
       R"({"type":"tool_call_update","id":"ghost","kind":"edit","status":"completed","locations":["/g"],"shell_writes":["/g2"]})",
       {}},
      {"a second call with the same id replaces the first, position included",
       R"({"type":"tool_call","id":"e","kind":"edit","status":"completed","locations":["/one"]}
{"type":"write_file","path":"/between"}
{"type":"tool_call","id":"e","kind":"edit","status":"completed","locations":["/two"]})",
       {"/between", "/two"}},
      {"kind and status compare with their case",
       R"({"type":"tool_call","id":"a","kind":"Edit","status":"completed","locations":["/a"]}
{"type":"tool_call","id":"b","kind":"edit","status":"Completed","locations":["/b"]})",
       {}},
      {"an update's status, even empty, replaces the call's; its kind is ignored",
       R"({"type":"tool_call","id":"a","kind":"edit","status":"completed","locations":["/a"]}
{"type":"tool_call_update","id":"a","status":""}
{"type":"tool_call","id":"b","kind":"read","status":"completed","locations":["/b"]}
{"type":"tool_call_update","id":"b","kind":"edit"})",
       {}},
      {"a write counts at its own place, a later edit of the same file adds nothing",
       R"({"type":"status","state":"running"}
{"type":"message_chunk","text":"hi"}
{"type":"user_message","text":"go"}
{"type":"write_file","path":"/same"}
{"type":"write_file","path":"/other"}
{"type":"plan","entries":[]}
{"type":"thought_chunk","text":"t"}
{"type":"tool_call","id":"e","kind":"edit","status":"completed","locations":["/same"]})",
       {"/same", "/other"}},
      {"lines of other shapes are skipped",
       R"([1]
{"type":7}
{"type":"tool_call","id":5,"kind":"edit","status":"completed","locations":["/n"]}
{"type":"write_file","path":3}
{"type":"tool_call","id":"m","kind":"edit","status":"completed","locations":["/m",2,null,"/m2"],"shell_writes":{"a":"/x"}})",
       {"/m", "/m2"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and c.what names the
  // row that failed.
  for (const auto& c : cases) EXPECT_EQ(output_paths(lines(c.events)), c.outputs) << c.what;
}

// Elements that are not strings are dropped one by one, so ["x",1,"y"] still gives x and y. A
// value that is no array, a document that is no object and a missing key each give an empty list
// instead of an error.
TEST(OutputPaths, StringList) {
  EXPECT_EQ(string_list(Json::parse(R"({"a":["x",1,"y"]})"), "a"), (Paths{"x", "y"}));
  EXPECT_EQ(string_list(Json::parse(R"({"a":"x"})"), "a"), Paths{});
  // The top level here is an array that contains "a" as an element, which must not be taken for a
  // key.
  EXPECT_EQ(string_list(Json::parse(R"(["a"])"), "a"), Paths{});
  EXPECT_EQ(string_list(Json::parse(R"({})"), "a"), Paths{});
}

}  // namespace
