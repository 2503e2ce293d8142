// Switching the store to another transcripts folder.
#include "store/store.hpp"

namespace nimbrel::store {

Result<MoveReport> Store::relocate(const std::filesystem::path& new_dir) {
  return relocate_with(new_dir, storage::move_file);
}

Result<MoveReport> Store::relocate_with(const std::filesystem::path& new_dir,
                                        const storage::MoveFileFn& move) {
  // Both locks for the whole move: no operation can copy the path of a folder being emptied.
  std::lock_guard writes(write_mu_);
  std::lock_guard folder(folder_mu_);
  auto report = NIMBREL_TRY(storage::move_transcripts_with(dir_, new_dir, move));
  // The moved files keep their contents, so the language cache stays valid.
  dir_ = new_dir;
  return report;
}

}  // namespace nimbrel::store
