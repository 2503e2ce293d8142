#include "recording/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace nimbrel::recording {

namespace {

// How far (in input samples) an output may sit from a table position and still use its row.
// The read position gathers rounding as it advances (about 4e-7 of a sample after 10 minutes
// of 20 ms buffers, growing with time and buffer length); each row carries the weights' first
// and second derivatives, so an output that far off still comes out exact to well under 1e-6
// (the third-order rest is d^3 / 6 times derivatives below 100).
constexpr double table_tolerance = 1e-3;
// The step of the central differences that give each row's derivatives.
constexpr double derivative_step = 1e-4;

}  // namespace

SincResampler::SincResampler(std::uint32_t input_rate, std::uint32_t output_rate, Weights weights)
    : step_(static_cast<double>(input_rate) / static_cast<double>(output_rate)),
      cutoff_(static_cast<double>(std::min(input_rate, output_rate)) / static_cast<double>(input_rate) * 0.45),
      half_width_(static_cast<std::size_t>(std::ceil(8.0 / (2.0 * cutoff_)))),
      position_(static_cast<double>(half_width_)),
      passthrough_(input_rate == output_rate) {
  history_.assign(half_width_, 0.0f);
  if (passthrough_ || weights != Weights::table) return;

  // Output positions are half_width + n × input/output: their fractional parts are multiples
  // of 1/phases.
  std::size_t phases = output_rate / std::gcd(input_rate, output_rate);
  if (phases > max_table_phases) return;
  phases_ = phases;
  const std::size_t taps = 2 * half_width_ + 1;
  table_.resize((phases_ + 1) * 3 * taps);
  // Row p serves an output at k + p / phases + d: for each tap k - half_width .. k + half_width
  // it holds the normalised weight, its slope and half its curvature, so that the weight is
  // c0 + d (c1 + d c2). The last row (p = phases) serves a position just below the next whole
  // sample.
  auto normalised = [&](double frac, std::vector<double>& w) {
    double total = 0.0;
    for (std::size_t m = 0; m < taps; ++m) {
      w[m] = weight(frac + static_cast<double>(half_width_) - static_cast<double>(m));
      total += w[m];
    }
    for (std::size_t m = 0; m < taps; ++m) w[m] = std::abs(total) > 1e-12 ? w[m] / total : 0.0;
  };
  std::vector<double> at(taps), below(taps), above(taps);
  const double h = derivative_step;
  for (std::size_t p = 0; p <= phases_; ++p) {
    double frac = static_cast<double>(p) / static_cast<double>(phases_);
    normalised(frac, at);
    normalised(frac - h, below);
    normalised(frac + h, above);
    double* row = &table_[p * 3 * taps];
    for (std::size_t m = 0; m < taps; ++m) {
      row[3 * m] = at[m];
      row[3 * m + 1] = (above[m] - below[m]) / (2.0 * h);
      row[3 * m + 2] = (above[m] - 2.0 * at[m] + below[m]) / (2.0 * h * h);
    }
  }
}

double SincResampler::weight(double x) const {
  double r = x / static_cast<double>(half_width_);
  if (std::abs(r) > 1.0) return 0.0;
  constexpr double pi = std::numbers::pi;
  double window = 0.42 + 0.5 * std::cos(pi * r) + 0.08 * std::cos(2.0 * pi * r);
  double a = 2.0 * cutoff_ * x;
  double sinc = std::abs(a) < 1e-9 ? 1.0 : std::sin(pi * a) / (pi * a);
  return window * sinc;
}

float SincResampler::output_per_tap(std::size_t k) const {
  double sum = 0.0;
  double total = 0.0;
  std::size_t first = k >= half_width_ ? k - half_width_ : 0;
  std::size_t last = std::min(k + half_width_, history_.size() - 1);
  for (std::size_t j = first; j <= last; ++j) {
    double w = weight(position_ - static_cast<double>(j));
    sum += static_cast<double>(history_[j]) * w;
    total += w;
  }
  return std::abs(total) > 1e-12 ? static_cast<float>(sum / total) : 0.0f;
}

float SincResampler::output_from_table(std::size_t k, const double* row, double offset) const {
  // Four running sums keep the additions independent, so they pipeline. An output exactly on
  // the grid (always, when the input rate is a whole multiple of the output rate) needs only
  // the weights themselves.
  const float* h = &history_[k - half_width_];
  const std::size_t taps = 2 * half_width_ + 1;
  auto sum_taps = [&](auto tap) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t m = 0;
    for (; m + 4 <= taps; m += 4) {
      s0 += tap(m);
      s1 += tap(m + 1);
      s2 += tap(m + 2);
      s3 += tap(m + 3);
    }
    for (; m < taps; ++m) s0 += tap(m);
    return static_cast<float>((s0 + s1) + (s2 + s3));
  };
  if (offset == 0.0) return sum_taps([&](std::size_t m) { return static_cast<double>(h[m]) * row[3 * m]; });
  return sum_taps([&](std::size_t m) {
    const double* c = &row[3 * m];
    return static_cast<double>(h[m]) * (c[0] + offset * (c[1] + offset * c[2]));
  });
}

std::vector<float> SincResampler::push(std::span<const float> input) {
  std::vector<float> out;
  if (!passthrough_) out.reserve(static_cast<std::size_t>(static_cast<double>(input.size()) / step_) + 2);
  push_into(input, out);
  return out;
}

void SincResampler::push_into(std::span<const float> input, std::vector<float>& out) {
  if (passthrough_) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  if (input.empty()) return;
  history_.insert(history_.end(), input.begin(), input.end());

  const std::size_t taps = 2 * half_width_ + 1;
  const double phases = static_cast<double>(phases_);
  for (;;) {
    // The position is never negative, so truncation is its floor.
    auto k = static_cast<std::size_t>(position_);
    if (k + half_width_ >= history_.size()) break;
    float sample;
    if (phases_ != 0) {
      double scaled = (position_ - static_cast<double>(k)) * phases;
      auto p = static_cast<std::size_t>(scaled + 0.5);
      double offset = (scaled - static_cast<double>(p)) / phases;  // in input samples
      if (std::abs(offset) <= table_tolerance) {
        sample = output_from_table(k, &table_[p * 3 * taps], offset);
      } else {
        sample = output_per_tap(k);
      }
    } else {
      sample = output_per_tap(k);
    }
    out.push_back(sample);
    position_ += step_;
  }

  auto whole = static_cast<std::size_t>(std::floor(position_));
  if (whole > half_width_) {
    std::size_t drop = whole - half_width_;
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    position_ -= static_cast<double>(drop);
  }
}

}  // namespace nimbrel::recording
