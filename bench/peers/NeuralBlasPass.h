#pragma once
// The peer of the network passes: the built-in x2 network's layers as SGEMM calls of
// OpenBLAS over a block of rows (inputs gathered by our routine, the same table
// activation and residual completion), and the comparison of two outputs.
#include "../NeuralBenchData.h"

#include "colour/NeuralNetwork.h"
#include "core/RowParallel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace quenlith::bench {

constexpr int Inputs = 37, Hidden1 = 37, Hidden2 = 21;

// The residual completion of the 7 x 7 layout (as the network's own).
inline void Complete(float *o, const float *in) {
  const float m = (o[0] + o[1] + o[2] + o[3]) / 4.5f - 0.5625f * in[0];
  o[0] += -m + in[1] / 16.0f + 3.0f * (in[2] + in[4]) / 16.0f;
  o[1] += -m + in[3] / 16.0f + 3.0f * (in[2] + in[5]) / 16.0f;
  o[2] += -m + in[6] / 16.0f + 3.0f * (in[4] + in[7]) / 16.0f;
  o[3] += -m + in[8] / 16.0f + 3.0f * (in[7] + in[5]) / 16.0f;
}

// The peer's pass over the rows [y0, y1) as one block: gather (on our rows helper when
// parallel), three SGEMMs over all positions of the block, activation, completion.
struct TBlasPass {
  const NeuralNetwork &net;
  double scale;
  std::vector<float> x, h1, h2, o;
  explicit TBlasPass(const NeuralNetwork &n, double s, int rows) : net(n), scale(s) {
    const std::size_t m = static_cast<std::size_t>(rows) * NeuralSide;
    x.resize(m * Inputs);
    h1.resize(m * Hidden1);
    h2.resize(m * Hidden2);
    o.resize(m * 4);
  }
  void Rows(int y0, int y1, float *out, bool parallelGather) {
    const TNNPlanes planes = NeuralScenePlanes();
    const float *src = NeuralScene().data();
    const int m = (y1 - y0) * NeuralSide;
    auto gather = [&](int r0, int r1) {
      for (int y = r0; y < r1; ++y)
        for (int px = 0; px < NeuralSide; ++px) {
          float in[NNMaxInputs];
          GatherNNInputs(planes, 1, px, y, 36, src[static_cast<std::size_t>(y) * NeuralSide + px], scale, true, 0.0f,
                         in);
          std::copy_n(in, Inputs, &x[(static_cast<std::size_t>(y - y0) * NeuralSide + px) * Inputs]);
        }
    };
    if (parallelGather)
      ParallelRows(y0, y1, gather);
    else
      gather(y0, y1);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, Hidden1, Inputs, 1.0f, x.data(), Inputs,
                net.InputWeights.data(), net.RowWidth, 0.0f, h1.data(), Hidden1);
    for (int i = 0; i < m * Hidden1; ++i)
      h1[i] = NNActivation(h1[i]);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, Hidden2, Hidden1, 1.0f, h1.data(), Hidden1,
                net.HiddenWeights.data(), Hidden2, 0.0f, h2.data(), Hidden2);
    for (int i = 0; i < m * Hidden2; ++i)
      h2[i] = NNActivation(h2[i]);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, 4, Hidden2, 1.0f, h2.data(), Hidden2,
                net.OutputWeights.data(), 4, 0.0f, o.data(), 4);
    const std::size_t ow = 2 * static_cast<std::size_t>(NeuralSide);
    for (int y = y0; y < y1; ++y)
      for (int px = 0; px < NeuralSide; ++px) {
        const std::size_t p = static_cast<std::size_t>(y - y0) * NeuralSide + px;
        float *op = &o[p * 4];
        Complete(op, &x[p * Inputs]);
        const float v = src[static_cast<std::size_t>(y) * NeuralSide + px];
        float *d = out + 2 * static_cast<std::size_t>(y) * ow + 2 * static_cast<std::size_t>(px);
        d[0] = static_cast<float>(op[0] * scale + v);
        d[1] = static_cast<float>(op[1] * scale + v);
        d[ow] = static_cast<float>(op[2] * scale + v);
        d[ow + 1] = static_cast<float>(op[3] * scale + v);
      }
  }
};

// Largest difference relative to the scale; a table step flips now and then between two
// orders of summation, so a few thousandths are expected, never more.
inline bool Agree(const float *a, const float *b, std::size_t n, double scale) {
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]) / scale);
  if (worst > 0.01)
    std::fprintf(stderr, "outputs differ by %.5f of the scale\n", worst);
  return worst <= 0.01;
}

} // namespace quenlith::bench
