#pragma once
// Row kernels of the whole-pixel shifted combination (twins; tests and benchmarks compare
// them): the stretch of a row where the shifted second image lies on the first.
// out[x] from a[x] of the first image and b[x] of the second, x in [0, count): where both
// are valid one float operation (a - b, a + b, the smaller or the larger), else the level
// terms of CombineImages.h worked in double (the second image alone, or the first alone, or
// NoData). out may be a (in place).
#include "stacking/CombineImages.h"

#include <cstddef>

namespace quenlith {

struct TCombineTerms {
  double Level1 = 1, Level2 = 1; // the levels of the first and of the second image
  double FA = 2, FB = 2;         // the factors of a pixel only the second / only the first has
};

void CombineOverlapRowPlain(int mode, const TCombineTerms &t, const float *a, const float *b, float *out, int count);
void CombineOverlapRowSse(int mode, const TCombineTerms &t, const float *a, const float *b, float *out, int count);

// The extremes of the valid values (above NoDataLimit) among count floats, folded into lo and
// hi (twins). Minimum and maximum are exact in any order, so the twins agree on the values;
// only the sign of a zero extreme may come from another zero of the row.
void ValidRangePlain(const float *v, std::size_t count, float &lo, float &hi);
void ValidRangeSse(const float *v, std::size_t count, float &lo, float &hi);

// Whether every pair of a stretch takes the overlap kernel's one float operation: every a[x]
// at least NoDataLimit and every b[x] above it (twins; NaN in either gives false).
bool OverlapPairsValidPlain(const float *a, const float *b, int count);
bool OverlapPairsValidSse(const float *a, const float *b, int count);
// Both at once: the valid ranges of a and of b folded into theirs (as ValidRange), and
// whether every pair is valid (as OverlapPairsValid). Twins.
bool PairRangesValidPlain(const float *a, const float *b, int count, float (&ranges)[4]);
bool PairRangesValidSse(const float *a, const float *b, int count, float (&ranges)[4]);
bool PairRangesValidAvx2(const float *a, const float *b, int count, float (&ranges)[4]);

} // namespace quenlith
