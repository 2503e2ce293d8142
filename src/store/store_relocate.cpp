// Switching the store to another transcripts folder.
#include <format>

#include "store/folder_move_internal.hpp"
#include "store/store_impl.hpp"
#include "store/store.hpp"

namespace nimbrel::store {

using storage::move_internal::logger;
using storage::move_internal::text;

Result<MoveReport> Store::relocate(const std::filesystem::path& new_dir,
                                   const std::optional<std::filesystem::path>& intent_file) {
  return relocate_with(new_dir, storage::move_file, intent_file);
}

Result<MoveReport> Store::relocate_with(const std::filesystem::path& new_dir,
                                        const storage::MoveFileFn& move,
                                        const std::optional<std::filesystem::path>& intent_file) {
  // Both locks for the whole move: no operation can copy the path of a folder being emptied.
  std::lock_guard writes(impl_->write_mu_);
  std::lock_guard folder(impl_->folder_mu_);
  // An earlier move whose files could not all be put back is settled before another starts.
  Result<void> settled = intent_file ? storage::settle_move(*intent_file, impl_->dir_, move) : Result<void>{};
  // The page hears the outermost message (the earlier move could not be undone, or its record
  // read); the log says where and why.
  if (!settled) logger()->error("{}", settled.error().describe());
  // While the store keeps the folder's lock, the new folder is claimed before any file moves.
  std::optional<FileLock> new_lock;
  storage::ClaimFolderFn claim;
  if (impl_->os_lock_) {
    // The data folder, by any name, is locked already: its lock is shared.
    const FileLock* data_folder = impl_->data_folder_lock_ ? &*impl_->data_folder_lock_ : nullptr;
    const FileLock* own = &*impl_->os_lock_;
    const auto& lock_seam = impl_->settings_.lock_folder;
    claim = [&new_lock, own, data_folder, &lock_seam](const std::filesystem::path& dir) -> Result<void> {
      // The folder the store holds under a name no path check sees as its own (a bind mount of
      // it): a move onto it would move every file onto itself.
      if (own->locks_folder(dir)) return fail(storage::move_internal::kAlreadyTheFolder);
      auto taken = lock_seam ? lock_seam(dir, data_folder) : lock_folder(dir, data_folder);
      if (!taken) {
        if (!locks_unsupported(taken.error())) {
          // The page shows the outermost message only: it says why.
          const std::string why = std::format("lock {}: {}", text(dir), taken.error().describe());
          logger()->warn("the transcripts folder stays where it is: {}", why);
          return fail(why);
        }
        logger()->error("the transcripts folder {} cannot be locked, so another program may use it too: {}",
                        text(dir), taken.error().describe());
        new_lock.emplace();
        return {};
      }
      if (!*taken) return fail(std::format("{} is in use by another Nimbrel", text(dir)));
      new_lock = std::move(*taken);
      return {};
    };
  }
  auto report = settled ? storage::move_transcripts_with(impl_->dir_, new_dir, move, intent_file, claim)
                        : Result<MoveReport>(fail(std::move(settled.error())));
  // Files were moved (and on failure moved back): the span cache starts afresh.
  impl_->cache_->wrote_all();
  if (!report) return fail(std::move(report.error()));
  // The moved files keep their contents, so the language cache stays valid.
  impl_->dir_ = new_dir;
  // The old folder's lock goes, the new one's stays.
  if (new_lock) impl_->os_lock_ = std::move(new_lock);
  return report;
}

void Store::keep_folder_lock(FileLock lock) {
  std::lock_guard writes(impl_->write_mu_);
  std::lock_guard folder(impl_->folder_mu_);
  impl_->os_lock_ = std::move(lock);
}

void Store::keep_data_folder_lock(FileLock lock) {
  std::lock_guard writes(impl_->write_mu_);
  std::lock_guard folder(impl_->folder_mu_);
  impl_->data_folder_lock_ = std::move(lock);
}

}  // namespace nimbrel::store
