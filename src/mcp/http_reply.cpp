#include "mcp/http_reply.hpp"

#include <memory>

#include <httplib.h>

#include "core/memory_trim.hpp"

namespace nimbrel::mcp {

using json = nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json error_object(const json& id, int code, std::string message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

void send_text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  // Sent through a provider of known length: the HTTP library then leaves the body
  // uncompressed, whereas for plain content it would compress (with brotli, when the client
  // accepts it) at a cost far above what it saves on loopback.
  memory::after_answer(body.size());
  auto text = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(text->size(), "application/json",
                           [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(text->data() + offset, length);
                           });
}

void send_json(httplib::Response& res, int status, const json& body) { send_text(res, status, dump(body)); }

void refuse(httplib::Response& res, int status, int code, std::string message) {
  send_json(res, status, error_object(nullptr, code, std::move(message)));
}

}  // namespace nimbrel::mcp
