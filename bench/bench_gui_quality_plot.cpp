// One repaint of the quality window's plot with 10,000 files, offscreen, beside a widget of
// the same size drawing the same points as one QPainter polyline (sorted and list order).
// Both paint synchronously into their window's backing store.
#include "BenchSupport.h"
#include "batch/BatchSeries.h"
#include "batch/ShiftLists.h"
#include "ui/base/ToolForms.h"
#include "ui/stacking/QualityWindow.h"

#include <QApplication>
#include <QPainter>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Times a repaint of the quality window against a bare polyline of the same points. The benchmark
// fills the global quality list, opens the window over it, then builds the peer's points from that
// window's statistics and plot size, so the window must exist and be laid out first. RunBesidePeer
// then gets one repaint of each.
constexpr int Files = 10000;

class PlainPolyline : public QWidget {
public:
  std::vector<QPoint> Points;

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setPen(Qt::blue);
    painter.drawPolyline(Points.data(), static_cast<int>(Points.size()));
  }
};

void BM_QualityPlotRepaint(benchmark::State &state) {
  const bool sorted = state.range(0) != 0;
  // The fixed seed gives the sorted and the list-order run the same qualities.
  std::mt19937 rng(9);
  std::gamma_distribution<float> quality(4.0f, 0.2f);
  ImageQuality.resize(Files);
  for (float &q : ImageQuality)
    q = quality(rng);
  ShiftListCount = StackFileCount = Files;
  auto *window = new TForm37;
  window->ListCount = Files;
  window->resize(1000, 600);
  window->show();
  window->SpeedButton1->setChecked(sorted);
  // Handles the pending show and resize events before the plot size is read below.
  QCoreApplication::processEvents();
  const TQualityStatistics &s = window->Statistics();
  const QSize size = window->PlotSize();
  PlainPolyline peer;
  // Qt then skips erasing the background, so the peer's time is little more than the polyline.
  peer.setAttribute(Qt::WA_OpaquePaintEvent);
  for (int i = 0; i < Files; ++i) {
    const int file = sorted ? s.SortedIndex[static_cast<std::size_t>(i)] : i;
    // Spreads the points from x = 16 at i = 0 to width - 16 at i = 9999, multiplying before the
    // integer division; rows above 7 are clamped to 7.
    peer.Points.emplace_back(
        16 + static_cast<int>(static_cast<std::int64_t>(i) * (size.width() - 32) / (Files - 1)),
        std::max(QualityPlotRow(s, ImageQuality[static_cast<std::size_t>(file)], size.height()), 7));
  }
  peer.resize(size);
  peer.show();
  QCoreApplication::processEvents();
  RunBesidePeer(
      state,
      [&] {
        window->repaint();
        return true;
      },
      [&] {
        peer.repaint();
        return true;
      });
  window->close();
  delete window;
  QCoreApplication::processEvents();
}
BENCHMARK(BM_QualityPlotRepaint)
    ->ArgName("sorted")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace

int main(int argc, char **argv) {
  // A platform already set in the environment wins; this must run before QApplication, which loads
  // the platform plugin.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
