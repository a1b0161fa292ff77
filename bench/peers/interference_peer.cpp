// The automatic interference filters on a striped star field, each beside the transforms it
// cannot do without: the 2-D filter beside our own FFT2DForward + FFT2DInverse of the image
// (the filter's overhead over its transforms) and beside FFTW's r2c + c2r of the same
// enlarged plane; the 1-D filter beside FFTW's 1-D r2c + c2r of every row (the radix-2
// length). One core and all cores (FFTW with its threads). Before timing: the filter lowers
// the stripes, and each peer's round trip returns its input.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/InterferenceFilters.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

void Setup(std::int64_t oneCore) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  static bool threads = fftw_init_threads() != 0;
  (void)threads;
  fftw_plan_with_nthreads(oneCore == 1 ? 1 : ProcessorCount());
  fftw_set_timelimit(30.0);
}

// Sky with noise, a few stars and vertical stripes of period 7 px and a raster of period 11 px.
void FillStriped(int slot, int w, int h) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  img.PlaneCount = 1;
  Plane &p = img.Planes[1];
  p.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p[static_cast<std::size_t>(y) * w + x] =
          2000.0f + noise(rng) +
          static_cast<float>(150.0 * std::sin(2.0 * std::numbers::pi * x / 7.0) +
                             60.0 * std::sin(2.0 * std::numbers::pi * (x + y) / 11.0));
  std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1);
  for (int s = 0; s < 400; ++s) {
    const int cx = px(rng), cy = py(rng);
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx, y = cy + dy;
        if (x >= 0 && x < w && y >= 0 && y < h)
          p[static_cast<std::size_t>(y) * w + x] += static_cast<float>(20000.0 * std::exp(-(dx * dx + dy * dy) / 3.0));
      }
  }
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

// Amplitude of the period-7 column wave over the whole plane.
double StripeAmplitude(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  double re = 0, im = 0;
  for (int y = 0; y < img.Height; ++y)
    for (int x = 0; x < img.Width; ++x) {
      const double v = img.Planes[1][static_cast<std::size_t>(y) * img.Width + x];
      re += v * std::cos(2.0 * std::numbers::pi * x / 7.0);
      im += v * std::sin(2.0 * std::numbers::pi * x / 7.0);
    }
  return 2.0 * std::hypot(re, im) / (static_cast<double>(img.Width) * img.Height);
}

constexpr int Src = 1;

// Arguments: peer (0 our FFT, 1 FFTW), one core.
void BM_Filter2D(benchmark::State &state) {
  const bool fftw = state.range(0) != 0;
  const Workers workers(state.range(1));
  Setup(state.range(1));
  ResetAllSlots();
  constexpr int W = 4096, H = 4096;
  FillStriped(Src, W, H);
  const double sigma = 2.0;
  int filtered = AutoInterferenceFilter2D(Src, sigma);
  if (filtered <= 0) {
    state.SkipWithError("the filter failed");
    return;
  }
  const double before = StripeAmplitude(Src), after = StripeAmplitude(filtered);
  state.counters["stripe_drop"] = before / after;
  ReleaseSlot(filtered);
  if (after * 3 > before) {
    state.SkipWithError("the stripes stay");
    return;
  }
  // The peer's input: the same enlarged plane the filter transforms.
  const int padded = FindFreeSlot();
  CopySlot(Src, padded);
  PadForFft(padded, 2, FFTOuterMargin, true);
  const int N = SlotImage[padded].Width - 2, M = SlotImage[padded].Height;
  const std::size_t nm = static_cast<std::size_t>(N) * M;
  double *in = fftw_alloc_real(nm);
  fftw_complex *out = fftw_alloc_complex(static_cast<std::size_t>(N / 2 + 1) * M);
  std::vector<double> source(nm);
  for (int y = 0; y < M; ++y)
    for (int x = 0; x < N; ++x)
      source[static_cast<std::size_t>(y) * N + x] =
          SlotImage[padded].Planes[1][static_cast<std::size_t>(y) * (N + 2) + x];
  ReleaseSlot(padded);
  fftw_plan f = nullptr, b = nullptr;
  if (fftw) {
    f = fftw_plan_dft_r2c_2d(M, N, in, out, FFTW_MEASURE);
    b = fftw_plan_dft_c2r_2d(M, N, out, in, FFTW_MEASURE);
  }
  int spectrum = -1, back = -1;
  auto release = [&] {
    ReleaseSlot(filtered);
    ReleaseSlot(spectrum);
    ReleaseSlot(back);
    filtered = spectrum = back = -1;
  };
  auto ourTransforms = [&] {
    spectrum = FFT2DForward(Src, 2, FFTOuterMargin);
    back = FFT2DInverse(spectrum, 0, FFTOuterMargin);
    return spectrum > 0 && back > 0;
  };
  auto fftwTransforms = [&] {
    fftw_execute(f);
    fftw_execute(b);
    return true;
  };
  // Round trip of the peer.
  std::memcpy(in, source.data(), nm * sizeof(double));
  double worst = 0;
  if (fftw) {
    fftwTransforms();
    for (std::size_t i = 0; i < nm; ++i)
      worst = std::max(worst, std::fabs(in[i] / static_cast<double>(nm) - source[i]));
  } else {
    if (!ourTransforms()) {
      state.SkipWithError("our transforms failed");
      return;
    }
    for (int y = 2; y < H - 2; ++y) // the two edge pixels are blended towards the local mean
      for (int x = 2; x < W - 2; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * W + x;
        worst =
            std::max(worst, static_cast<double>(std::fabs(SlotImage[back].Planes[1][i] - SlotImage[Src].Planes[1][i])));
      }
    release();
  }
  state.counters["round_trip"] = worst;
  if (worst > 0.05) {
    state.SkipWithError("the peer's round trip disagrees");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        filtered = AutoInterferenceFilter2D(Src, sigma);
        return filtered > 0;
      },
      [&] { return fftw ? fftwTransforms() : ourTransforms(); },
      [&] {
        release();
        std::memcpy(in, source.data(), nm * sizeof(double));
      });
  release();
  if (fftw) {
    fftw_destroy_plan(f);
    fftw_destroy_plan(b);
  }
  fftw_free(in);
  fftw_free(out);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
  ResetAllSlots();
}

// Argument: one core. Every row through the filter beside every row through FFTW and back.
void BM_Filter1D(benchmark::State &state) {
  const Workers workers(state.range(0));
  Setup(state.range(0));
  ResetAllSlots();
  constexpr int W = 4096, H = 4096;
  FillStriped(Src, W, H);
  const int dst = FindFreeSlot();
  CopySlot(Src, dst);
  AutoInterferenceFilter1D(Src, dst);
  const double before = StripeAmplitude(Src), after = StripeAmplitude(dst);
  state.counters["stripe_drop"] = before / after;
  if (after * 3 > before) {
    state.SkipWithError("the stripes stay");
    return;
  }
  const int L = 4096; // the radix-2 length of a 4096-pixel row
  const std::size_t n = static_cast<std::size_t>(L) * H;
  double *in = fftw_alloc_real(n);
  fftw_complex *out = fftw_alloc_complex(static_cast<std::size_t>(L / 2 + 1) * H);
  const fftw_plan f = fftw_plan_many_dft_r2c(1, &L, H, in, nullptr, 1, L, out, nullptr, 1, L / 2 + 1, FFTW_MEASURE);
  const fftw_plan b = fftw_plan_many_dft_c2r(1, &L, H, out, nullptr, 1, L / 2 + 1, in, nullptr, 1, L, FFTW_MEASURE);
  std::vector<double> source(n);
  for (std::size_t i = 0; i < n; ++i)
    source[i] = SlotImage[Src].Planes[1][i];
  std::memcpy(in, source.data(), n * sizeof(double));
  fftw_execute(f);
  fftw_execute(b);
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::fabs(in[i] / L - source[i]));
  state.counters["round_trip"] = worst;
  if (worst > 0.01) {
    state.SkipWithError("the peer's round trip disagrees");
    return;
  }
  RunBesidePeer(
      state, [&] { return AutoInterferenceFilter1D(Src, dst); },
      [&] {
        fftw_execute(f);
        fftw_execute(b);
        return true;
      },
      [&] { std::memcpy(in, source.data(), n * sizeof(double)); });
  fftw_destroy_plan(f);
  fftw_destroy_plan(b);
  fftw_free(in);
  fftw_free(out);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
  ResetAllSlots();
}

BENCHMARK(BM_Filter2D)
    ->ArgNames({"fftw", "one_core"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Filter1D)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
