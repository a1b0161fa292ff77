// The frequency filter's graph drawn at full width (one column per bin) and fitted to the
// window: grid, labels and both curves into a new picture, as after every edit.
#include "frequency/FrequencyCurves.h"
#include "ui/frequency/FrequencyFilterDialog.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cmath>

using namespace quenlith;

namespace {

// Arguments: bins, full width.
void BM_FrequencyGraphRedraw(benchmark::State &state) {
  const int bins = static_cast<int>(state.range(0));
  TFrequencyCurves &c = FrequencyCurves;
  c.CurveLength = bins;
  c.RefSpectrum.resize(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k)
    c.RefSpectrum[static_cast<std::size_t>(k)] = 1000.0 / (1.0 + k) * (1.0 + 0.3 * std::sin(0.05 * k));
  c.TargetCurve = c.RefSpectrum;
  for (int k = 0; k < bins; ++k)
    c.TargetCurve[static_cast<std::size_t>(k)] *= std::exp(-k / (0.3 * bins));
  c.BaseCurve = c.TargetCurve;
  c.CurveMax = c.RefSpectrum[0];
  const TGraphView view{640, 400, state.range(1) == 0, 1};
  for (auto _ : state) {
    QImage picture = RenderFrequencyGraph(view);
    benchmark::DoNotOptimize(picture.constBits());
  }
  state.counters["width"] = view.Fitted ? view.BoxWidth - 6 : bins;
}

} // namespace

BENCHMARK(BM_FrequencyGraphRedraw)
    ->ArgNames({"bins", "full_width"})
    ->ArgsProduct({{2049, 4097}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
