#pragma once
// Helpers shared by the store's own source files.
#include <chrono>
#include <optional>
#include <string_view>

#include "store.hpp"

namespace nimbrel::store {

// Parses one day-file line; with keep_text false the text is checked but not kept.
std::optional<Record> parse_record_impl(std::string_view line, bool keep_text,
                                        const std::chrono::time_zone* zone);

}  // namespace nimbrel::store
