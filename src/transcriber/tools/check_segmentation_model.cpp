// Build-time check of a speaker-segmentation network before it is compiled into the program:
//   check_segmentation_model MODEL.onnx
// The network fits when it has one float input of rank 3 (the splitter passes [1, 1, n] by
// position, whatever its name) and a float output "logits" of rank 3 whose last dimension is 7
// (the seven speaker sets per frame). Any network with that interface serves, whatever its size
// or weights. Exits 0 when it fits; otherwise names every difference on standard error, one a
// line, and exits 1 (2 for a wrong command line).
#include <cstdio>
#include <format>
#include <string>
#include <vector>

#include "onnx/onnx_runtime.hpp"

namespace {

namespace ort = nimbrel::onnx_runtime;

// A declared shape, its open dimensions shown as "?": "(?, ?, 7)".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += shape[i] < 0 ? "?" : std::to_string(shape[i]);
  }
  return s + ")";
}

std::string names(const std::vector<ort::ValueInfo>& values) {
  std::string s;
  for (const auto& v : values) s += (s.empty() ? "`" : ", `") + v.name + "`";
  return s.empty() ? "none" : s;
}

// The differences of one declared value from a float tensor of rank 3.
void check_float_rank3(const ort::ValueInfo& v, const char* what, std::vector<std::string>& out) {
  if (!v.tensor) {
    out.push_back(std::format("{} `{}` is not a tensor; it must be a float tensor of rank 3", what, v.name));
    return;
  }
  if (v.element_type != "float")
    out.push_back(std::format("{} `{}` holds {}, not float", what, v.name, v.element_type));
  if (v.shape.size() != 3)
    out.push_back(std::format("{} `{}` has rank {} {}, not 3", what, v.name, v.shape.size(), shape_text(v.shape)));
}

std::vector<std::string> differences(const ort::Session& session) {
  std::vector<std::string> out;
  const auto inputs = session.describe_inputs();
  const auto outputs = session.describe_outputs();

  if (inputs.size() != 1)
    out.push_back(std::format("it has {} inputs ({}), not one", inputs.size(), names(inputs)));
  // The splitter hands its samples to the first input.
  if (!inputs.empty()) check_float_rank3(inputs.front(), "input", out);

  const ort::ValueInfo* logits = nullptr;
  for (const auto& o : outputs)
    if (o.name == "logits") logits = &o;
  if (!logits) {
    out.push_back(std::format("it has no output named `logits` (its outputs: {})", names(outputs)));
    return out;
  }
  const std::size_t before = out.size();
  check_float_rank3(*logits, "output", out);
  if (out.size() == before) {
    const auto width = logits->shape.back();
    if (width < 0)
      out.push_back("output `logits` leaves its last dimension open; it must be 7 (the speaker sets per frame)");
    else if (width != 7)
      out.push_back(std::format("output `logits` has {} values per frame (its last dimension), not 7", width));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: check_segmentation_model MODEL.onnx\n", stderr);
    return 2;
  }
  const std::string model = argv[1];
  auto session = ort::Session::from_file(model, ort::SessionOptions{.optimization_level = 0, .intra_op_threads = 1});
  if (!session) {
    std::fprintf(stderr, "%s: cannot be loaded as an ONNX network: %s\n", model.c_str(),
                 session.error().message().c_str());
    return 1;
  }
  const auto found = differences(*session);
  if (found.empty()) return 0;
  std::fprintf(stderr, "%s: does not fit as the speaker-segmentation network:\n", model.c_str());
  for (const auto& d : found) std::fprintf(stderr, "  %s\n", d.c_str());
  return 1;
}
