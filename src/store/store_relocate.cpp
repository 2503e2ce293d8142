// Switching the store to another transcripts folder.
#include "store/store_impl.hpp"
#include "store/store.hpp"

namespace nimbrel::store {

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
  auto report = settled ? storage::move_transcripts_with(impl_->dir_, new_dir, move, intent_file)
                        : Result<MoveReport>(fail(std::move(settled.error())));
  // Files were moved (and on failure moved back): the span cache starts afresh.
  impl_->cache_->wrote_all();
  if (!report) return fail(std::move(report.error()));
  // The moved files keep their contents, so the language cache stays valid.
  impl_->dir_ = new_dir;
  return report;
}

}  // namespace nimbrel::store
