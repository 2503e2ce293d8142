/*
 * Each public call settles on one feed text under the body lock, downloaded or still fresh in the
 * shared slot, then releases the lock and has the reader work from its own pointer to that text.
 */
#include "calendar/ics_provider.hpp"

#include "http/http_client.hpp"

namespace nimbrel::calendar::ics {

IcsProvider::IcsProvider(std::string url, std::filesystem::path reader, Clock now, ReaderWalls walls)
    : url_(std::move(url)), now_(std::move(now)), reader_(std::move(reader), walls) {}

Result<std::string> IcsProvider::download() const {
  http::Request request;
  request.url = url_;
  request.headers = {{"User-Agent", kUserAgent}};
  request.timeout = kFetchTimeout;
  request.max_body = kMaxFeedBytes;
  auto response = NIMBREL_TRY(with_context(http::send(request), "fetch ICS feed"));
  if (response.status >= 400) NIMBREL_TRY(with_context(http::check_status(response), "fetch ICS feed"));
  return std::move(response.body);
}

Result<std::optional<std::string>> IcsProvider::check(Date date) {
  // Shared ownership keeps this text alive through the unlocked reads below, even if another
  // thread replaces the slot meanwhile.
  std::shared_ptr<const FeedText> text;
  {
    std::lock_guard lock(body_mu_);
    text = std::make_shared<const FeedText>(NIMBREL_TRY(download()));
    body_ = Body{now_(), text};
  }
  NIMBREL_TRY(reader_.events(text, date));
  return reader_.name(text);
}

Result<std::vector<CalendarEvent>> IcsProvider::events_for_day(Date date) {
  std::shared_ptr<const FeedText> text;
  {
    std::lock_guard lock(body_mu_);
    // Taken once the lock is held, so a caller that waited out another's download measures that
    // new body's age.
    const auto now = now_();
    if (body_ && now - body_->fetched_at < kReuseFor) {
      text = body_->text;
    } else {
      text = std::make_shared<const FeedText>(NIMBREL_TRY(download()));
      // The clock is read again: stamped with `now`, a body that took 20 s to arrive would be
      // reused for only 40 s more.
      body_ = Body{now_(), text};
    }
  }
  return reader_.events(text, date);
}

}  // namespace nimbrel::calendar::ics
