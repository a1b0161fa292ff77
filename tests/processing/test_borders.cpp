/*
 * Checks adding borders to an image and cropping it, by a selection or to a fixed size around a
 * centre. The image tests fill a numbered slot, run the operation and read back pixels, size,
 * header cards and the messages it raised. AddBorder changes its slot in place, whereas
 * AddBorderToCopy and the crops put their result in another slot. Slots, headers, hooks and the
 * worker count are global, so the fixture resets them around every test.
 */
#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "processing/Borders.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;
using testing_support::SlotPixelHash;

namespace {

class BordersTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    // The hook captures the fixture's this pointer, so TearDown has to remove it before the
    // fixture is destroyed. Answering Ok at once keeps refused calls from waiting on a dialog.
    Hooks().messageDialog = [this](const std::string &t, DialogKind) {
      messages.push_back(t);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    // The plain-path switch and the worker count would otherwise carry over from the pinned-hash
    // test into later ones.
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
  }
  // A grey image with a basic header and a reference pixel.
  static void Source(int w, int h) {
    // The value encodes the position: for widths up to 1000, 20050 can only be column 50 of row
    // 20. A crop's offset can therefore be read off a single pixel.
    MakeImage(1, w, h, 1, [](int x, int y, int) { return static_cast<float>(x + 1000 * y); });
    CreateBasicHeader(1);
    SetHeaderValue(1, "CRPIX1", "", 300.5, true, false, false);
    SetHeaderValue(1, "CRPIX2", "", 200.25, true, false, false);
    SlotFileName[1] = "/tmp/m31.fits";
  }
  // A missing key gives -1e300, which no expected value equals, so the comparison fails instead of
  // indexing the header with -1.
  static double Card(int slot, const char *key) {
    const int i = FindHeaderKey(slot, key);
    return i > 0 ? HeaderCardFloat(SlotHeader[static_cast<size_t>(slot)][static_cast<size_t>(i)], 0) : -1e300;
  }
  std::vector<std::string> messages;
};

TEST_F(BordersTest, AddBorderMatchesCopyMakeBorder) {
  struct Case {
    int top, bottom, left, right;
    float value;
  };
  // NaN is left out here because it is unequal to itself and would break the plane comparison; the
  // pinned hashes below cover a NaN fill.
  static constexpr Case Cases[] = {
      {10, 0, 0, 0, 100.0f}, {0, 3, 7, 1, -5.0f}, {2, 2, 2, 2, NoData}, {0, 0, 0, 9, 0.0f}};
  for (const Case &c : Cases) {
    SCOPED_TRACE(std::to_string(c.top) + "/" + std::to_string(c.bottom) + "/" + std::to_string(c.left) + "/" +
                 std::to_string(c.right));
    MakeImage(1, 13, 7, 3, [](int x, int y, int p) { return static_cast<float>(x + 100 * y + 10000 * p); });
    // AddBorder overwrites slot 1, so the reference needs the source planes kept from before the
    // call.
    const FIT before = SlotImage[1];
    ASSERT_TRUE(AddBorder(1, c.top, c.bottom, c.left, c.right, c.value));
    ASSERT_EQ(SlotImage[1].Width, 13 + c.left + c.right);
    ASSERT_EQ(SlotImage[1].Height, 7 + c.top + c.bottom);
    for (int p = 1; p <= 3; ++p) {
      // cv::Mat wraps the memory without copying and takes only a non-const pointer;
      // copyMakeBorder just reads its input, so the const_cast changes nothing.
      cv::Mat in(7, 13, CV_32F, const_cast<float *>(before.Planes[static_cast<size_t>(p)].data())), out;
      cv::copyMakeBorder(in, out, c.top, c.bottom, c.left, c.right, cv::BORDER_CONSTANT, cv::Scalar(c.value));
      // Copying from the first pixel over total() elements is valid only if the rows have no
      // padding between them.
      ASSERT_TRUE(out.isContinuous());
      const Plane expected(out.ptr<float>(), out.ptr<float>() + out.total());
      EXPECT_EQ(SlotImage[1].Planes[static_cast<size_t>(p)], expected);
    }
  }
}

// Whole results pinned by hashes: the growth of the planes and the row copies may change,
// the bytes may not, on any worker count or with the plain paths forced.
TEST_F(BordersTest, AddBorderPinnedOnEveryPathAndWorkerCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    int w, h, planes, top, bottom, left, right;
    float value;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"odd grey", 37, 23, 1, 5, 2, 3, 8, 7.5f, 0xf1e09ea9b7868b25},
      {"1 x 1", 1, 1, 1, 1, 2, 3, 4, -1.0f, 0xee3ab3efd965f716},
      {"colour, no-data fill", 19, 11, 3, 0, 4, 6, 0, NoData, 0x7b77e9c68fd1d245},
      {"NaN fill", 9, 5, 1, 2, 0, 0, 1, nan, 0x13e67ff533ad2651},
      {"one side only", 300, 2, 1, 0, 0, 0, 1, 0.0f, 0xc12cd27f8b74f3ec},
      {"tall, many bands", 3, 2000, 1, 700, 300, 1, 1, 2.0f, 0x64a3ad6853e42592},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = [&](int x, int y, int p) {
      // Mixes special values into the pattern. In plane 1, pixel (2,0) has k = 69 = 3 * 23 and
      // becomes NoData, (0,3) has k = 58 = 2 * 29 and becomes NaN, and (0,0) has k = 7 and becomes
      // -91.25.
      const unsigned k = static_cast<unsigned>(x * 31 + y * 17 + p * 7);
      if (k % 23 == 0)
        return NoData;
      if (k % 29 == 0)
        return nan;
      return static_cast<float>(k % 1013) * 1.25f - 100.0f;
    };
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        // Rebuilt for each combination, since the previous AddBorder left the slot enlarged.
        MakeImage(1, c.w, c.h, c.planes, value);
        ASSERT_TRUE(AddBorder(1, c.top, c.bottom, c.left, c.right, c.value));
        EXPECT_EQ(SlotPixelHash(1), c.hash) << std::hex << "0x" << SlotPixelHash(1);
      }
  }
}

TEST_F(BordersTest, AddBorderEdges) {
  MakeImage(1, 4, 3, 1, [](int x, int, int) { return static_cast<float>(x); });
  const Plane before = SlotImage[1].Planes[1];
  EXPECT_TRUE(AddBorder(1, -3, 0, -1, 0, 9.0f)); // negative margins count 0: nothing
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  // Sides of 32768 and more are refused with a message, the image untouched.
  EXPECT_FALSE(AddBorder(1, 0, 0, 14999, 17765, 0.0f));
  // 4 + 14999 + 17765 is 32768, one too wide; the negative margins before it raised no message.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(SlotImage[1].Width, 4);
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  EXPECT_TRUE(AddBorder(1, 0, 0, 14999, 17764, 0.0f)); // exactly 32767
  EXPECT_EQ(SlotImage[1].Width, 32767);
  EXPECT_FALSE(AddBorder(7, 1, 1, 1, 1, 0.0f)); // no image
}

TEST_F(BordersTest, BorderDialogWorkOnACopy) {
  Source(20, 10);
  const std::string labels[5] = {"Oben", "Unten", "Links", "Rechts", "Pixelwert"};
  int dst = -1;
  TBorderParams bad;
  for (int margin : {-1, 15000}) {
    bad.Top = margin;
    EXPECT_FALSE(AddBorderToCopy(1, bad, "Rand hinzufügen", labels, dst));
  }
  // With Top back at 0 all four margins are 0, which is refused as well.
  bad.Top = 0;
  EXPECT_FALSE(AddBorderToCopy(1, bad, "Rand hinzufügen", labels, dst)); // zero total
  MakeImage(3, 2800, 2, 1, [](int, int, int) { return 1.0f; });
  // Each margin alone is below the refused 15000, but 2800 + 2 * 14999 exceeds the largest side.
  bad.Left = bad.Right = 14999;
  EXPECT_FALSE(AddBorderToCopy(3, bad, "Rand hinzufügen", labels, dst)); // 32798 wide
  // The four refused calls together raise a single message.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(CountImages(), 2) << "nothing is made for refused margins";

  TBorderParams ok;
  ok.Top = 10;
  ok.Value = 100.0f;
  ok.ValueText = "100";
  ASSERT_TRUE(AddBorderToCopy(1, ok, "Rand hinzufügen", labels, dst));
  EXPECT_EQ(SlotImage[static_cast<size_t>(dst)].Height, 20);
  EXPECT_EQ(Card(dst, "NAXIS2"), 20);
  EXPECT_EQ(SlotImage[static_cast<size_t>(dst)].Planes[1][0], 100.0f);
  std::string history;
  // The text may run over several cards, so they are joined without their eight-character keyword
  // field before searching.
  for (const std::string &card : SlotHeader[static_cast<size_t>(dst)])
    if (card.rfind("HISTORY", 0) == 0)
      history += card.substr(8);
  // The prefix ends before the umlaut, so the check does not depend on how the card stores it.
  EXPECT_EQ(history.rfind("Rand hinzuf", 0), 0u) << history;
  EXPECT_NE(history.find("Oben 10, Unten 0, Links 0, Rechts 0, Pixelwert 100"), std::string::npos) << history;
}

TEST_F(BordersTest, CropHeightFromText) {
  struct Case {
    const char *text;
    int width;
    bool ok;
    int height; // after the call, starting from 77
    bool ratio;
  };
  // A ratio gives width * second / first: 640 * 3 / 4 = 480. Results are held within 1 to 32767,
  // and 1:100 still succeeds at the upper limit while a plain 40000 fails. A first number that is
  // zero or unreadable leaves the height alone.
  static constexpr Case Cases[] = {
      {"4:3", 640, true, 480, true},      {"500", 640, true, 500, false}, {"3:0", 640, false, 1, true},
      {"0:3", 640, false, 77, true},      {"abc", 640, false, 1, false},  {"40000", 640, false, 32767, false},
      {"1:100", 640, false, 32767, true}, {"x:3", 640, false, 77, true},  {" 16 : 9 ", 1920, true, 1080, true},
  };
  for (const Case &c : Cases) {
    SCOPED_TRACE(c.text);
    // 77 is no case's computed result, so it shows that the height was not written.
    int h = 77;
    bool ratio = false;
    EXPECT_EQ(ComputeCropHeight(c.width, c.text, h, ratio), c.ok);
    EXPECT_EQ(h, c.height);
    // The flag reports a colon in the text, even when the call fails.
    EXPECT_EQ(ratio, c.ratio);
  }
}

TEST_F(BordersTest, SelectionCropMovesTheReferencePixel) {
  Source(400, 300);
  // Both corners are inclusive: 149 - 50 + 1 = 100 columns and 69 - 20 + 1 = 50 rows. The
  // reference pixel moves by the left and top offsets, 300.5 - 50 and 200.25 - 20.
  ASSERT_TRUE(CropSelection(1, 2, TImageRect{50, 20, 149, 69}, "Ausschnitt"));
  EXPECT_EQ(SlotImage[2].Width, 100);
  EXPECT_EQ(SlotImage[2].Height, 50);
  EXPECT_EQ(SlotImage[2].Planes[1][0], 50.0f + 1000.0f * 20);
  EXPECT_DOUBLE_EQ(Card(2, "CRPIX1"), 250.5);
  EXPECT_DOUBLE_EQ(Card(2, "CRPIX2"), 180.25);
  EXPECT_EQ(Card(2, "NAXIS1"), 100);
  EXPECT_EQ(SlotImage[2].SourceJpegQuality, -1);
  EXPECT_TRUE(SlotUsed[2]);
  bool found = false;
  for (const std::string &card : SlotHeader[2])
    found = found || card.find("Ausschnitt [X1: 50, X2: 149, Y1: 20, Y2: 69]") != std::string::npos;
  EXPECT_TRUE(found);
  // One column is not cut; a header without CRPIX stays without.
  EXPECT_FALSE(CropSelection(1, 3, TImageRect{5, 0, 5, 10}, "Ausschnitt"));
  EXPECT_FALSE(SlotUsed[3]);
  MakeImage(4, 10, 10, 1, [](int, int, int) { return 1.0f; });
  CreateBasicHeader(4);
  ASSERT_TRUE(CropSelection(4, 5, TImageRect{2, 2, 5, 5}, "Ausschnitt"));
  EXPECT_EQ(FindHeaderKey(5, "CRPIX1"), -1);
}

TEST_F(BordersTest, FixedSizeCropNearAnEdgeGetsNoDataMargins) {
  Source(1000, 800);
  // 100, 400 is the frame's centre, so it starts at 100 - 320 = -220 and 400 - 240 = 160.
  ASSERT_TRUE(CropFixedSize(1, 2, 100, 400, 640, 480, "Ausschneiden"));
  const FIT &r = SlotImage[2];
  ASSERT_EQ(r.Width, 640);
  ASSERT_EQ(r.Height, 480);
  // Frame x from -220: 220 columns of no data, then source column 0.
  EXPECT_EQ(r.Planes[1][219], NoData);
  EXPECT_EQ(r.Planes[1][220], 0.0f + 1000.0f * 160);
  // The reference pixel keeps its sky position: result pixel i is source pixel i - 220.
  EXPECT_DOUBLE_EQ(Card(2, "CRPIX1"), 300.5 + 220);
  EXPECT_DOUBLE_EQ(Card(2, "CRPIX2"), 200.25 - 160);
  // The history names the source pixels actually used, clipped to the image: the frame's last
  // column is -220 + 639 = 419.
  bool found = false;
  for (const std::string &card : SlotHeader[2])
    found = found || card.find("Ausschneiden [X1: 0, X2: 419, Y1: 160, Y2: 639]") != std::string::npos;
  EXPECT_TRUE(found);
  // Absurd sizes and frames outside the image make nothing.
  EXPECT_FALSE(CropFixedSize(1, 3, 500, 400, 40000, 480, "Ausschneiden"));
  EXPECT_FALSE(CropFixedSize(1, 3, 500, 400, 0, 480, "Ausschneiden"));
  // Centred at -5000, the frame ends far left of column 0 and shares no pixel with the image.
  EXPECT_FALSE(CropFixedSize(1, 3, -5000, 400, 640, 480, "Ausschneiden"));
  EXPECT_FALSE(SlotUsed[3]);
  EXPECT_EQ(messages.size(), 1u);
}

} // namespace
