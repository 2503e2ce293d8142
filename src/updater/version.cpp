/*
 * Parses version texts, writes them back and orders them by the rules of semantic versioning.
 * Parsing cuts the text from the right, first the build part, then the pre-release, and what
 * remains must be three numbers. Because it refuses leading zeros, the comparison can order
 * numeric identifiers by length without converting them.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <format>
#include <tuple>

namespace nimbrel::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits without a leading zero (but "0" itself), within 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not; from_chars then refuses values above 18446744073709551615.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    // Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks refuse the
    // empty one.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::string Version::text() const {
  std::string s = std::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Version> parse_version(std::string_view text) {
  auto invalid = [&] { return fail(std::format("invalid version: {}", text)); };
  std::string_view s = text;
  // One leading "v" is dropped and not remembered: "v1.2.0" is written back as "1.2.0".
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  // Cut off before the search for '-', because a build part may contain one: "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!is_identifier(id)) return invalid();
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  // The first dash splits; later ones belong to the identifiers, so "1.0.0-x-y" has the single
  // identifier "x-y".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      // A numeric identifier has no leading zero.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return invalid();
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return invalid();
  return v;
}

// The build part is not compared: "1.0.0+a" and "1.0.0+b" come out equal.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release comes after its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    // Two numbers are compared as numbers: "9" comes before "10" by length, where plain text order
    // would reverse them.
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Numeric identifiers: the longer one is larger (no leading zeros), else by digits.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier comes before one with letters, so "1.0.0-1" is older than "1.0.0-rc".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list is newer: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace nimbrel::updater
