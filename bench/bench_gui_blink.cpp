// One blink tick of the blink window, offscreen: the next position chosen and its
// 1600 x 1000 picture painted, beside a widget of the same size painting a prepared QImage
// with QPainter::drawImage (peer_pictures 1: always the same one; 2: two in turn, the memory
// a tick between two positions reads). Both paint synchronously into their window's backing
// store; the first ticks (which prepare each position's picture once) run before the timing.
#include "BenchSupport.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "display/ZoomLayout.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"
#include "ui/stacking/BlinkWindow.h"

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 1600, H = 1000;

struct Program {
  std::unique_ptr<TMainForm> form;
  Program() {
    InstallQtShellHooks();
    form = std::make_unique<TMainForm>();
    InstallFileCommands(*form);
    InstallShellCommands(*form);
    CreateStartupForms(form.get());
    InstallBlinkWindow(*form);
    form->resize(1800, 1300);
    form->show();
  }
};

Program &TheProgram() {
  static Program program;
  return program;
}

// A widget painting prepared pictures: the peer. With two pictures it paints them in turn,
// so that it reads as much memory per paint as a tick between two positions does.
class PlainPicture : public QWidget {
public:
  explicit PlainPicture(std::vector<QImage> images) : images_(std::move(images)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(images_.front().size());
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.drawImage(0, 0, images_[next_]);
    next_ = (next_ + 1) % images_.size();
  }

private:
  std::vector<QImage> images_;
  std::size_t next_ = 0;
};

void BM_BlinkTick(benchmark::State &state) {
  Program &p = TheProgram();
  ZoomCode = 1; // new windows at 100 %
  for (int slot = 1; slot <= 2; ++slot) {
    FillRandomSlot(slot, W, H, 3, 40u + static_cast<unsigned>(slot));
    ResetDisplaySettings(slot, 65535);
    SlotFileName[static_cast<std::size_t>(slot)] = "bild" + std::to_string(slot) + ".fit";
    if (!SlotHasWindow[static_cast<std::size_t>(slot)]) {
      p.form->CreateMDIChild(slot);
      RedrawImage(slot);
    }
  }
  p.form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  ShellCommands()->Item(QStringLiteral("Bilderblinken1"))->trigger();
  QCoreApplication::processEvents();
  auto *blink = ToolFormAs<TForm25>(25);
  if (!blink || !blink->Image1->isVisible()) {
    state.SkipWithError("the blink window did not open");
    return;
  }
  blink->resize(W + 20, H + 200);
  QCoreApplication::processEvents();
  // Blinking with the cursor away from the arrow pad.
  blink->Image2->hide();
  std::vector<QImage> prepared;
  for (int i = 0; i < 4; ++i) {
    blink->Timer1Timer();
    blink->Image1->repaint();
    if (static_cast<std::int64_t>(prepared.size()) < state.range(0))
      prepared.push_back(blink->Image1->Picture().copy());
  }
  PlainPicture peer(prepared);
  peer.show();
  QCoreApplication::processEvents();
  if (blink->Image1->size() != QSize(W, H)) {
    state.SkipWithError("the picture does not have the view's size");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        blink->Timer1Timer();
        blink->Image1->repaint();
        return true;
      },
      [&] {
        peer.repaint();
        return true;
      });
  blink->close();
  QCoreApplication::processEvents();
}
BENCHMARK(BM_BlinkTick)
    ->ArgName("peer_pictures")
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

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
