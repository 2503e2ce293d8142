#pragma once
// SincResampler: a streaming windowed-sinc sample-rate converter (Blackman window, cut-off at
// 0.45 of the lower rate, weights normalised per output sample so that 0 Hz has unit gain).
//
// Output sample i is centred on input time i × step (step = input rate / output rate); each
// output needs `half_width` input samples of look-ahead, which stay buffered in `history`
// between calls. Equal rates pass the input through unchanged.
//
// The weights depend only on where an output falls between two input samples. For rates whose
// ratio gives at most `max_table_phases` distinct positions (every common audio rate) they are
// computed once per position at construction, with their first two derivatives, which
// correct for the rounding that the read position gathers as it advances; an output far off
// that grid, and every output of other rate pairs, computes its weights tap by tap. Both give
// the same samples to within 1e-6 of full scale.
//
// Not shared: one owner, one thread at a time.
//
// `SincResampler`: Blackman-windowed sinc, weights normalised per output. For rate pairs with at
// most 1,024 distinct output positions (every common rate) the weights come from a table made at
// construction, with their first two derivatives so that the rounding the read position gathers
// (about 4e-7 of a sample per 10 minutes of 20 ms buffers) is followed exactly; other pairs and
// outputs more than 1e-3 off the grid compute the weights per tap. `resampler_test` holds both to
// within 1e-6 of the per-tap computation; over 10 minutes the bench finds no difference at all.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbrel::recording {

class SincResampler {
 public:
  enum class Weights {
    table,     // precomputed per position where the rates allow it (the default)
    per_tap,   // computed anew for every tap of every output sample
  };
  static constexpr std::size_t max_table_phases = 1024;

  // Rates in whole hertz, both above 0.
  SincResampler(std::uint32_t input_rate, std::uint32_t output_rate, Weights weights = Weights::table);

  // The output samples that the input received so far allows. An empty input returns nothing
  // and changes nothing.
  std::vector<float> push(std::span<const float> input);
  // The same, appended to `out`.
  void push_into(std::span<const float> input, std::vector<float>& out);

  double step() const { return step_; }
  double cutoff() const { return cutoff_; }
  std::size_t half_width() const { return half_width_; }
  bool passthrough() const { return passthrough_; }
  // Distinct positions of the weight table; 0 when the weights are computed per tap.
  std::size_t table_phases() const { return phases_; }

 private:
  // The specified weight of a tap at distance x (in input samples) from the output position.
  double weight(double x) const;
  float output_per_tap(std::size_t k) const;
  float output_from_table(std::size_t k, const double* row, double offset) const;

  std::vector<float> history_;
  double step_;
  double cutoff_;
  std::size_t half_width_;
  double position_;
  bool passthrough_;
  std::size_t phases_ = 0;
  // Rows 0..phases_; per tap of a row: the normalised weight, its slope, half its curvature.
  std::vector<double> table_;
};

}  // namespace nimbrel::recording
