// The network commands beside their peers, one core (argument 1) and all cores (0):
// - UpscaleX2NN (the x2 command's engine, built-in network) on the 2048 x 2048 scene beside
//   the same layers as SGEMM calls of OpenBLAS (outputs compared first), and beside OpenCV's
//   resize with INTER_LANCZOS4 (ratio only: another method);
// - ApplyNNFilter of a 37-neuron filter on a 24 MP grey image (rate);
// - DebayerNN of a 37-neuron demosaicing network on a 24 MP RGGB mosaic beside LibRaw's AHD
//   (user_qual 3) of the same mosaic (ratio; LibRaw's OpenMP threads follow the argument).
#include "../BenchSupport.h"
#include "../NeuralBenchData.h"
#include "NeuralBlasPass.h"

#include "colour/NeuralFilters.h"
#include "colour/NeuralNetwork.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/MosaicPattern.h"

#include <libraw/libraw.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Prepares images in the shared slots, runs our network commands and their peers on them, and
// hands each pair to RunBesidePeer for timing. Slot 1 holds the scene, 2 its upscaled result, 3
// and 4 the input and output of the filter run, 5 the mosaic, 6 the demosaiced image. Slots 1 and
// 3 are filled once and reused, so no benchmark may alter them. Network is shared as well and is
// overwritten by the loading and initialising calls, so each benchmark either loads its network
// again or names a file that was written once.
constexpr int BigW = 6000, BigH = 4000;

std::string TempFile(const char *name) {
  return (std::filesystem::temp_directory_path() / (std::string("qn_nnbench_") + name)).string();
}

// Slot 1: the 2048 x 2048 scene.
void SceneSlot() {
  // The library may call a benchmark function several times, and two benchmarks need this scene,
  // so only the first call builds it.
  if (SlotUsed[1])
    return;
  FIT &f = SlotImage[1];
  f.Width = f.Height = NeuralSide;
  f.PlaneCount = 1;
  f.Planes[1] = NeuralScene();
  SlotUsed[1] = true;
  // BM_UpscaleX2NNBesideOpenBlas reads MinValue of this slot as its lower limit, so the range must
  // be current.
  UpdateMinMax(1);
}

void BM_UpscaleX2NNBesideOpenBlas(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const bool all = state.range(0) == 0;
  Workers workers(state.range(0));
  openblas_set_num_threads(all ? ProcessorCount() : 1);
  SceneSlot();
  LoadBuiltinX2Network();
  // Needs the filled slot 1, and the same scale must go to both the peer pass and the comparison.
  const double scale = NNHalfRange(1);
  const std::size_t n = 4 * static_cast<std::size_t>(NeuralSide) * NeuralSide;
  auto peer = NewPeerFloats(n);
  // On all cores 2048 rows make 64 blocks of 32; on one core each call handles a single row. The
  // std::min in runPeer keeps a last, shorter block inside the image.
  const int block = all ? 32 : 1;
  TBlasPass pass(Network, scale, block);
  auto runPeer = [&] {
    for (int y = 0; y < NeuralSide; y += block)
      pass.Rows(y, std::min(NeuralSide, y + block), peer.get(), all);
    return true;
  };
  // Slot 2 comes out at twice the size, so each run starts from a fresh copy of slot 1. The copy
  // lies inside the lambda and therefore counts in our time.
  auto runOurs = [&] { return CopySlot(1, 2) && UpscaleX2NN(1, 2, "", true); };
  runOurs();
  runPeer();
  // Ours limits below the source minimum; the peer does not.
  const float lo = SlotImage[1].MinValue;
  // Kept out of runPeer, so this limit adds nothing to the peer's time. With a minimum of 100, a
  // peer value of 95 becomes 100 before the comparison.
  for (std::size_t i = 0; i < n; ++i)
    peer[i] = std::max(peer[i], lo);
  if (!Agree(SlotImage[2].Planes[1].data(), peer.get(), n, scale)) {
    state.SkipWithError("outputs differ");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  // Counts source pixels, not the four times as many output pixels.
  state.SetItemsProcessed(state.iterations() * NeuralSide * NeuralSide);
}
BENCHMARK(BM_UpscaleX2NNBesideOpenBlas)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_UpscaleX2NNBesideLanczos(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const bool all = state.range(0) == 0;
  Workers workers(state.range(0));
  cv::setNumThreads(all ? ProcessorCount() : 1);
  SceneSlot();
  // Wraps the scene without copying it; the cast is needed because cv::Mat takes a non-const
  // pointer, and resize only reads its source.
  const cv::Mat src(NeuralSide, NeuralSide, CV_32F, const_cast<float *>(NeuralScene().data()));
  cv::Mat out;
  auto runPeer = [&] {
    cv::resize(src, out, cv::Size(2 * NeuralSide, 2 * NeuralSide), 0, 0, cv::INTER_LANCZOS4);
    return out.cols == 2 * NeuralSide;
  };
  auto runOurs = [&] { return CopySlot(1, 2) && UpscaleX2NN(1, 2, "", true); };
  // Only the sizes are compared, because the two methods give different pixel values.
  if (!runOurs() || !runPeer() || SlotImage[2].Width != out.cols) {
    state.SkipWithError("sizes differ");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  state.SetItemsProcessed(state.iterations() * NeuralSide * NeuralSide);
}
BENCHMARK(BM_UpscaleX2NNBesideLanczos)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

// Slot 3: a 24 MP grey image from the scene, tiled.
void BigSlot() {
  if (SlotUsed[3])
    return;
  FIT &f = SlotImage[3];
  f.Width = BigW;
  f.Height = BigH;
  f.PlaneCount = 1;
  f.Planes[1].resize(static_cast<std::size_t>(BigW) * BigH);
  const auto &s = NeuralScene();
  // The modulo repeats the scene: column 2048 takes column 0 again, and the third tile across is
  // cut off at 6000 - 4096 = 1904 columns.
  for (int y = 0; y < BigH; ++y)
    for (int x = 0; x < BigW; ++x)
      f.Planes[1][static_cast<std::size_t>(y) * BigW + x] =
          s[static_cast<std::size_t>(y % NeuralSide) * NeuralSide + x % NeuralSide];
  SlotUsed[3] = true;
  UpdateMinMax(3);
}

void BM_ApplyNNFilter24MP(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  Workers workers(state.range(0));
  BigSlot();
  // The file is written on the first call only; later calls pass the same path, whatever Network
  // holds by then.
  static const std::string file = [] {
    InitNetworkWeights(36, 36, 36, false, 12);
    Network.NNNetworkType = 3;
    const std::string f = TempFile("filter.nnf");
    WriteNNFilterFile(f, Network, false);
    return f;
  }();
  CopySlot(3, 4);
  for (auto _ : state)
    if (!ApplyNNFilter(3, 4, file, false, 1.0)) {
      state.SkipWithError("filter failed");
      return;
    }
  // The rate counts every pixel of the 6000 x 4000 image once per run.
  state.SetItemsProcessed(state.iterations() * BigW * BigH);
  FreeSlot(4);
}
// Wall time is used because the main thread's CPU time would leave out the work of other threads.
BENCHMARK(BM_ApplyNNFilter24MP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The RGGB mosaic of the 24 MP image as 16-bit counts.
const std::vector<std::uint16_t> &Mosaic() {
  static const std::vector<std::uint16_t> m = [] {
    BigSlot();
    std::vector<std::uint16_t> v(static_cast<std::size_t>(BigW) * BigH);
    const float *p = SlotImage[3].Planes[1].data();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const int x = static_cast<int>(i % BigW), y = static_cast<int>(i / BigW);
      // An odd x + y is green, an odd row otherwise blue, the rest red. A scene value of 10000
      // gives 4000 at (0,0), 5000 at (1,0) and 3000 at (1,1). The clamp keeps the conversion to 16
      // bits in range.
      const float share = ((x + y) & 1) ? 1.0f : (y & 1) ? 0.6f : 0.8f;
      v[i] = static_cast<std::uint16_t>(std::clamp(p[i] * share / 2.0f, 0.0f, 16383.0f));
    }
    return v;
  }();
  return m;
}

void BM_DebayerNNBesideLibRawAhd(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const bool all = state.range(0) == 0;
  Workers workers(state.range(0));
  omp_set_num_threads(all ? ProcessorCount() : 1);
  const auto &mosaic = Mosaic();
  static const std::string file = [] {
    InitNetworkWeights(36, 36, 36, false, 13);
    Network.NNNetworkType = 2;
    const std::string f = TempFile("debayer.nnb");
    WriteNNFilterFile(f, Network, true);
    return f;
  }();
  // Must describe the layout that Mosaic builds and LIBRAW_OPENBAYER_RGGB names: 0, 1 over 1, 2
  // for red, green over green, blue.
  MosaicPattern = {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}};
  RowMode = 1;
  FIT &raw = SlotImage[5];
  raw.Width = BigW;
  raw.Height = BigH;
  raw.PlaneCount = 1;
  raw.Planes[1].assign(mosaic.begin(), mosaic.end());
  SlotUsed[5] = true;
  UpdateMinMax(5);
  // DebayerNN works on slot 6, so its three planes are reset to the raw mosaic before our run.
  // Slot 5 must be filled by then.
  auto prepare = [&] {
    FIT &r = SlotImage[6];
    r.Width = BigW;
    r.Height = BigH;
    r.PlaneCount = 3;
    r.IsColor = true;
    for (int p = 1; p <= 3; ++p)
      r.Planes[static_cast<std::size_t>(p)] = raw.Planes[1];
    SlotUsed[6] = true;
  };
  auto lr = std::make_unique<LibRaw>();
  auto runPeer = [&] {
    // Releases the previous run's image so that one LibRaw object can open the mosaic again.
    lr->recycle();
    lr->imgdata.params.user_qual = 3; // AHD
    lr->imgdata.params.output_bps = 16;
    // The length is in bytes: 24,000,000 samples make 48,000,000. The four zeros after the height
    // are the margins.
    if (lr->open_bayer(reinterpret_cast<unsigned char *>(const_cast<std::uint16_t *>(mosaic.data())),
                       static_cast<unsigned>(mosaic.size() * 2), BigW, BigH, 0, 0, 0, 0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0,
                       0) != LIBRAW_SUCCESS)
      return false;
    return lr->unpack() == LIBRAW_SUCCESS && lr->dcraw_process() == LIBRAW_SUCCESS;
  };
  auto runOurs = [&] { return DebayerNN(5, 6, file); };
  prepare();
  // Checks success only; the two demosaicing methods are not expected to give equal pixels.
  if (!runOurs() || !runPeer()) {
    state.SkipWithError("a demosaicing failed");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer, prepare);
  state.SetItemsProcessed(state.iterations() * BigW * BigH);
}
BENCHMARK(BM_DebayerNNBesideLibRawAhd)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
