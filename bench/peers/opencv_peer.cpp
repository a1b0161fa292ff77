// Rotation and resizing of a 6000 x 4000 plane beside OpenCV (cv::warpAffine, cv::resize),
// on one core and on all cores (OpenCV's threads and ours alike). Before timing, each pair's
// outputs are compared on the inner part of the image, where the kernels agree (PSNR); a
// pair that disagrees is skipped. OpenCV is a benchmark-only peer: nothing else links it.
#include "../BenchSupport.h"

#include "core/Geometry.h"
#include "core/Interpolation.h"
#include "core/Slots.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr double Angle = 7.0;

void FillSource() {
  if (SlotUsed[1])
    return;
  FIT &img = SlotImage[1];
  img.Width = W;
  img.Height = H;
  img.PlaneCount = 1;
  img.Planes[1].resize(std::size_t{W} * H);
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> u(0.0f, 65535.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      img.Planes[1][static_cast<std::size_t>(y) * W + x] =
          0.05f * u(rng) + 20000.0f + 15000.0f * std::sin(0.05f * x) * std::cos(0.031f * y);
  SlotUsed[1] = true;
}

// PSNR of ours against OpenCV's over the middle half of the picture (valid pixels only).
double InnerPsnr(const float *ours, int w, int h, const cv::Mat &theirs) {
  if (theirs.cols != w || theirs.rows != h)
    return 0;
  double se = 0;
  long n = 0;
  for (int y = h / 4; y < 3 * h / 4; ++y)
    for (int x = w / 4; x < 3 * w / 4; ++x) {
      const float a = ours[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      if (!IsValid(a))
        continue;
      const double d = a - theirs.at<float>(y, x);
      se += d * d;
      ++n;
    }
  if (n == 0)
    return 0;
  const double mse = se / static_cast<double>(n);
  return mse == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

// A new output picture for OpenCV, allocated as our planes are (see NewPeerFloats).
struct PeerPicture {
  std::unique_ptr<float[]> memory;
  cv::Mat mat;
  PeerPicture(int w, int h)
      : memory(NewPeerFloats(static_cast<std::size_t>(w) * static_cast<std::size_t>(h))),
        mat(h, w, CV_32F, memory.get()) {}
};

// Same geometry on both sides: scale 1, size kept; our angles turn clockwise on the
// screen, OpenCV's counter-clockwise.
void CvRotate(const cv::Mat &src, int flag, cv::Mat &dst) {
  const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f((W - 1) / 2.0f, (H - 1) / 2.0f), -Angle, 1.0);
  cv::warpAffine(src, dst, m, src.size(), flag, cv::BORDER_CONSTANT, cv::Scalar(0));
}

struct Method {
  int ours;
  int cv;
};
// Linear, bicubic, Lanczos.
constexpr Method Methods[] = {
    {MethodLinear, cv::INTER_LINEAR}, {MethodBicubic, cv::INTER_CUBIC}, {MethodLanczos3, cv::INTER_LANCZOS4}};

// Our threads and OpenCV's: one each, or all cores.
struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

void BM_Rotate(benchmark::State &state) {
  const Method m = Methods[state.range(0)];
  const BothWorkers workers(state.range(1));
  FillSource();
  const cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data());
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
  PeerPicture first(W, H);
  CvRotate(src, m.cv, first.mat);
  const double psnr =
      RotateImage(1, 2, m.ours, 0, Angle) ? InnerPsnr(SlotImage[2].Planes[1].data(), W, H, first.mat) : 0.0;
  state.counters["psnr_dB"] = psnr;
  if (psnr < 40.0) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        // The destination is the copy of the source the command makes; the rotation
        // writes over its planes.
        return RotateImage(1, 2, m.ours, 0, Angle);
      },
      [&] {
        // Into the same picture every time, as ours goes into the planes of its copy.
        CvRotate(src, m.cv, first.mat);
        benchmark::DoNotOptimize(first.mat.data);
        return first.mat.data == reinterpret_cast<uchar *>(first.memory.get());
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
}

// Resizing by factor/8 in each direction: rows, then columns, with the one-dimensional
// resampler (the separable path of the program's resize).
void OurResize(int w2, int h2, int method, std::vector<float> &mid, std::vector<float> &out) {
  const std::vector<float> &s = SlotImage[1].Planes[1];
  ParallelRows(0, H, [&](int first, int end) {
    std::vector<double> row(W), rowOut(static_cast<std::size_t>(w2));
    for (int y = first; y < end; ++y) {
      for (int x = 0; x < W; ++x)
        row[static_cast<std::size_t>(x)] = s[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
      ResampleRow(row.data(), W - 1, rowOut.data(), w2 - 1, method);
      for (int x = 0; x < w2; ++x)
        mid[static_cast<std::size_t>(y) * static_cast<std::size_t>(w2) + static_cast<std::size_t>(x)] =
            static_cast<float>(rowOut[static_cast<std::size_t>(x)]);
    }
  });
  ParallelRows(0, w2, [&](int first, int end) {
    std::vector<double> column(H), columnOut(static_cast<std::size_t>(h2));
    for (int x = first; x < end; ++x) {
      for (int y = 0; y < H; ++y)
        column[static_cast<std::size_t>(y)] =
            mid[static_cast<std::size_t>(y) * static_cast<std::size_t>(w2) + static_cast<std::size_t>(x)];
      ResampleRow(column.data(), H - 1, columnOut.data(), h2 - 1, method);
      for (int y = 0; y < h2; ++y)
        out[static_cast<std::size_t>(y) * static_cast<std::size_t>(w2) + static_cast<std::size_t>(x)] =
            static_cast<float>(columnOut[static_cast<std::size_t>(y)]);
    }
  });
}

void BM_Resize(benchmark::State &state) {
  const Method m = Methods[state.range(0)];
  const int factor = static_cast<int>(state.range(1));
  const BothWorkers workers(state.range(2));
  FillSource();
  const cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data());
  const int w2 = W * factor / 8, h2 = H * factor / 8;
  std::vector<float> mid(static_cast<std::size_t>(w2) * H), out(static_cast<std::size_t>(w2) * h2);
  // Our kernel types are numbered like the methods (0 linear, 2 bicubic, 4 Lanczos 3).
  OurResize(w2, h2, m.ours, mid, out);
  PeerPicture dst(w2, h2);
  cv::resize(src, dst.mat, cv::Size(w2, h2), 0, 0, m.cv);
  const double psnr = InnerPsnr(out.data(), w2, h2, dst.mat);
  state.counters["psnr_dB"] = psnr;
  if (psnr < 30.0) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        OurResize(w2, h2, m.ours, mid, out);
        benchmark::DoNotOptimize(out.data());
        return true;
      },
      [&] {
        // Into the same picture every time, as ours goes into the same buffers.
        cv::resize(src, dst.mat, cv::Size(w2, h2), 0, 0, m.cv);
        benchmark::DoNotOptimize(dst.mat.data);
        return dst.mat.data == reinterpret_cast<uchar *>(dst.memory.get());
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w2) * h2);
}

BENCHMARK(BM_Rotate)
    ->ArgNames({"method", "one_core"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Resize)
    ->ArgNames({"method", "eighths", "one_core"})
    ->ArgsProduct({{0, 1, 2}, {5, 12}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
