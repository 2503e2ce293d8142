/*
 * Performs HTTP requests with libcurl, one blocking transfer on a fresh handle per call, and
 * builds the encoded queries and bodies they carry. `stream` does the work: it sets the options,
 * then libcurl calls back on the same thread with header lines, body pieces and progress, all
 * sharing one Transfer. A callback can only tell libcurl to stop, so it leaves the reason in the
 * Transfer, and `stream` turns that into the returned error. An HTTP error status is not a failure
 * here; callers judge it with `check_status`. The test seam's settings are the state shared
 * between requests, copied under a lock as each one starts.
 */
#include "http/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <format>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "http/test_seam.hpp"

namespace nimbrel::http {

namespace {

struct Phrase {
  int status;
  std::string_view text;
};

// The registered status codes and their reason phrases, in code order.
constexpr std::array kPhrases{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

const std::shared_ptr<spdlog::logger>& http_client_logger() {
  static const auto l = log::get("nimbrel::http");
  return l;
}

// libcurl's global set-up has to come before the first handle; call_once makes threads that start
// their first requests together wait for the one doing it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex seam_mu;
test_seam::Settings seam;  // guarded by seam_mu

// Returns a copy, so the lock is not held during a transfer and a request keeps the settings it
// started with even if they are replaced meanwhile.
test_seam::Settings seam_settings() {
  std::lock_guard lock(seam_mu);
  return seam;
}

using Clock = std::chrono::steady_clock;

// What one transfer's callbacks share.
struct Transfer {
  CURL* curl = nullptr;
  const HeadHandler* on_head = nullptr;
  const BodyHandler* on_body = nullptr;
  // Doubles as the mark that the head was delivered: while it is empty, `deliver_head` still has
  // its work to do.
  std::optional<ResponseHead> head;        // once handed to on_head
  std::optional<Error> handler_error;      // a handler's failure, returned as it is
  std::optional<Error> own_error;          // the client's own refusal (the size cap)
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<std::uint64_t> max_body;
  std::uint64_t body_bytes = 0;
  // Starts with the Transfer itself, so time spent resolving and connecting counts towards the
  // stall timeout too.
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0, seen_up = 0;
  bool stalled = false;
};

ResponseHead current_head(CURL* curl) {
  ResponseHead head;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  curl_off_t length = -1;
  // libcurl gives -1 when the server declared no length, as with a chunked body; `content_length`
  // then stays empty rather than reading as 0.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  return head;
}

// Whole mebibytes get the short form: 5242880 gives "5 MiB", while 1500000 gives "1500000 bytes"
// and 0 gives "0 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::format("{} MiB", bytes / kMiB);
  return std::format("{} bytes", bytes);
}

Error too_large(std::uint64_t cap) {
  return Error::msg(std::format("the body is larger than {}", size_text(cap)));
}

// Hands the final head to the caller once; false when the caller (or the size cap) refused it.
bool deliver_head(Transfer& t) {
  // Called for every body piece and once more after the transfer; only the first call goes past
  // this line.
  if (t.head) return true;
  t.head = current_head(t.curl);
  // A declared length over the cap is refused before the caller sees the head or any body byte. A
  // length equal to the cap passes, and an undeclared one is left to the running count in
  // `on_write`.
  if (t.max_body && t.head->content_length && *t.head->content_length > *t.max_body) {
    t.own_error = too_large(*t.max_body);
    return false;
  }
  if (*t.on_head) {
    auto r = (*t.on_head)(*t.head);
    if (!r) {
      t.handler_error = std::move(r.error());
      return false;
    }
  }
  return true;
}

// The body of a followed redirect never reaches this callback, so the first call comes with
// the final response's head complete.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  if (!deliver_head(t)) return CURL_WRITEFUNC_ERROR;
  t.body_bytes += n;
  // Checked before the piece is handed on, so the handler never gets more than the cap. With a cap
  // of 10 and two pieces of 6 bytes, the first is delivered and the second, making 12, ends the
  // transfer.
  if (t.max_body && t.body_bytes > *t.max_body) {
    t.own_error = too_large(*t.max_body);
    return CURL_WRITEFUNC_ERROR;
  }
  if (n == 0 || !*t.on_body) return n;
  auto r = (*t.on_body)(std::span<const char>(data, n));
  if (!r) {
    // Kept here because libcurl itself would report only a general write error.
    t.handler_error = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Header lines count as activity, those of followed redirects included, so a server that is still
// sending heads is not taken for a stalled one. Returning anything but the full size would make
// libcurl end the transfer.
size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// Called often while bytes move and about once a second while none do.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // The counters are compared for any change, not for growth, since a followed redirect may start
  // them again. Uploaded bytes count as well, so a long upload with no answer yet is not a stall.
  if (dlnow != t.seen_down || ulnow != t.seen_up) {
    t.seen_down = dlnow;
    t.seen_up = ulnow;
    t.last_activity = now;
  }
  // Noticed only when libcurl calls, so the abort can come about a second after the timeout has
  // passed.
  if (t.stall_timeout && now - t.last_activity >= *t.stall_timeout) {
    t.stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::format("{} s", d.count() / 1000);
  return std::format("{} s", static_cast<double>(d.count()) / 1000.0);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// libcurl's detail text with the request's address taken out, should it name it.
std::string scrub(std::string detail, std::string_view url) {
  // An empty string is found at every position, so the loop below would never end.
  if (url.empty()) return detail;
  for (auto at = detail.find(url); at != std::string::npos; at = detail.find(url, at))
    detail.replace(at, url.size(), "the address");
  return detail;
}

struct Limits {
  std::optional<std::chrono::milliseconds> timeout;
  bool https_only_redirects = false;
};

// The transport's failure as a short text, without the address.
Error transport_error(const Transfer& t, const Limits& limits, CURLcode code, std::string what) {
  // Has to come before the switch: libcurl reports a stall only as an abort by the callback, which
  // would end in the general message. `stalled` is set only when a timeout exists, so reading it
  // is valid.
  if (t.stalled) return Error::msg(std::format("no data for {}", seconds_text(*t.stall_timeout)));
  switch (code) {
    case CURLE_PARTIAL_FILE:
      return Error::msg(std::format("the body ended before its declared length ({})", what));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::msg(std::format("could not resolve the host: {}", what));
    case CURLE_COULDNT_CONNECT:
      return Error::msg(std::format("could not connect: {}", what));
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::msg(std::format("too many redirects: {}", what));
    case CURLE_OPERATION_TIMEDOUT:
      if (limits.timeout) return Error::msg(std::format("timed out after {}", seconds_text(*limits.timeout)));
      return Error::msg(std::format("timed out: {}", what));
    // Also what libcurl returns when a redirect leads to a scheme it was told not to follow. The
    // special message needs both signs: redirects were limited to https, and the last address is
    // an http one.
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long redirects = 0;
      curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_COUNT, &redirects);
      char* target = nullptr;
      curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &target);
      if (limits.https_only_redirects && target && starts_with_nocase(target, "http:"))
        return Error::msg("refused a redirect from https to http");
      return Error::msg(std::format("request failed: {}", what));
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Error::msg(std::format("the server's certificate was not accepted: {}", what));
    default:
      return Error::msg(std::format("request failed: {}", what));
  }
}

// Owns the handle and the two lists given to it. libcurl keeps pointers to the lists instead of
// copying them, so they must live until the transfer has ended. `curl` is null when libcurl cannot
// make a handle, which the user of this struct has to check.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* routes = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_slist_free_all(routes);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Any other alternative of `auth` sets nothing, and the request goes out without credentials.
void set_auth(CURL* c, const Auth& auth) {
  if (const auto* bearer = std::get_if<Bearer>(&auth)) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, bearer->token.c_str());
  } else if (const auto* basic = std::get_if<Basic>(&auth)) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, basic->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, basic->password.c_str());
  }
}

// The seam's trusted file and routes.
void set_seam(CurlHandle& h, const test_seam::Settings& s) {
  if (s.extra_ca_file) curl_easy_setopt(h.curl, CURLOPT_CAINFO, s.extra_ca_file->c_str());
  // Each route is "host:port:to_host:to_port", such as "api.test:443:localhost:8443". Only the
  // connection goes elsewhere: the URL, the Host header and the name checked in the certificate
  // stay those of the request.
  for (const auto& r : s.routes)
    h.routes = curl_slist_append(h.routes, std::format("{}:{}:{}:{}", r.host, r.port, r.to_host, r.to_port).c_str());
  if (h.routes) curl_easy_setopt(h.curl, CURLOPT_CONNECT_TO, h.routes);
}

}  // namespace

std::string_view reason_phrase(int status) {
  // The binary search relies on the table being in ascending order, so a new code must go in at
  // its place. For 306 it stops at 307, which differs, and the result is empty.
  auto it = std::ranges::lower_bound(kPhrases, status, {}, &Phrase::status);
  if (it == kPhrases.end() || it->status != status) return {};
  return it->text;
}

// 404 gives "404 Not Found"; a code without a phrase, such as 306, gives just "306".
std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return std::format("{} {}", status, phrase);
}

// Works on bytes and escapes everything but unreserved characters: a space becomes "%20" and "é"
// in UTF-8 becomes "%C3%A9". "/", "?" and "&" are escaped too, so pass it a single component,
// never a whole URL.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // isalnum follows the C locale and may accept bytes from 0x80 up; the second test keeps those
    // escaped.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair writes "=", so `out` is empty only before the first pair. {"a", "1"} and
    // {"b c", "2"} give "a=1&b%20c=2".
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::string with_query(std::string url, const Pairs& query) {
  if (query.empty()) return url;
  // A URL that already has a query is extended: "/x?a=1" with b=2 becomes "/x?a=1&b=2".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode(query);
  return url;
}

Body json_body(const nlohmann::json& value) { return Body{"application/json", value.dump()}; }

Body form_body(const Pairs& fields) { return Body{"application/x-www-form-urlencoded", form_encode(fields)}; }

// Blocks until the transfer ends. The handlers are held by pointer and run on the calling thread,
// and either may be empty. When one fails, its error is returned unchanged, though earlier pieces
// may already have been delivered.
Result<ResponseHead> stream(const Request& request, const HeadHandler& on_head, const BodyHandler& on_body) {
  global_init();
  const auto seam_now = seam_settings();
  CurlHandle h;
  if (!h.curl) return fail("could not set up an HTTP request");
  CURL* c = h.curl;
  Transfer t;
  t.curl = c;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.stall_timeout = request.stall_timeout;
  t.max_body = request.max_body;
  Limits limits;
  // The seam can replace a time limit but not add one: a request without a timeout keeps running
  // without.
  limits.timeout = request.timeout && seam_now.timeout ? seam_now.timeout : request.timeout;

  const std::string url = with_query(request.url, request.query);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set_seam(h, seam_now);
  if (limits.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout->count()));
  if (request.method == Method::Head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.follow_redirects) {
    // A request that starts on https may only be redirected to https, while one that starts on
    // http may go to either. Without `follow_redirects` the 3xx response itself is the result.
    limits.https_only_redirects = starts_with_nocase(url, "https:");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, limits.https_only_redirects ? "https" : "http,https");
  }
  set_auth(c, request.auth);
  if (request.method == Method::Post) {
    // An empty body is still a body: a null pointer would make libcurl read standard input.
    const std::string_view bytes = request.body ? std::string_view(request.body->bytes) : std::string_view("");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data set below,
    // which stays valid because `request` outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.data());
    if (request.body)
      h.headers = curl_slist_append(h.headers, std::format("Content-Type: {}", request.body->content_type).c_str());
  }
  for (const auto& [name, value] : request.headers)
    h.headers = curl_slist_append(h.headers, std::format("{}: {}", name, value).c_str());
  if (h.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default, and without them the stall timeout would never be checked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  // The recorded reasons go first: in these cases `code` says only that a callback stopped the
  // transfer.
  if (t.handler_error) return fail(std::move(*t.handler_error));
  if (t.own_error) return fail(std::move(*t.own_error));
  if (code != CURLE_OK) {
    // The detail buffer is more exact but may stay empty; the general text for the code then
    // stands in.
    std::string what = scrub(detail[0] != '\0' ? detail : curl_easy_strerror(code), url);
    auto e = transport_error(t, limits, code, std::move(what));
    http_client_logger()->debug("request failed: {}", e.message());
    return fail(std::move(e));
  }
  // A response without a body (a HEAD, an empty file) reaches the handler here.
  if (!deliver_head(t)) return fail(std::move(t.handler_error ? *t.handler_error : *t.own_error));
  return *t.head;
}

Result<ResponseHead> head(Request request) {
  request.method = Method::Head;
  return stream(request, {}, {});
}

// Gathers the whole body in memory, so only the request's `max_body` bounds its size. If the
// transfer fails midway, the part already received is dropped with the error.
Result<Response> send(const Request& request) {
  Response response;
  auto on_body = [&](std::span<const char> piece) -> Result<void> {
    response.body.append(piece.data(), piece.size());
    return {};
  };
  auto head = NIMBREL_TRY(stream(request, {}, on_body));
  response.status = head.status;
  return response;
}

Result<void> check_status(const Response& response) {
  if (response.success()) return {};
  return fail(std::format("HTTP status {}", status_text(response.status)));
}

// Does not look at the status: call `check_status` first, or an error page is parsed as if it were
// the answer.
Result<nlohmann::json> json_of(const Response& response) {
  return with_context(json_depth::parse(response.body), "decode the response body");
}

namespace test_seam {

// Replaces the settings as a whole, for requests that start afterwards.
void install(Settings settings) {
  std::lock_guard lock(seam_mu);
  seam = std::move(settings);
}

void clear() { install({}); }

}  // namespace test_seam

}  // namespace nimbrel::http
