// The build's check of a speaker-segmentation network before it is compiled in
// (tools/check_segmentation_model), run as the build runs it on the generated networks: the
// network with the splitter's interface passes whatever its size, and each misfit is named.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::filesystem::path check_models = NIMBREL_TEST_MODELS "/segmentation";

struct CheckRun {
  int status = -1;
  std::string err;
};

CheckRun check_network(const std::filesystem::path& model) {
  CheckRun r;
  std::string line = std::string("'") + NIMBREL_CHECK_SEGMENTATION_MODEL + "' '" + model.string() + "' 2>&1 >/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.err.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(SegmentationCheck, TheFittingNetworkPassesAndEachMisfitIsNamed) {
  struct Case {
    std::string file;
    std::vector<std::string> differences;  // none: the network fits
  } cases[] = {
      {"segmentation.onnx", {}},
      {"misfits/input_rank_2.onnx", {"input `input_values` has rank 2 (?, ?), not 3"}},
      {"misfits/two_inputs.onnx", {"it has 2 inputs (`input_values`, `state`), not one"}},
      {"misfits/integer_input.onnx", {"input `input_values` holds int64, not float"}},
      {"segmentation_no_logits.onnx", {"it has no output named `logits` (its outputs: `scores`)"}},
      {"misfits/logits_width_5.onnx", {"output `logits` has 5 values per frame (its last dimension), not 7"}},
      {"misfits/logits_rank_2.onnx", {"output `logits` has rank 2 (?, 7), not 3"}},
  };
  for (const auto& c : cases) {
    const auto model = check_models / c.file;
    ASSERT_TRUE(std::filesystem::exists(model)) << model;
    auto run = check_network(model);
    if (c.differences.empty()) {
      EXPECT_EQ(run.status, 0) << c.file;
      EXPECT_EQ(run.err, "") << c.file;
      continue;
    }
    std::string expected = model.string() + ": does not fit as the speaker-segmentation network:\n";
    for (const auto& d : c.differences) expected += "  " + d + "\n";
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_EQ(run.err, expected) << c.file;
  }
}

TEST(SegmentationCheck, AFileThatIsNoNetworkFails) {
  // A folder where the network should be.
  auto run = check_network(check_models);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind(check_models.string() + ": cannot be loaded as an ONNX network: ", 0), 0u) << run.err;
}

}  // namespace
