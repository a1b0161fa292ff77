#pragma once
// Shared pieces of the benchmarks: fixed-seed planes and the memcpy bandwidth that
// reductions and copies are compared with.
#include "core/Slots.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace quenlith::bench {

inline std::vector<float> RandomPlane(std::size_t n, unsigned seed = 1234) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 65535.0f);
  std::vector<float> v(n);
  for (float &x : v)
    x = u(rng);
  return v;
}

// Fills a free slot with w x h random planes (plane p from seed + p); a slot already in
// use keeps what it holds, so that repeated benchmark runs share one image.
inline void FillRandomSlot(int slot, int w, int h, int planes, unsigned seed) {
  if (SlotUsed[static_cast<std::size_t>(slot)])
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Width = w;
  img.Height = h;
  img.PlaneCount = planes;
  img.IsColor = planes == 3;
  for (int p = 1; p <= planes; ++p)
    img.Planes[static_cast<std::size_t>(p)] = RandomPlane(std::size_t(w) * std::size_t(h), seed + static_cast<unsigned>(p));
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

// Bytes per second of memcpy over bytes (best of several runs, measured once per size).
inline double MemcpyBandwidth(std::size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes, 2);
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

// Runs body once per iteration and reports bytes processed and the ratio to memcpy's
// bandwidth over the same bytes ("vs_memcpy" 1.0 = as fast as memcpy).
template <class Body> void RunBesideMemcpy(benchmark::State &state, std::size_t bytes, Body body) {
  static double memcpyBandwidth = 0;
  static std::size_t measuredBytes = 0;
  if (measuredBytes != bytes) {
    memcpyBandwidth = MemcpyBandwidth(bytes);
    measuredBytes = bytes;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  if (seconds > 0)
    state.counters["vs_memcpy"] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) /
                                  seconds / memcpyBandwidth;
}

// The reference row of a benchmark file: memcpy of bytes, timed like the rest.
inline void MemcpyReference(benchmark::State &state, std::size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes, 2);
  RunBesideMemcpy(state, bytes, [&] {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  });
}

} // namespace quenlith::bench
