// One mouse move's update of the info panel over a 24-megapixel colour image, offscreen,
// with the repaint of the panel: the read-out, the magnifier, both profiles and their
// pictures. Aim: under 5 ms.
#include "BenchSupport.h"

#include "display/MouseTools.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QApplication>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

void BM_InfoPanelUpdateWithRepaint(benchmark::State &state) {
  InstallQtShellHooks();
  TMainForm form;
  InstallMouseTools(form);
  InstallInfoPanel(form);
  form.resize(1200, 800);
  form.show();
  QApplication::processEvents();
  FillRandomSlot(1, 6000, 4000, 3, 5u);
  TInfoPanel *panel = InfoPanelWidget();
  int i = 0;
  for (auto _ : state) {
    const int x = (i * 997) % 6000, y = (i * 613) % 4000;
    ++i;
    panel->UpdateInfoPanel(1, x, y);
    panel->repaint();
  }
  state.SetItemsProcessed(state.iterations());
  ResetAllSlots();
}
BENCHMARK(BM_InfoPanelUpdateWithRepaint)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
