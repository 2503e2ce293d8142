#pragma once
// The loopback listener that receives the browser's redirect at the end of an OAuth sign-in.
// It listens on 127.0.0.1 at a port the system picks, for one connect; providers register the
// address "http://127.0.0.1:{port}" (no path), so the form must not change.
//
// Only a GET of "/" carrying the state this connect sent acts: with a code it shows the success
// page (which returns the browser to "nimbrel://oauth/done") and ends the wait; with an `error`
// it shows the failure page and fails. The same address with another or no state gets the
// failure page and the wait goes on; any other request gets 404. Every open connection is read
// at once (one poll over the listener and all of them), each with its own deadline and a
// capped request head, so idle or slow clients cannot hold up the browser's redirect; at most
// `max_open` are kept, the oldest closed to make room for a new one. The wait checks the
// cancel flag and its deadline at least once per pass.
//
// Threads and locks: everything runs on the caller's thread; the cancel flag is only read.
//
// `redirect_listener`: `RedirectListener::bind()` on 127.0.0.1 at a free port; the redirect address
// is "http://127.0.0.1:{port}" (providers register it). `wait_for_redirect(listener, state, cancel,
// RedirectSettings)` acts only on a GET of "/" with the state it was given: a code shows the
// success page (`oauth_pages`: back to "nimbrel://oauth/done" after 300 ms) and ends the wait, an
// `error` shows the failure page and fails "authorization failed: {}"; "/" with another or no state
// gets the failure page and the wait goes on; other requests get 404. Each pass checks the cancel
// flag and the deadline (300 s; `RedirectSettings` is the tests' seam). One poll (at most 200 ms)
// watches the listener and every open connection, so idle ones never hold up the browser; each
// connection has its own deadline (5 s, cut to the wait's) and its head is capped at 8 KiB; a
// connection that is silent, too large or cut short is closed without an answer; with 32 open, the
// oldest is closed before another is accepted.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel::calendar::oauth {

// The limits of a wait. The defaults are the program's; tests shorten them.
struct RedirectSettings {
  std::chrono::milliseconds deadline{300'000};   // the whole wait, from its start
  std::chrono::milliseconds per_connection{5'000};  // to read one request and answer it
  std::size_t request_cap = 8 * 1024;             // bytes of one request head
  std::chrono::milliseconds pass{200};            // longest wait between two checks of the flag
  std::size_t max_open = 32;                      // connections read at once
};

class RedirectListener {
 public:
  // Listens on 127.0.0.1 at a free port. Fails with "bind loopback redirect port".
  static Result<RedirectListener> bind();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string redirect_uri() const;
  int fd() const { return fd_.get(); }

 private:
  RedirectListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Waits for the redirect that carries `state` and returns its code. Fails with "connect
// cancelled" (the flag, checked before the first accept and on every pass), "timed out waiting
// for the OAuth redirect", or "authorization failed: {error}" (the provider's answer).
Result<std::string> wait_for_redirect(RedirectListener& listener, std::string_view state,
                                      const std::atomic<bool>& cancel, const RedirectSettings& settings = {});

}  // namespace nimbrel::calendar::oauth
