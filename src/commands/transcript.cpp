#include "commands/transcript.hpp"

#include "commands/err.hpp"
#include "commands/time_args.hpp"

namespace nimbrel::commands {

std::expected<LocalTime, std::string> local_instant(const std::string& text) {
  auto parsed = parse_instant(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return LocalTime::from_utc(parsed->utc);
}

namespace {

// A store result as the command's answer.
template <class T>
Answer reply(Result<T> r) {
  if (!r) return std::unexpected(err(std::move(r.error())));
  return nlohmann::ordered_json(std::move(*r));
}

}  // namespace

namespace transcript {

Answer list_days(Store& store) {
  auto days = store.list_days();
  if (!days) return std::unexpected(err(std::move(days.error())));
  auto out = nlohmann::ordered_json::array();
  for (auto day : *days) out.push_back(format_day(day));
  return out;
}

Answer load_transcript(Store& store, const std::string& date) {
  auto day = parse_date(date);
  if (!day) return std::unexpected(std::move(day.error()));
  return reply(store.load_day(*day));
}

Answer load_minimap(Store& store, const std::string& date, std::uint64_t bucket_count) {
  auto day = parse_date(date);
  if (!day) return std::unexpected(std::move(day.error()));
  return reply(store.minimap_buckets(*day, bucket_count));
}

Answer purge_range(Store& store, const std::string& start, const std::string& end) {
  auto from = local_instant(start);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = local_instant(end);
  if (!to) return std::unexpected(std::move(to.error()));
  return reply(store.purge_range(*from, *to));
}

Answer purge_day(Store& store, const std::string& date) {
  auto day = parse_date(date);
  if (!day) return std::unexpected(std::move(day.error()));
  return reply(store.purge_day(*day));
}

}  // namespace transcript

namespace spans {

Answer list_spans(Store& store) { return reply(store.list_spans()); }

Answer get_span(Store& store, const std::string& id) {
  auto detail = store.get_span_detail(id);
  if (!detail) return std::unexpected(err(std::move(detail.error())));
  if (!*detail) return nullptr;
  return nlohmann::ordered_json(**detail);
}

Answer save_span(Store& store, const std::string& start, const std::string& end,
                 const std::string& title, const std::optional<std::string>& notes,
                 const std::optional<std::string>& event_id) {
  auto from = local_instant(start);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = local_instant(end);
  if (!to) return std::unexpected(std::move(to.error()));
  // A span saved for a calendar event (any event id, also an empty one) is a calendar span.
  auto source = event_id ? SpanSource::Calendar : SpanSource::User;
  std::optional<std::string_view> event;
  if (event_id) event = *event_id;
  return reply(store.create_span_with(*from, *to, title, notes.value_or(""), source, event));
}

Answer open_span(Store& store, const std::string& start, const std::string& title,
                 const std::optional<std::string>& notes) {
  auto from = local_instant(start);
  if (!from) return std::unexpected(std::move(from.error()));
  return reply(store.open_span_with(*from, title, notes.value_or(""), SpanSource::User, std::nullopt));
}

Answer close_span(Store& store, const std::string& id, const std::string& end) {
  auto to = local_instant(end);
  if (!to) return std::unexpected(std::move(to.error()));
  return reply(store.close_span(id, *to));
}

Answer edit_span(Store& store, const std::string& id, const std::string& title,
                 const std::optional<std::string>& notes) {
  return reply(store.edit_span(id, title, notes.value_or("")));
}

Answer append_to_span(Store& store, const std::string& id, const std::string& end) {
  auto to = local_instant(end);
  if (!to) return std::unexpected(std::move(to.error()));
  return reply(store.append_to_span(id, *to));
}

Answer prepend_to_span(Store& store, const std::string& id, const std::string& start) {
  auto from = local_instant(start);
  if (!from) return std::unexpected(std::move(from.error()));
  return reply(store.prepend_to_span(id, *from));
}

Answer delete_span(Store& store, const std::string& id) {
  auto removed = store.delete_span(id);
  if (!removed) return std::unexpected(err(std::move(removed.error())));
  return nullptr;
}

}  // namespace spans

}  // namespace nimbrel::commands
