// The recorded intent of a move of the transcripts folder, and settling a move cut short.
#include <sys/stat.h>

#include <algorithm>
#include <format>

#include <nlohmann/json.hpp>

#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strict_json.hpp"
#include "core/utf8.hpp"
#include "store/folder_move.hpp"
#include "store/folder_move_internal.hpp"

namespace fs = std::filesystem;

namespace nimbrel::storage {

namespace {

using namespace move_internal;

bool regular_file(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// The copies a move cut short left under their temporary names ("<day>.jsonl.tmp"); they are
// never taken for day files, and go here. (The store's own rewrites leave the same names
// behind only after a failure, and rewrite them from the start.)
void remove_partial_copies(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.ends_with(".jsonl.tmp") && regular_file(it->path())) fs::remove(it->path(), ignored);
  }
}

bool same_contents(const fs::path& a, const fs::path& b) {
  auto x = read_whole_file(a, {.follow_links = false});
  auto y = read_whole_file(b, {.follow_links = false});
  return x && y && *x && *y && **x == **y;
}

// The marker went with the files: it comes back with them, unless the target had its own.
void put_marker_back(const MoveIntent& intent, const MoveFileFn& move) {
  const fs::path there = intent.to / kMarker, back = intent.from / kMarker;
  if (listed(intent.already_there, kMarker) || !regular_file(there) || entry_exists(back)) return;
  if (auto r = move(there, back); !r)
    logger()->warn("couldn't move {} back to {}: {}", text(there), text(back), r.error().describe());
}

}  // namespace

fs::path intent_path(const fs::path& app_dir) { return app_dir / "transcripts-move.json"; }

Result<void> write_intent(const fs::path& file, const MoveIntent& intent) {
  nlohmann::ordered_json j;
  j["from"] = utf8::sanitize(intent.from.native());
  j["to"] = utf8::sanitize(intent.to.native());
  j["already_there"] = nlohmann::ordered_json::array();
  for (const auto& name : intent.already_there) j["already_there"].push_back(utf8::sanitize(name));
  NIMBREL_TRY(paths::create_folders(file.parent_path()));
  return replace_file(file, j.dump(2) + "\n", {.mode = 0600});
}

Result<std::optional<MoveIntent>> read_intent(const fs::path& file) {
  auto unreadable = [&](const std::string& why) {
    return fail(std::format("{} could not be read: {}", text(file), why));
  };
  auto data = read_whole_file(file);
  if (!data) return unreadable(data.error().message());
  if (!*data) return std::optional<MoveIntent>{};
  auto j = strict_json::parse(**data);
  if (!j) return unreadable(j.error().message());
  const auto is_text = [&](const char* key) { return j->contains(key) && (*j)[key].is_string(); };
  if (!j->is_object() || !is_text("from") || !is_text("to") || !j->contains("already_there") ||
      !(*j)["already_there"].is_array())
    return unreadable("not a move of the transcripts folder");
  MoveIntent intent{(*j)["from"].get<std::string>(), (*j)["to"].get<std::string>(), {}};
  for (const auto& name : (*j)["already_there"]) {
    if (!name.is_string()) return unreadable("not a move of the transcripts folder");
    intent.already_there.push_back(name.get<std::string>());
  }
  return std::optional<MoveIntent>(std::move(intent));
}

Result<void> remove_intent(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

Result<void> undo_move(const MoveIntent& intent, const MoveFileFn& move) {
  const fs::path &from = intent.from, &to = intent.to;
  NIMBREL_TRY(with_context(paths::create_folders(from), std::format("creating {}", text(from))));
  remove_partial_copies(from);
  if (!entry_exists(to)) return {};
  remove_partial_copies(to);

  std::size_t stranded = 0;
  for (const auto& name : NIMBREL_TRY(with_context(list_names(to), std::format("listing {}", text(to))))) {
    const fs::path there = to / name, back = from / name;
    if (fs::path(name).extension() != ".jsonl" || !regular_file(there) || listed(intent.already_there, name))
      continue;
    if (entry_exists(back)) {
      // Both places hold the file: the move was cut off after the copy and before the source
      // went. The copy goes when it is the same; two different files are both kept.
      std::error_code ec;
      if (same_contents(there, back) && fs::remove(there, ec)) continue;
      ++stranded;
      logger()->error("{} and {} differ; both are kept", text(there), text(back));
      continue;
    }
    if (auto r = move(there, back); !r) {
      ++stranded;
      logger()->error("rollback failed: {} is stranded at {} ({})", text(back), text(there), r.error().describe());
    }
  }
  put_marker_back(intent, move);
  if (stranded > 0)
    return fail(std::format("{} transcript(s) could not be moved back from {}", stranded, text(to)));
  return {};
}

Result<void> settle_move(const fs::path& intent_file, const fs::path& in_use, const MoveFileFn& move) {
  auto intent = NIMBREL_TRY(read_intent(intent_file));
  if (!intent) return {};
  if (paths::same_folder(in_use, intent->to)) {
    // The settings name the target: every file had moved before they were saved.
    remove_partial_copies(intent->to);
    logger()->info("finished the move of the transcripts to {}", text(intent->to));
  } else {
    NIMBREL_TRY(with_context(undo_move(*intent, move),
                             std::format("undoing the move of the transcripts to {}", text(intent->to))));
    logger()->warn("undid the move of the transcripts to {}, cut short; they stay in {}", text(intent->to),
                   text(intent->from));
  }
  return remove_intent(intent_file);
}

}  // namespace nimbrel::storage
