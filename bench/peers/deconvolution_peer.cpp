// Deconvolution of a 4096 x 4096 grey star field with a 64 x 64 PSF (DeconvolveWithPsf with
// its PSF copy, enlargement, transforms and regularised division) beside a Wiener filter on
// FFTW: r2c of the same enlarged image and of the PSF at the same size, the same regularised
// division, c2r (plans made outside the timing; FFTW with its threads on all cores). The
// outputs are compared first. Then the same deconvolution beside scikit-image's
// richardson_lucy at 20 iterations (bench/psf_sharpen_skimage.py under /usr/bin/python3,
// timed once per process, single-threaded NumPy/SciPy): the ratio is printed.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "frequency/Deconvolution.h"
#include "frequency/FFT.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// The Python command in RichardsonLucySeconds repeats this side length as a literal, so the two
// must change together for the ratio to compare equal images.
constexpr int Size = 4096;
// An even size has no middle pixel, so the peak sits at index 31. That 31 is written out in
// PrepareSlots and again in TWiener::Run, and both must agree.
constexpr int PsfSize = 64;
constexpr double Noise = 1.0;

// Has to run before TWiener::Make, because FFTW applies the thread count only to plans made after
// it is set. An argument of 1 means one thread; other values mean all usable processors.
void Setup(std::int64_t oneCore) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  static bool threads = fftw_init_threads() != 0;
  (void)threads;
  fftw_plan_with_nthreads(oneCore == 1 ? 1 : UsableProcessorCount());
  // Caps the planner at roughly 30 seconds, since measuring plans of this size can take long.
  fftw_set_timelimit(30.0);
  FFTOuterMargin = 0;
  OptionFlags[static_cast<std::size_t>(OptionIndexForTag(22))] = 0;
  AbortRequested = false;
}

// Slot 1 the star field (sky 500, noise 4, a blurred star every 2000 pixels), slot 2 the PSF.
const Plane &StarField() {
  // Built once per process and copied into slot 1 before runs, because the deconvolution
  // overwrites that slot.
  static const Plane plane = [] {
    Plane p(static_cast<std::size_t>(Size) * Size);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    for (float &v : p)
      v = 500.0f + noise(rng);
    // Centres lie in 8 .. 4087, so the 13 x 13 stamp below reaches only 2 .. 4093 and needs no
    // bounds check.
    std::uniform_int_distribution<int> at(8, Size - 9);
    for (int i = 0; i < Size * Size / 2000; ++i) {
      const int x = at(rng), y = at(rng);
      for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx)
          p[static_cast<std::size_t>(y + dy) * Size + x + dx] += 8000.0f * std::exp(-(dx * dx + dy * dy) / 5.0f);
    }
    return p;
  }();
  return plane;
}

void PrepareSlots() {
  FIT &img = SlotImage[1];
  if (!SlotUsed[1] || img.Width != Size) {
    img = FIT{};
    img.Width = img.Height = Size;
    img.PlaneCount = 1;
    SlotUsed[1] = true;
  }
  img.Planes[1] = StarField();
  UpdateMinMax(1);
  if (!SlotUsed[2]) {
    FIT &psf = SlotImage[2];
    psf = FIT{};
    psf.Width = psf.Height = PsfSize;
    psf.PlaneCount = 1;
    psf.Planes[1].resize(PsfSize * PsfSize);
    // The PSF is not normalised: its sum is about 176 * 5 * pi = 2765. The gain in TWiener::Run
    // cancels that factor.
    for (int y = 0; y < PsfSize; ++y)
      for (int x = 0; x < PsfSize; ++x)
        psf.Planes[1][static_cast<std::size_t>(y) * PsfSize + x] =
            176.0f * std::exp(-((x - 31) * (x - 31) + (y - 31) * (y - 31)) / 5.0f);
    SlotUsed[2] = true;
  }
}

// The Wiener filter on FFTW with the regularisation of ours.
struct TWiener {
  int N = 0, M = 0;
  double *Image = nullptr, *Psf = nullptr;
  fftw_complex *ImageSpec = nullptr, *PsfSpec = nullptr;
  fftw_plan ImageForward{}, PsfForward{}, Backward{};
  Plane Padded; // the enlarged image, as ours makes it
  double Lambda0 = 0;

  // Slot 1 must still hold the untouched star field here. The regularisation and the enlarged
  // plane are both taken from it, once and outside the timing.
  void Make() {
    // The enlarged plane and the regularisation from our own spectrum slot.
    const int spec = FFT2DForward(1, 0, FFTOuterMargin);
    // A spectrum row stores N / 2 + 1 complex values as N + 2 floats, so N = 4096 would give a
    // width of 4098.
    N = SlotImage[static_cast<std::size_t>(spec)].Width - 2;
    M = SlotImage[static_cast<std::size_t>(spec)].Height;
    const double peak = std::max(SpectrumPeakPower(spec, 1, false), 1e-30);
    // The part of the regularisation that depends only on the image: a corner-to-peak power ratio
    // of 1e-12 gives 1e-6 * 1.0 * 500 = 5e-4. Run multiplies it by the power of the PSF.
    Lambda0 = std::max(std::sqrt(SpectrumCornerPower(spec, 1) / peak), 1e-30) * Noise * 500.0;
    ReleaseSlot(spec);
    const int copy = FindFreeSlot();
    // The padding is done on a copy so that slot 1 keeps its original size and pixels.
    CopySlot(1, copy);
    PadForFft(copy, 0, FFTOuterMargin, true);
    Padded = SlotImage[static_cast<std::size_t>(copy)].Planes[1];
    ReleaseSlot(copy);
    const std::size_t nm = static_cast<std::size_t>(N) * M, half = static_cast<std::size_t>(N / 2 + 1) * M;
    Image = fftw_alloc_real(nm);
    Psf = fftw_alloc_real(nm);
    ImageSpec = fftw_alloc_complex(half);
    PsfSpec = fftw_alloc_complex(half);
    // FFTW takes the slow dimension first, hence M before N. FFTW_MEASURE overwrites the arrays
    // while planning, so they are filled only in Run.
    ImageForward = fftw_plan_dft_r2c_2d(M, N, Image, ImageSpec, FFTW_MEASURE);
    PsfForward = fftw_plan_dft_r2c_2d(M, N, Psf, PsfSpec, FFTW_MEASURE);
    Backward = fftw_plan_dft_c2r_2d(M, N, ImageSpec, Image, FFTW_MEASURE);
  }
  // After this the plans and buffers are gone, and Run may not be called until Make has run again.
  void Free() {
    fftw_destroy_plan(ImageForward);
    fftw_destroy_plan(PsfForward);
    fftw_destroy_plan(Backward);
    fftw_free(Image);
    fftw_free(Psf);
    fftw_free(ImageSpec);
    fftw_free(PsfSpec);
  }
  // r2c of image and PSF (centre at 0), the regularised division, c2r; the image cut out.
  void Run(Plane &out) {
    const std::size_t nm = static_cast<std::size_t>(N) * M;
    // Rows of the enlarged plane are N + 2 floats apart, those of the FFTW input N doubles. The
    // two extra floats of each row are dropped.
    for (int y = 0; y < M; ++y)
      std::copy_n(Padded.data() + static_cast<std::size_t>(y) * (N + 2), N, Image + static_cast<std::size_t>(y) * N);
    std::fill(Psf, Psf + nm, 0.0);
    const Plane &p = SlotImage[2].Planes[1];
    // Moves the peak from (31, 31) to (0, 0) with wrap-around, so that the result is not shifted.
    // Column 31 goes to 0 and column 0 to N - 31.
    for (int y = 0; y < PsfSize; ++y)
      for (int x = 0; x < PsfSize; ++x)
        Psf[static_cast<std::size_t>((y - 31 + M) % M) * N + static_cast<std::size_t>((x - 31 + N) % N)] =
            p[static_cast<std::size_t>(y) * PsfSize + x];
    fftw_execute(ImageForward);
    fftw_execute(PsfForward);
    const int u = N / 2 + 1;
    // FFTW does not normalise, so both forward spectra are scaled by 1 / (N * M) and the backward
    // transform needs no further factor.
    const double scale = 1.0 / (static_cast<double>(N) * M);
    auto power = [&](int row) {
      const fftw_complex &c = PsfSpec[static_cast<std::size_t>(row) * u];
      return (c[0] * c[0] + c[1] * c[1]) * scale * scale;
    };
    // The reference power of the PSF is the largest of the zero frequency and its two vertical
    // neighbours; row M - 1 is frequency -1. The floor keeps the division below finite for an
    // all-zero PSF.
    const double q = std::max({power(M - 1), power(0), power(1), 1e-15});
    // The gain keeps the mean level. Where the PSF power equals q, the filter factor is sqrt(q) *
    // gain / (q + lambda) = q * (Lambda0 + 1) / (q * (1 + Lambda0)) = 1.
    const double lambda = Lambda0 * q, gain = std::sqrt(q) * (Lambda0 + 1.0);
    ParallelRows(0, M, [&](int y0, int y1) {
      for (std::size_t i = static_cast<std::size_t>(y0) * u; i < static_cast<std::size_t>(y1) * u; ++i) {
        const double pr = PsfSpec[i][0] * scale, pi = PsfSpec[i][1] * scale;
        const double sr = ImageSpec[i][0] * scale, si = ImageSpec[i][1] * scale;
        const double w = gain / (pr * pr + pi * pi + lambda);
        // Multiplies by the conjugate of the PSF value. The image value was read into sr and si
        // first, because this line overwrites the real part that the next one still needs.
        ImageSpec[i][0] = (sr * pr + si * pi) * w;
        ImageSpec[i][1] = (si * pr - sr * pi) * w;
      }
    });
    fftw_execute(Backward);
    out.resize(static_cast<std::size_t>(Size) * Size);
    // The cut starts at (0, 0), so it relies on the enlargement leaving the image in the top left
    // corner.
    for (int y = 0; y < Size; ++y)
      for (int x = 0; x < Size; ++x)
        out[static_cast<std::size_t>(y) * Size + x] = static_cast<float>(Image[static_cast<std::size_t>(y) * N + x]);
  }
};

void BM_DeconvolveBesideFftwWiener(benchmark::State &state) {
  Setup(state.range(0));
  const Workers workers(state.range(0));
  ResetAllSlots();
  PrepareSlots();
  TWiener wiener;
  // Must come before the first DeconvolveWithPsf, which replaces the star field in slot 1 with its
  // result.
  wiener.Make();
  Plane peerOut;
  wiener.Run(peerOut);
  if (!DeconvolveWithPsf(0, 1, 2, Noise)) {
    state.SkipWithError("the deconvolution failed");
    return;
  }
  double worst = 0, range = 0;
  for (std::size_t i = 0; i < peerOut.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(SlotImage[1].Planes[1][i]) - peerOut[i]));
    range = std::max(range, std::fabs(static_cast<double>(peerOut[i])));
  }
  state.counters["rel_err"] = worst / range;
  // The limit is relative to the largest absolute peer value: with a peak of 8000, a single pixel
  // may differ by 0.8.
  if (worst > 1e-4 * range) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  // The last callback puts the star field back, since otherwise a run would sharpen the result of
  // the one before.
  RunBesidePeer(
      state, [&] { return DeconvolveWithPsf(0, 1, 2, Noise); },
      [&] {
        wiener.Run(peerOut);
        return true;
      },
      [&] { SlotImage[1].Planes[1] = StarField(); });
  state.counters["N"] = wiener.N;
  state.counters["M"] = wiener.M;
  wiener.Free();
  ResetAllSlots();
}

// richardson_lucy's wall and processor seconds at 20 iterations, once per process.
std::pair<double, double> RichardsonLucySeconds() {
  static const std::pair<double, double> seconds = [] {
    std::string script;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The first existing candidate wins: bench beside this source's folder, then bench three
    // levels above the executable, so /r/build/bench/prog finds /r/bench.
    for (const std::filesystem::path &candidate :
         {std::filesystem::path(__FILE__).parent_path().parent_path() / "psf_sharpen_skimage.py",
          exe.parent_path().parent_path().parent_path() / "bench" / "psf_sharpen_skimage.py"})
      if (script.empty() && std::filesystem::exists(candidate, ec))
        script = candidate.string();
    // 4096 x 4096, 20 iterations, sigma 1.6, a PSF of 65 x 65, one run.
    const std::string cmd = "/usr/bin/python3 '" + script + "' 4096 20 1.6 32 1";
    // A pair of zeros means failure, and the caller skips the benchmark when the wall time is not
    // positive.
    std::pair<double, double> s{0.0, 0.0};
    if (FILE *pipe = popen(cmd.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf %lf", &s.first, &s.second) != 2)
        s = {0.0, 0.0};
      pclose(pipe);
    }
    return s;
  }();
  return seconds;
}

void BM_DeconvolveBesideRichardsonLucy20(benchmark::State &state) {
  Setup(state.range(0));
  const Workers workers(state.range(0));
  ResetAllSlots();
  PrepareSlots();
  const auto [wall, cpu] = RichardsonLucySeconds();
  if (wall <= 0) {
    state.SkipWithError("scikit-image (python3-skimage) did not run");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SlotImage[1].Planes[1] = StarField();
    state.ResumeTiming();
    const double t = SecondsOf([] { DeconvolveWithPsf(0, 1, 2, Noise); });
    total += t;
    state.SetIterationTime(t);
  }
  // Mean seconds per iteration over the peer's wall time: 3 s in 2 iterations against 30 s gives
  // 0.05, and values below 1 mean ours is faster.
  state.counters["ours/peer"] = total / static_cast<double>(state.iterations()) / wall;
  state.counters["peer_ms"] = 1e3 * wall;
  ResetAllSlots();
}

} // namespace

BENCHMARK(BM_DeconvolveBesideFftwWiener)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_DeconvolveBesideRichardsonLucy20)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

BENCHMARK_MAIN();
