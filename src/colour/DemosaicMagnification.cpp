// The plain row kernels of the red/blue magnification (ResampleMagnification): sums of the
// valid taps in double, in tap order, over their weight sum.
#include "colour/DemosaicKernels.h"
#include "core/NoData.h"

#include <algorithm>

namespace quenlith {

void MagnifyRowPlain(const float *line, const TLineTaps *taps, float *out, int x0, int x1) {
  for (int x = x0; x < x1; ++x) {
    const TLineTaps &tap = taps[x];
    if (tap.Count == 4) {
      // The common case of the cubic kernels, unrolled (same sums in the same order).
      const float *v = line + tap.First;
      if (IsValid(v[0]) && IsValid(v[1]) && IsValid(v[2]) && IsValid(v[3])) {
        const double w0 = tap.Weights[0], w1 = tap.Weights[1], w2 = tap.Weights[2], w3 = tap.Weights[3];
        const double sum = 0.0 + w0 * v[0] + w1 * v[1] + w2 * v[2] + w3 * v[3];
        const double weight = 0.0 + w0 + w1 + w2 + w3;
        out[x] = weight > LineWeightLimit ? static_cast<float>(sum / weight) : NoData;
        continue;
      }
    }
    double sum = 0.0, weight = 0.0;
    for (int k = 0; k < tap.Count; ++k) {
      const float v = line[tap.First + k];
      if (IsValid(v)) {
        const double wk = tap.Weights[k];
        sum += wk * v;
        weight += wk;
      }
    }
    out[x] = weight > LineWeightLimit ? static_cast<float>(sum / weight) : NoData;
  }
}

void MagnifyQuads(const TLineTaps *taps, int count, TMagnifyQuad *quads) {
  for (int q = 0; 4 * q + 3 < count; ++q) {
    const TLineTaps *t = taps + 4 * q;
    TMagnifyQuad &quad = quads[q];
    quad.Kind = 2;
    for (int j = 0; j < 4; ++j) {
      quad.First[j] = t[j].First;
      if (t[j].Count != 4)
        quad.Kind = 0;
      else if (t[j].First != t[0].First + j)
        quad.Kind = std::min(quad.Kind, 1);
      const double w0 = t[j].Weights[0], w1 = t[j].Weights[1], w2 = t[j].Weights[2], w3 = t[j].Weights[3];
      quad.WeightSums[j] = 0.0 + w0 + w1 + w2 + w3;
      for (int k = 0; k < 4; ++k)
        quad.Weights[k][j] = t[j].Weights[k];
    }
  }
}

void MagnifyColumnsPlain(const float *rows, std::size_t stride, const TLineTaps &tap, float *out, int x0, int x1) {
  for (int x = x0; x < x1; ++x) {
    double sum = 0.0, weight = 0.0;
    for (int k = 0; k < tap.Count; ++k) {
      const float v = rows[static_cast<std::size_t>(tap.First + k) * stride + static_cast<std::size_t>(x)];
      const bool valid = IsValid(v);
      const double wk = tap.Weights[k];
      // The first tap sets the sums (a product of -0 stays -0), the others add to them.
      if (k == 0) {
        sum = valid ? wk * v : 0.0;
        weight = valid ? wk : 0.0;
      } else {
        sum += valid ? wk * v : 0.0;
        weight += valid ? wk : 0.0;
      }
    }
    out[x] = tap.Count > 0 && weight > LineWeightLimit ? static_cast<float>(sum / weight) : NoData;
  }
}

} // namespace quenlith
