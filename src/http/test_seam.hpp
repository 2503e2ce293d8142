#pragma once
// The HTTP client's test seam: lets a test trust the certificate of its own loopback HTTPS
// server, send the requests for a named host to that server, and shorten every time limit. It
// is set only from code (nothing in the environment or the settings reaches it), for the life
// of the process or until cleared. Locks: one leaf lock around the settings, which each request
// copies once as it starts.
//
// `http::test_seam` (set from code only): an extra trusted certificate file, routes that send a
// host's requests to a loopback port (the address and certificate check keep the host), and a
// shorter replacement for every time limit. `tests/support/https_server.hpp` is the loopback HTTPS
// server (cpp-httplib over OpenSSL) whose certificates each test makes afresh; its `trust()` gives
// the seam for it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::http::test_seam {

// Requests for HOST:PORT connect to TO_HOST:TO_PORT instead; the address, the Host header and
// the certificate check still name HOST.
struct Route {
  std::string host;
  int port = 443;
  std::string to_host;
  int to_port = 0;
};

struct Settings {
  // A PEM file of certificates trusted besides the system's trust store (it takes the place of
  // the system's bundle file; the system's certificate folder still counts).
  std::optional<std::filesystem::path> extra_ca_file;
  std::vector<Route> routes;
  // Replaces the time limit of every request that has one (`Request::timeout`).
  std::optional<std::chrono::milliseconds> timeout;
};

void install(Settings settings);
void clear();

}  // namespace nimbrel::http::test_seam
