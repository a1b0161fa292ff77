// The 1-D frequency filter with "Hor.+Vert." ("&Berechnen": every row through the radix-2
// line transform, its bins scaled by the curve's gains, back; then every column the same)
// beside FFTW 3 doing the same with r2c/c2r transforms of every row and every column
// (fftw_plan_many_dft_r2c, FFTW_MEASURE, planned outside the timing), on one core and on
// all cores (FFTW with its threads). The outputs are compared before timing.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "frequency/FrequencyCurves.h"

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Src = 1, Dst = 2;

// Holds FFTW's buffers and plans for N x N lines. Spectrum has (N/2 + 1) * N bins and serves both
// passes in turn: N rows of N/2 + 1 bins, then N/2 + 1 rows of N columns. Gain needs at least N/2
// + 1 entries.
struct TPeer {
  int N = 0;
  double *Data = nullptr;
  fftw_complex *Spectrum = nullptr;
  fftw_plan Rows{}, RowsBack{}, Columns{}, ColumnsBack{};
  std::vector<double> Gain;
  std::vector<double> Source;

  // Bin k of line l sits at l * distance + k * stride. With N = 1024 and the row layout (stride 1,
  // distance 513), bin 3 of row 2 is element 2 * 513 + 3 = 1029.
  void Scale(int lines, int stride, int distance) {
    const int bins = N / 2 + 1;
    // FFTW's transforms are unnormalised: forward and back multiply a line by N, so the factor 1/N
    // is folded into the gain.
    const double f = 1.0 / N;
    for (int l = 0; l < lines; ++l)
      for (int k = 0; k < bins; ++k) {
        fftw_complex &z = Spectrum[static_cast<std::size_t>(l) * distance + static_cast<std::size_t>(k) * stride];
        z[0] *= Gain[static_cast<std::size_t>(k)] * f;
        z[1] *= Gain[static_cast<std::size_t>(k)] * f;
      }
  }
  // Filters Data in place and overwrites Spectrum, so Data must be refilled before another run on
  // the same input.
  bool Run() {
    const int bins = N / 2 + 1;
    fftw_execute(Rows);
    Scale(N, 1, bins);
    fftw_execute(RowsBack);
    // The column pass must wait for RowsBack, since it reads the row-filtered pixels from Data and
    // reuses Spectrum.
    fftw_execute(Columns);
    // Column c's bins at Spectrum[k * N + c].
    for (int k = 0; k < bins; ++k)
      for (int c = 0; c < N; ++c) {
        // The same product as Scale(N, N, 1), with the bin index outermost so that memory is
        // walked in order.
        fftw_complex &z = Spectrum[static_cast<std::size_t>(k) * N + c];
        z[0] *= Gain[static_cast<std::size_t>(k)] / N;
        z[1] *= Gain[static_cast<std::size_t>(k)] / N;
      }
    fftw_execute(ColumnsBack);
    return true;
  }
};

// Arguments: side, one core.
void BM_HorVert(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const Workers workers(state.range(1));
  // Being static, this runs once per process, ahead of the first FFTW plan.
  static bool threads = fftw_init_threads() != 0;
  (void)threads;
  // Affects only plans made afterwards, so it has to precede the planning below.
  fftw_plan_with_nthreads(state.range(1) == 1 ? 1 : ProcessorCount());
  const int n = static_cast<int>(state.range(0));
  ResetAllSlots();
  FillRandomSlot(Src, n, n, 1, 9);
  CopySlot(Src, Dst);
  TFrequencyFilterOptions o; // 1-D, "Hor.+Vert.", "Multipl."
  ComputeFilterSpectrum(Src, o);
  TFrequencyCurves &c = FrequencyCurves;
  TPeer peer;
  peer.N = n;
  peer.Gain.resize(static_cast<std::size_t>(c.CurveLength));
  for (int k = 0; k < c.CurveLength; ++k) {
    // Damps high frequencies: factor 1 at k = 0, 1/e at a fifth of the curve. The shared curve
    // itself is changed, and the peer's gains come from those same values.
    c.TargetCurve[static_cast<std::size_t>(k)] *= std::exp(-k / (0.2 * c.CurveLength));
    peer.Gain[static_cast<std::size_t>(k)] =
        c.TargetCurve[static_cast<std::size_t>(k)] / c.RefSpectrum[static_cast<std::size_t>(k)];
  }
  const std::size_t nn = static_cast<std::size_t>(n) * n, bins = static_cast<std::size_t>(n / 2 + 1);
  peer.Data = fftw_alloc_real(nn);
  peer.Spectrum = fftw_alloc_complex(bins * static_cast<std::size_t>(n));
  int len[] = {n};
  // FFTW_MEASURE overwrites the arrays while planning, so the pixels are copied in only after all
  // four plans exist.
  peer.Rows = fftw_plan_many_dft_r2c(1, len, n, peer.Data, nullptr, 1, n, peer.Spectrum, nullptr, 1,
                                     static_cast<int>(bins), FFTW_MEASURE);
  peer.RowsBack = fftw_plan_many_dft_c2r(1, len, n, peer.Spectrum, nullptr, 1, static_cast<int>(bins), peer.Data,
                                         nullptr, 1, n, FFTW_MEASURE);
  // Stride n and distance 1 make each column a line, without a transpose.
  peer.Columns =
      fftw_plan_many_dft_r2c(1, len, n, peer.Data, nullptr, n, 1, peer.Spectrum, nullptr, n, 1, FFTW_MEASURE);
  peer.ColumnsBack =
      fftw_plan_many_dft_c2r(1, len, n, peer.Spectrum, nullptr, n, 1, peer.Data, nullptr, n, 1, FFTW_MEASURE);
  const Plane &src = SlotImage[Src].Planes[1];
  peer.Source.assign(src.begin(), src.end());
  const auto restore = [&] { std::memcpy(peer.Data, peer.Source.data(), nn * sizeof(double)); };
  // Agreement first.
  restore();
  peer.Run();
  if (!ComputeFrequencyFilter(Src, Dst, o)) {
    state.SkipWithError("our filter failed");
    return;
  }
  double worst = 0;
  for (std::size_t i = 0; i < nn; ++i)
    worst = std::max(worst, std::fabs(SlotImage[Dst].Planes[1][i] - peer.Data[i]));
  state.counters["max_err"] = worst / 65535.0;
  // The limit is about 6.55 grey levels on the 65535 scale, taken at the worst pixel.
  if (worst > 1e-4 * 65535.0) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state, [&] { return ComputeFrequencyFilter(Src, Dst, o); }, [&] { return peer.Run(); }, restore);
  for (fftw_plan p : {peer.Rows, peer.RowsBack, peer.Columns, peer.ColumnsBack})
    fftw_destroy_plan(p);
  fftw_free(peer.Data);
  fftw_free(peer.Spectrum);
  ResetAllSlots();
}

} // namespace

BENCHMARK(BM_HorVert)
    ->ArgNames({"side", "one_core"})
    ->ArgsProduct({{1024, 4096}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

BENCHMARK_MAIN();
