#pragma once
// Frames of the speckle benchmarks: fixed-seed 8-bit grey pictures handed out as a video
// source, and a state prepared for a run of a given size and "Maximale Luftunruhe".
#include "core/StopFlags.h"
#include "display/Raster.h"
#include "frequency/Speckle.h"

#include <random>
#include <vector>

namespace quenlith::bench {

inline std::vector<Raster> SpeckleFrames(int count, int size, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, 255);
  std::vector<Raster> frames(static_cast<std::size_t>(count));
  for (Raster &r : frames) {
    r.Allocate(size, size, RasterFormat::Indexed8);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        r.Row(y)[x] = static_cast<std::uint8_t>(u(rng));
  }
  return frames;
}

inline void PrepareSpeckleState(SpeckleState &s, int size, int turbulence) {
  s.FrameWidth = size;
  s.FrameHeight = size;
  UpdateMemoryEstimate(s, {}, ChannelGrey, turbulence, std::uint64_t{1} << 34);
  AbortRequested = false;
}

// A "KT" run over the frames (innerBlend 0 keeps the frames as they are for comparisons).
inline TSpeckleRunParams SpeckleVideoRun(const std::vector<Raster> &frames, int innerBlend) {
  TSpeckleRunParams p;
  p.Input.Mode = TSpeckleInputMode::Video;
  p.Input.FirstFile = "/tmp/bench.avi";
  p.Input.ToFrame = static_cast<int>(frames.size());
  p.Input.ReadVideoFrame = [&frames](int index, const Raster *&picture) {
    picture = &frames[static_cast<std::size_t>(index)];
    return true;
  };
  p.KTMode = true;
  p.ChannelChoice = ChannelGrey;
  p.InnerBlend = innerBlend;
  return p;
}

} // namespace quenlith::bench
