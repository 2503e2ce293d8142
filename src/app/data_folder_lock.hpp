#pragma once
// One program per data folder. The program that became the running instance on its session bus
// (`shell::Instance`) takes, before it reads settings, touches the transcripts or starts capture
// and the model download, the lock of the application data folder: an advisory lock on the file
// "instance.lock" there (core/file_lock.hpp: an open-file-description lock, released when the
// process ends or `exec`s, kept by no child). Two starts on different buses (a headless start
// with a bus of its own, or a desktop and a text session) would otherwise both record into the
// same day files and download into the same models folder; the second finds the lock held, says
// which program holds it and ends (exit status 0, as a hand-over). The bus decides first, so that
// a second start on the same bus hands its command line over instead.
//
// The lock file holds a note on its holder, "pid=N" and "headless=0|1" lines: the process to
// stop it by (the launcher's, NIMBREL_LAUNCHER_PID, when a launcher started it: inside the build
// root the program's own id is that of another PID namespace) and whether it runs without a
// display (NIMBREL_HEADLESS, set by the launcher's headless runner).
//
// Threads and locks: the main thread, at start-up. The lock is the operating system's.
#include <filesystem>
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

// What the lock's taking found.
struct DataFolderLock {
  std::optional<FileLock> lock;  // held by this process; none when another one holds it
  LockHolder holder;             // the other one, when `lock` is none
};

// Takes the lock of `app_dir` without waiting and writes `self`'s note into it; when another
// program holds it, reads that one's note. Failures (the file cannot be opened: a folder in its
// place, say) are the operating system's.
Result<DataFolderLock> take_data_folder_lock(const std::filesystem::path& app_dir, const LockHolder& self);

// The line a start that found the lock held ends with: "nimbrel: Nimbrel already runs with the
// data folder DIR (process N, headless); this start ends and leaves it running".
std::string already_running_line(const std::filesystem::path& app_dir, const LockHolder& holder);

}  // namespace nimbrel
