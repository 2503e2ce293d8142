#pragma once
// Detection of the built-in agents: each agent's version command (and, for two of them, the
// sign-in status command) run through the user's login shell, bounded in time; the version read
// from its output. Nothing here fails: a command that cannot start, fails, prints no version
// or runs past its limit leaves the agent not installed (or not signed in).
//
// Threads and locks: `detect_all` runs the eleven detections on threads of its own and waits
// for all of them; each probe's child is killed with its process group at the limit and
// reaped, so no probe outlives the call.
//
// `probe`: version and sign-in commands with a 5 s limit (`ProbeSettings`, the tests' seam), run
// through core's `run_captured`; `detect_all` runs the ten detections and "npx --version" on
// threads of their own. Under bash, the shell's own "bash: ..." job-control notices are dropped
// from standard error before the version is read from it. `agents_catalog` (task pool) keeps the
// result in `AgentsState`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/defs.hpp"

namespace nimbrel::agents {

struct ProbeSettings {
  // How long one command may run before it is killed and counts as failed.
  std::chrono::milliseconds limit{5000};
  // The shell the commands run under; empty: login_shell().
  std::string shell;
};

// The version token of a command's output: in the first line that is not blank, the first
// word that, with its leading 'v's removed, is dot-separated runs of ASCII digits (at least one
// dot); else that whole line trimmed; none when every line is blank.
std::optional<std::string> parse_version_line(std::string_view output);

// The login-shell command line of detection words.
std::vector<std::string> build_detect_command(const std::vector<std::string>& words, const ProbeSettings& settings);

// Runs a version command and reads its version from standard output, else from standard error;
// none for no words, a failure to start, a run past the limit or an exit status other than 0.
std::optional<std::string> probe(const std::vector<std::string>& words, const ProbeSettings& settings = {});

// The detection of one built-in agent: its version command, then its sign-in command when it
// has one and is installed (true when that exits 0 within the limit).
CatalogEntryStatus detect_entry(const CatalogEntry& entry, const ProbeSettings& settings = {});

// Every built-in agent and the package runner ("npx --version"), detected at the same time;
// entries in table order.
AgentsCatalog detect_all(const ProbeSettings& settings = {});

}  // namespace nimbrel::agents
