/*
 * Tests JPEG quality estimation, deblocking and the command around them, on photographs compressed
 * by cjpeg and on small computed images. A photograph goes from Python through cjpeg into an image
 * slot, through the filter into a second slot, and back to Python for a PSNR. Slots, hooks, the
 * quality range and the worker count are global state, so the fixture resets them between tests. A
 * filter call needs a target slot that already holds an image of the source's size and plane
 * count.
 */
#include "processing/JpegArtifacts.h"

#include "core/FitsHeader.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/Jpeg.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quenlith {
namespace {

using testing_support::MakeImage;
using testing_support::ProgramOutput;
using testing_support::RunProgram;

// Photographs of scikit-image as the test pictures, compressed by cjpeg at known qualities.
class JpegArtifacts : public ::testing::Test {
protected:
  std::filesystem::path dir;
  void SetUp() override {
    ResetAllSlots();
    // SmallAndOddInput changes this global range and TearDown leaves it alone, so it is cleared
    // before each test.
    JpegQualityRange = {};
    // Spaces, brackets and an umlaut in the folder name put the loader and the external programs
    // through awkward paths. The process id keeps test processes that run at the same time apart.
    dir = std::filesystem::temp_directory_path() / ("jpeg artefacts [ä] " + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // camera: grey 512 x 512; astronaut: colour 512 x 512.
    ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c",
                          "import sys, skimage.data as d\nfrom PIL import Image\n"
                          "Image.fromarray(d.camera()).save(sys.argv[1] + '/camera.pgm')\n"
                          "Image.fromarray(d.astronaut()).save(sys.argv[1] + '/astronaut.ppm')\n",
                          dir.string()}),
              0);
  }
  void TearDown() override {
    // Some hooks capture locals of the test body by reference, and those are gone once TearDown
    // runs, so the hooks are dropped first.
    ResetShellHooks();
    SetParallelWorkerCount(0);
    ResetAllSlots();
    std::filesystem::remove_all(dir);
  }
  // cjpeg at quality q, loaded into slot.
  std::string Compress(const std::string &picture, int q, int slot) {
    const std::string jpg = (dir / (picture + std::to_string(q) + ".jpg")).string();
    // EXPECT is used because the ASSERT macros need a function returning void. A failed cjpeg is
    // recorded and the load is still tried.
    EXPECT_EQ(RunProgram({"cjpeg", "-quality", std::to_string(q), "-outfile", jpg, (dir / picture).string()}), 0);
    double date = 0;
    EXPECT_TRUE(LoadJpegFile(slot, jpg, date));
    return jpg;
  }
  // PSNR (scikit-image) of slot's planes, rounded to bytes, against the picture file.
  double Psnr(int slot, const std::string &picture) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    std::vector<float> pixels;
    // Planes are one-based and stored separately, while the picture array keeps the channels of a
    // pixel side by side. The values are therefore interleaved: planes 1, 2, 3 of pixel 0, then of
    // pixel 1, and so on. A grey image comes out in plain row order.
    for (size_t i = 0; i < img.Planes[1].size(); ++i)
      for (int p = 1; p <= img.PlaneCount; ++p)
        pixels.push_back(img.Planes[static_cast<size_t>(p)][i]);
    const std::string raw = (dir / "planes.raw").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it. Four bytes per value match numpy's float32.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(pixels.data()), static_cast<std::streamsize>(pixels.size() * 4));
    const std::string out = ProgramOutput(
        {"/usr/bin/python3", "-c",
         "import sys, numpy as np\nfrom PIL import Image\nfrom skimage.metrics import peak_signal_noise_ratio as p\n"
         "a = np.asarray(Image.open(sys.argv[1])).astype(np.float64)\n"
         "b = np.clip(np.fromfile(sys.argv[2], dtype=np.float32).reshape(a.shape), 0, 255)\n"
         "print(p(a, b, data_range=255))",
         (dir / picture).string(), raw},
        (dir / "psnr.txt").string());
    // Missing output counts as 0 instead of making std::stod throw. If both measurements of a
    // picture end at 0, the demanded gain is not reached and the test fails.
    return std::stod(out.empty() ? "0" : out);
  }
};

TEST_F(JpegArtifacts, QualityOfCjpegFilesIsFoundWithinAFewSteps) {
  for (const char *picture : {"camera.pgm", "astronaut.ppm"})
    for (int q : {20, 50, 75, 90}) {
      SCOPED_TRACE(::testing::Message() << picture << " q" << q);
      const std::string jpg = Compress(picture, q, 1);
      SlotImage[1].SourceJpegQuality = -1; // what the load dispatcher sets
      // With -1 in the slot the quality has to be worked out. The result is also stored in the
      // slot, where a later call finds it.
      const int estimate = EstimateJpegQuality(1);
      EXPECT_NEAR(estimate, q, 5);
      EXPECT_EQ(SlotImage[1].SourceJpegQuality, estimate);
      // ImageMagick reads the quantisation tables: a second opinion on the files themselves.
      // Below 25 cjpeg clips the tables at 255 and ImageMagick's match fails (it says 92).
      if (q >= 25) {
        const std::string magick = ProgramOutput({"identify", "-format", "%Q", jpg}, (dir / "q.txt").string());
        EXPECT_EQ(magick, std::to_string(q));
      }
      ReleaseSlot(1);
    }
}

TEST_F(JpegArtifacts, AKnownQualitySkipsTheEstimate) {
  MakeImage(1, 64, 64, 1, [](int x, int y, int) { return static_cast<float>((x * 7 + y * 3) % 255); });
  SlotImage[1].SourceJpegQuality = 63;
  int statusTexts = 0;
  // The counter stays at 0 only if the stored 63 is returned without a status message on the way.
  Hooks().showStatus = [&statusTexts](const std::string &) { ++statusTexts; };
  EXPECT_EQ(EstimateJpegQuality(1), 63);
  EXPECT_EQ(statusTexts, 0);
}

TEST_F(JpegArtifacts, DeblockingRaisesThePsnrOfAPhotoAtQuality30) {
  for (const char *picture : {"camera.pgm", "astronaut.ppm"}) {
    SCOPED_TRACE(picture);
    Compress(picture, 30, 1);
    UpdateMinMax(1);
    // The target has the source's shape and starts as zeros, so a better PSNR can only come from
    // pixels the filter wrote.
    MakeImage(2, SlotImage[1].Width, SlotImage[1].Height, SlotImage[1].PlaneCount, [](int, int, int) { return 0.0f; });
    const bool colour = SlotImage[1].PlaneCount == 3;
    ASSERT_TRUE(colour ? ReduceColourJpegArtifacts(1, 2, 30) : ReduceJpegArtifacts(1, 2, 30, -1));
    const double before = Psnr(1, picture), after = Psnr(2, picture);
    // A source at 30 dB needs a result above 30.3 dB.
    EXPECT_GT(after, before + 0.3) << before << " -> " << after;
    ReleaseSlot(1);
    ReleaseSlot(2);
  }
}

TEST_F(JpegArtifacts, SmoothImagesStaySmoothAndThreadsDoNotMatter) {
  // A gentle ramp: every shifted re-compression agrees, so the inside comes back as it was.
  MakeImage(1, 96, 80, 1, [](int x, int y, int) { return 60.0f + 0.5f * x + 0.25f * y; });
  UpdateMinMax(1);
  MakeImage(2, 96, 80, 1, [](int, int, int) { return 0.0f; });
  std::vector<float> first;
  // The run with one worker is the reference. Those with 3 and 8 must match it byte for byte, so
  // dividing the work may not even change the rounding.
  for (int workers : {1, 3, 8}) {
    SetParallelWorkerCount(workers);
    ASSERT_TRUE(ReduceJpegArtifacts(1, 2, 60, -1));
    if (first.empty())
      first = SlotImage[2].Planes[1];
    else
      EXPECT_EQ(std::memcmp(first.data(), SlotImage[2].Planes[1].data(), first.size() * 4), 0) << workers;
  }
  // Leaves out a border of 8 pixels, the width of a JPEG block: x runs from 8 to 87 of 96 columns,
  // y from 8 to 71 of 80 rows.
  for (int y = 8; y < 72; ++y)
    for (int x = 8; x < 88; ++x)
      ASSERT_NEAR(GetPixelValue(2, 1, x, y), GetPixelValue(1, 1, x, y), 1.0) << x << " " << y;
}

TEST_F(JpegArtifacts, Quality29And30SwitchTheColourRoad) {
  // Tiles of 5 x 7 pixels do not line up with the 8 x 8 blocks of JPEG, and the terms in p make
  // the colour differences vary from pixel to pixel.
  MakeImage(1, 64, 48, 3, [](int x, int y, int p) {
    return static_cast<float>(((x / 5 + y / 7) % 2) * 120 + 40 * p + ((x * 13 + y * 7 + p * 5) % 23));
  });
  UpdateMinMax(1);
  for (int q : {29, 30}) {
    SCOPED_TRACE(q);
    MakeImage(2, 64, 48, 3, [](int, int, int) { return 0.0f; });
    ASSERT_TRUE(ReduceColourJpegArtifacts(1, 2, q));
    // From 30 on every plane moves by the same luminance change; below, the colour
    // differences are smoothed as well, so the planes move apart.
    double spread = 0;
    // Finds the largest gap between the change of plane 1 and that of plane 3. Changes of +4 and
    // +4 give 0, while +4 and +2 give 2, which counts as moving apart.
    for (size_t i = 0; i < SlotImage[1].Planes[1].size(); ++i) {
      const double d1 = SlotImage[2].Planes[1][i] - SlotImage[1].Planes[1][i];
      const double d3 = SlotImage[2].Planes[3][i] - SlotImage[1].Planes[3][i];
      spread = std::max(spread, std::fabs(d1 - d3));
    }
    if (q == 30)
      EXPECT_LT(spread, 1e-3);
    else
      EXPECT_GT(spread, 1.0);
  }
}

TEST_F(JpegArtifacts, SmallAndOddInput) {
  // Under 9 rows the block estimate takes the range's low value.
  MakeImage(1, 50, 8, 1, [](int x, int, int) { return static_cast<float>(x); });
  // The low end differs from the 0 preset in quality, so reading 37 afterwards shows that the
  // function wrote it.
  JpegQualityRange = {37, 60};
  int quality = 0;
  bool trust = false;
  EstimateJpegQualityByBlocks(1, quality, trust);
  EXPECT_EQ(quality, 37);
  // 1 x 1, and a no-data pixel that stays one.
  MakeImage(2, 1, 1, 1, [](int, int, int) { return 100.0f; });
  MakeImage(3, 1, 1, 1, [](int, int, int) { return 0.0f; });
  EXPECT_TRUE(ReduceJpegArtifacts(2, 3, 50, -1));
  EXPECT_NEAR(SlotImage[3].Planes[1][0], 100.0f, 3.0f);
  EXPECT_GE(EstimateJpegQuality(2), 1);
  MakeImage(4, 20, 20, 1, [](int x, int, int) { return x == 3 ? NoData : 90.0f; });
  MakeImage(5, 20, 20, 1, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(ReduceJpegArtifacts(4, 5, 50, -1));
  // The target began as zeros, so NoData here was put there by the filter.
  EXPECT_EQ(GetPixelValue(5, 1, 3, 7), NoData);
  // Images that do not match are refused and left alone.
  EXPECT_FALSE(ReduceJpegArtifacts(4, 2, 50, -1));
  // Slot 7 was never filled, whereas the call above pairs a 20 x 20 source with a 1 x 1 target.
  EXPECT_FALSE(ReduceJpegArtifacts(7, 5, 50, -1));
}

TEST_F(JpegArtifacts, CommandTakesANonNumericQualityAsOne) {
  MakeImage(1, 40, 32, 1, [](int x, int y, int) { return static_cast<float>((x * 5 + y * 9) % 200); });
  SlotHasWindow[1] = true;
  CreateBasicHeader(1);
  UpdateMinMax(1);
  SlotImage[1].SourceJpegQuality = 70;
  Hooks().activeWindowSlot = [] { return 1; };
  std::string prompt, offered;
  // Notes the default offered, then confirms with a text that is not a number. The command must
  // still succeed.
  Hooks().inputBox = [&](const std::string &, const std::string &p, std::string &value) {
    prompt = p;
    offered = value;
    value = "gut";
    return true;
  };
  std::vector<bool> locks;
  ASSERT_TRUE(JpegArtifactCommand("JPG Artefakte reduzieren", [&locks](bool on) { locks.push_back(on); }));
  EXPECT_EQ(offered, "70");
  EXPECT_EQ(prompt, "Qualität des JPEG: (1-100, die Vorgabe ist geschätzt)");
  // One true followed by one false: the lock is taken once and released again before the command
  // returns.
  EXPECT_EQ(locks, (std::vector<bool>{true, false}));
  EXPECT_EQ(CountImages(), 2);
  // Both slot variables are back at -1 although the new image stays, which with the source makes
  // the 2 images counted above.
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);

  // Cancelled: nothing made.
  Hooks().inputBox = [](const std::string &, const std::string &, std::string &) { return false; };
  EXPECT_FALSE(JpegArtifactCommand("JPG Artefakte reduzieren", {}));
  EXPECT_EQ(CountImages(), 2);
}

} // namespace
} // namespace quenlith
