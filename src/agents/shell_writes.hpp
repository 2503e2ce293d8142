#pragma once
// The files a shell command writes from a here-document ("cat > notes.md <<'EOF'", or piped
// into `tee`): such files never pass through the client's file-write request, so they are read
// out of the command line of a tool call. Purely lexical: no shell runs, the file system is
// never touched (a reported file need not exist), and anything not understood gives nothing.
//
// Only here-document writes count: a command without a here-document operator gives nothing
// whatever its redirections, and only the segments (between newlines, ";", "&&" and "||") that
// carry a here-document are searched. Here-document bodies are removed before the search. A
// `cd` to an absolute folder (or "~/..." or a bare `cd`) moves the folder relative targets are
// made absolute against; any other `cd` leaves it unknown, and relative targets are dropped.
//
// `shell_writes`: `detect_shell_writes(command, cwd)` finds the files a shell command writes from a
// here-document, lexically (no shell, no file system): the bodies are cut out first, the command is
// split at newlines, ";", "&&" and "||", and only the segments holding a here-document are searched
// (">" and ">>" targets, the first file of a `tee`); a `cd` to an absolute folder moves the folder
// relative targets are made absolute against, any other `cd` makes it unknown. `map_update` calls
// it (through `heredoc_shell_writes()`) for every tool call and update whose raw input has a
// "command" text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::agents {

// The absolute, lexically normalised paths the command writes from a here-document, in the
// order found, each once. `cwd` is the session's working folder ("" when unknown); "~/" is the
// user's home folder (paths::home_dir, read once per call).
std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd);
// The same with the home folder given (none: "~/" paths are dropped).
std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd,
                                             const std::optional<std::string>& home);

// A redirection or `tee` token without one level of enclosing quotes; none when it cannot name
// a plain file: empty, "-", ending in "/", holding a quote, backquote or one of $ & * ; < > ? |,
// or under "/dev/".
std::optional<std::string> unquote_target(std::string_view token);

// `path` made absolute ("~/" against `home`, a relative path against `folder`) and normalised
// component by component ("." dropped, ".." removing the last component, never above the
// root; no link followed); none when it cannot be made absolute or is empty. Bytes that are not
// valid UTF-8 become U+FFFD.
std::optional<std::string> resolve_target(std::string_view path, const std::optional<std::string>& folder,
                                          const std::optional<std::string>& home);

}  // namespace nimbrel::agents
