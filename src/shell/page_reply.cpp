#include "shell/page_reply.hpp"

#include "shell/main_loop.hpp"

namespace nimbrel::shell {

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<PendingReply> share_reply(WebKitScriptMessageReply* r, JSCContext* c) {
  return std::shared_ptr<PendingReply>(new PendingReply(r, c),
                                       [](PendingReply* p) { post_to_main([p] { delete p; }); });
}

}  // namespace nimbrel::shell
