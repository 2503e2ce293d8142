#include "calendar/redirect_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "calendar/oauth_pages.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::oauth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::shared_ptr<spdlog::logger> redirect_listener_logger() { return log::get("nimbrel::calendar::oauth"); }

// Milliseconds for poll: the time left before `until`, at most one pass, never negative.
int poll_ms(Clock::time_point until, milliseconds pass) {
  auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds{0}, pass).count());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded as a form: '+' is a space, "%XX" a byte; a '%' without two hex
// digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first values of `code`, `state` and `error` in a query string.
struct RedirectQuery {
  std::optional<std::string> code, state, error;
};

RedirectQuery read_query(std::string_view query) {
  RedirectQuery q;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = name == "code" ? &q.code : name == "state" ? &q.state : name == "error" ? &q.error : nullptr;
    if (slot != nullptr && !*slot) *slot = std::move(value);
  }
  return q;
}

std::string answer(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// What a connection came to: nothing (the wait goes on), or the wait's result.
using Outcome = std::optional<Result<std::string>>;

// What one request came to: the answer to send, and nothing (the wait goes on) or the wait's
// result.
struct Reply {
  std::string answer;
  std::optional<Result<std::string>> outcome;
};

Reply respond(std::string_view head, std::string_view state) {
  // The request line: method, target, version.
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  std::size_t sp1 = line.find(' ');
  std::string_view method = line.substr(0, sp1);
  std::string_view target;
  if (sp1 != std::string_view::npos) {
    target = line.substr(sp1 + 1);
    target = target.substr(0, target.find(' '));
  }
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (method != "GET" || path != "/") {
    redirect_listener_logger()->debug("redirect listener: no page for this request");
    return {answer("404 Not Found", "text/plain; charset=utf-8", "Not Found"), std::nullopt};
  }

  RedirectQuery query = read_query(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
  if (!query.state || *query.state != state) {
    redirect_listener_logger()->warn("redirect listener: a request without this sign-in's state was refused");
    return {answer("200 OK", "text/html; charset=utf-8", failure_page()), std::nullopt};
  }
  if (query.code) return {answer("200 OK", "text/html; charset=utf-8", success_page()), Result<std::string>(std::move(*query.code))};
  Reply reply{answer("200 OK", "text/html; charset=utf-8", failure_page()), std::nullopt};
  if (query.error) reply.outcome = fail("authorization failed: " + *query.error);
  return reply;
}

// One accepted connection: its request head while it arrives, then its answer while it leaves.
// Each has its own deadline; past it, the connection is closed whatever it was doing.
struct Connection {
  UniqueFd fd;
  Clock::time_point until;
  std::string head;
  std::string out;  // the answer not sent yet
  bool answering = false;
};

enum class Step { Open, Closed };

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Sends what the socket takes now; once the whole answer is out, ends the connection.
Step send_some(Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) return would_block() ? Step::Open : Step::Closed;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  return Step::Closed;
}

// Sends the last answer of the wait whole, before the connection's deadline; a client that
// does not read it loses it.
void send_all(Connection& c, milliseconds pass) {
  while (!c.out.empty() && Clock::now() < c.until) {
    if (send_some(c) == Step::Closed) return;
    pollfd p{c.fd.get(), POLLOUT, 0};
    ::poll(&p, 1, poll_ms(c.until, pass));
  }
}

// Reads what the socket has. A head that is whole gets its answer (the wait's result, when it
// has one, goes to `outcome`); a client that closes, fails or sends more than the cap is
// dropped without one.
Step read_some(Connection& c, std::string_view state, const RedirectSettings& settings, Outcome& outcome) {
  char buffer[1024];
  for (;;) {
    std::size_t room = settings.request_cap - c.head.size();
    ssize_t n = ::recv(c.fd.get(), buffer, std::min(room, sizeof buffer), 0);
    if (n == 0) return Step::Closed;
    if (n < 0) return would_block() ? Step::Open : Step::Closed;
    c.head.append(buffer, static_cast<std::size_t>(n));
    if (c.head.find("\r\n\r\n") != std::string::npos || c.head.find("\n\n") != std::string::npos) break;
    if (c.head.size() >= settings.request_cap) return Step::Closed;
  }
  Reply reply = respond(c.head, state);
  c.out = std::move(reply.answer);
  c.answering = true;
  if (reply.outcome) {
    send_all(c, settings.pass);
    outcome = std::move(reply.outcome);
    return Step::Closed;
  }
  return send_some(c);
}

}  // namespace

Result<RedirectListener> RedirectListener::bind() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(Error::last_os_error().context("bind loopback redirect port"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
    return fail(Error::last_os_error().context("bind loopback redirect port"));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(Error::last_os_error());
  return RedirectListener(std::move(fd), ntohs(addr.sin_port));
}

std::string RedirectListener::redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<std::string> wait_for_redirect(RedirectListener& listener, std::string_view state,
                                      const std::atomic<bool>& cancel, const RedirectSettings& settings) {
  const Clock::time_point deadline = Clock::now() + settings.deadline;
  // Every open connection, oldest first. One poll watches them all with the listener, so an
  // idle or slow client never holds up the others.
  std::deque<Connection> open;
  std::vector<pollfd> watched;
  bool warned_full = false;
  for (;;) {
    if (cancel.load()) return fail("connect cancelled");
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return fail("timed out waiting for the OAuth redirect");
    std::erase_if(open, [&](const Connection& c) { return now >= c.until; });

    Clock::time_point wake = std::min(deadline, now + settings.pass);
    watched.assign(1, pollfd{listener.fd(), POLLIN, 0});
    for (const Connection& c : open) {
      wake = std::min(wake, c.until);
      watched.push_back(pollfd{c.fd.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
    }
    if (::poll(watched.data(), watched.size(), poll_ms(wake, settings.pass)) <= 0) continue;

    std::vector<bool> closed(open.size(), false);
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (watched[i + 1].revents == 0) continue;
      Outcome outcome;
      Step step = open[i].answering ? send_some(open[i]) : read_some(open[i], state, settings, outcome);
      if (outcome) return std::move(*outcome);
      closed[i] = step == Step::Closed;
    }
    for (std::size_t i = open.size(); i-- > 0;)
      if (closed[i]) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));

    if ((watched[0].revents & POLLIN) == 0) continue;
    if (open.size() >= settings.max_open) {
      // A new connection is always read: the one waiting longest makes room.
      if (!warned_full) redirect_listener_logger()->warn("redirect listener: {} connections open; closing the oldest", open.size());
      warned_full = true;
      open.pop_front();
    }
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Nothing waiting after all, or a connection that went away: the next pass. Anything
      // else (out of descriptors, say) would come back at once, so wait one pass first.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(milliseconds(poll_ms(deadline, settings.pass)));
      continue;
    }
    open.push_back(Connection{UniqueFd(fd), std::min(Clock::now() + settings.per_connection, deadline), {}, {}, false});
  }
}

}  // namespace nimbrel::calendar::oauth
