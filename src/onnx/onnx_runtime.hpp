#pragma once
// A thin layer over ONNX Runtime shared by the networks the program runs (voice activity,
// speech recognition, speaker segmentation). One process-wide runtime environment; sessions
// built from a model file or from model bytes in memory; owned float, 64-bit and 32-bit integer
// tensors of any rank (rank 0 included); inputs by name or by position; outputs by name; what a
// model declares of its inputs and outputs (types and shapes), for checking a network's interface.
// Every runtime failure comes back as an Error whose message is ONNX Runtime's own text.
// The runtime's headers stay out of this one.
//
// One process-wide `Ort::Env`, made on first use and never destroyed; the runtime's own log lines
// go to the `nimbrel::onnx` logger. The runtime's headers stay inside the .cpp.
//
// `Session::from_file` / `from_bytes` with a `SessionOptions` (graph optimisation level in the
// runtime's numbering, intra- and inter-op threads). `run` takes `Inputs` (by name or by position
// in the model's input list; borrowed tensors, read in place) and returns the named outputs as
// owned `Tensor`s (float, int64 or int32, any rank, rank 0 included) in the order asked.
//
// `SessionOptions::spin_between_runs` (on by default, as the runtime has it) is off for the
// voice-activity detector, which runs 33 times a second: its threads then sleep between runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::onnx_runtime {

// How a session is built. `optimization_level` is ONNX Runtime's own numbering: 0 disabled,
// 1 basic, 2 extended, 3 layout, 99 all. A thread count of 0 leaves the runtime's default.
struct SessionOptions {
  int optimization_level = 3;
  int intra_op_threads = 0;
  int inter_op_threads = 0;
  // Whether the intra-op threads spin between runs instead of sleeping. Spinning answers the
  // next run a little sooner but burns processor time: off for sessions run many times a
  // second on a live stream (the voice-activity detector: 33 small runs a second).
  bool spin_between_runs = true;
};

enum class ElementType { Float, Int64, Int32 };

// An owned tensor: a shape (empty for a scalar) and its elements in row-major order.
class Tensor {
 public:
  // Fails when the element count does not match the shape or a dimension is negative.
  static Result<Tensor> of_floats(std::vector<std::int64_t> shape, std::vector<float> data);
  static Result<Tensor> of_int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> data);
  static Result<Tensor> of_int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> data);
  // A zero-filled float tensor.
  static Result<Tensor> zeros(std::vector<std::int64_t> shape);
  // A rank-0 tensor holding one 64-bit integer.
  static Tensor scalar_int64(std::int64_t value);

  ElementType type() const;
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t element_count() const;

  // The elements; empty when the tensor holds the other element type.
  std::span<const float> floats() const;
  std::span<float> floats();
  std::span<const std::int64_t> int64s() const;
  std::span<std::int64_t> int64s();
  std::span<const std::int32_t> int32s() const;
  std::span<std::int32_t> int32s();

  // Gives the tensor a new shape of the same element count; fails otherwise and keeps the old.
  Result<void> reshape(std::vector<std::int64_t> shape);

  friend bool operator==(const Tensor&, const Tensor&) = default;

 private:
  friend class Session;
  // The factories and element views, one for each element type.
  template <class T>
  static Result<Tensor> make(std::vector<std::int64_t> shape, std::vector<T> data);
  template <class T>
  std::span<T> view();
  template <class T>
  std::span<const T> view() const;

  using Data = std::variant<std::vector<float>, std::vector<std::int64_t>, std::vector<std::int32_t>>;
  Tensor(std::vector<std::int64_t> shape, Data data) : shape_(std::move(shape)), data_(std::move(data)) {}
  std::vector<std::int64_t> shape_;
  Data data_;
};

// The number of elements a shape holds (1 for a scalar), or none for a negative dimension.
Result<std::size_t> element_count_of(std::span<const std::int64_t> shape);
// "(2, 1, 64)" for logs and errors.
std::string format_shape(std::span<const std::int64_t> shape);

// The inputs of one run, each matched to a model input by name or by its position in the
// model's input list. The tensors are borrowed and must outlive the run.
class Inputs {
 public:
  Inputs& add(std::string name, const Tensor& tensor);
  Inputs& add(std::size_t position, const Tensor& tensor);

 private:
  friend class Session;
  static constexpr std::size_t by_name = static_cast<std::size_t>(-1);
  struct Entry {
    std::string name;        // used when position is by_name
    std::size_t position;
    const Tensor* tensor;
  };
  std::vector<Entry> entries_;
};

// What a model declares of one of its inputs or outputs: the name, whether it is a tensor,
// the element type as ONNX names it ("float", "int64", "double", …) and the shape, with -1 for
// a dimension the model leaves open ("num_samples").
struct ValueInfo {
  std::string name;
  bool tensor = false;
  std::string element_type;
  std::vector<std::int64_t> shape;
};

// One ONNX Runtime session. Movable, not copyable. Run it from one thread at a time.
class Session {
 public:
  static Result<Session> from_file(const std::filesystem::path& model, const SessionOptions& options);
  static Result<Session> from_bytes(std::span<const unsigned char> model, const SessionOptions& options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The model's input and output names, in the model's order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;
  bool has_output(std::string_view name) const;
  // The model's declared inputs and outputs, in the model's order.
  std::vector<ValueInfo> describe_inputs() const;
  std::vector<ValueInfo> describe_outputs() const;

  // Runs the model and returns the named outputs in the order asked. A position beyond the
  // model's inputs, an output the model does not have or any runtime failure is an error.
  Result<std::vector<Tensor>> run(const Inputs& inputs, std::span<const std::string> outputs);
  Result<std::vector<Tensor>> run(const Inputs& inputs, std::initializer_list<std::string> outputs) {
    return run(inputs, std::span<const std::string>(outputs.begin(), outputs.size()));
  }

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The version text of the loaded runtime library ("1.23.2").
std::string runtime_version();

}  // namespace nimbrel::onnx_runtime
