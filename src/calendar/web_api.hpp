#pragma once
// What the two web calendar sources share: one authorised GET to a service's API with a fresh
// client, the 30 s limit and a cap on the answer's size, its failures in the sources' form.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/http_client.hpp"

namespace nimbrel::calendar {

// The largest answer read from a service's API (a day's page of events is far smaller).
inline constexpr std::uint64_t kMaxApiBodyBytes = std::uint64_t{32} << 20;

// The body of a successful answer. A request that cannot be sent fails with `transport_message`
// over the client's error (among them the client's refusal of a body above kMaxApiBodyBytes);
// a status outside 200–299 with the client's status error.
Result<std::string> api_get(std::string url, http::Pairs query, http::Pairs headers, std::string access_token,
                            std::string_view transport_message);

}  // namespace nimbrel::calendar
