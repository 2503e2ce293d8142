/*
 * Looks the logger up on the first call and keeps it.
 */
#include "transcriber/logger.hpp"

#include "core/log.hpp"

namespace nimbrel::transcriber {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("nimbrel::transcriber");
  return l;
}

}  // namespace nimbrel::transcriber
