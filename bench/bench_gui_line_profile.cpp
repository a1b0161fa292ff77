// The line profile window offscreen: a new line across a 6000-pixel-wide colour image
// sampled, laid out and painted into the window's picture, with and without the values
// written at their points. Aim: under 20 ms.
#include "BenchSupport.h"

#include "display/MouseTools.h"
#include "display/Render.h"
#include "ui/display/LineProfileWindow.h"

#include <QApplication>
#include <QImage>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

void BM_LineProfilePaint(benchmark::State &state) {
  FillRandomSlot(5, 6000, 1000, 3, 40);
  TForm26 form;
  form.resize(1200, 500);
  form.show();
  QApplication::processEvents();
  form.PixelValues->setChecked(state.range(0) != 0);
  QImage picture(form.size(), QImage::Format_RGB32);
  for (auto _ : state) {
    GuideLines[1] = {5999, 400, 0, 100};
    ToolSlot = 5;
    form.ShowLine(5); // samples stale: every paint samples again
    form.render(&picture);
    benchmark::DoNotOptimize(picture.constBits());
  }
  ToolSlot = -1;
  state.SetItemsProcessed(state.iterations() * 6000);
}
BENCHMARK(BM_LineProfilePaint)->ArgNames({"values"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
