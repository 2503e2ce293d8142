#pragma once
// Deciding whether a calendar event is a meeting worth a span, a placeholder block, or
// undecided, from its conferencing text, its attendees and its title. Pure; cannot fail.
//
// `classify`: conferencing markers in the lower-cased text, then the attendee set (two distinct
// trimmed, lower-cased addresses make a meeting; a present list with fewer is a hold), then the
// title lower-cased, folded (Latin diacritics from U+00DF to U+021B), trimmed, against 15 hold
// titles, 26 phrases and 95 words (tokens are runs of Unicode alphanumerics, ICU).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"

namespace nimbrel::calendar {

// `attendees`: the invited addresses; absent and present-but-empty differ (an empty list says
// hold). `text`: the source's joined link, location, description and conference fields.
MeetingEvidence classify(const std::optional<std::vector<std::string>>& attendees, std::string_view text,
                         std::string_view title);

// The title as the title rules compare it: lower-cased, Latin letters with diacritics folded to
// their base letters (Oběd → obed, Straße → strasse), trimmed of white space.
std::string prepare_title(std::string_view title);

}  // namespace nimbrel::calendar
