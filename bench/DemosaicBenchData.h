#pragma once
// The demosaic benchmarks' input: a synthetic RGGB mosaic of 16-bit counts (a smooth colour
// field with edges, fine lines, stars and noise from a fixed seed), the scene it was made
// from, and a run of our passes with the driver's worker count on copies of the mosaic.
#include "colour/DemosaicPasses.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace quenlith::bench {

struct TDemosaicBenchData {
  int Width = 0, Height = 0;
  std::vector<float> Mosaic;
  std::vector<float> Truth[3]; // the scene, red, green, blue

  TDemosaicBenchData(int w, int h) : Width(w), Height(h) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    Mosaic.resize(n);
    for (auto &t : Truth)
      t.resize(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 30.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float lum = 12000.0f + 8000.0f * std::sin(0.004f * x) * std::cos(0.003f * y);
        if ((x / 97 + y / 89) % 2 == 0)
          lum += 9000.0f; // checkerboard edges
        if (x % 53 == 0 || y % 61 == 0)
          lum += 6000.0f; // fine lines
        if ((x * 7 + y * 13) % 4001 == 0)
          lum += 30000.0f; // stars
        const float hue = 0.5f + 0.5f * std::sin(0.0011f * x + 0.0017f * y);
        const float rgb[3] = {lum * (0.8f + 0.4f * hue), lum, lum * (1.2f - 0.4f * hue)};
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        for (int c = 0; c < 3; ++c)
          Truth[c][i] = std::round(std::clamp(rgb[c], 0.0f, 65535.0f));
        const int colour = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2); // RGGB
        Mosaic[i] = std::round(std::clamp(Truth[colour][i] + noise(rng), 0.0f, 65535.0f));
      }
  }
};

// Result planes and flag arrays of our runs, made once and refilled before each run, as the
// driver fills the result slot's planes with the mosaic.
struct TDemosaicBenchRun {
  const TDemosaicBenchData &Data;
  std::vector<float> R, G, B;
  std::vector<std::uint8_t> RowFlags, PixelFlags;
  TLinearKernels Kernels;
  TDemosaicJob Job;

  TDemosaicBenchRun(const TDemosaicBenchData &data, TDemosaicAlgorithm algorithm)
      : Data(data), R(data.Mosaic), G(data.Mosaic), B(data.Mosaic), RowFlags(static_cast<std::size_t>(data.Height)),
        PixelFlags(data.Mosaic.size()) {
    TDemosaicPattern p;
    for (auto &row : p.Cells)
      row = {-1, -1};
    p.Cells[0] = {0, 1};
    p.Cells[1] = {1, 2};
    Job.Algorithm = algorithm;
    Job.Planes = {data.Mosaic.data(), R.data(), G.data(), B.data(), data.Width, data.Height};
    Job.Pattern = p;
    Job.Noise = 30.0f;
    Job.MinValue = *std::min_element(data.Mosaic.begin(), data.Mosaic.end());
    Job.MaxValue = *std::max_element(data.Mosaic.begin(), data.Mosaic.end());
    Job.Kimmel = {RowFlags.data(), PixelFlags.data()};
  }

  // The driver's worker count: one, or the processors up to four.
  static int Workers(bool oneCore) { return oneCore ? 1 : std::clamp(ProcessorCount(), 1, 4); }

  // The row pool gets the same number of workers (the Kimmel refinement runs on it), and the
  // planes are refilled on it, as the driver copies the mosaic on every core.
  bool Run(int workers) {
    Refill(workers);
    const bool done = RunDemosaicWorkers(Job, workers);
    SetParallelWorkerCount(0);
    return done;
  }

  // The refill alone (the pool keeps the count). Linear interpolation writes every pixel the
  // result keeps, and the driver does not fill its planes first.
  void Refill(int workers) {
    SetParallelWorkerCount(workers);
    if (Job.Algorithm == TDemosaicAlgorithm::Linear)
      return;
    const int w = Data.Width;
    const bool kimmel = Job.Algorithm == TDemosaicAlgorithm::Kimmel;
    ParallelRows(0, Data.Height, [&](int y0, int y1) {
      const std::size_t begin = static_cast<std::size_t>(y0) * static_cast<std::size_t>(w);
      const std::size_t n = static_cast<std::size_t>(y1 - y0) * static_cast<std::size_t>(w);
      for (std::vector<float> *plane : {&R, &G, &B})
        std::memcpy(plane->data() + begin, Data.Mosaic.data() + begin, n * sizeof(float));
      if (kimmel) {
        std::memset(PixelFlags.data() + begin, 0, n);
        std::memset(RowFlags.data() + y0, 0, static_cast<std::size_t>(y1 - y0));
      }
    });
  }
};

} // namespace quenlith::bench
