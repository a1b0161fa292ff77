// Showing the settings dialog and the image choice with 49 open images, and the batch
// window's step page and step menu, offscreen.
#include "batch/BatchSteps.h"
#include "core/Slots.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/SettingsDialog.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"
#include "ui/stacking/BatchDialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace quenlith;

namespace {

struct Program {
  std::unique_ptr<TMainForm> form;
  Program() {
    InstallQtShellHooks();
    form = std::make_unique<TMainForm>();
    InstallFileCommands(*form);
    InstallShellCommands(*form);
    CreateStartupForms(form.get());
  }
};

Program &TheProgram() {
  static Program program;
  return program;
}

// The settings dialog from the menu command until it is shown and filled; the first
// iteration is its first showing (filled from all option bytes and translated).
void BM_ShowSettingsDialog(benchmark::State &state) {
  TheProgram();
  TForm33 *dialog = SettingsDialog();
  for (auto _ : state) {
    ShowSettingsDialog();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(dialog->isVisible());
    state.PauseTiming();
    dialog->hide();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShowSettingsDialog)->Unit(benchmark::kMillisecond)->Iterations(20);

// The first showing of a freshly created dialog, as after the program's start: every
// control filled from the settings, sized and centred.
void BM_ShowSettingsDialogFirstTime(benchmark::State &state) {
  TheProgram();
  for (auto _ : state) {
    state.PauseTiming();
    auto *dialog = new TForm33(TheProgram().form.get());
    FormFirstShow[33] = true;
    state.ResumeTiming();
    dialog->show();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(dialog->isVisible());
    state.PauseTiming();
    delete dialog;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShowSettingsDialogFirstTime)->Unit(benchmark::kMillisecond)->Iterations(20);

// The choice of a second image among 49 open images: from the call until the list is
// shown (the choice is cancelled as soon as the window is visible).
void BM_ChooseSecondImage49(benchmark::State &state) {
  Program &p = TheProgram();
  for (int slot = 1; slot <= SlotLimit; ++slot) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = 4;
    img.Height = 4;
    img.PlaneCount = 1;
    img.Planes[1].assign(16, 1.0f);
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] =
        "/daten/astro/nacht " + std::to_string(slot % 7) + "/Bild Nummer " + std::to_string(slot) + ".fit";
    if (!SlotHasWindow[static_cast<size_t>(slot)])
      p.form->CreateMDIChild(slot);
  }
  TForm4 *choice = ToolFormAs<TForm4>(4);
  QElapsedTimer clock;
  qint64 shownAfterNs = 0;
  QTimer poll;
  poll.setInterval(0);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (choice->isVisible()) {
      shownAfterNs = clock.nsecsElapsed();
      choice->Button2->click();
    }
  });
  for (auto _ : state) {
    clock.start();
    poll.start();
    benchmark::DoNotOptimize(ChooseSecondImage(1, 1, "Bild", false));
    poll.stop();
    state.SetIterationTime(static_cast<double>(shownAfterNs) * 1e-9);
  }
  state.counters["entries"] = choice->ListBox1 ? 48 : 0;
}
BENCHMARK(BM_ChooseSecondImage49)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The batch window's step editor: filling the page of a step (resize, adding to the target
// with its registration pages) as "Voriger/Nächster Schritt" do; one iteration fills
// both pages. Aim: under 10 ms a page.
TForm7 *BatchWindow() {
  TheProgram();
  static TForm7 *form = [] {
    InstallBatchDialog();
    EnsureToolForm(7);
    auto *f = ToolFormAs<TForm7>(7);
    f->show();
    f->SpeedButton4Click(); // "Neue Liste"
    f->SButton2Click();
    f->ChooseStep(StepSubtract);
    f->SButton2Click();
    f->ChooseStep(StepResize);
    f->SButton2Click();
    f->ChooseStep(StepAddToTarget);
    QCoreApplication::processEvents();
    return f;
  }();
  return form;
}

void BM_BatchStepPage(benchmark::State &state) {
  TForm7 *form = BatchWindow();
  for (auto _ : state) {
    form->SButton1Click(); // to the resize step
    form->SButton2Click(); // back to the step that adds to the target
    QCoreApplication::processEvents();
  }
}
BENCHMARK(BM_BatchStepPage)->Unit(benchmark::kMillisecond)->Iterations(50);

// The step menu (45 items in eight submenus) from the click until it shows. Aim: under 50 ms.
void BM_BatchStepMenu(benchmark::State &state) {
  TForm7 *form = BatchWindow();
  QMenu *menu = form->StepMenu();
  for (auto _ : state) {
    menu->popup(form->mapToGlobal(QPoint(20, 20)));
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(menu->isVisible());
    state.PauseTiming();
    menu->hide();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BatchStepMenu)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TheProgram().form.reset();
  return 0;
}
