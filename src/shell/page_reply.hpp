#pragma once
// Answers to the page's bridge requests: the JSON text of an answer, and a pending reply that
// is answered once and released on the main thread.
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::shell {

// JSON text of a value as the page receives it (invalid UTF-8 replaced).
std::string dump(const nlohmann::json& j);
std::string dump(const nlohmann::ordered_json& j);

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

  template <class J>
  void answer(const std::expected<J, std::string>& result) {
    if (answered) return;
    answered = true;
    if (result) {
      std::string text = dump(*result);
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
  }
};

// Shares a pending reply between copies of a Responder; the last copy releases it on the main
// thread, whichever thread drops it.
std::shared_ptr<PendingReply> share_reply(WebKitScriptMessageReply* r, JSCContext* c);

}  // namespace nimbrel::shell
