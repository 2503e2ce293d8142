#include "calendar/redirect_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "calendar/oauth_pages.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::oauth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbrel::calendar::oauth"); }

// Milliseconds for poll: the time left before `until`, at most one pass, never negative.
int poll_ms(Clock::time_point until, milliseconds pass) {
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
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

// What one connection came to: nothing (the wait goes on), or the wait's result.
using Outcome = std::optional<Result<std::string>>;

class Connection {
 public:
  Connection(UniqueFd fd, Clock::time_point until, const std::atomic<bool>& cancel, const RedirectSettings& settings)
      : fd_(std::move(fd)), until_(until), cancel_(cancel), settings_(settings) {}

  // The request head (up to and including its blank line), or none when the client sent
  // something else, too much, or too little in time. A cancel is reported through `cancelled`.
  std::optional<std::string> read_head() {
    std::string head;
    char buffer[1024];
    for (;;) {
      if (cancel_.load()) {
        cancelled = true;
        return std::nullopt;
      }
      if (Clock::now() >= until_) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, poll_ms(until_, settings_.pass)) <= 0) continue;
      std::size_t room = settings_.request_cap - head.size();
      ssize_t n = ::recv(fd_.get(), buffer, std::min(room, sizeof buffer), 0);
      if (n == 0) return std::nullopt;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return std::nullopt;
      }
      head.append(buffer, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) return head;
      if (head.size() >= settings_.request_cap) return std::nullopt;
    }
  }

  // Writes the whole answer before the connection's deadline; a client that does not read it
  // loses it.
  void write(std::string_view bytes) {
    while (!bytes.empty() && Clock::now() < until_ && !cancel_.load()) {
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, poll_ms(until_, settings_.pass)) <= 0) continue;
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd_.get(), SHUT_WR);
  }

  bool cancelled = false;

 private:
  UniqueFd fd_;
  Clock::time_point until_;
  const std::atomic<bool>& cancel_;
  const RedirectSettings& settings_;
};

Outcome handle(Connection& connection, std::string_view state) {
  std::optional<std::string> head = connection.read_head();
  if (connection.cancelled) return Outcome{fail("connect cancelled")};
  if (!head) return std::nullopt;

  // The request line: method, target, version.
  std::string_view line(*head);
  line = line.substr(0, line.find_first_of("\r\n"));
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
    logger()->debug("redirect listener: no page for this request");
    connection.write(answer("404 Not Found", "text/plain; charset=utf-8", "Not Found"));
    return std::nullopt;
  }

  RedirectQuery query = read_query(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
  if (!query.state || *query.state != state) {
    logger()->warn("redirect listener: a request without this sign-in's state was refused");
    connection.write(answer("200 OK", "text/html; charset=utf-8", failure_page()));
    return std::nullopt;
  }
  if (query.code) {
    connection.write(answer("200 OK", "text/html; charset=utf-8", success_page()));
    return Outcome{std::move(*query.code)};
  }
  connection.write(answer("200 OK", "text/html; charset=utf-8", failure_page()));
  if (query.error) return Outcome{fail("authorization failed: " + *query.error)};
  return std::nullopt;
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
  for (;;) {
    if (cancel.load()) return fail("connect cancelled");
    if (Clock::now() >= deadline) return fail("timed out waiting for the OAuth redirect");
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, poll_ms(deadline, settings.pass)) <= 0) continue;
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Nothing waiting after all, or a connection that went away: the next pass. Anything
      // else (out of descriptors, say) would come back at once, so wait one pass first.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(milliseconds(poll_ms(deadline, settings.pass)));
      continue;
    }
    Connection connection(UniqueFd(fd), std::min(Clock::now() + settings.per_connection, deadline), cancel, settings);
    if (Outcome outcome = handle(connection, state)) return std::move(*outcome);
  }
}

}  // namespace nimbrel::calendar::oauth
