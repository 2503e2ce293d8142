/*
 * Sends command results to the page as JSON values or error messages. Both answer overloads end in
 * finish, which lets only the first answer through.
 */
#include "shell/page_reply.hpp"

#include "shell/main_loop.hpp"

namespace nimbrel::shell {

// Compact output; without the replace handler, invalid UTF-8 would make dump throw.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PendingReply::answer(const Answer& result) {
  if (!result) return finish(nullptr, &result.error());
  if (const std::string* written = result->written()) return finish(written->c_str(), nullptr);
  finish(result->dump().c_str(), nullptr);
}

void PendingReply::answer(const std::expected<nlohmann::json, std::string>& result) {
  if (!result) return finish(nullptr, &result.error());
  finish(dump(*result).c_str(), nullptr);
}

void PendingReply::finish(const char* json_text, const std::string* failure) {
  if (answered) return;
  // Also tells the destructor not to send its "no answer" rejection.
  answered = true;
  if (failure) {
    webkit_script_message_reply_return_error_message(reply, failure->c_str());
    return;
  }
  JSCValue* value = jsc_value_new_from_json(context, json_text);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::shared_ptr<PendingReply> share_reply(WebKitScriptMessageReply* r, JSCContext* c) {
  // The destructor touches WebKit objects, so deletion is posted; on the main thread it happens at
  // once.
  return std::shared_ptr<PendingReply>(new PendingReply(r, c),
                                       [](PendingReply* p) { post_to_main([p] { delete p; }); });
}

}  // namespace nimbrel::shell
