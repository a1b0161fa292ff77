// The speckle reconstruction against a known object: a binary star of known separation,
// angle and brightness ratio seen through 200 seeded random phase screens (Kolmogorov
// spectrum, OpenCV's DFT) with noise, written as a FITS series and as an AVI video (made by
// ffmpeg). The run and two phase steps must bring the separation back within half a pixel
// in "KT" and in TC mode; the angle and ratio found are printed. A video cut short ends the
// run early without harm.
#include "frequency/Speckle.h"
#include "frequency/SpeckleReconstruct.h"

#include "core/Cpu.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "formats/Avi.h"
#include "formats/Fits.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/run_program.h"
#include "support/slot_images.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

using namespace quenlith;
using testing_support::MakeImage;
using testing_support::RunProgram;

namespace {

constexpr int N = 64;          // frame size
constexpr int Frames = 200;    // frames of the series
constexpr int PupilRadius = 8; // telescope diameter 16 px: diffraction core about 4 px
constexpr int SepX = 5, SepY = -3;
constexpr double Ratio = 0.5;

// Frame k: primary at the centre, secondary at (SepX, SepY), each the speckle pattern of
// screen k; background 100, noise sigma 4, peak about 1000.
std::vector<std::vector<float>> MakeFrames() {
  std::mt19937 rng(20261215);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<std::vector<float>> frames;
  std::vector<cv::Mat> psfs;
  double peak = 0;
  for (int k = 0; k < Frames; ++k) {
    // Phase screen: complex noise shaped by f^(-11/6), transformed, real part.
    cv::Mat noise(N, N, CV_64FC2);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const int fx = x <= N / 2 ? x : x - N, fy = y <= N / 2 ? y : y - N;
        const double f2 = fx * fx + fy * fy;
        const double a = f2 > 0 ? std::pow(f2, -11.0 / 12.0) : 0.0;
        noise.at<cv::Vec2d>(y, x) = cv::Vec2d(a * gauss(rng), a * gauss(rng));
      }
    cv::Mat screen;
    cv::dft(noise, screen, cv::DFT_INVERSE | cv::DFT_COMPLEX_OUTPUT);
    double sum = 0, sum2 = 0;
    int count = 0;
    for (int y = -PupilRadius; y <= PupilRadius; ++y)
      for (int x = -PupilRadius; x <= PupilRadius; ++x)
        if (x * x + y * y <= PupilRadius * PupilRadius) {
          const double v = screen.at<cv::Vec2d>((y + N) % N, (x + N) % N)[0];
          sum += v, sum2 += v * v, ++count;
        }
    const double rms = std::sqrt(std::max(sum2 / count - (sum / count) * (sum / count), 1e-30));
    const double scale = 2.5 / rms; // about D/r0 = 3 over the pupil
    cv::Mat field(N, N, CV_64FC2, cv::Scalar(0, 0));
    for (int y = -PupilRadius; y <= PupilRadius; ++y)
      for (int x = -PupilRadius; x <= PupilRadius; ++x)
        if (x * x + y * y <= PupilRadius * PupilRadius) {
          const double ph = scale * screen.at<cv::Vec2d>((y + N) % N, (x + N) % N)[0];
          field.at<cv::Vec2d>((y + N) % N, (x + N) % N) = cv::Vec2d(std::cos(ph), std::sin(ph));
        }
    cv::Mat image;
    cv::dft(field, image, cv::DFT_COMPLEX_OUTPUT);
    cv::Mat psf(N, N, CV_64F);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const cv::Vec2d c = image.at<cv::Vec2d>((y + N / 2) % N, (x + N / 2) % N);
        psf.at<double>(y, x) = c[0] * c[0] + c[1] * c[1];
      }
    psfs.push_back(psf);
  }
  for (const cv::Mat &psf : psfs)
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        peak = std::max(peak, psf.at<double>(y, x) * (1 + Ratio));
  for (const cv::Mat &psf : psfs) {
    std::vector<float> f(static_cast<std::size_t>(N) * N);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const double v = psf.at<double>(y, x) + Ratio * psf.at<double>((y - SepY + N) % N, (x - SepX + N) % N);
        f[static_cast<std::size_t>(y * N + x)] = static_cast<float>(100.0 + 1000.0 * v / peak * 3 + 4.0 * gauss(rng));
      }
    frames.push_back(std::move(f));
  }
  return frames;
}

struct Peaks {
  double Separation = 0;
  double AngleDeg = 0;
  double Ratio = 0;
};

// The brightest pixel and the brightest one at least 3 pixels (cyclically) away, each
// refined by the centroid of its 3 x 3 neighbourhood above the image median.
Peaks FindPeaks(const FIT &img) {
  const int w = img.Width, h = img.Height;
  const auto at = [&](int x, int y) {
    return img.Planes[1][static_cast<std::size_t>(((y % h + h) % h) * w + (x % w + w) % w)];
  };
  std::vector<float> sorted(img.Planes[1].begin(), img.Planes[1].end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const float median = sorted[sorted.size() / 2];
  int x1 = 0, y1 = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (at(x, y) > at(x1, y1))
        x1 = x, y1 = y;
  int x2 = -1, y2 = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int dx = std::min(std::abs(x - x1), w - std::abs(x - x1)),
                dy = std::min(std::abs(y - y1), h - std::abs(y - y1));
      if (dx * dx + dy * dy < 9)
        continue;
      if (x2 < 0 || at(x, y) > at(x2, y2))
        x2 = x, y2 = y;
    }
  const auto centroid = [&](int cx, int cy, double &mx, double &my, double &flux) {
    double sx = 0, sy = 0, s = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const double v = std::max(at(cx + dx, cy + dy) - median, 0.0f);
        sx += v * dx, sy += v * dy, s += v;
      }
    mx = cx + (s > 0 ? sx / s : 0);
    my = cy + (s > 0 ? sy / s : 0);
    flux = s;
  };
  double ax, ay, af, bx, by, bf;
  centroid(x1, y1, ax, ay, af);
  centroid(x2, y2, bx, by, bf);
  double dx = bx - ax, dy = by - ay;
  dx -= w * std::nearbyint(dx / w);
  dy -= h * std::nearbyint(dy / h);
  return {std::hypot(dx, dy), std::atan2(dy, dx) * 180 / std::numbers::pi, af > 0 ? bf / af : 0};
}

class SpeckleBinaryStar : public testing_support::FileTest {
protected:
  SpeckleBinaryStar() : FileTest("quenlith_speckle_star_") {}
  void SetUp() override {
    FileTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    FitsExtension = ".fit";
    AbortRequested = false;
    static const auto frames = MakeFrames();
    frames_ = &frames;
  }
  void TearDown() override {
    AbortRequested = false;
    FileTest::TearDown();
  }

  // "Doppel stern ä 0001.fit" ...: blanks and an umlaut in every name.
  std::string WriteSeries() {
    std::string first;
    for (int k = 0; k < Frames; ++k) {
      const auto &f = (*frames_)[static_cast<std::size_t>(k)];
      MakeImage(1, N, N, 1, [&](int x, int y, int) { return f[static_cast<std::size_t>(y * N + x)]; });
      char name[64];
      std::snprintf(name, sizeof name, "Doppel stern \xC3\xA4 %04d.fit", k + 1);
      const std::string path = (dir / name).string();
      EXPECT_TRUE(SaveFits(1, -32, path, false, false));
      FreeSlot(1);
      if (k == 0)
        first = path;
    }
    return first;
  }
  // An uncompressed grey AVI made by ffmpeg from the frames scaled into 0..255 (no peak clips).
  std::string WriteVideo() {
    const std::string raw = (dir / "frames.gray").string(), avi = (dir / "Doppel stern (ä).avi").string();
    std::ofstream out(raw, std::ios::binary);
    for (const auto &f : *frames_)
      for (const float v : f)
        out.put(static_cast<char>(static_cast<unsigned char>(std::clamp(std::lrint((v - 60.0f) * 0.08f), 0L, 255L))));
    out.close();
    EXPECT_EQ(RunProgram({"ffmpeg", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "64x64", "-r", "25", "-i", raw,
                          "-c:v", "rawvideo", "-pix_fmt", "gray", "-vtag", "Y800", avi}),
              0)
        << "ffmpeg (Debian package ffmpeg) writes the test video";
    // For looking at the window by hand: a copy of the video where the variable says.
    if (const char *keep = std::getenv("QUENLITH_KEEP_SPECKLE_AVI"))
      std::filesystem::copy_file(avi, keep, std::filesystem::copy_options::overwrite_existing);
    return avi;
  }

  static void Prepare(SpeckleState &s) {
    s.FrameWidth = N;
    s.FrameHeight = N;
    UpdateMemoryEstimate(s, {}, ChannelGrey, 16, std::uint64_t{1} << 32);
    AbortRequested = false;
  }
  Peaks Reconstruct(SpeckleState &s) {
    TSpeckleReconstructParams p;
    p.MaxSteps = 2;
    const TSpeckleReconstructResult r = ReconstructSpeckleImage(s, true, p);
    EXPECT_TRUE(r.Ran);
    EXPECT_FALSE(r.Aborted);
    EXPECT_EQ(r.MaxSteps, 2);
    EXPECT_GE(s.ResultImageSlot, 1);
    if (s.ResultImageSlot < 1)
      return {};
    const FIT &img = SlotImage[static_cast<std::size_t>(s.ResultImageSlot)];
    EXPECT_EQ(img.Width, N);
    EXPECT_EQ(img.Height, N);
    return FindPeaks(img);
  }

  const std::vector<std::vector<float>> *frames_ = nullptr;
};

const double TrueSeparation = std::hypot(SepX, SepY);

TEST_F(SpeckleBinaryStar, SeparationFromAFitsSeries) {
  const std::string first = WriteSeries();
  for (const bool kt : {true, false}) {
    SpeckleState s;
    Prepare(s);
    TSpeckleRunParams p;
    p.Input.Mode = TSpeckleInputMode::Series;
    p.Input.FirstFile = first;
    p.KTMode = kt;
    p.ChannelChoice = ChannelGrey;
    ASSERT_EQ(RunSpeckleAccumulation(s, p), Frames);
    const Peaks peaks = Reconstruct(s);
    std::printf("FITS %s: separation %.2f (true %.2f), angle %.1f deg (true %.1f or %.1f), ratio %.2f (true %.2f)\n",
                kt ? "KT" : "TC", peaks.Separation, TrueSeparation, peaks.AngleDeg,
                std::atan2(SepY, SepX) * 180 / std::numbers::pi, std::atan2(-SepY, -SepX) * 180 / std::numbers::pi,
                peaks.Ratio, Ratio);
    EXPECT_NEAR(peaks.Separation, TrueSeparation, 0.5) << (kt ? "KT" : "TC");
    FreeSpeckleData(s);
  }
}

TEST_F(SpeckleBinaryStar, SeparationFromAnAviVideo) {
  const std::string avi = WriteVideo();
  for (const bool kt : {true, false}) {
    TAviFrameSource video;
    ASSERT_TRUE(AviOpen(video, avi));
    ASSERT_EQ(video.FrameCount, Frames);
    SpeckleState s;
    Prepare(s);
    TSpeckleRunParams p;
    p.Input.Mode = TSpeckleInputMode::Video;
    p.Input.FirstFile = avi;
    p.Input.ToFrame = video.FrameCount;
    p.Input.ReadVideoFrame = [&](int index, const Raster *&picture) {
      if (!AviReadFrame(video, index))
        return false;
      picture = &video.Bitmap;
      return true;
    };
    p.KTMode = kt;
    p.ChannelChoice = ChannelGrey;
    ASSERT_EQ(RunSpeckleAccumulation(s, p), Frames);
    EXPECT_EQ(s.SeriesFolder, dir.string());
    const Peaks peaks = Reconstruct(s);
    std::printf("AVI %s: separation %.2f (true %.2f), angle %.1f deg, ratio %.2f\n", kt ? "KT" : "TC", peaks.Separation,
                TrueSeparation, peaks.AngleDeg, peaks.Ratio);
    EXPECT_NEAR(peaks.Separation, TrueSeparation, 0.5) << (kt ? "KT" : "TC");
    AviClose(video);
    FreeSpeckleData(s);
  }
}

// A video cut in the middle: the run ends where the data end, nothing leaks or crashes.
TEST_F(SpeckleBinaryStar, CutVideoEndsTheRunEarly) {
  const std::string avi = WriteVideo();
  const auto size = std::filesystem::file_size(avi);
  std::filesystem::resize_file(avi, size / 3);
  TAviFrameSource video;
  if (!AviOpen(video, avi))
    return; // the cut header already refuses the file: nothing to run
  SpeckleState s;
  Prepare(s);
  TSpeckleRunParams p;
  p.Input.Mode = TSpeckleInputMode::Video;
  p.Input.FirstFile = avi;
  p.Input.ToFrame = video.FrameCount;
  p.Input.ReadVideoFrame = [&](int index, const Raster *&picture) {
    if (!AviReadFrame(video, index))
      return false;
    picture = &video.Bitmap;
    return true;
  };
  const int counted = RunSpeckleAccumulation(s, p);
  EXPECT_LT(counted, Frames);
  if (counted > 0) {
    TSpeckleReconstructParams rp;
    rp.MaxSteps = 1;
    EXPECT_TRUE(ReconstructSpeckleImage(s, true, rp).Ran);
  }
  AviClose(video);
  FreeSpeckleData(s);
  int used = 0;
  for (int i = 1; i <= SlotLimit; ++i)
    used += SlotUsed[static_cast<std::size_t>(i)] ? 1 : 0;
  EXPECT_LE(used, 1) << "at most the result image stays";
}

} // namespace
