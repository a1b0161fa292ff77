#pragma once
// The shared inputs of the network benchmarks: a 2048 x 2048 scene with stars, edges and
// noise from a fixed seed, and the x2 pass of the built-in network over it as the x2
// command runs it (centre and scale per pixel, limited outer ring, residual completion).
#include "colour/NeuralNetwork.h"
#include "core/RowParallel.h"

#include <cmath>
#include <random>
#include <vector>

namespace quenlith::bench {

inline constexpr int NeuralSide = 2048;

inline const std::vector<float> &NeuralScene() {
  static const std::vector<float> scene = [] {
    std::vector<float> v(static_cast<std::size_t>(NeuralSide) * NeuralSide);
    std::mt19937 rng(62);
    std::normal_distribution<float> noise(0.0f, 20.0f);
    for (int y = 0; y < NeuralSide; ++y)
      for (int x = 0; x < NeuralSide; ++x)
        v[static_cast<std::size_t>(y) * NeuralSide + x] = 3000.0f +
                                                          2000.0f * std::sin(0.013f * x) * std::cos(0.021f * y) +
                                                          (((x / 37 + y / 53) % 2) ? 1500.0f : 0.0f) + noise(rng) +
                                                          (((x * 7 + y * 13) % 1999 == 0) ? 30000.0f : 0.0f);
    return v;
  }();
  return scene;
}

inline TNNPlanes NeuralScenePlanes() {
  TNNPlanes p;
  p.Plane[0] = NeuralScene().data();
  p.Width = p.Height = NeuralSide;
  return p;
}

inline double NeuralSceneScale() {
  const auto &v = NeuralScene();
  float lo = v[0], hi = v[0];
  for (float x : v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return (hi - lo) / 2.0;
}

// Our x2 pass over rows [y0, y1) into out (2 x 2 blocks, width 2 * side), eight positions
// at a time as the x2 command runs it.
inline void NeuralX2Rows(const NeuralNetwork &net, TNNBatch &batch, double scale, int y0, int y1, float *out) {
  const TNNPlanes planes = NeuralScenePlanes();
  const float *src = NeuralScene().data();
  const std::size_t ow = 2 * static_cast<std::size_t>(NeuralSide);
  static_assert(NeuralSide % NNBatchSize == 0, "whole batches per row");
  for (int y = y0; y < y1; ++y)
    for (int xa = 0; xa < NeuralSide; xa += NNBatchSize) {
      for (int l = 0; l < NNBatchSize; ++l)
        GatherNNInputs(planes, 1, xa + l, y, 36, src[static_cast<std::size_t>(y) * NeuralSide + xa + l], scale, true,
                       0.0f, batch.Inputs[static_cast<std::size_t>(l)].data());
      NNForwardBatch(net, batch, NNBatchSize, 36, 36, true, false);
      for (int l = 0; l < NNBatchSize; ++l) {
        const int x = xa + l;
        const float v = src[static_cast<std::size_t>(y) * NeuralSide + x];
        const auto &r = batch.Outputs[static_cast<std::size_t>(l)];
        float *o = out + 2 * static_cast<std::size_t>(y) * ow + 2 * static_cast<std::size_t>(x);
        o[0] = static_cast<float>(r[0] * scale + v);
        o[1] = static_cast<float>(r[1] * scale + v);
        o[ow] = static_cast<float>(r[2] * scale + v);
        o[ow + 1] = static_cast<float>(r[3] * scale + v);
      }
    }
}

inline void NeuralX2All(const NeuralNetwork &net, double scale, float *out) {
  ParallelRows(0, NeuralSide, [&](int y0, int y1) {
    TNNBatch batch;
    batch.Work.Fit(net);
    NeuralX2Rows(net, batch, scale, y0, y1, out);
  });
}

} // namespace quenlith::bench
