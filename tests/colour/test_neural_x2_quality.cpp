// The built-in x2 network against OpenCV's bicubic and Lanczos enlargement: photographs of
// scikit-image's data (python3-skimage), made grey, halved with INTER_AREA, enlarged again;
// PSNR against the original over the inner part (a 6-pixel border left out). The values are
// printed; the network must beat nearest-neighbour clearly, stay near bicubic on each
// image and beat it on average.
#include "colour/NeuralFilters.h"
#include "colour/NeuralNetwork.h"
#include "core/Cpu.h"
#include "core/TanhTable.h"
#include "formats/LoadSave.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/slot_images.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

using namespace quenlith;

namespace {

// The images come from a fixed system directory. A missing one fails the test through the ASSERT
// in the loop instead of skipping it.
const char *const SkimageData = "/usr/lib/python3/dist-packages/skimage/data/";

// Peak signal-to-noise ratio in dB. Both matrices need the same size and more than 12 pixels each
// way, or no inner part is left. With a peak of 255 and a mean squared error of 65.025, peak² /
// mse is 1000 and the result 30 dB. Equal inputs give an error of 0 and an infinite ratio.
double Psnr(const cv::Mat &a, const cv::Mat &b, double peak) {
  const int border = 6;
  const cv::Rect inner(border, border, a.cols - 2 * border, a.rows - 2 * border);
  cv::Mat d;
  // The difference is kept as signed doubles, so d.dot(d) sums the squares without cutting
  // negative values.
  cv::subtract(a(inner), b(inner), d, cv::noArray(), CV_64F);
  const double mse = d.dot(d) / static_cast<double>(inner.area());
  return 10.0 * std::log10(peak * peak / mse);
}

TEST(NeuralX2Quality, BuiltInNetworkBesideBicubicAndLanczos) {
  // Detection comes first, because the vector option is combined with the detected processor bits.
  DetectCpuFeatures();
  ApplyVectorOption(true);
  BuildTanhTable();
  double sumNet = 0, sumCubic = 0, sumLanczos = 0;
  int count = 0;
  for (const char *name : {"camera.png", "astronaut.png", "coffee.png", "chelsea.png", "brick.png"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SkimageData) + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "python3-skimage is needed: " << path;
    ResetAllSlots();
    ASSERT_TRUE(LoadImageFile(1, path));
    const FIT &img = SlotImage[1];
    // Clearing the lowest bit makes both sides even: a width of 451 becomes 450, halves to 225 and
    // doubles back to exactly 450.
    const int w = img.Width & ~1, h = img.Height & ~1;
    cv::Mat grey(h, w, CV_32F);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows in the slot lie img.Width apart, not w. In a 451-pixel image row 2 starts at 902.
        const std::size_t i = static_cast<std::size_t>(y) * img.Width + x;
        grey.at<float>(y, x) = img.PlaneCount == 3
                                   ? 0.299f * img.Planes[1][i] + 0.587f * img.Planes[2][i] + 0.114f * img.Planes[3][i]
                                   : img.Planes[1][i];
      }
    double lo = 0, hi = 0;
    // The peak is the grey image's own range, so the dB values do not depend on the scale the
    // loader uses.
    cv::minMaxLoc(grey, &lo, &hi);
    cv::Mat half, cubic, lanczos, nearest;
    cv::resize(grey, half, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
    cv::resize(half, cubic, grey.size(), 0, 0, cv::INTER_CUBIC);
    cv::resize(half, lanczos, grey.size(), 0, 0, cv::INTER_LANCZOS4);
    cv::resize(half, nearest, grey.size(), 0, 0, cv::INTER_NEAREST);
    testing_support::MakeImage(2, w / 2, h / 2, 1, [&](int x, int y, int) { return half.at<float>(y, x); });
    UpdateMinMax(2);
    ASSERT_TRUE(CopySlot(2, 3));
    ASSERT_TRUE(UpscaleX2NN(2, 3, "", true));
    ASSERT_EQ(SlotImage[3].Width, w);
    // This wraps the slot's memory without copying it, w floats to a row, hence the width check
    // before it. Slot 3 must stay untouched until Psnr has read it.
    const cv::Mat net(h, w, CV_32F, SlotImage[3].Planes[1].data());
    const double peak = hi - lo;
    const double pn = Psnr(net, grey, peak), pc = Psnr(cubic, grey, peak), pl = Psnr(lanczos, grey, peak),
                 pnn = Psnr(nearest, grey, peak);
    std::printf("%-14s PSNR network %.2f dB, bicubic %.2f dB, Lanczos4 %.2f dB, nearest %.2f dB\n", name, pn, pc, pl,
                pnn);
    // A lead of 0.5 dB means that nearest-neighbour has about 1.12 times the network's squared
    // error. The 1.5 dB allowed below bicubic is a factor of about 1.41.
    EXPECT_GT(pn, pnn + 0.5);
    EXPECT_GT(pn, pc - 1.5);
    sumNet += pn;
    sumCubic += pc;
    sumLanczos += pl;
    ++count;
  }
  // Both sums have the same number of terms, so comparing them compares the means.
  EXPECT_GT(sumNet, sumCubic) << "the network falls below bicubic on average";
  std::printf("mean           PSNR network %.2f dB, bicubic %.2f dB, Lanczos4 %.2f dB\n", sumNet / count,
              sumCubic / count, sumLanczos / count);
}

} // namespace
