#pragma once
// Answers to the page's bridge requests: the JSON text of an answer, and a pending reply that
// is answered once and released on the main thread.
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/answer.hpp"

namespace nimbrel::shell {

// JSON text of a value as the page receives it (invalid UTF-8 replaced).
std::string dump(const nlohmann::json& j);

// One pending answer to the page: the message's reply object and its script context. It must
// be finished and released on the main thread; a request left unanswered is rejected.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    if (!answered) webkit_script_message_reply_return_error_message(reply, "no answer");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  // A command's answer. Written JSON text goes to the page as it is.
  void answer(const Answer& result);
  // A service command's answer.
  void answer(const std::expected<nlohmann::json, std::string>& result);

 private:
  // Answers once: the value made from `json_text`, or the failure text when that is null.
  void finish(const char* json_text, const std::string* failure);
};

// Shares a pending reply between copies of a Responder; the last copy releases it on the main
// thread, whichever thread drops it.
std::shared_ptr<PendingReply> share_reply(WebKitScriptMessageReply* r, JSCContext* c);

}  // namespace nimbrel::shell
