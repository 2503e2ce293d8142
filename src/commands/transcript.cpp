/*
 * Handlers for reading and purging transcript days, and the table that binds each to its command
 * name. A failed parse or store call leaves through NIMBREL_TRY with its own error, so a bad
 * argument never reaches the store. Each row's lambda passes the context's store and its arguments
 * to one handler, then wraps the result with `reply`.
 */
#include "commands/transcript.hpp"

#include "commands/time_args.hpp"

namespace nimbrel::commands::transcript {

Result<std::vector<std::string>> list_days(Store& store) {
  std::vector<std::string> out;
  for (auto day : NIMBREL_TRY(store.list_days())) out.push_back(format_day(day));
  return out;
}

Result<JsonText> load_transcript(Store& store, const std::string& date) {
  // Written straight to text: a day runs to thousands of lines.
  return JsonText{store::lines_json(NIMBREL_TRY(store.load_day(NIMBREL_TRY(date_arg(date)))))};
}

Result<std::vector<std::uint16_t>> load_minimap(Store& store, const std::string& date,
                                                std::uint64_t bucket_count) {
  return store.minimap_buckets(NIMBREL_TRY(date_arg(date)), bucket_count);
}

Result<std::uint64_t> purge_range(Store& store, const std::string& start, const std::string& end) {
  // Both ends are parsed before the store is called, so a bad `end` purges nothing; when both are
  // bad, the failure is that of `start`.
  auto from = NIMBREL_TRY(local_instant(start));
  auto to = NIMBREL_TRY(local_instant(end));
  return store.purge_range(from, to);
}

Result<std::uint64_t> purge_day(Store& store, const std::string& date) {
  return store.purge_day(NIMBREL_TRY(date_arg(date)));
}

std::vector<Command> rows() {
  using enum ArgKind;
  // The numbers given to `a.text` and `a.count` are positions in the row's own argument list, from
  // 0: in load_minimap, date is 0 and bucketCount is 1. Reordering a list means renumbering its
  // lambda.
  return {
      {"list_days", {}, kSync, [](const Context& c, Args&) { return reply(list_days(*c.state->store)); }},
      {"load_transcript", {{"date", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(load_transcript(*c.state->store, a.text(0))); }},
      {"load_minimap", {{"date", Text}, {"bucketCount", Count}}, kSync,
       [](const Context& c, Args& a) { return reply(load_minimap(*c.state->store, a.text(0), a.count(1))); }},
      {"purge_range", {{"start", Text}, {"end", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(purge_range(*c.state->store, a.text(0), a.text(1))); }},
      {"purge_day", {{"date", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(purge_day(*c.state->store, a.text(0))); }},
  };
}

}  // namespace nimbrel::commands::transcript
