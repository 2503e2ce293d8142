#pragma once
// One program per data folder and per transcripts folder. The program that became the running
// instance on its session bus (`shell::Instance`) locks, before it reads settings, touches the
// transcripts or starts capture and the model download, the application data folder, and, once
// the settings have chosen the transcripts folder and before any file in it is touched, that
// folder too. Two starts on different buses (a headless start with a bus of its own, or a
// desktop and a text session), or with two data folders that name one transcripts folder, would
// otherwise both record into the same day files (and download into the same models folder); the
// second finds a lock held, says which program holds it and ends (exit status 0, as a
// hand-over). The bus decides first, so that a second start on the same bus hands its command
// line over instead.
//
// A folder is locked as itself (core/file_lock.hpp `lock_folder`: `flock` on the folder opened
// read-only, which needs no write access, so a data folder the program cannot write is locked
// all the same; a link locks the folder it leads to, so one folder reached by two names, a
// linked XDG_DATA_HOME, `~/meetings` or `transcripts_dir` a link, is one lock). A transcripts
// folder that is the data folder itself is held by one lock, shared: the program starts, and
// another still finds it held. The data folder is locked a second way too, wherever the file can be opened:
// the open-file-description lock of the file "instance.lock" in it, the lock earlier builds take,
// so that builds old and new exclude each other. Both go when the process ends or `exec`s and
// are kept by no child. A file system that keeps no locks (ENOLCK, EOPNOTSUPP) is logged at
// error level and the start goes on without that lock; any other failure ends the start
// (status 101, "lock the data folder: ..." or "lock the transcripts folder: ...").
//
// The lock file holds a note on its holder, "pid=N" and "headless=0|1" lines: the process to
// stop it by (the launcher's, NIMBREL_LAUNCHER_PID, when a launcher started it: inside the build
// root the program's own id is that of another PID namespace) and whether it runs without a
// display (NIMBREL_HEADLESS, set by the launcher's headless runner). A note is believed only
// while the lock file itself is held: a holder that could not open it (or not write it) leaves
// the process unknown rather than an earlier holder's id. The transcripts folder has no note.
//
// Threads and locks: the main thread, at start-up. The locks are the operating system's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_lock.hpp"

namespace nimbrel {

// The program holding the lock, as its note tells.
struct LockHolder {
  std::optional<long> pid;
  bool headless = false;

  // This process: NIMBREL_LAUNCHER_PID (when a number) or its own id, and NIMBREL_HEADLESS.
  static LockHolder self();
  // The note's text, and the holder read back from one (missing or odd lines are left unknown).
  std::string note() const;
  static LockHolder from_note(std::string_view text);
};

// The lock file in the application data folder.
std::filesystem::path data_folder_lock_path(const std::filesystem::path& app_dir);

// The data folder's locks as this process holds them.
struct HeldDataFolder {
  FileLock folder;  // the folder's own; not held where the file system keeps no locks
  FileLock file;    // "instance.lock"'s; not held where it cannot be opened or locked
};

// What the lock's taking found.
struct DataFolderLock {
  std::optional<HeldDataFolder> lock;  // held by this process; none when another one holds it
  LockHolder holder;                   // the other one, when `lock` is none
};

struct DataFolderLockSettings {
  // Test seam: opens and locks the lock file without waiting (`lock_file` with `LockWait::no`).
  std::function<Result<std::optional<FileLock>>(const std::filesystem::path&)> lock_file;
};

// Takes the locks of `app_dir` without waiting and writes `self`'s note into the lock file; when
// another program holds either, reads that one's note as far as it can be believed. A lock file
// that cannot be opened for want of write access (EACCES, EPERM, EROFS) leaves the folder's own
// lock alone. Failures name the folder or the lock file, then the operating system's error.
Result<DataFolderLock> take_data_folder_lock(const std::filesystem::path& app_dir, const LockHolder& self,
                                             const DataFolderLockSettings& settings = {});

// Takes the transcripts folder's lock without waiting: none when another program holds it; a
// lock not held where the file system keeps none (logged). When the transcripts folder is the
// data folder (by any name), a share of `data_folder`, the data folder's own lock, serves both.
// Failures name the folder.
Result<std::optional<FileLock>> take_transcripts_folder_lock(const std::filesystem::path& dir,
                                                             const FileLock* data_folder = nullptr);

// The folder a start found locked.
enum class LockedFolder { data, transcripts };

// The line a start that found a lock held ends with: "nimbrel: Nimbrel already runs with the
// data folder DIR (process N, headless); this start ends and leaves it running" (or "the
// transcripts folder DIR").
std::string already_running_line(const std::filesystem::path& dir, const LockHolder& holder,
                                 LockedFolder which = LockedFolder::data);

}  // namespace nimbrel
