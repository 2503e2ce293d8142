/*
 * Unpacks a gzip-compressed tar into a folder, entry by entry in archive order, and stops at the
 * first one it refuses. An entry's path is split into plain parts, the folders above it are
 * checked or made, and only then is the file, folder or link created. One `Unpacker` serves the
 * whole run, so its byte count covers all files together, while the loop outside it counts
 * entries. The checks read the folder as it stands on disk, so nothing else may change it during
 * the run.
 */
#include "updater/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <format>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_write.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel::updater {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

Error unsafe(std::string_view name, std::string_view reason) {
  return Error::msg(std::format("unsafe entry in the update archive: {} ({})", name, reason));
}

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error::msg(std::format("the update archive cannot be read: {}", text ? text : "unknown error"));
}

// The relative path's parts without "." ones; none for an absolute path or one with "..".
std::optional<std::vector<std::string>> clean_parts(std::string_view path, std::string& why) {
  if (path.starts_with('/')) {
    why = "absolute path";
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const auto& part : fs::path(std::string(path))) {
    std::string p = part.string();
    // "./a/b/" is walked as ".", "a", "b" and an empty part for the trailing slash; only "a" and
    // "b" are kept.
    if (p.empty() || p == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b".
    if (p == "..") {
      why = "\"..\" in its path";
      return std::nullopt;
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

// `count` selects a leading part of the path: for a/b/c, 2 gives root/a/b and 0 gives the root
// itself.
fs::path join(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path p = root;
  for (std::size_t i = 0; i < count; ++i) p /= parts[i];
  return p;
}

// Makes the folders above the entry; each that exists must be a real folder, not a link.
Result<void> make_parents(const fs::path& root, const std::vector<std::string>& parts, std::string_view name) {
  // For a/b/c this looks at a, then a/b; the last part is the entry itself and is left to the
  // caller.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    fs::path dir = join(root, parts, i);
    struct stat st{};
    // `lstat` describes a link itself; `stat` would follow it and let a link to a folder pass as a
    // folder.
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(unsafe(name, "below a link"));
      if (!S_ISDIR(st.st_mode)) return fail(unsafe(name, "below a file"));
      continue;
    }
    // Reached after any `lstat` failure, so the error reported is the one from `mkdir`.
    if (::mkdir(dir.c_str(), 0755) != 0) return fail(Error::last_os_error().context(std::format("creating {}", dir.string())));
  }
  return {};
}

// Whether a link at `parts` pointing to `target` stays inside the folder. Only the target's
// leading ".." parts may climb, and no higher than the link's own folder: a ".." after a name
// would climb out of wherever that name leads, which for another link of the archive ("s" ->
// ".") is not the folder its path shows. Judged on the text alone, so the order in which the
// archive lists its links does not matter.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // `parts` must not be empty, or this would wrap around. For a link at a/b/l the depth is 2:
  // "../../x" uses it up and is accepted, a third ".." is refused, and so is "x/../y", because a
  // name came first.
  std::size_t depth = parts.size() - 1;  // folders between the root and the link
  bool named = false;
  for (const auto& part : fs::path(std::string(target))) {
    std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p != "..") {
      named = true;
    } else {
      if (named || depth == 0) return false;
      --depth;
    }
  }
  return true;
}

// Borrows the archive, the root and the limits, which must outlive it. The archive must stand at
// the entry being handled, since `file` reads that entry's data from it.
struct Unpacker {
  archive* a;
  const fs::path& root;
  const ExtractLimits& limits;
  std::uint64_t bytes = 0;

  Result<void> file(archive_entry* entry, const fs::path& path, std::string_view name) {
    // One execute bit of the three is enough: 0700 becomes 0755, 0640 becomes 0644. Set-user-ID
    // and similar bits are dropped.
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // `O_EXCL` fails on any existing name, a link included, so an entry can neither overwrite an
    // earlier one nor write through it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) return fail(unsafe(name, "listed twice"));
      return fail(Error::last_os_error().context(std::format("creating {}", path.string())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    while (true) {
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_error(a));
      // Counted before writing, so the block that crosses the limit never reaches the disk.
      bytes += size;
      if (bytes > limits.max_bytes) return fail("the update archive unpacks to more than its limit");
      // Sparse files leave holes between blocks.
      if (offset > written && ::lseek(fd.get(), offset, SEEK_SET) < 0) return fail(Error::last_os_error());
      NIMBREL_TRY(write_all(fd.get(), std::string_view(static_cast<const char*>(block), size)));
      written = offset + static_cast<la_int64_t>(size);
    }
    // Seeking alone does not lengthen a file, so the length is set to the end of the last block.
    // `fchmod` restores bits the umask removed at `open`: under 077, 0755 would have been left as
    // 0700.
    if (::ftruncate(fd.get(), written) != 0 || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)
      return fail(Error::last_os_error().context(std::format("writing {}", path.string())));
    return {};
  }

  Result<void> entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    std::string why;
    auto parts = clean_parts(name, why);
    if (!parts) return fail(unsafe(name, why));
    if (parts->empty()) return {};  // the folder itself ("./")
    NIMBREL_TRY(make_parents(root, *parts, name));
    fs::path path = join(root, *parts, parts->size());

    // Tested before the type, because the switch below has no case for a hard link and would judge
    // it by its file type alone.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = clean_parts(hard, why);
      if (!target || target->empty()) return fail(unsafe(name, "hard link outside the archive"));
      // A hard link's target counts from the archive's root, not from the link's own folder: b/l
      // with target a/f links to root/a/f.
      fs::path from = join(root, *target, target->size());
      struct stat st{};
      // The target was unpacked before, as a file, and no link lies on its way.
      for (std::size_t i = 1; i < target->size(); ++i) {
        if (::lstat(join(root, *target, i).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return fail(unsafe(name, "hard link outside the archive"));
      }
      // `lstat` again, so a symbolic link is not accepted as the file to link to.
      if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(unsafe(name, "hard link to no file of the archive"));
      if (::link(from.c_str(), path.c_str()) != 0) return fail(Error::last_os_error().context(std::format("linking {}", name)));
      return {};
    }

    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return file(entry, path, name);
      case AE_IFDIR: {
        struct stat st{};
        // A folder may already be there, made by `make_parents` for an earlier entry or listed
        // before; that is accepted, while a file or link of that name is not.
        if (::lstat(path.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return fail(unsafe(name, "listed twice"));
          return {};
        }
        if (::mkdir(path.c_str(), 0755) != 0) return fail(Error::last_os_error().context(std::format("creating {}", name)));
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // Only the text is judged, so the target need not exist yet; it is then stored unchanged.
        if (!target || !link_stays_inside(*parts, target)) return fail(unsafe(name, "link leaving the archive"));
        if (::symlink(target, path.c_str()) != 0) {
          if (errno == EEXIST) return fail(unsafe(name, "listed twice"));
          return fail(Error::last_os_error().context(std::format("linking {}", name)));
        }
        return {};
      }
      case AE_IFCHR:
      case AE_IFBLK:
        return fail(unsafe(name, "device file"));
      // FIFOs and sockets end here.
      default:
        return fail(unsafe(name, "neither a file, a folder nor a link"));
    }
  }
};

}  // namespace

Result<void> extract_tar_gz(const fs::path& archive_path, const fs::path& into, const ExtractLimits& limits) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (!a) return fail("libarchive could not start");
  // Only gzip and tar are enabled, so libarchive does not try other formats on the file.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) return fail(archive_error(a.get()));
  Unpacker unpack{a.get(), into, limits};
  std::uint64_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    // Also skips whatever data of the previous entry was not read.
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // After a warning the entry is still usable; any other result ends the run.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_error(a.get()));
    // Checked before the entry is unpacked: with a limit of 100,000 the 100,001st entry is
    // refused. An entry for the folder itself counts too.
    if (++entries > limits.max_entries) return fail("the update archive holds more entries than its limit");
    NIMBREL_TRY(unpack.entry(entry));
  }
  // Reached only when all entries succeeded; a failure to sync fails the whole unpacking.
  return sync_folder(into);
}

}  // namespace nimbrel::updater
