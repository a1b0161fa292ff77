// The transforms beside FFTW 3 (double): 1-D complex transforms of powers of two and of
// lengths with primes up to 37, plain (one signal) and packed (two signals per call)
// beside fftw_plan_dft_1d (FFTW_MEASURE, planned outside the timing); and the image
// transforms, FFT2DForward + FFT2DInverse with the copy, the enlargement and the tapers,
// beside FFTW's r2c + c2r of the same enlarged plane, on one core and on all cores (FFTW
// with its threads). Before timing, each pair's outputs are compared. The plane kernels also
// run beside single-precision FFTW (fftwf, the precision of our planes) on one core and on
// four workers: 4096 x 4096, 3000 x 2000 and 1 MP, with double-precision FFTW timed in the
// same rounds.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/RadixFFT.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Must run before a benchmark makes its plans: FFTW fixes the thread count in a plan when it is
// created, so a later change has no effect on plans already made. The setting is global and stays
// for the next benchmark, which is why each one sets it anew.
void Setup(std::int64_t oneCore) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  // A function-local static, so the threads are initialised once per process however many cases
  // call Setup; FFTW wants this before any other call that deals with threads.
  static bool threads = fftw_init_threads() != 0;
  (void)threads;
  fftw_plan_with_nthreads(oneCore == 1 ? 1 : ProcessorCount());
  // A rough bound in seconds on the planner's search. FFTW_MEASURE times many candidate plans,
  // which can take long for the large 2-D sizes; when the limit is reached FFTW settles for a plan
  // found with less searching.
  fftw_set_timelimit(30.0);
}

// ---- 1-D ----

// Arguments: length, packed (two signals per call).
void BM_Line(benchmark::State &state) {
  Setup(1);
  const int n = static_cast<int>(state.range(0));
  const bool packed = state.range(1) != 0;
  const std::size_t len = static_cast<std::size_t>(n);
  FftPlan plan;
  if (!PlanMixedRadixFft(n, plan)) {
    state.SkipWithError("not plannable");
    return;
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  const int signals = packed ? 2 : 1;
  // Room for two signals in both modes. Plain mode uses only the first len values; packed mode
  // interleaves the signals, so sample i of signal s lies at 2 * i + s (sample 3 of the second
  // signal at index 7).
  TAlignedDoubles re(2 * len), im(2 * len), ore(2 * len), oim(2 * len);
  for (std::size_t i = 0; i < 2 * len; ++i) {
    re.Data()[i] = u(rng);
    im.Data()[i] = u(rng);
  }
  fftw_complex *a = fftw_alloc_complex(len), *b = fftw_alloc_complex(len);
  // FFTW_MEASURE overwrites both arrays while planning, so a is filled only afterwards.
  fftw_plan p = fftw_plan_dft_1d(n, a, b, FFTW_FORWARD, FFTW_MEASURE);
  // Copies one of our signals into FFTW's interleaved complex input; in plain mode lane is
  // ignored.
  auto fill = [&](int lane) {
    for (std::size_t i = 0; i < len; ++i) {
      a[i][0] = packed ? re.Data()[2 * i + lane] : re.Data()[i];
      a[i][1] = packed ? im.Data()[2 * i + lane] : im.Data()[i];
    }
  };
  // Agreement first.
  if (packed)
    MixedRadixFFTSSE2(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
  else
    MixedRadixFFT(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
  double worst = 0;
  for (int lane = 0; lane < signals; ++lane) {
    fill(lane);
    fftw_execute(p);
    double peak = 0, diff = 0;
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t at = packed ? 2 * k + static_cast<std::size_t>(lane) : k;
      peak = std::max(peak, std::hypot(b[k][0], b[k][1]));
      // The largest distance between two bins is set against the largest bin of the same signal,
      // not bin by bin: a bin close to zero would otherwise turn plain rounding into a huge
      // relative error.
      diff = std::max(diff, std::hypot(ore.Data()[at] - b[k][0], oim.Data()[at] - b[k][1]));
    }
    worst = std::max(worst, diff / peak);
  }
  state.counters["rel_err"] = worst;
  // So tight a limit is possible because both sides compute and store doubles here, unlike the
  // image transforms below, whose planes are floats.
  if (worst > 1e-12) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  // The comparison left the last signal in a. From here on FFTW transforms the first one, in
  // packed mode twice, as its work does not depend on the values. An out-of-place complex
  // transform keeps its input, so no round needs a refill.
  fill(0);
  RunBesidePeer(
      state,
      [&] {
        if (packed)
          MixedRadixFFTSSE2(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
        else
          MixedRadixFFT(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
        benchmark::DoNotOptimize(ore.Data());
        return true;
      },
      [&] {
        // One packed call of ours yields two spectra, so FFTW has to run twice for the same amount
        // of work.
        for (int s = 0; s < signals; ++s)
          fftw_execute(p);
        benchmark::DoNotOptimize(b);
        return true;
      });
  state.SetItemsProcessed(state.iterations() * signals);
  fftw_destroy_plan(p);
  fftw_free(a);
  fftw_free(b);
}

// ---- 2-D ----

struct TImageCase {
  // W x H is the picture before the enlargement. Blend and Margin go to PadForFft and FFT2DForward
  // alike, so that both sides transform the same enlarged plane.
  int W, H, Planes, Blend, Margin;
};
// The benchmarks pick a case by its index: an entry added here runs only once its index is also in
// the argument lists of BM_PlaneKernels and BM_Image.
constexpr TImageCase ImageCases[] = {
    {4096, 4096, 1, 0, 0}, // the spectrum commands' call on a power of two
    {2048, 2048, 3, 0, 0},
    {3001, 2001, 1, 2, 8}, // the frequency filters' call: 3016 x 2010
    {1999, 1501, 3, 2, 8}, // 2010 x 1512
};

// The enlarged planes (double, without the spare columns) that FFTW transforms.
struct TPeerPlanes {
  // N x M is the enlarged size. Each colour plane has its own real input, while one half spectrum
  // of (N / 2 + 1) x M bins serves them all in turn. The plans are made for the first input and
  // executed on the others, which FFTW allows only for equally aligned arrays; fftw_alloc_real
  // provides that.
  int N = 0, M = 0;
  std::vector<double *> In;
  fftw_complex *Out = nullptr;
  fftw_plan Forward = nullptr, Backward = nullptr;
};

void BM_Image(benchmark::State &state) {
  const TImageCase &c = ImageCases[state.range(0)];
  const Workers workers(state.range(1));
  Setup(state.range(1));
  constexpr int Src = 1;
  ResetAllSlots();
  FillRandomSlot(Src, c.W, c.H, c.Planes, 17);
  // The same enlarged planes for the peer.
  const int padded = FindFreeSlot();
  // The enlargement is done on a copy, because FFT2DForward starts from the untouched picture in
  // Src and enlarges it itself.
  CopySlot(Src, padded);
  PadForFft(padded, c.Blend, c.Margin, true);
  TPeerPlanes peer;
  // A stored row has two floats more than the picture's, room for the half spectrum: for N = 3016
  // there are 1509 real and 1509 imaginary parts, together 3018.
  peer.N = SlotImage[padded].Width - 2;
  peer.M = SlotImage[padded].Height;
  const std::size_t nm = static_cast<std::size_t>(peer.N) * static_cast<std::size_t>(peer.M);
  const std::size_t half = static_cast<std::size_t>(peer.N / 2 + 1) * static_cast<std::size_t>(peer.M);
  std::vector<std::vector<double>> source(static_cast<std::size_t>(c.Planes));
  for (int p = 0; p < c.Planes; ++p) {
    peer.In.push_back(fftw_alloc_real(nm));
    source[static_cast<std::size_t>(p)].resize(nm);
    // Repacks the rows from a stride of N + 2 to N, the layout the FFTW plans expect.
    for (int y = 0; y < peer.M; ++y)
      for (int x = 0; x < peer.N; ++x)
        source[static_cast<std::size_t>(p)][static_cast<std::size_t>(y) * peer.N + x] =
            SlotImage[padded].Planes[static_cast<std::size_t>(p + 1)][static_cast<std::size_t>(y) * (peer.N + 2) + x];
  }
  ReleaseSlot(padded);
  peer.Out = fftw_alloc_complex(half);
  // FFTW takes the rows first and halves the last dimension, hence M before N. Planning overwrites
  // In[0] and Out, so the pixels are kept in source and copied in by restorePeer before the first
  // use.
  peer.Forward = fftw_plan_dft_r2c_2d(peer.M, peer.N, peer.In[0], peer.Out, FFTW_MEASURE);
  peer.Backward = fftw_plan_dft_c2r_2d(peer.M, peer.N, peer.Out, peer.In[0], FFTW_MEASURE);
  // The backward transform may destroy Out, which the next plane's forward transform fills again
  // anyway. FFTW does not normalise: each plane comes back multiplied by N * M, so without
  // restorePeer the values would grow from round to round.
  auto runPeer = [&] {
    for (int p = 0; p < c.Planes; ++p) {
      fftw_execute_dft_r2c(peer.Forward, peer.In[static_cast<std::size_t>(p)], peer.Out);
      fftw_execute_dft_c2r(peer.Backward, peer.Out, peer.In[static_cast<std::size_t>(p)]);
    }
    return true;
  };
  auto restorePeer = [&] {
    for (int p = 0; p < c.Planes; ++p)
      std::memcpy(peer.In[static_cast<std::size_t>(p)], source[static_cast<std::size_t>(p)].data(), nm * 8);
  };
  // The slots of the latest run, or -1 when there are none. runOurs overwrites both, so release
  // has to come between two runs; otherwise the earlier slots could no longer be reached.
  int spectrum = -1, back = -1;
  auto release = [&] {
    ReleaseSlot(spectrum);
    ReleaseSlot(back);
    spectrum = back = -1;
  };
  auto runOurs = [&] {
    spectrum = FFT2DForward(Src, c.Blend, c.Margin);
    back = FFT2DInverse(spectrum, 0, c.Margin);
    return spectrum > 0 && back > 0;
  };
  // Agreement: our spectrum against FFTW's r2c of plane 1 (scaled, rotated), and the
  // round trip against the source.
  restorePeer();
  fftw_execute_dft_r2c(peer.Forward, peer.In[0], peer.Out);
  if (!runOurs()) {
    state.SkipWithError("our transform failed");
    return;
  }
  const int u = peer.N / 2 + 1;
  double peak = 0, diff = 0;
  const double scale = 1.0 / (static_cast<double>(peer.N) * peer.M);
  for (int y = 0; y < peer.M; ++y)
    for (int k = 0; k < u; ++k) {
      // Our rows are rotated by half the height, with frequency zero in the middle: for M = 2010,
      // row 0 holds vertical frequency 1005 and row 1005 holds 0. Ours also carries the factor 1 /
      // (N * M) in the forward direction, so FFTW's bins are scaled by it.
      const fftw_complex &z = peer.Out[static_cast<std::size_t>((y + peer.M / 2) % peer.M) * u + k];
      // A row holds the u real parts first and then the u imaginary parts, not pairs as in FFTW.
      const float *row = SlotImage[spectrum].Planes[1].data() + static_cast<std::size_t>(y) * (peer.N + 2);
      peak = std::max(peak, std::hypot(z[0], z[1]) * scale);
      diff = std::max(diff, std::hypot(row[k] - z[0] * scale, row[u + k] - z[1] * scale));
    }
  double roundTrip = 0;
  for (std::size_t i = 0; i < SlotImage[Src].Planes[1].size(); ++i)
    roundTrip =
        std::max(roundTrip, static_cast<double>(std::fabs(SlotImage[back].Planes[1][i] - SlotImage[Src].Planes[1][i])));
  state.counters["rel_err"] = diff / peak;
  state.counters["round_trip"] = roundTrip / 65535.0;
  release();
  // The round trip is judged only without blending, to about 0.66 of a count; with blending it is
  // merely reported. The spectrum is judged in all cases, since both sides start from the same
  // enlarged plane.
  if (diff > 1e-6 * peak || (c.Blend == 0 && roundTrip > 1e-5 * 65535.0)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer, [&] {
    release();
    restorePeer();
  });
  release();
  state.counters["N"] = peer.N;
  state.counters["M"] = peer.M;
  // Counts the pixels of the original picture, not those added by the enlargement.
  state.SetItemsProcessed(state.iterations() * c.Planes * static_cast<std::int64_t>(c.W) * c.H);
  fftw_destroy_plan(peer.Forward);
  fftw_destroy_plan(peer.Backward);
  fftw_free(peer.Out);
  for (double *p : peer.In)
    fftw_free(p);
  ResetAllSlots();
}

// The transform kernels alone on planes that exist already (no new slot, no fresh pages):
// ForwardPlane + InversePlane of the enlarged plane beside FFTW's r2c + c2r of it.
void BM_PlaneKernels(benchmark::State &state) {
  const TImageCase &c = ImageCases[state.range(0)];
  const Workers workers(state.range(1));
  Setup(state.range(1));
  ResetAllSlots();
  // One plane in every case, whatever the case's Planes says.
  FillRandomSlot(1, c.W, c.H, 1, 17);
  PadForFft(1, c.Blend, c.Margin, true);
  const int N = SlotImage[1].Width - 2, M = SlotImage[1].Height;
  // Kept unchanged as the master copy; ForwardPlane overwrites its argument, so it works on work.
  const Plane padded = SlotImage[1].Planes[1];
  Plane work = padded, back;
  const std::size_t nm = static_cast<std::size_t>(N) * M;
  double *in = fftw_alloc_real(nm);
  fftw_complex *out = fftw_alloc_complex(static_cast<std::size_t>(N / 2 + 1) * M);
  const fftw_plan f = fftw_plan_dft_r2c_2d(M, N, in, out, FFTW_MEASURE);
  const fftw_plan b = fftw_plan_dft_c2r_2d(M, N, out, in, FFTW_MEASURE);
  for (int y = 0; y < M; ++y)
    for (int x = 0; x < N; ++x)
      in[static_cast<std::size_t>(y) * N + x] = padded[static_cast<std::size_t>(y) * (N + 2) + x];
  // Taken after planning and filling, since FFTW_MEASURE would have spoilt anything put into in
  // earlier.
  const std::vector<double> source(in, in + nm);
  // Round trip of ours against the enlarged plane first.
  ForwardPlane(work.data(), N, M);
  InversePlane(work.data(), N + 2, M, N, M, back, N, M);
  // Only our own round trip is judged here; BM_Image compares the spectra of the same cases with
  // FFTW's.
  double worst = 0;
  for (int y = 0; y < M; ++y)
    for (int x = 0; x < N; ++x)
      worst = std::max(worst, static_cast<double>(std::fabs(back[static_cast<std::size_t>(y) * N + x] -
                                                            padded[static_cast<std::size_t>(y) * (N + 2) + x])));
  state.counters["round_trip"] = worst / 65535.0;
  if (worst > 1e-5 * 65535.0) {
    state.SkipWithError("the round trip disagrees");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        ForwardPlane(work.data(), N, M);
        InversePlane(work.data(), N + 2, M, N, M, back, N, M);
        return true;
      },
      [&] {
        fftw_execute(f);
        fftw_execute(b);
        return true;
      },
      [&] {
        // Both inputs are used up by a round: work has become a spectrum, and in holds the plane
        // times N * M.
        std::memcpy(work.data(), padded.data(), padded.size() * sizeof(float));
        std::memcpy(in, source.data(), nm * sizeof(double));
      });
  fftw_destroy_plan(f);
  fftw_destroy_plan(b);
  fftw_free(in);
  fftw_free(out);
  ResetAllSlots();
}

// ForwardPlane + InversePlane beside fftwf r2c + c2r of the same plane (FFTW_MEASURE,
// planned outside the timing), on `workers` workers and FFTW threads. The spectra are
// compared first.
void BM_PlaneKernelsSingle(benchmark::State &state) {
  static constexpr int Sizes[][2] = {{4096, 4096}, {3000, 2000}, {1024, 1024}};
  const int N = Sizes[state.range(0)][0], M = Sizes[state.range(0)][1];
  const int threads = static_cast<int>(state.range(1));
  DetectCpuFeatures();
  ApplyVectorOption(true);
  SetParallelWorkerCount(threads);
  // The single-precision FFTW is a library of its own, with separate thread and time limit
  // settings, so Setup's calls do not reach it.
  static bool fftwThreads = fftwf_init_threads() != 0;
  (void)fftwThreads;
  fftwf_plan_with_nthreads(threads);
  fftwf_set_timelimit(30.0);
  const std::size_t W = static_cast<std::size_t>(N) + 2, nm = static_cast<std::size_t>(N) * M;
  const std::vector<float> source = RandomPlane(nm, 29);
  // The two spare columns stay zero; the rows are copied one by one because source has a stride of
  // N and padded one of N + 2.
  Plane padded(W * M, 0.0f), work, back;
  for (int y = 0; y < M; ++y)
    std::memcpy(padded.data() + y * W, source.data() + static_cast<std::size_t>(y) * N, sizeof(float) * N);
  float *in = fftwf_alloc_real(nm);
  fftwf_complex *out = fftwf_alloc_complex(static_cast<std::size_t>(N / 2 + 1) * M);
  const fftwf_plan f = fftwf_plan_dft_r2c_2d(M, N, in, out, FFTW_MEASURE);
  const fftwf_plan b = fftwf_plan_dft_c2r_2d(M, N, out, in, FFTW_MEASURE);
  std::memcpy(in, source.data(), nm * sizeof(float));
  fftwf_execute(f);
  work = padded;
  ForwardPlane(work.data(), N, M);
  const int u = N / 2 + 1;
  const double scale = 1.0 / (static_cast<double>(N) * M);
  double peak = 0, diff = 0;
  for (int y = 0; y < M; ++y)
    for (int k = 0; k < u; ++k) {
      // The same rotation, scale and split rows as in BM_Image.
      const fftwf_complex &z = out[static_cast<std::size_t>((y + M / 2) % M) * u + k];
      const float *row = work.data() + static_cast<std::size_t>(y) * W;
      peak = std::max(peak, std::hypot(z[0], z[1]) * scale);
      diff = std::max(diff, std::hypot(row[k] - z[0] * scale, row[u + k] - z[1] * scale));
    }
  state.counters["rel_err"] = diff / peak;
  // Ten times looser than in BM_Image, as FFTW's bins now carry single-precision rounding as well.
  if (diff > 1e-5 * peak) {
    state.SkipWithError("the spectra disagree");
    return;
  }
  // Double-precision FFTW on the same plane, timed in the same rounds: how much of the
  // gap is the precision our pinned bits are computed in.
  fftw_plan_with_nthreads(threads);
  double *inD = fftw_alloc_real(nm);
  fftw_complex *outD = fftw_alloc_complex(static_cast<std::size_t>(N / 2 + 1) * M);
  const fftw_plan fD = fftw_plan_dft_r2c_2d(M, N, inD, outD, FFTW_MEASURE);
  const fftw_plan bD = fftw_plan_dft_c2r_2d(M, N, outD, inD, FFTW_MEASURE);
  double doubleTotal = 0;
  RunBesidePeer(
      state,
      [&] {
        ForwardPlane(work.data(), N, M);
        InversePlane(work.data(), N + 2, M, N, M, back, N, M);
        return true;
      },
      [&] {
        fftwf_execute(f);
        fftwf_execute(b);
        return true;
      },
      [&] {
        std::memcpy(work.data(), padded.data(), padded.size() * sizeof(float));
        std::memcpy(in, source.data(), nm * sizeof(float));
        // The conversion to double stays outside SecondsOf, so doubleTotal holds the two
        // transforms alone. It is repeated each time because the backward transform leaves inD
        // scaled by N * M.
        for (std::size_t i = 0; i < nm; ++i)
          inD[i] = source[i];
        doubleTotal += SecondsOf([&] {
          fftw_execute(fD);
          fftw_execute(bD);
        });
      });
  if (state.iterations() > 0 && doubleTotal > 0) {
    const double doubleMs = 1e3 * doubleTotal / static_cast<double>(state.iterations());
    state.counters["fftw_double_ms"] = doubleMs;
    // The ratio times the peer's milliseconds gives our milliseconds: 1.5 x 40 ms = 60 ms, beside
    // 80 ms for double FFTW, makes 0.75. Both counters are looked up by name after RunBesidePeer,
    // and a name that is not there would silently count as 0.
    state.counters["ours/fftw_double"] = state.counters["ours/peer"] * state.counters["peer_ms"] / doubleMs;
  }
  fftw_destroy_plan(fD);
  fftw_destroy_plan(bD);
  fftw_free(inD);
  fftw_free(outD);
  SetParallelWorkerCount(0);
  fftwf_destroy_plan(f);
  fftwf_destroy_plan(b);
  fftwf_free(in);
  fftwf_free(out);
}

// Beside the powers of two, 4104 is 8 x 27 x 19 and 3000 is 8 x 3 x 125; the written-out products
// bring in the primes 7, 11, 13, 29, 31 and 37.
BENCHMARK(BM_Line)
    ->ArgNames({"n", "packed"})
    ->ArgsProduct({{1024, 4096, 4104, 2 * 37 * 37, 3000, 4 * 29 * 31, 4 * 7 * 11 * 13}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(BM_PlaneKernels)
    ->ArgNames({"case", "one_core"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// The first argument indexes Sizes, not ImageCases, and the second is a real worker count, not the
// one_core flag of the other image benchmarks.
BENCHMARK(BM_PlaneKernelsSingle)
    ->ArgNames({"case", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Image)
    ->ArgNames({"case", "one_core"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
