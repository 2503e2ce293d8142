/*
 * Holds the model table and derives from it where a model's files lie, whether they are present
 * and how they are removed. `install_dir` is the base of the path logic: `model_path`,
 * `is_downloaded` and `remove` build on it, so a change of layout belongs there. The JSON builders
 * turn a model or a download's progress into ordered objects.
 */
#include "recording/model_catalog.hpp"

#include <system_error>

namespace nimbrel::recording::model_catalog {

namespace fs = std::filesystem;

// Whatever is not Whisper is named "parakeet", so a further engine needs its own branch here, and
// the engine checks in the path functions need the same look.
std::string_view engine_name(Engine engine) { return engine == Engine::Whisper ? "whisper" : "parakeet"; }

const std::vector<Model>& catalog() {
  // Built once, on first use, even if several threads arrive together. `find` hands out pointers
  // into this vector, which stay valid because it is const and static.
  static const std::vector<Model> models = {
      {"tiny", Engine::Whisper, "tovimark/whisper.cpp", {"ggml-tiny.bin"}, 75, true},
      {"base", Engine::Whisper, "tovimark/whisper.cpp", {"ggml-base.bin"}, 142, true},
      {"small", Engine::Whisper, "tovimark/whisper.cpp", {"ggml-small.bin"}, 466, true},
      {"medium", Engine::Whisper, "tovimark/whisper.cpp", {"ggml-medium.bin"}, 1500, true},
      {"large-v3-turbo", Engine::Whisper, "tovimark/whisper.cpp", {"ggml-large-v3-turbo.bin"}, 1620, true},
      {"large-v3", Engine::Whisper, "tovimark/whisper.cpp", {"ggml-large-v3.bin"}, 3100, true},
      {"parakeet-v3",
       Engine::Parakeet,
       "brelvane/parakeet-tdt-0.6b-v3-onnx",
       {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"},
       670,
       true},
  };
  return models;
}

const Model* find(std::string_view name) {
  for (const auto& m : catalog())
    if (m.name == name) return &m;
  return nullptr;
}

nlohmann::ordered_json to_json(const Model& model) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (auto f : model.files) files.push_back(f);
  return {{"name", model.name},       {"engine", engine_name(model.engine)}, {"repo", model.repo},
          {"files", std::move(files)}, {"size_mb", model.size_mb},           {"multilingual", model.multilingual}};
}

// With base "/data", "tiny" gives "/data/models", shared by the Whisper models, while
// "parakeet-v3" gives "/data/models/parakeet-v3".
fs::path install_dir(const fs::path& base, const Model& model) {
  auto dir = base / "models";
  if (model.engine == Engine::Parakeet) dir /= model.name;
  return dir;
}

fs::path model_path(const fs::path& base, const Model& model) {
  auto dir = install_dir(base, model);
  if (model.engine == Engine::Parakeet) return dir;
  // Needs a model with at least one file, as each Whisper entry of the table has.
  return dir / model.files.front();
}

bool is_downloaded(const fs::path& base, const Model& model) {
  const auto dir = install_dir(base, model);
  for (auto f : model.files) {
    std::error_code ec;
    // `symlink_status` looks at the entry itself and does not follow a link. If the status cannot
    // be read, `exists` gets an unknown type and answers false, so the model counts as not
    // downloaded.
    if (!fs::exists(fs::symlink_status(dir / f, ec))) return false;
  }
  return true;
}

fs::path tmp_path(const fs::path& path) {
  auto p = path;
  // `+=` appends to the file name, where `/=` would add a path component: "ggml-tiny.bin" becomes
  // "ggml-tiny.bin.download" in the same folder, so the later rename stays within it.
  p += ".download";
  return p;
}

namespace {

// Removes one entry; a missing one is no error.
Result<void> remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::io(ec));
  return {};
}

}  // namespace

Result<void> remove(const fs::path& base, const Model& model) {
  const auto dir = install_dir(base, model);
  // A Parakeet folder belongs to one model and can go whole, leftovers included. Whisper models
  // share "models", so there the files are removed by name, or other models would go too.
  if (model.engine == Engine::Parakeet) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::io(ec));
    return {};
  }
  for (auto f : model.files) {
    NIMBREL_TRY(remove_entry(dir / f));
    NIMBREL_TRY(remove_entry(tmp_path(dir / f)));
  }
  return {};
}

nlohmann::ordered_json progress_payload(const Model& model, std::uint64_t downloaded,
                                        std::optional<std::uint64_t> total) {
  nlohmann::ordered_json payload;
  payload["name"] = model.name;
  payload["downloaded"] = downloaded;
  // Both branches are wrapped as JSON because the conditional operator needs a common type; a
  // known total of 0 stays 0 and does not become null.
  payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  return payload;
}

}  // namespace nimbrel::recording::model_catalog
