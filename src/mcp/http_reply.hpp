#pragma once
// Writing the MCP endpoint's HTTP answers: JSON-RPC error objects and JSON bodies.
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace nimbrel::mcp {

// Compact JSON text (invalid UTF-8 replaced).
std::string dump(const nlohmann::json& j);

// A JSON-RPC error answer to the request `id`.
nlohmann::json error_object(const nlohmann::json& id, int code, std::string message);

// Sets an answer's status and JSON body.
void send_text(httplib::Response& res, int status, std::string body);
void send_json(httplib::Response& res, int status, const nlohmann::json& body);

// A transport-level refusal: an HTTP status with a JSON-RPC error that answers no request.
void refuse(httplib::Response& res, int status, int code, std::string message);

}  // namespace nimbrel::mcp
