// The ONNX Runtime layer, on the voice-activity network and on a small identity model that
// python3-onnx writes at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>

#include "onnx/onnx_runtime.hpp"
#include "silero/embedded_model.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using namespace nimbrel::onnx_runtime;
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

namespace {

// A model with an int64 input "a", a float input "b" and an int32 input "c", returned unchanged
// as "a_out", "b_out" and "c_out"; all of any shape.
fs::path write_identity_model(const fs::path& dir) {
  auto path = dir / "identity.onnx";
  // The shell wraps the script in single quotes, so the Python inside uses double quotes only, and
  // a single quote in the path would end the script early. std::format fills the one brace pair
  // with the path; any literal brace added to the Python would have to be doubled.
  auto script = std::format(R"(python3 -c '
import onnx
from onnx import helper, TensorProto as T
g = helper.make_graph(
    [helper.make_node("Identity", [n], [n + "_out"]) for n in "abc"],
    "identity",
    [helper.make_tensor_value_info(n, t, None) for n, t in zip("abc", (T.INT64, T.FLOAT, T.INT32))],
    [helper.make_tensor_value_info(n + "_out", t, None) for n, t in zip("abc", (T.INT64, T.FLOAT, T.INT32))])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.save(m, "{}")
')",
                            path.string());
  // A failed ASSERT returns without a value, which a function returning a path can't do, so this
  // is an EXPECT and the path is handed back even when the script failed.
  EXPECT_EQ(std::system(script.c_str()), 0) << script;
  return path;
}

Session vad_session(SessionOptions options = {.optimization_level = 3, .intra_op_threads = 1}) {
  auto s = Session::from_bytes(silero::embedded_model(), options);
  EXPECT_TRUE(s) << s.error().describe();
  return std::move(*s);
}

// One set of inputs the network accepts: 480 samples, which is 30 ms at 16000 Hz, and a zero state
// of 2 x 1 x 64 = 128 values in each of h and c. Tensor::of_floats fails when shape and value
// count disagree, so the 480 in the shape and in the vector must change together.
struct VadInputs {
  Tensor frame = *Tensor::of_floats({1, 480}, std::vector<float>(480, 0.01f));
  Tensor sr = Tensor::scalar_int64(16000);
  Tensor h = *Tensor::zeros({2, 1, 64});
  Tensor c = *Tensor::zeros({2, 1, 64});
};

TEST(OnnxRuntime, NamesInModelOrder) {
  auto s = vad_session();
  // The other tests add inputs by position, so they rest on this order: 0 is "input", 1 "sr", 2
  // "h" and 3 "c".
  EXPECT_EQ(s.input_names(), (std::vector<std::string>{"input", "sr", "h", "c"}));
  EXPECT_EQ(s.output_names(), (std::vector<std::string>{"output", "hn", "cn"}));
  EXPECT_TRUE(s.has_output("hn"));
  EXPECT_FALSE(s.has_output("logits"));
}

TEST(OnnxRuntime, InputsByPositionAndByNameAgree) {
  auto s = vad_session();
  VadInputs in;
  Inputs by_position;
  by_position.add(0, in.frame).add(1, in.sr).add(2, in.h).add(3, in.c);
  Inputs by_name;
  // Added in a different order from the model's, so the runs can agree only if names, not the
  // order of the calls, decide where each tensor goes.
  by_name.add("c", in.c).add("h", in.h).add("input", in.frame).add("sr", in.sr);

  auto a = s.run(by_position, {"output", "hn", "cn"});
  ASSERT_TRUE(a) << a.error().describe();
  auto b = s.run(by_name, {"cn", "output"});
  ASSERT_TRUE(b) << b.error().describe();

  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ(a->at(0).shape(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(a->at(1).shape(), (std::vector<std::int64_t>{2, 1, 64}));
  EXPECT_EQ(a->at(0).type(), ElementType::Float);
  ASSERT_EQ(b->size(), 2u);
  // Results come back in the order asked for, not in model order: b holds {"cn", "output"}, so
  // b[0] matches a[2] and b[1] matches a[0].
  EXPECT_EQ(b->at(0), a->at(2));
  EXPECT_EQ(b->at(1), a->at(0));
  float p = a->at(0).floats()[0];
  EXPECT_GE(p, 0.0f);
  EXPECT_LE(p, 1.0f);
}

TEST(OnnxRuntime, FromFileMatchesFromBytes) {
  TempDir dir;
  auto path = dir.path() / "vad.onnx";
  {
    auto bytes = silero::embedded_model();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the session opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  auto s = Session::from_file(path, {.optimization_level = 99, .intra_op_threads = 2, .inter_op_threads = 1});
  ASSERT_TRUE(s) << s.error().describe();
  VadInputs in;
  Inputs inputs;
  inputs.add(0, in.frame).add(1, in.sr).add(2, in.h).add(3, in.c);
  auto from_file = s->run(inputs, {"output"});
  auto from_bytes = vad_session().run(inputs, {"output"});
  ASSERT_TRUE(from_file && from_bytes);
  // The two sessions differ in optimisation level and thread count, which can change the rounding
  // of float arithmetic, so the results are compared within 1e-5 rather than exactly.
  EXPECT_NEAR(from_file->at(0).floats()[0], from_bytes->at(0).floats()[0], 1e-5);
}

TEST(OnnxRuntime, IntegersAndRankZeroRoundTrip) {
  TempDir dir;
  auto s = Session::from_file(write_identity_model(dir.path()), {});
  ASSERT_TRUE(s) << s.error().describe();
  auto scalar = Tensor::scalar_int64(-42);
  auto matrix = *Tensor::of_floats({2, 3}, {1, 2, 3, 4, 5, 6});
  auto ints = *Tensor::of_int32s({1, 1}, {-7});
  Inputs inputs;
  // The model declares a, b, c; inputs and outputs both use the order b, a, c, so index 0 below is
  // the float matrix and index 1 the scalar.
  inputs.add("b", matrix).add("a", scalar).add("c", ints);
  auto out = s->run(inputs, {"b_out", "a_out", "c_out"});
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(out->at(0), matrix);
  EXPECT_EQ(out->at(1), scalar);
  EXPECT_TRUE(out->at(1).shape().empty());
  EXPECT_EQ(out->at(1).int64s()[0], -42);
  // Asking a tensor for values of another element type gives an empty view, not a conversion or
  // the raw bytes read as floats.
  EXPECT_TRUE(out->at(1).floats().empty());
  EXPECT_EQ(out->at(2), ints);
  EXPECT_EQ(out->at(2).type(), ElementType::Int32);
  EXPECT_EQ(out->at(2).int32s()[0], -7);
  EXPECT_TRUE(out->at(2).int64s().empty());
}

TEST(OnnxRuntime, ErrorsCarryTheRuntimeMessage) {
  auto s = vad_session();
  VadInputs in;
  // The last dimension is 32 where the model wants 64. The tensor itself is valid, so the failure
  // comes from the run and not from building it.
  auto bad_h = *Tensor::zeros({2, 1, 32});
  struct Case {
    std::string name;
    std::function<Result<std::vector<Tensor>>()> run;
    std::string expect;  // text the message holds
  };
  // The lambdas capture the session and tensors by reference and run in the loop below, while
  // those are still alive. Position 4 is the first one past the end, as the four inputs are 0 to
  // 3. The other cases look only for the offending name or one word, so they don't depend on the
  // full wording.
  std::vector<Case> cases{
      {"position beyond the inputs",
       [&] { Inputs i; i.add(4, in.frame); return s.run(i, {"output"}); },
       "no model input at position 4 (the model has 4)"},
      {"unknown output", [&] { Inputs i; i.add(0, in.frame).add(1, in.sr).add(2, in.h).add(3, in.c); return s.run(i, {"logits"}); },
       "logits"},
      {"unknown input", [&] { Inputs i; i.add("frames", in.frame); return s.run(i, {"output"}); }, "frames"},
      {"state of the wrong shape", [&] { Inputs i; i.add(0, in.frame).add(1, in.sr).add(2, bad_h).add(3, in.c); return s.run(i, {"output"}); },
       "dimensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }

  TempDir dir;
  auto missing = Session::from_file(dir.path() / "absent.onnx", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent.onnx"), std::string::npos) << missing.error().message();

  // Level 5 is refused rather than rounded to a known level, while FromFileMatchesFromBytes loads
  // with 99.
  auto level = Session::from_bytes(silero::embedded_model(), {.optimization_level = 5});
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().message(), "unknown graph optimisation level 5");
}

TEST(OnnxRuntime, TensorShapes) {
  // Shape and data must agree: {2, 2} needs 4 values and gets 3. A negative dimension is refused
  // even with no data.
  EXPECT_FALSE(Tensor::of_floats({2, 2}, {1, 2, 3}));
  EXPECT_FALSE(Tensor::of_int64s({-1}, {}));
  auto t = *Tensor::of_floats({1, 128}, std::vector<float>(128, 1.0f));
  // 2 x 1 x 60 is 120, not 128, so the reshape fails and must leave the old shape in place. 2 x 1
  // x 64 is 128, and that call changes the tensor itself.
  auto wrong = t.reshape({2, 1, 60});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "cannot reshape 128 elements of shape (1, 128) into (2, 1, 60)");
  EXPECT_EQ(t.shape(), (std::vector<std::int64_t>{1, 128}));
  ASSERT_TRUE(t.reshape({2, 1, 64}));
  EXPECT_EQ(t.shape(), (std::vector<std::int64_t>{2, 1, 64}));
  // A scalar has no dimensions, and the product of none is 1, so it counts as one element, not
  // zero.
  EXPECT_EQ(Tensor::scalar_int64(7).element_count(), 1u);
}

}  // namespace
