/*
 * Loads models, runs them and converts between the runtime's values and owned tensors. Both ways
 * of loading share one routine, which checks the options, fetches the shared environment, builds
 * the session and caches its input and output names. A run turns its inputs into names and
 * borrowed buffers, calls the runtime and copies the results out, so the returned tensors do not
 * depend on the runtime's memory. Runtime exceptions thrown while building or running are caught
 * and returned as errors.
 */
#include "onnx/onnx_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <format>
#include <mutex>
#include <optional>

#include <onnxruntime_cxx_api.h>

#include "core/log.hpp"
#include "onnx/schema_notice_filter.hpp"

namespace nimbrel::onnx_runtime {

namespace {

const std::shared_ptr<spdlog::logger>& onnx_runtime_logger() {
  static const auto l = log::get("nimbrel::onnx");
  return l;
}

// The runtime's own log lines go to the module's logger.
void forward_runtime_log(void*, OrtLoggingLevel severity, const char* category, const char*,
                         const char* location, const char* message) {
  // The runtime's information lines are demoted to debug, and its fatal ones share the error
  // level.
  auto level = spdlog::level::trace;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: level = spdlog::level::trace; break;
    case ORT_LOGGING_LEVEL_INFO: level = spdlog::level::debug; break;
    case ORT_LOGGING_LEVEL_WARNING: level = spdlog::level::warn; break;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: level = spdlog::level::err; break;
  }
  // A null text is replaced by an empty one, because a null character pointer must not be
  // formatted.
  onnx_runtime_logger()->log(level, "[{}] {} ({})", category ? category : "", message ? message : "",
                location ? location : "");
}

// The one environment of the process, created on first use and kept to the end (sessions may
// live in static objects, so it is never destroyed).
Result<Ort::Env*> environment() {
  // A runtime failure is caught inside the once-block, so the block counts as done: creation is
  // not tried again, and later calls return the same stored message.
  static std::once_flag once;
  static Ort::Env* env = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    try {
      env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "nimbrel", forward_runtime_log, nullptr);
    } catch (const Ort::Exception& e) {
      failure = e.what();
    }
  });
  if (!env) return fail(failure);
  return env;
}

// The runtime hands out each name in memory from its allocator, freed when `name` leaves scope, so
// the text is copied into a string first.
std::vector<std::string> names_of(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < count; ++i) {
    auto name = inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
    names.emplace_back(name.get());
  }
  return names;
}

// The level is cast unchecked, so check_level must have accepted it before; Session::Impl::open
// sees to that order. Thread counts of zero or less are not passed on, and the spinning entry is
// written only to turn spinning off.
Ort::SessionOptions build_options(const SessionOptions& options) {
  Ort::SessionOptions so;
  so.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(options.optimization_level));
  if (options.intra_op_threads > 0) so.SetIntraOpNumThreads(options.intra_op_threads);
  if (options.inter_op_threads > 0) so.SetInterOpNumThreads(options.inter_op_threads);
  if (!options.spin_between_runs) so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return so;
}

// T must be the tensor's real element type, as the data pointer is simply read as T; Session::run
// chooses it from the type the runtime reports.
template <class T>
std::vector<T> copy_out(const Ort::Value& value, std::size_t count) {
  const T* p = value.GetTensorData<T>();
  return std::vector<T>(p, p + count);
}

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return std::format("element type {}", static_cast<int>(type));
  }
}

// One declared input or output; open dimensions come back as -1.
ValueInfo value_info(std::string name, const Ort::TypeInfo& type) {
  // Sequences, maps and other non-tensor values have no single element type or shape to ask for,
  // so those fields stay empty.
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) return ValueInfo{std::move(name), false, {}, {}};
  auto tensor = type.GetTensorTypeAndShapeInfo();
  return ValueInfo{std::move(name), true, element_type_name(tensor.GetElementType()), tensor.GetShape()};
}

Result<void> check_level(int level) {
  if (level == 0 || level == 1 || level == 2 || level == 3 || level == 99) return {};
  return fail(std::format("unknown graph optimisation level {}", level));
}

}  // namespace

// ---- Tensor ----

Result<std::size_t> element_count_of(std::span<const std::int64_t> shape) {
  // Starting at 1 makes the empty shape of a scalar count as one element. (2, 1, 64) gives 128,
  // and a zero dimension gives 0.
  std::size_t count = 1;
  for (auto d : shape) {
    // A negative dimension, such as the -1 of an open one, would turn into a huge count when cast
    // to an unsigned type.
    if (d < 0) return fail(std::format("negative dimension in shape {}", format_shape(shape)));
    count *= static_cast<std::size_t>(d);
  }
  return count;
}

std::string format_shape(std::span<const std::int64_t> shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

namespace {
// The typed factories pass through this check, so a tensor's shape and data agree from the start:
// shape (2, 3) takes six elements and refuses five.
template <class T>
Result<void> check_count(std::span<const std::int64_t> shape, const std::vector<T>& data) {
  auto count = element_count_of(shape);
  if (!count) return fail(count.error());
  if (*count != data.size())
    return fail(std::format("{} elements do not fit the shape {}", data.size(), format_shape(shape)));
  return {};
}
}  // namespace

template <class T>
Result<Tensor> Tensor::make(std::vector<std::int64_t> shape, std::vector<T> data) {
  if (auto ok = check_count(shape, data); !ok) return fail(ok.error());
  return Tensor(std::move(shape), std::move(data));
}

Result<Tensor> Tensor::of_floats(std::vector<std::int64_t> shape, std::vector<float> data) {
  return make(std::move(shape), std::move(data));
}
Result<Tensor> Tensor::of_int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> data) {
  return make(std::move(shape), std::move(data));
}
Result<Tensor> Tensor::of_int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> data) {
  return make(std::move(shape), std::move(data));
}

// The data is sized from the shape itself, so no further check is needed; the count must be taken
// before the shape is moved away.
Result<Tensor> Tensor::zeros(std::vector<std::int64_t> shape) {
  auto count = element_count_of(shape);
  if (!count) return fail(count.error());
  return Tensor(std::move(shape), std::vector<float>(*count, 0.0f));
}

// An empty shape stands for exactly one element, which the single value provides, so this cannot
// fail.
Tensor Tensor::scalar_int64(std::int64_t value) { return Tensor({}, std::vector<std::int64_t>{value}); }

// Int32 is what remains after the other two tests; a further alternative in the variant would be
// reported as Int32 unless it gets a test of its own.
ElementType Tensor::type() const {
  if (std::holds_alternative<std::vector<float>>(data_)) return ElementType::Float;
  if (std::holds_alternative<std::vector<std::int64_t>>(data_)) return ElementType::Int64;
  return ElementType::Int32;
}

std::size_t Tensor::element_count() const {
  return std::visit([](const auto& v) { return v.size(); }, data_);
}

// Asking for the wrong type yields an empty span, not an error, which looks the same as a tensor
// without elements; type() tells them apart. The span points into the tensor's own storage and
// must not outlive it.
template <class T>
std::span<T> Tensor::view() {
  if (auto* v = std::get_if<std::vector<T>>(&data_)) return *v;
  return {};
}
template <class T>
std::span<const T> Tensor::view() const {
  if (auto* v = std::get_if<std::vector<T>>(&data_)) return *v;
  return {};
}

std::span<const float> Tensor::floats() const { return view<float>(); }
std::span<float> Tensor::floats() { return view<float>(); }
std::span<const std::int64_t> Tensor::int64s() const { return view<std::int64_t>(); }
std::span<std::int64_t> Tensor::int64s() { return view<std::int64_t>(); }
std::span<const std::int32_t> Tensor::int32s() const { return view<std::int32_t>(); }
std::span<std::int32_t> Tensor::int32s() { return view<std::int32_t>(); }

// Only the shape changes; the elements stay where they are in row-major order. Six elements can go
// from (2, 3) to (3, 2) but not to (4, 2).
Result<void> Tensor::reshape(std::vector<std::int64_t> shape) {
  auto count = element_count_of(shape);
  if (!count) return fail(count.error());
  if (*count != element_count())
    return fail(std::format("cannot reshape {} elements of shape {} into {}", element_count(),
                            format_shape(shape_), format_shape(shape)));
  shape_ = std::move(shape);
  return {};
}

// ---- Inputs ----

Inputs& Inputs::add(std::string name, const Tensor& tensor) {
  // Only the tensor's address is stored, so a temporary passed here is gone by the time of a run
  // in a later statement.
  entries_.push_back({std::move(name), by_name, &tensor});
  return *this;
}

Inputs& Inputs::add(std::size_t position, const Tensor& tensor) {
  entries_.push_back({{}, position, &tensor});
  return *this;
}

// ---- Session ----

namespace {
// Whether a session has been built in this process, and the lock that makes the builds until
// then one at a time (Session::Impl::open).
std::mutex first_build_mu;
// Set once a build has succeeded; a failed build leaves it off, so the next one is filtered again.
std::atomic<bool> first_build_schemas_registered{false};
}  // namespace

// Holds the runtime's types out of the header. `memory` describes ordinary CPU memory and is used
// to wrap callers' buffers in run; the cached names provide the character pointers that run passes
// for inputs given by position.
struct Session::Impl {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  // A session made by `make(env, session_options)`; `source` names the model in the log.
  template <class Make>
  static Result<Session> open(const SessionOptions& options, const std::string& source, Make make) {
    if (auto ok = check_level(options.optimization_level); !ok) return fail(ok.error());
    auto env = environment();
    if (!env) return fail(env.error());
    // The runtime registers its operator schemas when it first loads a model, and Debian's
    // build prints a notice for each one its ONNX library registered already: until a session
    // has been built once, building one (one at a time) runs with those notices filtered out.
    // (One lock and one flag for both kinds of build, from a file and from bytes: two filters at
    // once would each put back what the other set, and standard error could end as a pipe that
    // no one reads.)
    std::unique_lock<std::mutex> first;
    // Declared after the lock so that it is destroyed before it: the filter is gone before another
    // thread can enter and set up its own.
    std::optional<SchemaNoticeFilter> quiet;
    // Once a session has been built, this test avoids the lock altogether. The second test is for
    // a thread that waited while another finished the first build: it needs no filter, though it
    // keeps the lock until its own build ends.
    if (!first_build_schemas_registered.load()) {
      first = std::unique_lock(first_build_mu);
      if (!first_build_schemas_registered.load()) quiet.emplace();
    }
    try {
      auto impl = std::make_unique<Impl>();
      impl->session = make(**env, build_options(options));
      first_build_schemas_registered = true;
      impl->inputs = names_of(impl->session, true);
      impl->outputs = names_of(impl->session, false);
      onnx_runtime_logger()->debug("session from {}: inputs {}, outputs {}", source, impl->inputs.size(), impl->outputs.size());
      return Session(std::move(impl));
    } catch (const Ort::Exception& e) {
      return fail(e.what());
    }
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from
// session holds a null pointer, so it may only be destroyed or assigned to.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::from_file(const std::filesystem::path& model, const SessionOptions& options) {
  return Impl::open(options, model.string(), [&](Ort::Env& env, const Ort::SessionOptions& so) {
    return Ort::Session(env, model.c_str(), so);
  });
}

Result<Session> Session::from_bytes(std::span<const unsigned char> model, const SessionOptions& options) {
  return Impl::open(options, std::format("{} bytes", model.size()), [&](Ort::Env& env, const Ort::SessionOptions& so) {
    return Ort::Session(env, model.data(), model.size(), so);
  });
}

// The names live in the heap-allocated Impl, so these references stay valid when the session is
// moved and end when its Impl is destroyed.
const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }

// An exact match on the name; it lets a caller test for an optional output first, as asking run
// for an absent one fails the whole run.
bool Session::has_output(std::string_view name) const {
  return std::ranges::find(impl_->outputs, name) != impl_->outputs.end();
}

std::vector<ValueInfo> Session::describe_inputs() const {
  std::vector<ValueInfo> out;
  for (std::size_t i = 0; i < impl_->inputs.size(); ++i)
    out.push_back(value_info(impl_->inputs[i], impl_->session.GetInputTypeInfo(i)));
  return out;
}

std::vector<ValueInfo> Session::describe_outputs() const {
  std::vector<ValueInfo> out;
  for (std::size_t i = 0; i < impl_->outputs.size(); ++i)
    out.push_back(value_info(impl_->outputs[i], impl_->session.GetOutputTypeInfo(i)));
  return out;
}

Result<std::vector<Tensor>> Session::run(const Inputs& inputs, std::span<const std::string> outputs) {
  // The name arrays hold bare pointers into the inputs, the cached model names and `outputs`, none
  // of which may change before the runtime call returns.
  std::vector<const char*> in_names;
  std::vector<Ort::Value> in_values;
  std::vector<const char*> out_names;
  in_names.reserve(inputs.entries_.size());
  in_values.reserve(inputs.entries_.size());
  out_names.reserve(outputs.size());
  try {
    for (const auto& entry : inputs.entries_) {
      if (entry.position == Inputs::by_name) {
        in_names.push_back(entry.name.c_str());
      } else {
        // A model with two inputs accepts positions 0 and 1; the check must precede the lookup,
        // which does no bounds checking.
        if (entry.position >= impl_->inputs.size())
          return fail(std::format("no model input at position {} (the model has {})", entry.position,
                                  impl_->inputs.size()));
        in_names.push_back(impl_->inputs[entry.position].c_str());
      }
      // The runtime reads the caller's buffer in place; it never writes to an input.
      Tensor& t = const_cast<Tensor&>(*entry.tensor);
      const auto& shape = t.shape();
      // The visit takes the element type from whichever vector the tensor holds, so the runtime
      // sees the matching ONNX type. The value created only wraps that buffer and copies no
      // elements.
      in_values.push_back(std::visit(
          [&](auto& data) {
            using Element = typename std::decay_t<decltype(data)>::value_type;
            return Ort::Value::CreateTensor<Element>(impl_->memory, data.data(), data.size(), shape.data(),
                                                     shape.size());
          },
          t.data_));
    }
    for (const auto& name : outputs) out_names.push_back(name.c_str());

    // Null run options mean the defaults. Results come back in the order of `out_names`, which is
    // why values[i] can be reported under outputs[i] below.
    auto values = impl_->session.Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(),
                                      in_values.size(), out_names.data(), out_names.size());

    std::vector<Tensor> result;
    result.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto& value = values[i];
      if (!value.IsTensor()) return fail(std::format("output {} is not a tensor", outputs[i]));
      auto info = value.GetTensorTypeAndShapeInfo();
      auto shape = info.GetShape();
      auto count = info.GetElementCount();
      switch (info.GetElementType()) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
          // The result is dereferenced unchecked because shape and count come from the same
          // runtime tensor, so the factory's count check holds. The same goes for the two integer
          // cases.
          result.push_back(*Tensor::of_floats(std::move(shape), copy_out<float>(value, count)));
          break;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
          result.push_back(*Tensor::of_int64s(std::move(shape), copy_out<std::int64_t>(value, count)));
          break;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
          result.push_back(*Tensor::of_int32s(std::move(shape), copy_out<std::int32_t>(value, count)));
          break;
        // One output of another type, such as double or bool, fails the whole run, and outputs
        // already copied are dropped.
        default:
          return fail(std::format("output {} has an element type other than float, int64 or int32", outputs[i]));
      }
    }
    return result;
  } catch (const Ort::Exception& e) {
    // Reached from wrapping the inputs, from the run itself and from reading the outputs;
    // exceptions of other types, such as a failed allocation, pass through to the caller.
    return fail(e.what());
  }
}

std::string runtime_version() { return Ort::GetVersionString(); }

}  // namespace nimbrel::onnx_runtime
