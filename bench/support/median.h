// The figure every benchmark here reports: the median of its interleaved
// samples, so that a sample another process preempted moves a sum, not it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// 0 for no samples.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}
