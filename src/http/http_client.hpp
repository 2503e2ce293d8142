#pragma once
// The program's HTTP client, on libcurl (whose headers stay in http_client.cpp). Requests are
// blocking and run on the caller's thread; each call uses a connection of its own, so any
// number of threads may make requests at once. Locks: libcurl's one-time global set-up and the
// test seam's settings (http/test_seam.hpp), a leaf lock held only while they are copied.
//
// TLS is verified against the system's trust store. A redirect is never followed from https to
// http. Errors of the transport are short texts without the address (an address may carry a
// secret, such as a calendar feed's) and nothing here logs an address, a query or a credential;
// callers add what they fetched. Failures of the caller's own handlers come back unchanged.
//
// `http::stream` hands the final response's head, then each body piece, to the caller's handlers (a
// handler's failure ends the transfer and comes back unchanged); transport errors are short texts
// without the address, since an address may carry a secret. One transfer per call, no shared
// handle, so any thread may make requests.
//
// `http::send` gathers a whole response (any status; `check_status` turns a failure status into
// "HTTP status 404 Not Found", `json_of` reads the body with the nesting bound). A `Request` adds
// query parameters (percent-encoded, in order), headers, `Bearer` or `Basic` authentication, a POST
// body (`form_body`, `json_body`), an overall `timeout` ("timed out after 20 s"), `max_body` ("the
// body is larger than 10 MiB") and `follow_redirects`; TLS is always verified, and a redirect from
// https to http is refused ("refused a redirect from https to http"). Nothing logs an address or a
// credential.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace nimbrel::http {

// The overall time limit of the calendar services' API and token requests.
inline constexpr std::chrono::milliseconds kApiTimeout = std::chrono::seconds(30);

// The standard reason phrase of a status code ("Not Found"), or empty for a code without one.
std::string_view reason_phrase(int status);
// The status as messages show it: the code and its reason phrase ("404 Not Found"), or the
// code alone when it has none.
std::string status_text(int status);

enum class Method { Get, Head, Post };

// Names and values, in the order they are sent (query parameters, headers, form fields).
using Pairs = std::vector<std::pair<std::string, std::string>>;

// "Authorization: Bearer TOKEN".
struct Bearer {
  std::string token;
};
// HTTP Basic authentication with the user and password as given.
struct Basic {
  std::string user;
  std::string password;
};
using Auth = std::variant<std::monostate, Bearer, Basic>;

// A request body and its Content-Type.
struct Body {
  std::string content_type;
  std::string bytes;
};
// `value` as compact JSON text, "application/json".
Body json_body(const nlohmann::json& value);
// The fields form-encoded, "application/x-www-form-urlencoded".
Body form_body(const Pairs& fields);

// `text` percent-encoded: everything but ASCII letters, digits and "-._~" becomes %XX.
std::string percent_encode(std::string_view text);
// "a=1&b=2", names and values percent-encoded, in the given order.
std::string form_encode(const Pairs& pairs);
// `url` with the parameters appended as its query ("?" or, when it has one already, "&").
std::string with_query(std::string url, const Pairs& query);

struct Request {
  Method method = Method::Get;
  std::string url;
  // Appended to the address, percent-encoded, in this order.
  Pairs query = {};
  // Extra request headers, name and value ("User-Agent", "Prefer", …).
  Pairs headers = {};
  Auth auth = {};
  // Sent with a POST.
  std::optional<Body> body = {};
  // Redirects are followed (at most 10, to http and https only, never from https to http)
  // unless switched off; then a redirect answer is the response.
  bool follow_redirects = true;
  // Ends the whole request, connecting and the body included, after this long (none: no limit).
  std::optional<std::chrono::milliseconds> timeout = {};
  // Ends the request when no byte has come or gone for this long (none: wait indefinitely).
  std::optional<std::chrono::milliseconds> stall_timeout = {};
  // Refuses a response body larger than this many bytes (none: no limit).
  std::optional<std::uint64_t> max_body = {};
};

// The final response's status line and declared length.
struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;

  bool success() const { return status >= 200 && status <= 299; }
};

// A whole response, its body in memory.
struct Response {
  int status = 0;
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
};

// Called once with the final response's head, before any of its body; a failure ends the
// transfer and is the request's result.
using HeadHandler = std::function<Result<void>(const ResponseHead&)>;
// Called with each piece of the body as it arrives; a failure ends the transfer and is the
// request's result.
using BodyHandler = std::function<Result<void>(std::span<const char>)>;

// Sends the request and hands the final response's head, then its body piece by piece, to the
// handlers. Transport failures read "could not connect: …", "the body ended before its
// declared length (…)", "no data for N s", "timed out after N s", "the body is larger than N
// bytes", "refused a redirect from https to http", …; a status outside 200–299 is not a
// failure here.
Result<ResponseHead> stream(const Request& request, const HeadHandler& on_head, const BodyHandler& on_body);

// A HEAD request for `url` (the request's method is ignored): the final response's head.
Result<ResponseHead> head(Request request);

// Sends the request and gathers the body. Fails only as `stream` does: any status is a response.
Result<Response> send(const Request& request);

// Fails with "HTTP status 404 Not Found" unless the status is a success.
Result<void> check_status(const Response& response);

// The body read as JSON (nesting bounded like every outside JSON); fails with "decode the
// response body" over the reader's message.
Result<nlohmann::json> json_of(const Response& response);

}  // namespace nimbrel::http
