// The deconvolution window's PSF canvas offscreen: a shape change (build, mix, picture and
// repaint) and a repaint alone, each well under 2 ms.
#include "core/RowOps.h"
#include "core/Slots.h"
#include "ui/frame/MainForm.h"
#include "ui/frequency/DeconvolutionDialog.h"
#include "ui/shell/ShellHooksQt.h"

#include <QApplication>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quenlith;

namespace {

TForm22 &Window() {
  static std::unique_ptr<TForm22> window = [] {
    InstallQtShellHooks();
    BuildExpTable();
    auto w = std::make_unique<TForm22>();
    w->show();
    QCoreApplication::processEvents();
    return w;
  }();
  return *window;
}

void BM_CanvasRepaint(benchmark::State &state) {
  TForm22 &w = Window();
  for (auto _ : state) {
    w.Image3->repaint();
    benchmark::DoNotOptimize(w.Image3->Picture.data());
  }
}
BENCHMARK(BM_CanvasRepaint)->Unit(benchmark::kMicrosecond);

// A radius typed into PSF 1's field: the shape, the mix, the picture and its repaint.
void BM_ShapeChangeWithRepaint(benchmark::State &state) {
  TForm22 &w = Window();
  bool flip = false;
  for (auto _ : state) {
    w.Psf1.RadiusEdit->setText(flip ? QStringLiteral("3.5") : QStringLiteral("4.5"));
    flip = !flip;
    w.Image3->repaint();
  }
}
BENCHMARK(BM_ShapeChangeWithRepaint)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
