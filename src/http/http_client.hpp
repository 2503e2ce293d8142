#pragma once
// The program's HTTP client, on libcurl (whose headers stay in http_client.cpp). Requests are
// blocking and run on the caller's thread; each call uses a connection of its own, so any
// number of threads may make requests at once. No locks of its own beyond libcurl's one-time
// global set-up.
//
// Errors of the transport are short texts without the address (an address may carry a secret,
// such as a calendar feed's); callers add what they fetched. Failures of the caller's own
// handlers come back unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::http {

// The standard reason phrase of a status code ("Not Found"), or empty for a code without one.
std::string_view reason_phrase(int status);
// The status as messages show it: the code and its reason phrase ("404 Not Found"), or the
// code alone when it has none.
std::string status_text(int status);

enum class Method { Get, Head };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Extra request headers, name and value.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Redirects are followed (at most 10, to http and https only) unless switched off.
  bool follow_redirects = true;
  // Ends the request when no byte has come or gone for this long (none: wait indefinitely).
  std::optional<std::chrono::milliseconds> stall_timeout;
};

// The final response's status line and declared length.
struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;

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
// declared length (…)", "no data for N s", …; a status outside 200–299 is not a failure here.
Result<ResponseHead> stream(const Request& request, const HeadHandler& on_head, const BodyHandler& on_body);

// A HEAD request for `url` (the request's method is ignored): the final response's head.
Result<ResponseHead> head(Request request);

}  // namespace nimbrel::http
