// The HTTP client against a loopback HTTPS server: authentication, query and body forms,
// statuses, time limits, the body cap, redirect rules, certificate checks and the test seam's
// routes. Failures never name the address.
#include "http/http_client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/test_seam.hpp"
#include "tests/support/https_server.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ScopedSeam;

// Answers with what it received: method, path, query parameters, chosen headers and the body.
void echo(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json out = {{"method", req.method}, {"path", req.path}, {"body", req.body}};
  for (const auto& [name, value] : req.params) out["query"][name] = value;
  for (auto name : {"Authorization", "User-Agent", "Prefer", "Content-Type"})
    if (req.has_header(name)) out["headers"][name] = req.get_header_value(name);
  res.set_content(out.dump(), "application/json");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.routes();
    r.Get("/echo", echo);
    r.Post("/echo", echo);
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "text/plain");
    });
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "text/plain");
    });
    r.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string piece(1000, 'y');
        for (int i = 0; i < 5; ++i) sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
    r.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    r.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/plain");
    });
    r.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.base_url() + "/echo?moved=1");
    });
    r.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": ", "application/json");
    });
    server_.start();
    seam_ = std::make_unique<ScopedSeam>(server_.trust());
  }

  std::string url(const std::string& path) const { return server_.base_url() + path; }
  nlohmann::json echoed(const http::Request& request) {
    auto response = http::send(request);
    EXPECT_TRUE(response) << response.error().describe();
    if (!response) return {};
    EXPECT_EQ(response->status, 200);
    return nlohmann::json::parse(response->body);
  }

  HttpsServer server_{{"calendar.example.test"}};
  std::unique_ptr<ScopedSeam> seam_;
};

TEST_F(HttpClientTest, GetSendsQueryHeadersAndBearer) {
  http::Request request;
  request.url = url("/echo");
  request.query = {{"timeMin", "2025-03-04T00:00:00+01:00"}, {"q", "a b&c=d/é"}};
  request.headers = {{"User-Agent", "nimbrel/test"}, {"Prefer", "outlook.timezone=\"UTC\""}};
  request.auth = http::Bearer{"tok-123"};
  auto got = echoed(request);
  EXPECT_EQ(got["method"], "GET");
  EXPECT_EQ(got["query"]["timeMin"], "2025-03-04T00:00:00+01:00");
  EXPECT_EQ(got["query"]["q"], "a b&c=d/é");
  EXPECT_EQ(got["headers"]["Authorization"], "Bearer tok-123");
  EXPECT_EQ(got["headers"]["User-Agent"], "nimbrel/test");
  EXPECT_EQ(got["headers"]["Prefer"], "outlook.timezone=\"UTC\"");
}

TEST_F(HttpClientTest, PostsFormWithBasicAuthAndJson) {
  http::Request form;
  form.method = http::Method::Post;
  form.url = url("/echo");
  form.auth = http::Basic{"client id", "s3cret:x"};
  form.body = http::form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a+b/c="}});
  auto got = echoed(form);
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(got["body"], "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3D");
  // base64("client id:s3cret:x")
  EXPECT_EQ(got["headers"]["Authorization"], "Basic Y2xpZW50IGlkOnMzY3JldDp4");

  http::Request json;
  json.method = http::Method::Post;
  json.url = url("/echo");
  json.body = http::json_body({{"a", 1}});
  got = echoed(json);
  EXPECT_EQ(got["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(got["body"], "{\"a\":1}");

  http::Request empty;
  empty.method = http::Method::Post;
  empty.url = url("/echo");
  got = echoed(empty);
  EXPECT_EQ(got["body"], "");
}

TEST_F(HttpClientTest, StatusAndJsonErrors) {
  auto missing = http::send({.url = url("/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nothing here");
  auto checked = http::check_status(*missing);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "HTTP status 404 Not Found");

  auto bad = http::send({.url = url("/not-json")});
  ASSERT_TRUE(bad);
  auto json = http::json_of(*bad);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "decode the response body");

  auto good = http::send({.url = url("/echo")});
  ASSERT_TRUE(good);
  EXPECT_TRUE(http::check_status(*good));
  EXPECT_EQ(http::json_of(*good).value()["path"], "/echo");
}

TEST_F(HttpClientTest, BodyCapRefusesLargerBodies) {
  struct Case {
    const char* path;
    std::uint64_t cap;
    bool ok;
  };
  for (auto c : {Case{"/big", 5000, true}, Case{"/big", 4999, false}, Case{"/big-chunked", 5000, true},
                 Case{"/big-chunked", 4096, false}}) {
    SCOPED_TRACE(std::format("{} cap {}", c.path, c.cap));
    auto r = http::send({.url = url(c.path), .max_body = c.cap});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(r->body.size(), 5000u);
    else
      EXPECT_EQ(r.error().message(), std::format("the body is larger than {} bytes", c.cap));
  }
  auto mib = http::send({.url = url("/big"), .max_body = 0});
  ASSERT_FALSE(mib);
  EXPECT_EQ(mib.error().message(), "the body is larger than 0 bytes");
}

TEST_F(HttpClientTest, SeamShortensTimeLimits) {
  auto seam = server_.trust();
  seam.timeout = 200ms;
  ScopedSeam shorter(seam);
  auto r = http::send({.url = url("/slow"), .timeout = 20s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out after 0.2 s");
  // A request without a time limit keeps none.
  auto unlimited = http::send({.url = url("/slow")});
  ASSERT_TRUE(unlimited) << unlimited.error().describe();
  EXPECT_EQ(unlimited->body, "late");
}

TEST_F(HttpClientTest, RedirectRules) {
  auto refused = http::send({.url = url("/to-http")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused a redirect from https to http");

  auto followed = echoed({.url = url("/to-https")});
  EXPECT_EQ(followed["query"]["moved"], "1");

  auto kept = http::send({.url = url("/to-https"), .follow_redirects = false});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
}

TEST_F(HttpClientTest, RoutesNamedHostsAndChecksCertificates) {
  auto routed = echoed({.url = "https://calendar.example.test/echo"});
  EXPECT_EQ(routed["path"], "/echo");

  http::test_seam::clear();
  auto untrusted = http::send({.url = url("/echo?token=secret-feed-token")});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("the server's certificate was not accepted"))
      << untrusted.error().message();
  EXPECT_EQ(untrusted.error().describe().find("secret-feed-token"), std::string::npos);
}

TEST(HttpClient, FailuresNeverNameTheAddress) {
  // Nothing listens on port 9 of the loopback address.
  auto r = http::send({.url = "https://127.0.0.1:9/calendar/secret-feed-token.ics?key=hunter2"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("could not connect")) << r.error().message();
  EXPECT_EQ(r.error().describe().find("secret-feed-token"), std::string::npos);
  EXPECT_EQ(r.error().describe().find("hunter2"), std::string::npos);
}

TEST(HttpClient, Encoding) {
  EXPECT_EQ(http::percent_encode("aZ09-._~ /?&=é"), "aZ09-._~%20%2F%3F%26%3D%C3%A9");
  EXPECT_EQ(http::with_query("https://h/p", {}), "https://h/p");
  EXPECT_EQ(http::with_query("https://h/p", {{"a", "1"}, {"b c", "2"}}), "https://h/p?a=1&b%20c=2");
  EXPECT_EQ(http::with_query("https://h/p?x=0", {{"$select", "mail"}}), "https://h/p?x=0&%24select=mail");
}

}  // namespace
}  // namespace nimbrel
