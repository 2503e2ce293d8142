/*
 * Starts the application and returns its exit status. Logging comes first, then the data folder,
 * because the shell is built on that folder's path; the command handler and the set-up hook are in
 * place before the shell takes over the thread. A data folder that can't be had ends the start
 * with status 101.
 */
#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "error.hpp"
#include "log.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"

#ifndef NIMBREL_VERSION
#define NIMBREL_VERSION "0.0.0"
#endif

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// A fatal start-up failure: its fixed message and the error's chain on standard error.
int fatal(const char* message, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", message, error.describe().c_str());
  std::fflush(stderr);
  return 101;
}

// The application data folder: "com.quendalor.nimbrel" in $XDG_DATA_HOME (when absolute) or
// ~/.local/share, created when missing.
Result<fs::path> ensure_app_dir() {
  fs::path base;
  // An empty or relative XDG_DATA_HOME fails the '/' test and counts as unset, so HOME decides;
  // with HOME=/home/u the base becomes /home/u/.local/share.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = fs::path(h) / ".local" / "share";
  else return fail("no data directory");
  fs::path dir = base / "com.quendalor.nimbrel";
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so later starts pass here too.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));
  return dir;
}

}  // namespace

int run(int argc, char** argv) { return run(argc, argv, RunOptions{}); }

int run(int argc, char** argv, RunOptions options) {
  log::init_from_env();
  auto log = log::get("nimbrel");

  auto app_dir = ensure_app_dir();
  if (!app_dir) return fatal("create app data directory", app_dir.error());

  shell::Shell shell({.app_dir = *app_dir,
                      .page = options.page.value_or(shell::product_page()),
                      .version = NIMBREL_VERSION});

  CommandHandler* handler = nullptr;
  // Owns the wrapper while the shell uses it through a plain pointer, so it has to last until
  // shell.run returns.
  std::unique_ptr<CommandHandler> wrapped;
  if (options.wrap_handler) {
    wrapped = options.wrap_handler(handler, shell);
    handler = wrapped.get();
  }
  shell.set_command_handler(handler);

  shell.set_setup_hook([](shell::Shell&) {});

  log->info("nimbrel {} starting", NIMBREL_VERSION);
  return shell.run(argc, argv);
}

}  // namespace nimbrel
