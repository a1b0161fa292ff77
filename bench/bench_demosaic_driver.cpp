// The demosaic driver on a 24-megapixel sensor (6000 x 4000), beside its peers in the same
// run:
//   DNG to its half-size RGB image (our load of the mosaic and GenerateColorImage with the
//   half-size preview) beside LibRaw's open_file, unpack and dcraw_process with half_size,
//   raw colours, no black, no scaling and unit white balance;
//   red/blue magnification (ResampleMagnification of one plane, ratio 1.002, bicubic)
//   beside OpenCV's resize of the plane to the magnified size with INTER_CUBIC.
// Both must agree before anything is timed. Argument 1: one core (LibRaw's and OpenCV's
// threads limited to one as well); 0: all cores. "ours/peer" below 1: ours is faster.
#include "BenchSupport.h"
#include "colour/DemosaicDriver.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "support/dng_file.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>

#include <unistd.h>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int RawSlot = 1;
// Serves twice: the fixture's black level, and the offset added back when comparing, since LibRaw
// is told to subtract none. A raw value of 5000 is 2952 on our side and 5000 on LibRaw's.
constexpr float Black = 2048;

// The file is written once, on the first call, which falls in the untimed comparison; later calls
// only return the path.
const std::string &DngFile() {
  static const std::string path = [] {
    const std::string p = BenchFile("sensor.dng");
    testing_support::TDngFixture dng;
    dng.Width = W;
    dng.Height = H;
    dng.Black = Black;
    dng.White = 15000;
    if (!testing_support::WriteDng(p, dng))
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
    return p;
  }();
  return path;
}

// The three libraries keep separate thread counts, so each one has to be set for a fair run.
void SetCores(std::int64_t arg) {
  const bool one = arg == 1;
  const int all = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  SetParallelWorkerCount(one ? 1 : UsableProcessorCount());
  omp_set_num_threads(one ? 1 : all);
  cv::setNumThreads(one ? 1 : all);
}

std::unique_ptr<LibRaw> LibRawHalfSize() {
  auto lr = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  auto &p = lr->imgdata.params;
  p.half_size = 1;
  p.user_black = 0;
  // With unit multipliers, saturation at 65535 makes the scale to 16 bits 65535/65535 = 1, so raw
  // values pass through unchanged.
  p.user_sat = 65535;
  for (float &m : p.user_mul)
    m = 1.0f;
  p.output_color = 0;
  p.no_auto_bright = 1;
  p.gamm[0] = p.gamm[1] = 1.0;
  p.output_bps = 16;
  // LibRaw needs this order, and the short circuit stops at the first failure.
  if (lr->open_file(DngFile().c_str()) != LIBRAW_SUCCESS || lr->unpack() != LIBRAW_SUCCESS ||
      lr->dcraw_process() != LIBRAW_SUCCESS)
    return nullptr;
  return lr;
}

DemosaicSettings HalfSizeSettings() {
  DemosaicSettings s;
  s.Algorithm = DemosaicHalfSize;
  s.CameraProfile = false;
  return s;
}

// Returns the slot of the new image, which the caller must free, or -1 if the load fails.
int OursHalfSize() {
  ReleaseSlot(RawSlot);
  if (!LoadCameraRaw(RawSlot, DngFile(), false, false, false))
    return -1;
  return GenerateColorImage(RawSlot, HalfSizeSettings());
}

void BM_DngToHalfSize(benchmark::State &state) {
  SetCores(state.range(0));
  // Set before the load: the comparison below allows for the black offset but for no scale factor.
  OptionFlags[OptionRawUnscaled] = 1;
  {
    const auto lr = LibRawHalfSize();
    const int half = OursHalfSize();
    // LibRaw's rows may be wider than ours, so each side is indexed with its own row length.
    bool same = lr != nullptr && half > 0 && SlotImage[half].Width <= lr->imgdata.sizes.iwidth;
    for (int y = 0; same && y < SlotImage[half].Height; y += 7)
      for (int x = 0; same && x < SlotImage[half].Width; x += 5)
        for (int c = 0; c < 3; ++c) {
          // LibRaw interleaves the channels of a pixel, while our planes are separate and numbered
          // from 1, hence c + 1.
          const float peer =
              lr->imgdata
                  .image[static_cast<std::size_t>(y) * lr->imgdata.sizes.iwidth + static_cast<std::size_t>(x)][c];
          const float ours =
              SlotImage[half].Planes[static_cast<std::size_t>(c + 1)]
                                    [static_cast<std::size_t>(y) * SlotImage[half].Width + static_cast<std::size_t>(x)];
          // Half a unit covers LibRaw's integer mean of the two greens: 3000 and 3001 give 3000
          // there, 3000.5 exactly.
          same = same && std::fabs(ours + Black - peer) <= 0.5f;
        }
    FreeSlot(half);
    if (!same) {
      state.SkipWithError("ours and LibRaw's half size differ");
      return;
    }
  }
  RunBesidePeer(
      state,
      [] {
        const int half = OursHalfSize();
        FreeSlot(half);
        return half > 0;
      },
      [] { return LibRawHalfSize() != nullptr; });
  SetParallelWorkerCount(0);
}

constexpr double Ratio = 1.002;
constexpr int PlaneSlot = 2;

// Changes by at most about 4 per pixel, so two bicubic kernels can agree within 1 while a shift of
// a whole pixel would still show.
float Smooth(int x, int y) {
  return 1000.0f + 300.0f * std::sin(static_cast<float>(x) * 0.013f) * std::cos(static_cast<float>(y) * 0.011f);
}

void FillPlane() {
  FIT &img = SlotImage[PlaneSlot];
  img = FIT{};
  img.Width = W;
  img.Height = H;
  img.PlaneCount = 3;
  img.IsColor = true;
  for (std::size_t p = 1; p <= 3; ++p)
    img.Planes[p].resize(static_cast<std::size_t>(W) * H, 0.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      img.Planes[1][static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] = Smooth(x, y);
  SlotUsed[PlaneSlot] = true;
}

void BM_RedBlueMagnification(benchmark::State &state) {
  SetCores(state.range(0));
  FillPlane();
  const cv::Mat source(H, W, CV_32F, SlotImage[PlaneSlot].Planes[1].data());
  // A deep copy, taken before the first resampling, because source only wraps the plane's memory
  // and ResampleMagnification works in place.
  const cv::Mat original = source.clone();
  cv::Mat peer;
  const cv::Size size(static_cast<int>(std::lround(W * Ratio)), static_cast<int>(std::lround(H * Ratio)));
  InterpolationMethodGuard method(MethodBicubic);
  {
    // Both sample the same picture at the same magnification: compare the centre region.
    ResampleMagnification(PlaneSlot, 1, Ratio);
    cv::resize(original, peer, size, 0, 0, cv::INTER_CUBIC);
    bool same = true;
    // Our plane keeps its size while OpenCV's grows to 6012 x 4008, so the same picture point lies
    // 6 columns and 4 rows further in.
    const int ox = (size.width - W) / 2, oy = (size.height - H) / 2;
    // Only the middle half in each direction is sampled, far from the borders, where edge handling
    // may differ.
    for (int y = H / 4; same && y < 3 * H / 4; y += 37)
      for (int x = W / 4; same && x < 3 * W / 4; x += 41) {
        const float ours =
            SlotImage[PlaneSlot].Planes[1][static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
        same = std::fabs(ours - peer.at<float>(y + oy, x + ox)) < 1.0f;
      }
    if (!same) {
      state.SkipWithError("ours and OpenCV's magnification differ");
      return;
    }
  }
  RunBesidePeer(
      state,
      [] {
        ResampleMagnification(PlaneSlot, 1, Ratio);
        return true;
      },
      [&] {
        cv::resize(original, peer, size, 0, 0, cv::INTER_CUBIC);
        return true;
      },
      [&] { original.copyTo(cv::Mat(H, W, CV_32F, SlotImage[PlaneSlot].Planes[1].data())); });
  SetParallelWorkerCount(0);
}

} // namespace

BENCHMARK(BM_DngToHalfSize)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedBlueMagnification)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
