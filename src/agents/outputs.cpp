/*
 * Works out which files a session produced in one pass over its events, followed by a merge. The
 * pass gathers what is known of each tool call by id and puts "write_file" paths straight into a
 * list with their line positions. Calls join that list only after the pass, because a later update
 * can still change their status or paths. Sorting by position and dropping repeats then gives the
 * result.
 */
#include "agents/outputs.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace nimbrel::agents {

namespace {

// What is known of one tool call while the events are read.
struct Call {
  // Set by the "tool_call" line alone; updates do not change it.
  std::string kind;
  std::string status;
  std::vector<std::string> locations;
  std::vector<std::string> shell_writes;
  std::size_t position = 0;  // of its "tool_call" line
};

// The pointer leads into `line` and holds only as long as that value does. Null stands for both a
// missing key and a line that is not an object.
const Json* member(const Json& line, std::string_view key) {
  if (!line.is_object()) return nullptr;
  auto it = line.find(key);
  return it == line.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json& line, std::string_view key) {
  const Json* v = member(line, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const std::string* string_member(const Json& line, std::string_view key) {
  const Json* v = member(line, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

void update_call(Call& call, const Json& line) {
  if (const std::string* status = string_member(line, "status")) call.status = *status;
  // An array replaces the earlier locations, and an empty one clears them; an update without an
  // array keeps them.
  if (const Json* locations = member(line, "locations"); locations && locations->is_array())
    call.locations = string_list(line, "locations");
  // Shell writes, unlike locations, add up over the updates, each path once.
  for (auto& path : string_list(line, "shell_writes"))
    if (std::ranges::find(call.shell_writes, path) == call.shell_writes.end())
      call.shell_writes.push_back(std::move(path));
}

}  // namespace

std::vector<std::string> string_list(const Json& line, std::string_view key) {
  const Json* v = member(line, key);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::vector<std::string> output_paths(const std::vector<Json>& events) {
  std::unordered_map<std::string, Call> calls;
  std::vector<std::pair<std::size_t, std::string>> items;
  for (std::size_t position = 0; position < events.size(); ++position) {
    const Json& line = events[position];
    const std::string* type = string_member(line, "type");
    if (!type) continue;
    if (*type == "tool_call") {
      const std::string* id = string_member(line, "id");
      if (!id) continue;
      // A repeated id starts afresh, so the call also moves to the position of the later line.
      calls.insert_or_assign(*id, Call{text_or_empty(line, "kind"), text_or_empty(line, "status"),
                                       string_list(line, "locations"), string_list(line, "shell_writes"), position});
    } else if (*type == "tool_call_update") {
      const std::string* id = string_member(line, "id");
      if (!id) continue;
      if (auto it = calls.find(*id); it != calls.end()) update_call(it->second, line);
    } else if (*type == "write_file") {
      if (const std::string* path = string_member(line, "path")) items.emplace_back(position, *path);
    }
  }
  for (const auto& [id, call] : calls) {
    // The last status counts: a call that was "completed" and later became "failed" gives no
    // paths.
    if (call.status != "completed") continue;
    if (call.kind == "edit")
      for (const auto& path : call.locations) items.emplace_back(call.position, path);
    for (const auto& path : call.shell_writes) items.emplace_back(call.position, path);
  }
  std::ranges::stable_sort(items, {}, &std::pair<std::size_t, std::string>::first);
  std::vector<std::string> result;
  for (auto& [position, path] : items)
    if (std::ranges::find(result, path) == result.end()) result.push_back(std::move(path));
  return result;
}

}  // namespace nimbrel::agents
