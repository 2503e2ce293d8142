#include "commands/models.hpp"

namespace nimbrel::commands::models {

std::vector<Command> rows() {
  using enum ArgKind;
  return {
      later("list_models"),
      later("model_downloaded", {{"name", Text}}),
      later("download_model", {{"name", Text}}, kAsync),
      later("delete_model", {{"name", Text}}),
  };
}

}  // namespace nimbrel::commands::models
