// The pieces of the image transforms on their own (the ratios to FFTW are in
// peers/fft_peer.cpp): the enlargement, the forward and the inverse transform of a
// 4096 x 4096 plane and of an odd size with margin, plain and vector paths, one core and
// all cores; the 1-D transform of one and of two signals per call, plain and packed; the
// making of a plan beside taking it from the shared cache; and
// the peak memory of the transforms of a 24 MP colour image.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/RadixFFT.h"
#include "frequency/SpectrumCommands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

struct TSize {
  int W, H, Blend, Margin;
};
constexpr TSize Sizes[] = {{4096, 4096, 0, 0}, {3001, 2001, 2, 8}};

// Arguments: size, vector path, one core.
struct Paths {
  Workers workers;
  explicit Paths(const benchmark::State &state) : workers(state.range(2)) {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    ForcePlainPaths(state.range(1) == 0);
  }
  ~Paths() { ForcePlainPaths(false); }
};

void BM_Pad(benchmark::State &state) {
  const Paths paths(state);
  const TSize &s = Sizes[state.range(0)];
  FillRandomSlot(1, s.W, s.H, 1, 5);
  for (auto _ : state) {
    state.PauseTiming();
    ReleaseSlot(2);
    CopySlot(1, 2);
    state.ResumeTiming();
    PadForFft(2, s.Blend, s.Margin, true);
  }
  ReleaseSlot(2);
  state.SetItemsProcessed(state.iterations() * s.W * s.H);
}

void BM_Forward(benchmark::State &state) {
  const Paths paths(state);
  const TSize &s = Sizes[state.range(0)];
  FillRandomSlot(1, s.W, s.H, 1, 5);
  for (auto _ : state) {
    const int r = FFT2DForward(1, s.Blend, s.Margin);
    state.PauseTiming();
    ReleaseSlot(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * s.W * s.H);
}

void BM_Inverse(benchmark::State &state) {
  const Paths paths(state);
  const TSize &s = Sizes[state.range(0)];
  FillRandomSlot(1, s.W, s.H, 1, 5);
  const int spectrum = FFT2DForward(1, s.Blend, s.Margin);
  for (auto _ : state) {
    const int r = FFT2DInverse(spectrum, 0, s.Margin);
    state.PauseTiming();
    ReleaseSlot(r);
    state.ResumeTiming();
  }
  ReleaseSlot(spectrum);
  state.SetItemsProcessed(state.iterations() * s.W * s.H);
}

// Arguments: length, packed.
void BM_Line(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const int n = static_cast<int>(state.range(0));
  FftPlan plan;
  PlanMixedRadixFft(n, plan);
  const std::size_t len = 2 * static_cast<std::size_t>(n);
  TAlignedDoubles re(len), im(len), ore(len), oim(len);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t i = 0; i < len; ++i) {
    re.Data()[i] = u(rng);
    im.Data()[i] = u(rng);
  }
  for (auto _ : state) {
    if (state.range(1))
      MixedRadixFFTSSE2(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
    else
      MixedRadixFFT(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
    benchmark::DoNotOptimize(ore.Data());
  }
  state.SetItemsProcessed(state.iterations() * (state.range(1) ? 2 : 1));
}

// The fixed cost of a transform's plan: made for the call (what every plane transform paid
// before plans were shared) or taken from the shared cache. Arguments: length, shared.
void BM_Plan(benchmark::State &state) {
  const std::int64_t n = state.range(0);
  const bool shared = state.range(1) != 0;
  for (auto _ : state) {
    if (shared) {
      benchmark::DoNotOptimize(SharedFftPlan(n));
    } else {
      FftPlan plan;
      benchmark::DoNotOptimize(PlanMixedRadixFft(n, plan));
      benchmark::DoNotOptimize(plan.Permutation.data());
    }
  }
}

// ---- Peak memory ----

// A line of /proc/self/status in kB.
std::uint64_t StatusKb(const char *key) {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f)
    return 0;
  char line[256];
  unsigned long long kb = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && std::sscanf(line + n, " %llu", &kb) == 1)
      break;
  std::fclose(f);
  return kb;
}

// The transforms of a 6000 x 4000 colour image, each in a child process of its own: its
// input made first, the high-water mark reset, the transform run. Counters: the input
// ("data", MB), the memory the process held at its peak beyond what it held before the
// input was made ("peak", MB), and their ratio. Arguments: 0 FFT2DForward, 1 the spectrum
// command, 2 FFT2DInverse, 3 the spectrum back to an image.
void BM_ColourPeakMemory(benchmark::State &state) {
  const int task = static_cast<int>(state.range(0));
  constexpr int W = 6000, H = 4000;
  const double data = 3.0 * W * H * sizeof(float) / (1 << 20);
  double peak = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      ResetAllSlots();
      const std::uint64_t before = StatusKb("VmRSS:");
      bool ok = true;
      if (task <= 1) {
        FillRandomSlot(1, W, H, 3, 7);
      } else {
        // A spectrum of the image's transform lengths.
        FillRandomSlot(1, W + 2, H, 3, 7);
        SlotImage[1].PrePadWidth = W;
        SlotImage[1].PrePadHeight = H;
      }
      std::FILE *reset = std::fopen("/proc/self/clear_refs", "w");
      if (reset) {
        std::fputs("5", reset);
        std::fclose(reset);
      }
      switch (task) {
      case 0:
        ok = FFT2DForward(1, 0, 0) > 0;
        break;
      case 1:
        ok = ImageToSpectrum(1) > 0;
        break;
      case 2:
        ok = FFT2DInverse(1, 0, 0) > 0;
        break;
      default:
        ok = SpectrumToImage(1) > 0;
        break;
      }
      const double mb = ok ? static_cast<double>(StatusKb("VmHWM:") - before) / 1024.0 : -1.0;
      (void)!write(fds[1], &mb, sizeof mb);
      close(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    double mb = -1;
    (void)!read(fds[0], &mb, sizeof mb);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (mb < 0) {
      state.SkipWithError("the transform failed");
      return;
    }
    peak = std::max(peak, mb);
  }
  state.counters["data"] = data;
  state.counters["peak"] = peak;
  state.counters["peak/data"] = peak / data;
}

BENCHMARK(BM_Pad)
    ->ArgNames({"size", "sse", "one_core"})
    ->ArgsProduct({{0, 1}, {1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward)
    ->ArgNames({"size", "sse", "one_core"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse)
    ->ArgNames({"size", "sse", "one_core"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Line)->ArgNames({"n", "packed"})->ArgsProduct({{1024, 4096, 4104, 4004}, {0, 1}});
BENCHMARK(BM_Plan)
    ->ArgNames({"n", "shared"})
    ->ArgsProduct({{1024, 2000, 3000, 4096}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourPeakMemory)->ArgName("task")->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
