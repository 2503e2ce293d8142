#pragma once
// The module's logger, "nimbrel::transcriber".
#include <memory>

#include <spdlog/spdlog.h>

namespace nimbrel::transcriber {

const std::shared_ptr<spdlog::logger>& logger();

}  // namespace nimbrel::transcriber
