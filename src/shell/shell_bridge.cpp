// The bridge: the page's messages to commands and services, and events to the page.
#include "shell/acl.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_reply.hpp"
#include "shell/shell_impl.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

// Each path answers through the shared `pending`: bad messages, refusals and quick services at
// once, blocking services and commands by a post to the main loop.
void Shell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = share_reply(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  // With exceptions off, malformed or missing text parses to a discarded value, which fails the
  // object check below instead of throwing.
  json message = json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    pending->answer(Answer(std::unexpected(std::string("invalid message: expected {cmd, args}"))));
    return;
  }
  std::string cmd = message["cmd"].get<std::string>();
  json args = message.value("args", json::object());
  // `value` fills in only an absent key, so an explicit null needs its own step to become an empty
  // object.
  if (args.is_null()) args = json::object();
  shell_logger()->debug("page command {}", cmd);

  if (acl::is_service_key(cmd)) {
    // Service commands are granted to the app's own page only.
    if (!page_is_own()) {
      pending->answer(Answer(std::unexpected(std::format("Command {} not allowed by ACL", cmd))));
      return;
    }
    if (Services::blocks(cmd)) {
      // The task outlives this call, so it copies `cmd` and `args`; only the answer returns to the
      // main thread.
      blocking.spawn([this, pending, cmd, args] {
        auto answer = services.call(cmd, args);
        post_to_main([pending, answer = std::move(answer)] { pending->answer(answer); });
      });
      return;
    }
    pending->answer(services.call(cmd, args));
    return;
  }
  Responder respond = [pending](Answer result) {
    post_to_main([pending, result = std::move(result)] { pending->answer(result); });
  };
  // A false return from `handle` counts as an unknown command.
  if (!handler || !handler->handle(cmd, args, respond))
    pending->answer(Answer(std::unexpected(std::format("Command {} not found", cmd))));
}

void Shell::Impl::emit_now(const std::string& event, const json& payload) {
  if (!view) return;
  // Arguments go in as JSON, so a name such as updater:progress arrives quoted; the `&&` guard
  // drops events while the page has no receiver.
  std::string script = std::format("window.__nimbrel_event && window.__nimbrel_event({}, {});",
                                    dump(json(event)), dump(payload));
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace nimbrel::shell
