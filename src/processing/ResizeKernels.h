#pragma once
// Kernels of the resampler's passes, each as a plain and an SSE twin with the bits of
// WeightedLineMean: per output value the products weight x value of the valid values are
// added in double in tap order and divided by their weight sum, made in the same order.
// The row kernels take rows without no-data, whose weight sum is the same for every row and
// made once per pass; the column kernel takes any rows.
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
// Enlarging by a whole factor repeats the taps: from PeriodicBegin on, position
// PeriodicBegin + Period m + q (q < Period, m < PeriodicBlocks) reads the taps of position
// PeriodicBegin + q moved m values on, which lets the SSE twin read neighbouring values of
// one phase with one load. Period 0: no such run.
struct TFullRowTaps {
  std::vector<TTapRef> Taps;
  std::vector<double> Totals;
  std::vector<std::ptrdiff_t> Group4;
  std::vector<double> Packed;
  int Period = 0;
  int PeriodicBegin = 0;
  int PeriodicBlocks = 0;
};
void MakeFullRowTaps(std::vector<TTapRef> taps, TFullRowTaps &out);

// Output values [0, n) of a row whose values are all valid; limit as WeightedLineMean's.
void KernelRowFullPlain(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out);
void KernelRowFullSse(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out);

// Columns [begin, end) of one output row of a column pass: out[x] from rows[0..count)[x]
// with count weights; total is the weight sum of all of them in tap order. Any values.
void KernelColumnsPlain(const float *const *rows, const float *weights, int count, double total, float limit, int begin,
                        int end, float *out);
void KernelColumnsSse(const float *const *rows, const float *weights, int count, double total, float limit, int begin,
                      int end, float *out);

// Two output rows of a column pass at once, for windows that share rows: each row of the
// run rows[min(a.First, b.First) ..] is read once for both. Output row a reads rows
// a.First .. a.First + a.Count - 1 with a.Weights (totalA their sum), b likewise; each as
// KernelColumns gives it.
void KernelColumnPairPlain(const float *const *rows, const TTapRef &a, double totalA, const TTapRef &b, double totalB,
                           float limit, int begin, int end, float *outA, float *outB);
void KernelColumnPairSse(const float *const *rows, const TTapRef &a, double totalA, const TTapRef &b, double totalB,
                         float limit, int begin, int end, float *outA, float *outB);

// The box average's value for a block without valid values (not valid itself).
inline constexpr float BoxNoData = -1e9f;

// Output values [begin, end) of a row shrunk by the whole ratio n: out[i] the mean of the
// valid values among line[n i .. n i + n) (added in double in order), BoxNoData for none.
void BoxRowPlain(const float *line, int n, int begin, int end, float *out);
void BoxRowSse(const float *line, int n, int begin, int end, float *out);

// True when each of the n values is valid (neither no-data nor NaN).
bool AllValid(const float *values, std::size_t n);

} // namespace quenlith
