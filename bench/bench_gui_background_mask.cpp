// The mask dialog on a 4096 x 4096 image, offscreen: one repaint of the preview with its
// mask overlay (the overlay sampled at the preview's size, then painted), the automatic
// bright-area mask of the slider, and closing a painted outline.
#include "core/Slots.h"
#include "processing/BackgroundMask.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/BackgroundCommands.h"
#include "ui/processing/BackgroundMaskDialog.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"

#include <QApplication>
#include <QPixmap>
#include <QSlider>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace quenlith;

namespace {

constexpr int N = 4096;

struct Program {
  std::unique_ptr<TMainForm> form;
  TForm12 *dialog = nullptr;
  Program() {
    InstallQtShellHooks();
    form = std::make_unique<TMainForm>();
    InstallFileCommands(*form);
    InstallShellCommands(*form);
    CreateStartupForms(form.get());
    InstallBackgroundCommands(*form);
    FIT &img = SlotImage[1];
    img.Width = N;
    img.Height = N;
    img.PlaneCount = 1;
    img.Planes[1].resize(static_cast<std::size_t>(N) * N);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        img.Planes[1][static_cast<std::size_t>(y) * N + x] =
            1000.0f + 0.1f * x +
            3000.0f * std::exp(-((x - 2000.0f) * (x - 2000.0f) + (y - 2000.0f) * (y - 2000.0f)) / 1e5f);
    SlotUsed[1] = true;
    UpdateMinMax(1);
    form->resize(1400, 1000);
    form->show();
    form->CreateMDIChild(1);
    Hooks().activeWindowSlot = [] { return 1; };
    OpenBackgroundMaskDialog(nullptr);
    dialog = ToolFormAs<TForm12>(12);
    dialog->resize(900, 760);
    QApplication::processEvents();
    dialog->Timer1Timer();
    // A painted outline round the bright region.
    dialog->Image5MouseDown(Qt::LeftButton, {100, 100});
    for (QPoint p : {QPoint(400, 100), QPoint(400, 400), QPoint(100, 400), QPoint(100, 110)})
      dialog->Image5MouseMove(Qt::LeftButton, p);
    dialog->Image5MouseUp(Qt::LeftButton, {});
  }
};

Program &TheProgram() {
  static Program program;
  return program;
}

// Overlay from the mask and one paint of the preview into a pixmap of its size.
void BM_MaskPreviewRepaint(benchmark::State &state) {
  TForm12 *dialog = TheProgram().dialog;
  QPixmap target(dialog->Image5->size());
  for (auto _ : state) {
    dialog->RedrawMaskPreview();
    dialog->Image5->render(&target);
    benchmark::DoNotOptimize(target.cacheKey());
  }
  state.counters["preview_w"] = dialog->Image5->width();
  state.counters["preview_h"] = dialog->Image5->height();
}
BENCHMARK(BM_MaskPreviewRepaint)->Unit(benchmark::kMillisecond)->Iterations(20);

// The slider's automatic mask over all 16.7 million pixels, then the repaint.
void BM_BrightAreaMask(benchmark::State &state) {
  TForm12 *dialog = TheProgram().dialog;
  int position = 5;
  for (auto _ : state) {
    dialog->TrackBar2->blockSignals(true);
    dialog->TrackBar2->setValue(position);
    dialog->TrackBar2->blockSignals(false);
    dialog->Timer2Timer();
    position = position == 5 ? 10 : 5;
  }
}
BENCHMARK(BM_BrightAreaMask)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (TheProgram().dialog)
    TheProgram().dialog->Button1Click();
  TheProgram().form.reset();
  return 0;
}
