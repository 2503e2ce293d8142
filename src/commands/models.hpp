#pragma once
// Speech model commands: the catalog, downloads and deletion. Not built yet: each answers that
// it is not available.
#include <vector>

#include "commands/command.hpp"

namespace nimbrel::commands::models {

// list_models, model_downloaded, download_model, delete_model.
std::vector<Command> rows();

}  // namespace nimbrel::commands::models
