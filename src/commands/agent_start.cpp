// Starting an agent session on a span, and starting a logged session again.
#include <sys/stat.h>

#include <format>

#include "agents/first_prompt.hpp"
#include "agents/publish.hpp"
#include "agents/session.hpp"
#include "commands/agents.hpp"
#include "core/log.hpp"

namespace nimbrel::commands::agents {

namespace ag = nimbrel::agents;

namespace {

// The address of the running MCP server, as it published it; none while it is not running.
std::optional<std::string> mcp_url(AppState& state) {
  auto port = state.mcp_port.get();
  if (!port) return std::nullopt;
  return std::format("http://127.0.0.1:{}/mcp", *port);
}

// A working folder named must be an existing absolute folder; none named stays none.
Result<void> check_cwd(const std::string& cwd) {
  // Empty means no folder was named, which is allowed.
  if (cwd.empty()) return {};
  struct stat st;
  // The order matters: a relative path is refused before `stat` could resolve it against this
  // process's own working folder, and `st` is read only after `stat` has filled it.
  if (!cwd.starts_with('/') || ::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(std::format("working folder does not exist: {}", cwd));
  return {};
}

Result<SpanDetail> span_detail(AppState& state, const std::string& span_id) {
  auto detail = NIMBREL_TRY(state.store->get_span_detail(span_id));
  // The store's own failure was passed on above; an empty answer means the lookup worked but found
  // no such span.
  if (!detail) return fail(std::format("unknown span: {}", span_id));
  return std::move(*detail);
}

ag::InitialPrompt initial_prompt(std::string user_text, const SpanDetail& span) {
  return ag::InitialPrompt{std::move(user_text), span.span.title, ag::transcript_text(span)};
}

}  // namespace

Result<std::string> agent_start(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                                const StartRequest& request, const ag::SessionSettings& settings) {
  auto span = NIMBREL_TRY(span_detail(*state, request.span_id));
  std::optional<AgentDef> agent;
  {
    // The block releases the configuration before the log and folder checks and the spawn; it is
    // locked again further down to remember the choice.
    auto config = state->config.lock();
    agent = ag::resolve_agent(*config, request.agent_id);
  }
  if (!agent) return fail(std::format("unknown agent: {}", request.agent_id));
  std::string session_id = ag::mint_session_id();
  auto logfile = NIMBREL_TRY(ag::session_log(*state, request.span_id, session_id));
  NIMBREL_TRY(check_cwd(request.cwd));

  ag::SpawnParams params;
  params.span_id = request.span_id;
  params.session_id = session_id;
  params.agent = std::move(*agent);
  params.name = request.name;
  params.template_id = request.template_id;
  params.cwd = request.cwd;
  params.mcp_url = mcp_url(*state);
  params.initial = initial_prompt(request.prompt, span);
  // Depends on the template alone: a request with a template id is marked Template even if it also
  // carries a name, and any other is marked Auto.
  params.name_source = request.template_id ? ag::NameSource::Template : ag::NameSource::Auto;
  // The checks that can refuse the request are all done by now. The session exists from here on,
  // so nothing below may fail the command.
  ag::spawn(app, state, std::move(params), std::move(logfile), settings);

  {
    // The change and its save happen under one lock, so no other holder can alter the
    // configuration between them.
    auto config = state->config.lock();
    ag::remember_composer_choice(*config, request.agent_id, request.cwd);
    if (auto saved = config->save(state->app_dir); !saved)
      log::get("nimbrel::commands::agents")->warn("saving composer defaults failed: {}", saved.error().message());
  }
  return session_id;
}

Result<void> agent_restart(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                           const std::string& span_id, const std::string& session_id,
                           const ag::SessionSettings& settings) {
  // A restart reuses the session id and its log, so a session that is still live has to be ruled
  // out first.
  if (state->agents->live_status(span_id, session_id)) return fail("the agent session is still running");
  auto logfile = NIMBREL_TRY(ag::session_log(*state, span_id, session_id));
  auto contents = NIMBREL_TRY(logfile.read());
  if (!contents.meta) return fail("no previous agent session");
  ag::Meta meta = std::move(*contents.meta);
  // A copy rather than a lock: the agent and the restart prompt are both taken from the same
  // configuration, even if the settings change in between.
  Config config = state->config.get();
  auto agent = ag::resolve_agent(config, meta.agent_id);
  if (!agent) return fail(std::format("unknown agent: {}", meta.agent_id));
  auto span = NIMBREL_TRY(span_detail(*state, span_id));
  // The logged folder is checked again because it may have been removed since the session was
  // started.
  NIMBREL_TRY(check_cwd(meta.cwd));

  ag::SpawnParams params;
  params.span_id = span_id;
  params.session_id = session_id;
  params.agent = std::move(*agent);
  params.name = meta.name;
  params.template_id = meta.template_id;
  params.cwd = meta.cwd;
  params.mcp_url = mcp_url(*state);
  // The user's part is worked out from the logged template and prompt, while title and transcript
  // are taken from the span as it is now.
  params.initial = initial_prompt(ag::restart_prompt(config, meta.template_id, meta.prompt), span);
  // Empty when the log holds no such id; the session is spawned all the same.
  params.acp_session_id = meta.acp_session_id;
  // Keeps a name given through `agent_rename` marked as the user's across the restart.
  params.name_source = meta.name_source;
  ag::spawn(app, state, std::move(params), std::move(logfile), settings);
  return {};
}

}  // namespace nimbrel::commands::agents
