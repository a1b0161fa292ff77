#pragma once
// Row kernels of the resampler's horizontal kernel passes for rows without no-data, as a
// plain and an SSE twin with the same bits as WeightedLineMean on such rows: per output
// value the products weight x value are added in double in tap order, and the weight sum
// (the same for every row) is made once per pass in the same order.
#include <cstddef>
#include <vector>

namespace quenlith {

// The taps one output value reads: Count values from First on, with their weights.
struct TTapRef {
  int First = 0;
  int Count = 0;
  const float *Weights = nullptr;
  bool operator==(const TTapRef &) const = default;
};

// The taps of every output position of a pass, made once: the weight sums in double, and
// for the SSE twin the weights of four neighbouring positions with the same tap count side by
// side in double (Group4[g] = offset into Packed, or -1 where the four counts differ).
struct TFullRowTaps {
  std::vector<TTapRef> Taps;
  std::vector<double> Totals;
  std::vector<std::ptrdiff_t> Group4;
  std::vector<double> Packed;
};
void MakeFullRowTaps(std::vector<TTapRef> taps, TFullRowTaps &out);

// Output values [0, n) of a row whose values are all valid; limit as WeightedLineMean's.
void KernelRowFullPlain(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out);
void KernelRowFullSse(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out);

// True when each of the n values is valid (neither no-data nor NaN).
bool AllValid(const float *values, std::size_t n);

} // namespace quenlith
