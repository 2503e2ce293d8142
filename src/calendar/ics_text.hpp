#pragma once
// A feed's text made fit for libical's parser, where the parser would lose what the text says
// without a word: it keeps only the first 500 values of one EXDATE or RDATE line (a daily meeting
// cancelled on 700 days, on one line, came back on the 501st), it holds an RRULE's INTERVAL in a
// signed 16-bit field (65,537 reads as 1: every day; 32,768 to 65,535 it refuses), and of a rule
// part given twice it takes the last INTERVAL or WKST (FREQ=DAILY;INTERVAL=1;INTERVAL=65537 ran
// daily).
//
// `fit_for_parser` reads the text as the parser does, line by line with folded lines joined
// (a line break followed by a space or a tab continues the line), and rewrites only:
//  - an EXDATE or RDATE line of more than `kMostValuesALine` values, as several lines of the
//    same name and parameters holding them all in order (unfolded);
//  - an RRULE line whose INTERVAL is above `kWidestInterval`, with its value INTERVAL=32768 (the
//    first the parser refuses: the rule is bad, "INTERVAL above 32767", not another rule), or that
//    gives a rule part twice (RFC 5545 3.3.10: a part occurs at most once) or a negative INTERVAL,
//    with its value INTERVAL=0, which the parser refuses likewise ("parse RRULE").
//  - a TZOFFSETFROM or TZOFFSETTO line whose value, as libical reads it (without the white space
//    around it: blanks, tabs, and the CRs that a line ending in CR CR LF keeps before its break),
//    is no UTC offset as RFC 5545 writes it (±HHMM or ±HHMMSS, hours at most 23, minutes and
//    seconds at most 59, not -0000), with its value +240000, which the parser reads as an offset
//    past the range (libical reads any number there and makes an offset of its digits as it finds
//    them: +0099 is +01:39, +12345 is 123 hours);
//  - a NUL byte, as a U+FFFD: the parser reads a NUL-terminated text, which a NUL in one title
//    ended there;
//  - a line longer than `kLongestLine` bytes (its line break aside), the last line too, with or
//    without a line break after it, folded into lines of at most that many (a line break and a
//    space before each further piece, which the parser takes out again): the parser's time grows
//    with the square of a line's length (an inline attachment of 7 MB on one line took 10 s;
//    folded, 0.1 s);
//  - a bare CR that ends a line, as a CR LF;
//  - a fold whose line break holds more than one CR (a CR LF feed written once more ends its lines
//    in CR CR LF), as CR LF: libical takes one CR out with the fold's LF and leaves the others in
//    the line ("+01\r\r\n 00" read as "+01\r00", one minute; a folded name, rule or list of
//    dates cut); the CRs before a line's last break it drops itself.
// Lines end where libical ends them: at an LF (a CR before it belongs to the break; a CR
// elsewhere in such a line is content, so up to its last LF a feed of LF CR or mixed line ends
// reads as libical reads it), and, after the text's last LF only, at a CR (a feed whose lines end
// in a bare CR). A text whose first line ends in a bare CR (its first line as libical reads it,
// up to the first LF, holds a CR before the CRs of that break: a feed of bare CRs with a stray LF
// in a title or after its last line) is read as its CR LF twin throughout: every bare CR ends a
// line, as every LF does (libical read it as one line up to that LF: an empty calendar, or none,
// without a word). A text that begins with a CR LF, LF, CR CR LF or LF CR line, whose values may
// hold bare CRs, is read as before.
// libical reads at most 78 bytes of such a line, losing the byte after them, and looks for an LF
// through the whole rest of the text for each 78 bytes: written with CR LF, those lines read whole
// (as the same text written with CR LF reads) and at the speed of any other. Rewritten lines there
// end in a bare CR, as the lines of their place do, until their CRs are written as CR LF with the
// others.
// Names are matched ignoring ASCII case, and a value begins after the first colon outside a
// quoted parameter value. Everything else is copied as it is. None when nothing needs a change
// (a feed's usual case: three passes over the text, no copy).
//
// No threads, no locks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::calendar::ics {

// The most values of one EXDATE or RDATE line libical keeps.
inline constexpr std::size_t kMostValuesALine = 500;
// The widest INTERVAL libical holds as written (a signed 16-bit field).
inline constexpr long kWidestInterval = 32'767;
// The longest line handed to the parser.
inline constexpr std::size_t kLongestLine = 4096;

std::optional<std::string> fit_for_parser(std::string_view text);

// Of `fit_for_parser`, the NULs, the long lines and the lines ending in a bare CR alone (not the
// folds of CR CR LF lines, nor the rewritten lines); none when the text has none of these. What
// libical reads of the text after it is what it reads of the text itself (NULs aside), or, where
// the text has lines ending in a bare CR, of the text with those line breaks written as CR LF
// (every bare CR, in a text whose first line ends in one).
std::optional<std::string> text_mend_bytes(std::string_view text);

}  // namespace nimbrel::calendar::ics
