// The loopback listener of the OAuth sign-in, driven by a scripted browser on raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calendar/oauth_pages.hpp"
#include "calendar/redirect_listener.hpp"

namespace nimbrel::calendar::oauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A client connection to the listener.
class Browser {
 public:
  explicit Browser(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Browser() { ::close(fd_); }
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Everything up to the end of the answer (empty when the listener closed without one).
  std::string answer() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  // Whether an answer has begun to arrive, without waiting.
  bool answered() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }
  // Whether the connection is still open with nothing come back yet, without waiting.
  bool waiting() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
};

std::string get(std::uint16_t port, const std::string& target) {
  Browser browser(port);
  browser.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
  return browser.answer();
}

class RedirectListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = RedirectListener::bind();
    ASSERT_TRUE(bound) << bound.error().describe();
    listener_.emplace(std::move(*bound));
  }
  std::future<Result<std::string>> wait(RedirectSettings settings = {}) {
    return std::async(std::launch::async, [this, settings] {
      return wait_for_redirect(*listener_, "st4te-OK_x", cancel_, settings);
    });
  }
  std::uint16_t port() const { return listener_->port(); }

  std::optional<RedirectListener> listener_;
  std::atomic<bool> cancel_{false};
};

TEST_F(RedirectListenerTest, TheAddressIsTheLoopbackPortWithoutAPath) {
  EXPECT_EQ(listener_->redirect_uri(), "http://127.0.0.1:" + std::to_string(port()));
  EXPECT_GT(port(), 0);
}

TEST_F(RedirectListenerTest, OnlyTheRootWithThisStateActs) {
  auto result = wait();
  // The browser's icon request, another path, and a POST of the right address get 404.
  for (const char* target : {"/favicon.ico", "/callback?code=c&state=st4te-OK_x"}) {
    std::string page = get(port(), target);
    EXPECT_THAT(page, StartsWith("HTTP/1.1 404 Not Found\r\n")) << target;
  }
  {
    Browser browser(port());
    browser.send("POST /?code=c&state=st4te-OK_x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(browser.answer(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  }
  // A wrong state, no state, or an error without this state: the failure page, the wait goes on.
  for (const char* target : {"/?code=c&state=other", "/?code=c", "/?error=access_denied&state=other", "/?state=st4te-OK_x"}) {
    std::string page = get(port(), target);
    EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n")) << target;
    EXPECT_THAT(page, HasSubstr("Not connected")) << target;
    EXPECT_THAT(page, ::testing::Not(HasSubstr("Calendar connected"))) << target;
  }
  ASSERT_EQ(result.wait_for(300ms), std::future_status::timeout);

  // The real redirect, its values form-encoded, with `code` and `state` given twice (the first
  // counts).
  std::string page = get(port(), "/?state=st4te-OK_x&code=4%2F0Ade+u&code=second&state=x");
  auto code = result.get();
  ASSERT_TRUE(code) << code.error().describe();
  EXPECT_EQ(*code, "4/0Ade u");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_THAT(page, HasSubstr("\r\nConnection: close\r\n\r\n<!DOCTYPE html>"));
  EXPECT_THAT(page, HasSubstr("Calendar connected. Taking you back to Nimbrel\u2026"));
  EXPECT_THAT(page, HasSubstr("window.location.href=\"nimbrel://oauth/done\""));
  EXPECT_THAT(page, HasSubstr("<a href=\"nimbrel://oauth/done\">Open Nimbrel</a>"));
  EXPECT_THAT(page, HasSubstr(app_icon_data_uri()));
  std::size_t body = page.find("\r\n\r\n") + 4;
  EXPECT_THAT(page, HasSubstr("Content-Length: " + std::to_string(page.size() - body) + "\r\n"));
}

TEST_F(RedirectListenerTest, TheProvidersErrorWithThisStateFails) {
  auto result = wait();
  std::string page = get(port(), "/?error=access_denied&state=st4te-OK_x");
  auto code = result.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "authorization failed: access_denied");
  EXPECT_THAT(page, HasSubstr("Authorization didn't complete."));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("nimbrel://oauth/done")));
}

TEST_F(RedirectListenerTest, ACodeBesideAnErrorGoesAhead) {
  auto result = wait();
  std::string page = get(port(), "/?code=abc&error=x&state=st4te-OK_x");
  EXPECT_EQ(result.get().value(), "abc");
  EXPECT_THAT(page, HasSubstr("Calendar connected"));
}

TEST_F(RedirectListenerTest, TimesOutAtItsDeadlineEvenWithASilentClientConnected) {
  // The deadline leaves a loaded machine ample time for the two clients below.
  auto result = wait({.deadline = 10s, .per_connection = 60s});
  std::string page = get(port(), "/?code=c");  // no state: shown the failure page, ignored
  EXPECT_THAT(page, HasSubstr("Not connected"));
  Browser silent(port());  // connects, never sends a byte
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the wait outlived its deadline";
  auto code = result.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "timed out waiting for the OAuth redirect");
  EXPECT_EQ(silent.answer(), "");  // closed without an answer
}

TEST_F(RedirectListenerTest, SilentAndOversizedClientsAreDroppedAndTheWaitGoesOn) {
  // Each client's deadline is far above the pause of the slow one below.
  auto result = wait({.per_connection = 5s, .request_cap = 1024});
  {
    Browser silent(port());
    EXPECT_EQ(silent.answer(), "");  // dropped at its own deadline
  }
  {
    Browser big(port());
    big.send("GET /?code=c&state=st4te-OK_x HTTP/1.1\r\nX-Filler: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.answer(), "");  // past the cap: closed without an answer
  }
  // A head that comes in pieces is read whole.
  Browser slow(port());
  slow.send("GET /?code=late&state=st4te-OK_x HT");
  std::this_thread::sleep_for(100ms);
  slow.send("TP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(slow.answer(), HasSubstr("Calendar connected"));
  EXPECT_EQ(result.get().value(), "late");
}

// Clients that connect and send nothing, each allowed far longer than the test runs: a listener
// that read one connection at a time would still be waiting on the first when the browser's
// requests give up (after 20 s).
std::vector<std::unique_ptr<Browser>> idle_clients(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<Browser>> idle;
  for (int i = 0; i < count; ++i) idle.push_back(std::make_unique<Browser>(port));
  return idle;
}

TEST_F(RedirectListenerTest, IdleConnectionsDoNotHoldUpTheRedirect) {
  auto result = wait({.per_connection = 600s});
  auto idle = idle_clients(port(), 20);
  // A request that does not end the wait is answered while all twenty stay open...
  EXPECT_THAT(get(port(), "/favicon.ico"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->waiting()) << i;
  // ...and so is the redirect, which ends the wait; the idle ones then close unanswered.
  EXPECT_THAT(get(port(), "/?code=c&state=st4te-OK_x"), HasSubstr("Calendar connected"));
  EXPECT_EQ(result.get().value(), "c");
  for (auto& client : idle) EXPECT_EQ(client->answer(), "");
}

TEST_F(RedirectListenerTest, WithEveryPlaceTakenTheOldestConnectionMakesRoom) {
  auto result = wait({.per_connection = 600s});
  auto idle = idle_clients(port(), 32);
  EXPECT_THAT(get(port(), "/favicon.ico"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(idle[0]->answer(), "");  // closed unanswered to let the 33rd in
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->waiting()) << i;
  EXPECT_THAT(get(port(), "/?code=c&state=st4te-OK_x"), HasSubstr("Calendar connected"));
  EXPECT_EQ(result.get().value(), "c");
}

TEST_F(RedirectListenerTest, CancelEndsTheWaitBeforeAnyAcceptAndWhileAClientStalls) {
  {
    Browser waiting(port());  // already queued; never accepted
    cancel_ = true;
    auto code = wait().get();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "connect cancelled");
    EXPECT_FALSE(waiting.answered());
  }
  cancel_ = false;
  auto result = wait({.per_connection = 60s});
  Browser stalled(port());
  stalled.send("GET /?code=c&state=st4te-OK_x HTTP/1.1\r\n");  // never finishes its head
  std::this_thread::sleep_for(300ms);
  cancel_ = true;
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the cancel was not seen";
  EXPECT_EQ(result.get().error().message(), "connect cancelled");
}

}  // namespace
}  // namespace nimbrel::calendar::oauth
