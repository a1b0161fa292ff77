// Rotation and resizing beside OpenCV on the same 6000 x 4000 plane. Before timing, the
// bilinear rotations of both are compared on the inner part of the image; the ratios are
// printed only when they agree. OpenCV is a benchmark-only peer: nothing else links it.
#include "core/Geometry.h"
#include "core/Interpolation.h"
#include "core/Slots.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;

double BestSeconds(const std::function<void()> &work, int runs = 3) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void FillSource() {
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
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
}

// PSNR of ours against OpenCV's over the middle half of the image (valid pixels only).
double InnerPsnr(const std::vector<float> &ours, const cv::Mat &theirs) {
  double se = 0;
  long n = 0;
  for (int y = H / 4; y < 3 * H / 4; ++y)
    for (int x = W / 4; x < 3 * W / 4; ++x) {
      const float a = ours[static_cast<std::size_t>(y) * W + x];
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

cv::Mat CvRotate(const cv::Mat &src, double angle, int flags) {
  const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f((W - 1) / 2.0f, (H - 1) / 2.0f), angle, 1.0);
  cv::Mat dst;
  cv::warpAffine(src, dst, m, src.size(), flags, cv::BORDER_CONSTANT, cv::Scalar(0));
  return dst;
}

} // namespace

int main() {
  cv::setNumThreads(1);
  FillSource();
  const cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data());

  // Same geometry on both sides: scale 1, size kept; our angles turn clockwise on the
  // screen, OpenCV's counter-clockwise.
  RotateImage(1, 2, MethodLinear, 0, 7.0);
  const double psnr = InnerPsnr(SlotImage[2].Planes[1], CvRotate(src, -7.0, cv::INTER_LINEAR));
  std::printf("bilinear rotation, ours against OpenCV: %.1f dB PSNR on the inner half\n", psnr);
  if (psnr < 40.0) {
    std::printf("outputs disagree: no ratios printed\n");
    return 1;
  }

  struct Pair {
    const char *name;
    int method;
    int cvFlag;
  };
  const Pair rotations[] = {{"Linear", MethodLinear, cv::INTER_LINEAR},
                            {"Bikubisch", MethodBicubic, cv::INTER_CUBIC},
                            {"Lanczos3", MethodLanczos3, cv::INTER_LANCZOS4}};
  std::printf("\n%-28s %12s %12s %8s\n", "rotate 24 MP by 7 degrees", "ours Ms/s", "OpenCV Ms/s", "ratio");
  for (const Pair &p : rotations) {
    const double ours = BestSeconds([&] { RotateImage(1, 2, p.method, 0, 7.0); });
    const double theirs = BestSeconds([&] { CvRotate(src, -7.0, p.cvFlag); });
    std::printf("%-28s %12.1f %12.1f %8.2f\n", p.name, W * H / ours / 1e6, W * H / theirs / 1e6, theirs / ours);
  }

  const Pair resizes[] = {{"Linear", 0, cv::INTER_LINEAR}, {"Bikubisch", 2, cv::INTER_CUBIC},
                          {"Lanczos3", 4, cv::INTER_LANCZOS4}};
  for (const int factor : {5, 12}) {
    const int w2 = W * factor / 8, h2 = H * factor / 8;
    std::printf("\nresize to %d x %d %*s %12s %12s %8s\n", w2, h2, 10, "", "ours Ms/s", "OpenCV Ms/s", "ratio");
    for (const Pair &p : resizes) {
      std::vector<double> row(W), rowOut(static_cast<std::size_t>(w2)), column(H),
          columnOut(static_cast<std::size_t>(h2));
      std::vector<float> mid(static_cast<std::size_t>(w2) * H), out(static_cast<std::size_t>(w2) * h2);
      const std::vector<float> &s = SlotImage[1].Planes[1];
      const double ours = BestSeconds([&] {
        for (int y = 0; y < H; ++y) {
          for (int x = 0; x < W; ++x)
            row[static_cast<std::size_t>(x)] = s[static_cast<std::size_t>(y) * W + x];
          ResampleRow(row.data(), W - 1, rowOut.data(), w2 - 1, p.method);
          for (int x = 0; x < w2; ++x)
            mid[static_cast<std::size_t>(y) * w2 + x] = static_cast<float>(rowOut[static_cast<std::size_t>(x)]);
        }
        for (int x = 0; x < w2; ++x) {
          for (int y = 0; y < H; ++y)
            column[static_cast<std::size_t>(y)] = mid[static_cast<std::size_t>(y) * w2 + x];
          ResampleRow(column.data(), H - 1, columnOut.data(), h2 - 1, p.method);
          for (int y = 0; y < h2; ++y)
            out[static_cast<std::size_t>(y) * w2 + x] = static_cast<float>(columnOut[static_cast<std::size_t>(y)]);
        }
      });
      cv::Mat dst;
      const double theirs = BestSeconds([&] { cv::resize(src, dst, cv::Size(w2, h2), 0, 0, p.cvFlag); });
      std::printf("%-28s %12.1f %12.1f %8.2f\n", p.name, double(w2) * h2 / ours / 1e6, double(w2) * h2 / theirs / 1e6,
                  theirs / ours);
    }
  }
  std::printf("\nratio = OpenCV time / our time (above 1: ours is faster); one thread each.\n");
  return 0;
}
