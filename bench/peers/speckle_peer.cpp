// The speckle accumulation beside the same work done by reference code: a run of eight
// 512 x 512 grey frames with about 250 offset vectors ("KT"), ours (picture to slot,
// FFT2DForward, the products of every vector) beside FFTW's r2c of each frame plus
// OpenCV's mulSpectrums (conjugated) and add for every vector, each run starting from
// zeroed accumulators; one core and all cores (FFTW and OpenCV with their threads).
// Before timing, a sample of accumulator values of both is compared.
#include "../BenchSupport.h"
#include "../SpeckleBenchData.h"

#include "core/Slots.h"
#include "frequency/FFT.h"

#include <fftw3.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <complex>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Size = 512;
constexpr int RunFrames = 8;
constexpr int Turbulence = 20; // about 250 vectors on 512 x 512

struct Peer {
  int VectorCount = 0;
  std::vector<int> Dx, Dy;
  std::vector<cv::Mat> Acc; // per vector: Size x (Size / 2 + 1) complex
  cv::Mat Frame = cv::Mat(Size, Size, CV_32F);
  cv::Mat Spectrum = cv::Mat(Size, Size / 2 + 1, CV_32FC2);
  cv::Mat Product;
  fftwf_plan Plan = nullptr;

  explicit Peer(const SpeckleState &s) {
    VectorCount = s.VectorCount;
    for (int v = 1; v <= s.VectorCount; ++v) {
      Dx.push_back(s.VectorX[static_cast<std::size_t>(v)]);
      Dy.push_back(s.VectorY[static_cast<std::size_t>(v)]);
    }
    Acc.resize(static_cast<std::size_t>(VectorCount));
    Plan = fftwf_plan_dft_r2c_2d(Size, Size, Frame.ptr<float>(), reinterpret_cast<fftwf_complex *>(Spectrum.ptr()),
                                 FFTW_ESTIMATE);
  }
  ~Peer() { fftwf_destroy_plan(Plan); }

  // Row r of the spectrum holds vertical frequency r (r < Size / 2) or r - Size; the
  // product of vector (dx, dy) at frequency row f is taken where f and f + dy lie in the
  // same half-open band -Size/2 .. Size/2 - 1, as ours.
  void Run(const std::vector<Raster> &frames) {
    for (cv::Mat &a : Acc)
      a = cv::Mat::zeros(Size, Size / 2 + 1, CV_32FC2);
    for (const Raster &r : frames) {
      for (int y = 0; y < Size; ++y) {
        float *row = Frame.ptr<float>(y);
        for (int x = 0; x < Size; ++x)
          row[x] = r.Row(y)[x];
      }
      fftwf_execute(Plan);
      // Rows in frequency order (-Size/2 first), as ours keeps them.
      cv::Mat ordered;
      cv::vconcat(Spectrum.rowRange(Size / 2, Size), Spectrum.rowRange(0, Size / 2), ordered);
      for (int v = 0; v < VectorCount; ++v) {
        const int dx = Dx[static_cast<std::size_t>(v)], dy = Dy[static_cast<std::size_t>(v)];
        const int r0 = std::max(0, -dy), r1 = std::min(Size, Size - dy), n = Size / 2 + 1 - dx;
        const cv::Mat a = ordered(cv::Range(r0, r1), cv::Range(0, n));
        const cv::Mat b = ordered(cv::Range(r0 + dy, r1 + dy), cv::Range(dx, dx + n));
        cv::mulSpectrums(a, b, Product, 0, true);
        cv::Mat out = Acc[static_cast<std::size_t>(v)](cv::Range(r0, r1), cv::Range(0, n));
        cv::add(out, Product, out);
      }
    }
  }
};

void Setup(std::int64_t oneCore) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  UseMultiCore = oneCore != 1;
  static bool threads = fftwf_init_threads() != 0;
  (void)threads;
  fftwf_plan_with_nthreads(oneCore == 1 ? 1 : ProcessorCount());
  cv::setNumThreads(oneCore == 1 ? 1 : ProcessorCount());
}

// Our accumulator of vector v at frequency (row f, column c), scaled back to the peer's
// unscaled transform.
std::complex<double> Ours(const SpeckleState &s, int v, int row, int c) {
  const auto &a = s.VectorSpectra[static_cast<std::size_t>(v)][1];
  const int W = Size + 2, halfW = W / 2;
  const double scale = static_cast<double>(Size) * Size * Size * Size;
  return {a[static_cast<std::size_t>(row * W + c)] * scale, a[static_cast<std::size_t>(row * W + c + halfW)] * scale};
}

bool SameOutput(const SpeckleState &s, const Peer &peer) {
  std::mt19937 rng(9);
  int checked = 0;
  for (int k = 0; k < 200; ++k) {
    const int v = 1 + static_cast<int>(rng() % static_cast<unsigned>(s.VectorCount));
    const int row = 8 + static_cast<int>(rng() % (Size - 16)), c = 2 + static_cast<int>(rng() % (Size / 2 - 40));
    const int dy = s.VectorY[static_cast<std::size_t>(v)], dx = s.VectorX[static_cast<std::size_t>(v)];
    // Products that touch the zero frequency differ: ours normalises that sample.
    if ((row == Size / 2 && c == 0) || (row + dy == Size / 2 && c + dx == 0))
      continue;
    const cv::Vec2f p = peer.Acc[static_cast<std::size_t>(v - 1)].at<cv::Vec2f>(row, c);
    const std::complex<double> o = Ours(s, v, row, c), q(p[0], p[1]);
    // Random 0..255 pixels: |F| about Size * 74 away from the zero frequency.
    if (std::abs(o - q) > 1e-3 * RunFrames * (Size * 74.0) * (Size * 74.0))
      return false;
    ++checked;
  }
  return checked > 100;
}

// Arguments: one core (1) or all (0).
void BM_Accumulate512(benchmark::State &state) {
  Setup(state.range(0));
  Workers workers(state.range(0));
  static const std::vector<Raster> frames = SpeckleFrames(RunFrames, Size, 11);
  const TSpeckleRunParams params = SpeckleVideoRun(frames, 0);
  SpeckleState s;
  PrepareSpeckleState(s, Size, Turbulence);
  if (RunSpeckleAccumulation(s, params) != RunFrames) {
    state.SkipWithError("our run failed");
    return;
  }
  // After the run: it sorts the vectors (and keeps that order in later runs).
  Peer peer(s);
  peer.Run(frames);
  if (!SameOutput(s, peer)) {
    state.SkipWithError("outputs differ");
    return;
  }
  RunBesidePeer(
      state, [&] { return RunSpeckleAccumulation(s, params) == RunFrames; },
      [&] {
        peer.Run(frames);
        return true;
      });
  state.counters["vectors"] = s.VectorCount;
  FreeSpeckleData(s);
  UseMultiCore = false;
}

} // namespace

BENCHMARK(BM_Accumulate512)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_MAIN();
