#include "startup/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/agents_state.hpp"
#include "agents/session.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "app/data_folder_lock.hpp"
#include "calendar/connect.hpp"
#include "calendar/engine.hpp"
#include "calendar/engine_thread.hpp"
#include "calendar/secret_store.hpp"
#include "calendar/sync.hpp"
#include "calendar/system_services.hpp"
#include "commands/dispatcher.hpp"
#include "commands/machine.hpp"
#include "core/child_keeper.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/file_lock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/program_version.hpp"
#include "core/task_pool.hpp"
#include "mcp/mcp.hpp"
#include "recorder/recorder.hpp"
#include "shell/assets.hpp"
#include "shell/instance.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"
#include "transcriber/whisper_backend.hpp"

namespace nimbrel {

namespace {

// A fatal start-up failure: the error's chain, led by the step that failed, on standard error.
int fatal(const Error& error) {
  std::fprintf(stderr, "%s\n", error.describe().c_str());
  std::fflush(stderr);
  return 101;
}

// A start that found another program holding its folder: the line naming that one, status 0.
int already_running(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 0;
}

// The engine thread's view of the live settings and of the page.
calendar::engine::ThreadCallbacks calendar_callbacks(const std::shared_ptr<AppState>& state, AppHandle& app) {
  auto enabled = [state] { return calendar::enabled_kinds(state->config.lock()->calendar_accounts); };
  return {
      .enabled_kinds = enabled,
      .auto_kinds = [state]() -> std::optional<std::vector<calendar::ProviderKind>> {
        auto config = state->config.lock();
        if (!config->calendar_auto_spans) return std::nullopt;
        return calendar::enabled_kinds(config->calendar_accounts);
      },
      .spans_changed = [&app] { app.emit(events::spans_changed, nullptr); },
      .pending_changed =
          [&app](const std::vector<calendar::sync::PendingSpan>& pending) {
            app.emit(events::calendar_pending, nlohmann::json(calendar::sync::to_json(pending)));
          },
  };
}

}  // namespace

namespace {

// The self-updater's build settings: its feed and key, and the application data folder.
updater::UpdaterSettings updater_settings(const std::filesystem::path& app_dir) {
  updater::UpdaterSettings s;
  s.feed_url = NIMBREL_UPDATE_FEED;
  s.public_key = NIMBREL_UPDATE_PUBKEY;
  s.app_dir = app_dir;
  s.running_version = kVersion;
  return s;
}

}  // namespace

int run(int argc, char** argv) { return run(argc, argv, RunOptions{}); }

int run(int argc, char** argv, RunOptions options) {
  // After a restart (an execv), the helpers of the image before (the web view's) are this
  // process's children: they are reaped as they end. First, before anything starts a child.
  reap_inherited_children();
  log::init_from_env();
  // whisper.cpp's own log output goes to the same log.
  transcriber::route_whisper_log();
  auto log = log::get("nimbrel::app");
  log->info("nimbrel {} starting", kVersion);

  // A second start hands its command line to the running instance and ends here, before it
  // touches any folder, setting or file of the running one.
  shell::Instance instance(argc, argv);
  if (instance.is_remote()) {
    log->info("handing over to the running instance");
    return instance.run();
  }

  // The bus has made this start the running instance. Another program with the same data folder
  // (started on another session bus: a headless start with a bus of its own, say), or with
  // another data folder naming the same transcripts folder, holds that folder's lock; this start
  // then says which one and ends, before it reads a setting or touches a file of that one's.
  auto app_dir = ensure_app_dir_for_start();
  if (!app_dir) return fatal(app_dir.error());
  auto data_lock = with_context(take_data_folder_lock(*app_dir, LockHolder::self()), "lock the data folder");
  if (!data_lock) return fatal(data_lock.error());
  if (!data_lock->lock) return already_running(already_running_line(*app_dir, data_lock->holder));

  // The state every command shares. The transcripts folder is locked once the settings have
  // chosen it and before any file in it is touched (a move cut short settled, leftovers cleaned).
  std::optional<FileLock> transcripts_lock;
  std::optional<std::filesystem::path> transcripts_held;
  auto built = build_state({.app_dir = *app_dir,
                            .transcripts_dir = std::nullopt,
                            .claim_transcripts = [&](const std::filesystem::path& dir) -> Result<bool> {
                              // The data folder itself, by any name: its lock serves both.
                              auto taken = with_context(take_transcripts_folder_lock(dir, &data_lock->lock->folder),
                                                        "lock the transcripts folder");
                              if (!taken) return fail(std::move(taken.error()));
                              if (!*taken) {
                                transcripts_held = dir;
                                return false;
                              }
                              transcripts_lock = std::move(*taken);
                              return true;
                            }});
  if (!built) return fatal(built.error());
  if (transcripts_held)
    return already_running(already_running_line(*transcripts_held, {}, LockedFolder::transcripts));
  std::shared_ptr<AppState> state = std::move(*built);
  if (transcripts_lock) state->store->keep_folder_lock(std::move(*transcripts_lock));
  // A move onto the data folder shares its lock, as the start did.
  auto data_share = with_context(data_lock->lock->folder.share(), "lock the data folder");
  if (!data_share) return fatal(data_share.error());
  state->store->keep_data_folder_lock(std::move(*data_share));
  agents::attach(*state);
  std::shared_ptr<Store> store = state->store;
  if (auto wavs = paths::cleanup_wavs(store->dir()); !wavs)
    log->warn("WAV cleanup failed: {}", wavs.error().message());
  else if (*wavs > 0)
    log->info("cleaned up {} leftover WAV file(s)", *wavs);

  // The calendar engine with its disk cache in the application data folder (no file is read
  // yet), and the sources of the stored accounts, restored without any network call.
  state->calendar = calendar::engine::Engine::with_disk_cache(state->app_dir);
  state->calendar_services =
      std::make_shared<calendar::connect::SystemServices>(calendar::secret_service_store());
  calendar::connect::restore_providers(*state->calendar_services, *state->calendar, state->config.get());

  auto shell = std::make_shared<shell::Shell>(shell::ShellConfig{
      .app_dir = state->app_dir,
      .page = options.page.value_or(shell::product_page()),
      .version = kVersion,
      .updater = updater_settings(state->app_dir),
      .page_probe = options.page_probe});

  if (const auto& display = instance.display(); !display)
    return fatal(display.error().context("error while building the application"));

  // The single handler of the page's commands; asynchronous ones run on the pool.
  auto pool = std::make_shared<TaskPool>();
  auto dispatcher = std::make_unique<commands::Dispatcher>(state, shell, pool, commands::machine_services());
  CommandHandler* handler = dispatcher.get();
  std::unique_ptr<CommandHandler> wrapped;
  if (options.wrap_handler) {
    wrapped = options.wrap_handler(handler, *shell);
    handler = wrapped.get();
  }
  shell->set_command_handler(handler);

  // Runs on the main thread once the window, the tray item and the window handlers exist;
  // starts the long-running parts from the settings loaded above: the recorder, the MCP
  // server, the calendar engine thread. Must not block. The recorder and the engine thread are
  // stopped when the event loop has ended, before the shell goes.
  std::unique_ptr<recorder::Recorder> audio_recorder;
  std::unique_ptr<calendar::engine::EngineThread> engine_thread;
  shell->set_setup_hook([store, state, &audio_recorder, &engine_thread, config = state->config.get()](shell::Shell& app) {
    audio_recorder = recorder::spawn_recorder(app, state, config);
    mcp::spawn_server(store, config.mcp_port,
                      [state](std::optional<std::uint16_t> port) { state->mcp_port.set(port); });
    engine_thread = calendar::engine::spawn(state->calendar, store, calendar_callbacks(state, app));
  });

  // Agents run in process groups of their own: they are killed with everything they started
  // before the program goes. The feed readers go too: after a restart's execv the new image
  // would never reap them.
  shell->set_exit_hook([] {
    agents::kill_all_agents();
    end_all_kept();
  });

  return shell->run(std::move(instance));
}

}  // namespace nimbrel
