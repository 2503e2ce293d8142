#pragma once
// The desktop's default handlers: a URL in the default browser, a file with its default
// application, a file shown in the file manager. Call them on the main thread.
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace nimbrel::shell {

// Opens a file or folder with the desktop's default handler for it.
Result<void> launch_path(const std::filesystem::path& path);

// Opens a URL with the desktop's default handler for its scheme.
Result<void> launch_uri(const std::string& url);

// Shows a file selected in the file manager (org.freedesktop.FileManager1), else opens the
// folder that holds it.
Result<void> show_in_file_manager(const std::filesystem::path& path);

}  // namespace nimbrel::shell
