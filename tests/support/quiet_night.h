#pragma once
// The size the pipeline tests draw their nights at, and a quiet night's shape they build on.
#include "../bench/pipeline/PipelineRun.h"

namespace quenlith::testing_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr int SizeDivisor = 2; // the sanitizer's frames: half as wide and high
#else
constexpr int SizeDivisor = 1;
#endif

// lights lights and three calibration frames of 2328 x 1760 / divisor, the marks where the seed
// puts them, no hits, trail or flat levels: each night adds what befalls its lights.
inline bench::pipeline::TPipelineShape QuietShape(unsigned seed, int lights, int divisor = SizeDivisor) {
  bench::pipeline::TPipelineShape shape;
  shape.Width = 2328 / divisor;
  shape.Height = 1760 / divisor;
  shape.Lights = lights;
  shape.Calibration = 3;
  shape.Seed = seed;
  bench::pipeline::RandomAccidentNight(shape);
  shape.CosmicRays = 0;
  shape.Trail = false;
  shape.FlatSpread = 0;
  return shape;
}

} // namespace quenlith::testing_support
