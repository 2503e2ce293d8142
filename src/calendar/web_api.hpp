#pragma once
// What the two web calendar sources share: one authorised GET to a service's API with a fresh
// client and the 30 s limit, its failures in the sources' form.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/http_client.hpp"

namespace nimbrel::calendar {

// The body of a successful answer. A request that cannot be sent fails with `transport_message`
// over the client's error; a status outside 200–299 with the client's status error.
Result<std::string> api_get(std::string url, http::Pairs query, http::Pairs headers, std::string access_token,
                            std::string_view transport_message);

}  // namespace nimbrel::calendar
