#pragma once
// Row kernels of the edge maps and the two small filters, each as a plain and an SSE twin
// with the same order of float operations, so both give the same bits. The SSE twins do
// whole vectors and hand the rest of the row to the plain kernel.
#include "core/NoData.h"

#include <cstddef>
#include <vector>

namespace quenlith {

// Sobel magnitude of columns [x0, x1) of one inner row (1 <= x0, x1 <= width - 1); r0, r1,
// r2 are the rows above, at and below it. A pixel whose nine values are valid gets
// sqrt(gx^2 + gy^2); any other pixel of out becomes 0 when valid, else keeps its value.
void SobelRowPlain(const float *r0, const float *r1, const float *r2, float *out, int x0, int x1);
void SobelRowSse(const float *r0, const float *r1, const float *r2, float *out, int x0, int x1);

// Cross magnitude sqrt((a - d)^2 + (b - c)^2) of columns [0, n) with a, b from row r0 and
// c, d from r1 (both read at x and x + 1); the same rule for invalid blocks as Sobel.
void CrossRowPlain(const float *r0, const float *r1, float *out, int n);
void CrossRowSse(const float *r0, const float *r1, float *out, int n);

// The four ring weights of the 5 x 5 filter as floats.
struct TCFilterWeights {
  float C0 = 0, C1 = 0, C2 = 0, C3 = 0;
};
// Columns [x0, x1) (2 <= x0, x1 <= width - 2) of one row: rows[0..4] are the unfiltered
// rows y - 2 .. y + 2, out the row to write (its values equal rows[2] on entry).
void CFilterRowPlain(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c);
void CFilterRowSse(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c);
// The same for rows without no-data: every tap counts, the weight sum is CFilterFullWeight.
// Same bits as the kernels above on such rows.
float CFilterFullWeight(const TCFilterWeights &c);
void CFilterFullRowPlain(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c);
void CFilterFullRowSse(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c);

// The taps of the line low pass: Weights[g + N] for g = -N..N (float), and their sum in
// that order (the weight sum of a whole window of valid samples).
struct TLowPassTaps {
  int N = 0;
  std::vector<float> Weights;
  float Total = 0;
};
// One sample of a line: p in [0, length), samples line[i * step]. False when the sample
// is no data or the weight sum of its valid taps is not positive.
bool LowPassPoint(const float *line, std::ptrdiff_t step, int p, int length, const TLowPassTaps &t, float &value);
// Samples [p0, p1) of a contiguous line (old values in line, new ones written to out).
void LowPassLinePlain(const float *line, float *out, int length, int p0, int p1, const TLowPassTaps &t, bool allValid);
void LowPassLineSse(const float *line, float *out, int length, int p0, int p1, const TLowPassTaps &t, bool allValid);
// One output row y of columns [0, cols) of a strip: column x of the strip is the line
// buf[x + i * stride], i = 0..length - 1; the window must fit (N <= y <= length - 1 - N).
void LowPassStripRowPlain(const float *buf, std::ptrdiff_t stride, int y, int cols, float *out, const TLowPassTaps &t,
                          bool allValid);
void LowPassStripRowSse(const float *buf, std::ptrdiff_t stride, int y, int cols, float *out, const TLowPassTaps &t,
                        bool allValid);

} // namespace quenlith
