/*
 * Keeps the map of live agent sessions and passes commands to the tasks behind them. Lookups and
 * changes run under one mutex, and readers get copies, so no pointer into the map is used after
 * the lock is released. A command goes into the session's channel and then rings its doorbell,
 * while Stop normally travels as a flag. An entry that is replaced or removed is moved out under
 * the lock and let go after it.
 */
#include "agents/agents_state.hpp"

#include "app/app_state.hpp"

namespace nimbrel::agents {

// The caller holds sessions_mutex_ for as long as it uses the pointer, since another thread could
// erase the entry once the lock is free.
SessionHandle* AgentsState::find_locked(std::string_view span_id, std::string_view session_id) {
  auto it = sessions_.find(Key(span_id, session_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

namespace {
// A handle that has gone: its task is woken to find its channel closed.
void let_go(SessionHandle handle) {
  // The sending end goes before the bell rings: a task woken earlier could find the channel still
  // open and wait again with no further ring to come.
  auto signal = std::move(handle.signal);
  handle.commands.reset();
  if (signal) signal->wake.ring();
}
}  // namespace

void AgentsState::insert(SessionHandle handle) {
  // Built before the handle is moved from, as the move may empty its ids.
  Key key(handle.span_id, handle.session_id);
  std::optional<SessionHandle> replaced;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      replaced = std::move(it->second);
      // Marked under the same lock that retire reads it under, so the old task's retire fails even
      // if the newer entry has gone by then.
      if (replaced->signal) replaced->signal->superseded = true;
      it->second = std::move(handle);
    } else {
      sessions_.emplace(std::move(key), std::move(handle));
    }
  }
  if (replaced) let_go(std::move(*replaced));
}

std::optional<LiveStatus> AgentsState::live_status(std::string_view span_id, std::string_view session_id) {
  std::lock_guard lock(sessions_mutex_);
  SessionHandle* h = find_locked(span_id, session_id);
  if (!h) return std::nullopt;
  return LiveStatus{h->agent_id, h->state->get()};
}

std::vector<std::string> AgentsState::queue_snapshot(std::string_view span_id, std::string_view session_id) {
  std::lock_guard lock(sessions_mutex_);
  SessionHandle* h = find_locked(span_id, session_id);
  if (!h) return {};
  auto queue = h->queue->get();
  return {queue.begin(), queue.end()};
}

std::vector<LiveSession> AgentsState::live_sessions_for_span(std::string_view span_id) {
  std::lock_guard lock(sessions_mutex_);
  std::vector<LiveSession> live;
  for (const auto& [key, h] : sessions_)
    if (key.first == span_id) live.push_back(LiveSession{h.session_id, h.agent_id, h.name, h.state->get()});
  return live;
}

void AgentsState::set_live_name(std::string_view span_id, std::string_view session_id, std::string name) {
  std::lock_guard lock(sessions_mutex_);
  if (SessionHandle* h = find_locked(span_id, session_id)) h->name = std::move(name);
}

bool AgentsState::send(std::string_view span_id, std::string_view session_id, SessionCmd command) {
  std::lock_guard lock(sessions_mutex_);
  SessionHandle* h = find_locked(span_id, session_id);
  if (!h) return false;
  // Without a signal, Stop falls through to the channel, and a full channel refuses it like any
  // other command.
  if (command.kind == SessionCmd::Kind::Stop && h->signal) {
    h->signal->stop = true;
    h->signal->wake.ring();
    return true;
  }
  // The bell follows the send, so the woken task finds the command already there.
  bool sent = h->commands.try_send(std::move(command)) == SendStatus::sent;
  if (sent && h->signal) h->signal->wake.ring();
  return sent;
}

void AgentsState::remove(std::string_view span_id, std::string_view session_id) {
  SessionHandle dropped;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(Key(span_id, session_id));
    if (it == sessions_.end()) return;
    dropped = std::move(it->second);
    sessions_.erase(it);
  }
  // The handle (and its sending end) goes here, outside the lock.
  let_go(std::move(dropped));
}

bool AgentsState::retire(std::string_view span_id, std::string_view session_id, const SessionSignal& owner,
                         const std::function<void()>& announce) {
  std::optional<SessionHandle> dropped;
  {
    std::lock_guard lock(sessions_mutex_);
    if (owner.superseded) return false;
    auto it = sessions_.find(Key(span_id, session_id));
    if (it != sessions_.end()) {
      // Covers an entry that was removed and then inserted again: insert found nothing to mark as
      // superseded, so only the signal's address tells the two tasks apart.
      if (it->second.signal.get() != &owner) return false;
      dropped = std::move(it->second);
      sessions_.erase(it);
    }
    // The mutex is not recursive, so the callback must not call a method of this class that locks
    // it.
    announce();
  }
  if (dropped) let_go(std::move(*dropped));
  return true;
}

void attach(AppState& state) { state.agents = std::make_shared<AgentsState>(); }

}  // namespace nimbrel::agents
