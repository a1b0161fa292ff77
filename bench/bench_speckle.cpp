// The speckle run at the size users mark most: a 128 x 128 crop with the default settings
// ("Maximale Luftunruhe" 50, "Rand anpassen" 10), frames per second on one core and on all
// cores; and the reconstruction of such a run with two phase steps. No speckle program is
// packaged; the accumulation beside FFTW and OpenCV is in peers/speckle_peer.cpp.
#include "BenchSupport.h"
#include "SpeckleBenchData.h"

#include "core/Slots.h"
#include "frequency/SpeckleReconstruct.h"

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int CropSize = 128;
constexpr int RunFrames = 200;

void Setup() {
  DetectCpuFeatures();
  ApplyVectorOption(true);
}

// Arguments: one core (1) or all (0). Counter frames_per_s.
void BM_Run128(benchmark::State &state) {
  Setup();
  Workers workers(state.range(0));
  UseMultiCore = state.range(0) != 1;
  static const std::vector<Raster> frames = SpeckleFrames(RunFrames, CropSize, 5);
  const TSpeckleRunParams params = SpeckleVideoRun(frames, 10);
  std::int64_t done = 0;
  for (auto _ : state) {
    SpeckleState s;
    PrepareSpeckleState(s, CropSize, 50);
    done += RunSpeckleAccumulation(s, params);
    FreeSpeckleData(s);
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  UseMultiCore = false;
  ResetAllSlots();
}

// The reconstruction (two phase steps) of a 200-frame run on the 128 x 128 crop.
void BM_Reconstruct128(benchmark::State &state) {
  Setup();
  Workers workers(state.range(0));
  static const std::vector<Raster> frames = SpeckleFrames(RunFrames, CropSize, 5);
  SpeckleState s;
  PrepareSpeckleState(s, CropSize, 50);
  if (RunSpeckleAccumulation(s, SpeckleVideoRun(frames, 10)) != RunFrames) {
    state.SkipWithError("run failed");
    return;
  }
  TSpeckleReconstructParams p;
  p.MaxSteps = 2;
  bool first = true;
  for (auto _ : state) {
    const TSpeckleReconstructResult r = ReconstructSpeckleImage(s, first, p);
    first = false;
    if (!r.Ran || r.MaxSteps != 2) {
      state.SkipWithError("reconstruction failed");
      break;
    }
  }
  state.counters["vectors"] = s.VectorCount;
  FreeSpeckleData(s);
  ResetAllSlots();
}

} // namespace

BENCHMARK(BM_Run128)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reconstruct128)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
