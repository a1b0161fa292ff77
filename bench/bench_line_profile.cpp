// The line profile and the PSF plot: the samples of a line across a 6000-pixel-wide colour
// image with the chart laid out (what every paint of the window computes; aim with the
// painting under 20 ms, see bench_gui_line_profile), and the plot of a locked star into
// its 201 x 121 picture (aim under 5 ms). The peer of the sampling is OpenCV's LineIterator
// (bench/peers/line_profile_peer.cpp).
#include "BenchSupport.h"

#include "display/LineProfile.h"
#include "display/PsfPlot.h"
#include "formats/Stamp.h"

#include <cmath>
#include <cstring>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 1000;
constexpr int Slot = 5;

int FixedWidth(const std::string &s) {
  return 6 * static_cast<int>(s.size());
}

void BM_LineSamplesAndChart(benchmark::State &state) {
  FillRandomSlot(Slot, W, H, 3, 40);
  const bool values = state.range(0) != 0;
  TLineProfile profile;
  TLineChart chart;
  for (auto _ : state) {
    TGuideLine line{W - 1, 400, 0, 100};
    SampleLine(Slot, line, profile);
    LayoutLineChart(profile, 1200, 500, values, FixedWidth, FixedWidth, chart);
    benchmark::DoNotOptimize(chart.Curves[2].data());
  }
  state.SetItemsProcessed(state.iterations() * W);
}
BENCHMARK(BM_LineSamplesAndChart)->ArgNames({"values"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

TLockedpart StarOfSigma(double sigma) {
  TLockedpart box;
  box.PlaneCount = 1;
  box.MeasurePlane = 1;
  box.DisplaySize = sigma > 2.5 ? 32 : 16;
  box.CentroidX = 15.4f;
  box.CentroidY = 15.2f;
  box.SigmaA = static_cast<float>(sigma);
  box.SigmaB = static_cast<float>(sigma * 0.8);
  box.Angle = 0.4f;
  box.Background = 1000;
  box.Amplitude = 5000;
  for (int i = 0; i < StarBoxSize; ++i)
    for (int j = 0; j < StarBoxSize; ++j) {
      const double r2 = (j - 15.4) * (j - 15.4) + (i - 15.2) * (i - 15.2);
      box.At(1, j, i) = static_cast<float>(1000 + 5000 * std::exp(-r2 / (2 * sigma * sigma)) + (i * 7 + j * 3) % 13);
    }
  return box;
}

void BM_PsfPlot(benchmark::State &state) {
  const TLockedpart box = StarOfSigma(static_cast<double>(state.range(0)) / 10);
  std::array<std::uint8_t, StarBoxSize * StarBoxSize> marks{};
  for (std::size_t k = 0; k < marks.size(); ++k)
    marks[k] = static_cast<std::uint8_t>(k % 3);
  Raster picture;
  picture.Allocate(PsfPlotWidth, PsfPlotHeight, RasterFormat::Rgbx32);
  std::vector<TPsfDot> dots;
  for (auto _ : state) {
    std::memset(picture.Data(), 255, picture.ByteCount());
    PsfPlotDots(box, marks.data(), picture.Width, picture.Height, dots);
    for (const TPsfDot &d : dots)
      DrawSoftDot(picture, false, d.Colour, d.Diameter, d.X, d.Y);
    benchmark::DoNotOptimize(picture.Data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dots.size()));
}
BENCHMARK(BM_PsfPlot)->ArgNames({"sigma_x10"})->Arg(9)->Arg(20)->Arg(45)->Unit(benchmark::kMicrosecond);

} // namespace
