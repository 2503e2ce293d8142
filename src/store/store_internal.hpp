#pragma once
// Helpers shared by the store's own source files.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>
#include <optional>
#include <string_view>

#include "store/day_file.hpp"

namespace nimbrel::store {

// Parses one day-file line; with keep_text false the text is checked but not kept.
// `zone` is the machine's zone looked up once by the caller (none: looked up here).
std::optional<Record> parse_record_impl(std::string_view line, bool keep_text,
                                        const Zone* zone = nullptr);

// The readable records of a day file's contents, in file order; with keep_text false the texts
// are checked but not kept (store.cpp).
// With `unread`, the unreadable lines (not the blank ones) too, each with its position.
std::vector<Record> parse_records(std::string_view contents, bool keep_text,
                                  std::vector<UnreadLine>* unread = nullptr);
// The readable records of a day file's contents that start at or after `from` and before `to`,
// in file order; only those lines are parsed whole (store.cpp).
std::vector<Record> parse_records_between(std::string_view contents, SysNanos from, SysNanos to);
// The records of a day file's contents that decide its spans (the lines that can carry a
// marker, and the last readable line), without text; spans_in_records gives the same spans for
// them as for the whole file (store.cpp, beside read_records).
std::vector<Record> span_records_in(std::string_view contents);

// The days that have a day file in the open folder `dir_fd` (which is `dir`), ascending; links
// and what is no file (a FIFO, a socket, a device, a folder) are skipped, each with a warning
// naming it, so that one stray entry named like a day hides no other day. The descriptor is
// closed (store.cpp).
Result<std::vector<Day>> list_days_of(int dir_fd, const std::filesystem::path& dir);

// Sorts spans newest start first; spans with the same start keep their order (store_spans.cpp).
void sort_newest_first(std::vector<Span>& spans);

// Day files are never followed through symbolic links: a link in a day file's place is skipped
// by every reader (as if the day had no file) and refused by every writer, each time with a
// warning, so that a line never lands in the file a link points to. (store.cpp)
// Warns that the link at `path` is skipped.
void warn_skipped_link(const std::filesystem::path& path);
// Whether `path` is a link, warning that it is skipped.
bool skipped_link(const std::filesystem::path& path);
// The bytes of a day file; none when there is no file or it is a link.
Result<std::optional<std::string>> read_day_bytes(const std::filesystem::path& path);

// What line_at gives when no line matches.
inline constexpr std::size_t npos = std::size_t(-1);
// The index of the first record that starts at the instant, or npos (store_spans.cpp).
std::size_t line_at(const std::vector<Record>& records, const LocalTime& at);
// The failure "no transcript line at {at}".
std::unexpected<Error> no_line(const LocalTime& at);

}  // namespace nimbrel::store
