/*
 * Builds one bearer-authorised GET, sends it and reduces the outcome to the response body or an
 * error.
 */
#include "calendar/web_api.hpp"

namespace nimbrel::calendar {

Result<std::string> api_get(std::string url, http::Pairs query, http::Pairs headers, std::string access_token,
                            std::string_view transport_message) {
  http::Request request;
  request.url = std::move(url);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.auth = http::Bearer{std::move(access_token)};
  request.timeout = http::kApiTimeout;
  request.max_body = kMaxApiBodyBytes;
  http::Response response = NIMBREL_TRY(with_context(http::send(request), transport_message));
  // Reached only once a response has arrived, so a status error is passed on without
  // `transport_message`.
  NIMBREL_TRY(http::check_status(response));
  return std::move(response.body);
}

}  // namespace nimbrel::calendar
