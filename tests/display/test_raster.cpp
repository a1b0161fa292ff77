// Pictures and slots: the mapping of SlotToBitmap, the grey detection, 16-bit samples and
// transparency of BitmapToSlot, the palettes and the small picture operations.
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "display/Raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace quenlith;

namespace {

// Stands for a pixel that is not a number. It gets its own cases beside NoData, because the
// conversions have to turn both into byte 0.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A used slot of the given size whose planes hold the given values (one or three planes).
void MakeSlot(int slot, int w, int h, std::vector<float> p1, std::vector<float> p2 = {}, std::vector<float> p3 = {}) {
  // Tests run one after another on the same global slot array, so the slot is overwritten with an
  // empty FIT first; planes or flags of an earlier picture would otherwise survive.
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  // The second plane alone decides the kind of picture: leaving p2 out gives one plane, giving it
  // means three. Planes count from 1. The sizes are not compared with w x h, which lets a test
  // build an incomplete slot on purpose.
  img.IsColor = !p2.empty();
  img.PlaneCount = img.IsColor ? 3 : 1;
  img.Planes[1] = std::move(p1);
  img.Planes[2] = std::move(p2);
  img.Planes[3] = std::move(p3);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

// Builds an Rgb24 picture from pixels listed row by row, so pixel (x, y) is entry y * w + x. The
// list must hold at least w * h entries.
Raster MakeRgb(int w, int h, const std::vector<std::array<int, 3>> &pixels) {
  Raster r;
  // EXPECT is used since ASSERT returns without a value and so does not compile in a function that
  // returns a Raster.
  EXPECT_TRUE(r.Allocate(w, h, RasterFormat::Rgb24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        r.Row(y)[x * 3 + c] =
            static_cast<std::uint8_t>(pixels[static_cast<std::size_t>(y * w + x)][static_cast<std::size_t>(c)]);
  return r;
}

// The slots and the choice between plain and vector code are global, so both are put back around
// each test.
class RasterTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    ResetAllSlots();
    // Done here and not at the end of a test, because a failed ASSERT leaves the test body early
    // and would carry the forced plain path into the next test.
    ForcePlainPaths(false);
  }
};

} // namespace

// ---- SlotToBitmap ----

TEST_F(RasterTest, SlotToBitmapScalesRoundsToEvenAndClamps) {
  // Each value is multiplied by 255 / white, or by 1 when white is 0 or less, then rounded and
  // limited to 0..255. With white 1000 the factor is 0.255, so 500 becomes 127.5 and rounds to the
  // even 128. With white 65535, 257 * 17 = 4369 becomes exactly 17.
  struct Case {
    const char *name;
    float white;
    float value;
    int expected;
  };
  const Case cases[] = {
      {"half of 1000 is 127.5, ties to even", 1000, 500, 128},
      {"above white", 1000, 2000, 255},
      {"negative", 1000, -3, 0},
      {"no data", 1000, NoData, 0},
      {"NaN", 1000, NaN, 0},
      {"infinity", 1000, std::numeric_limits<float>::infinity(), 255},
      {"white level 0 means x1, 2.5 to 2", 0, 2.5f, 2},
      {"white level 0 means x1, 3.5 to 4", 0, 3.5f, 4},
      {"negative white level means x1", -10, 200.4f, 200},
      {"65535 white, full scale", 65535, 65535, 255},
      {"65535 white, 257 per step", 65535, 257 * 17, 17},
      {"255 white is identity", 255, 77, 77},
  };
  for (const Case &c : cases) {
    // Both code paths must meet the same expected bytes, so each case runs once with the plain
    // path forced and once without.
    for (bool plain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " vector"));
      ForcePlainPaths(plain);
      // 20 pixels so that the vector path does whole vectors and a tail.
      MakeSlot(1, 20, 1, std::vector<float>(20, c.value));
      Raster bm;
      ASSERT_TRUE(SlotToBitmap(1, bm, c.white));
      ASSERT_EQ(bm.Format, RasterFormat::Indexed8);
      EXPECT_EQ(bm.Palette, GreyPalette);
      for (int x = 0; x < 20; ++x)
        EXPECT_EQ(bm.Row(0)[x], c.expected) << "x=" << x;
    }
  }
}

TEST_F(RasterTest, SlotToBitmapColourPlanesBecomeRedGreenBlueBytes) {
  // Plane c + 1 holds (y * 3 + x) * 10 + c, so a byte tells its pixel and its channel: the green
  // byte of pixel (2, 1) must be 51. A swapped channel or a shifted row shows up at once.
  MakeSlot(2, 3, 2, {0, 10, 20, 30, 40, 50}, {1, 11, 21, 31, 41, 51}, {2, 12, 22, 32, 42, 52});
  Raster bm;
  // White 255 makes the factor 1, so the plane values arrive unchanged as bytes.
  ASSERT_TRUE(SlotToBitmap(2, bm, 255));
  ASSERT_EQ(bm.Format, RasterFormat::Rgb24);
  ASSERT_EQ(bm.Width, 3);
  ASSERT_EQ(bm.Height, 2);
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 3 bytes are 9, so a row cannot be found
  // as y * Width * 3. Use Row(y).
  EXPECT_EQ(bm.Stride % 4, 0u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(bm.Row(y)[x * 3 + c], (y * 3 + x) * 10 + c);
}

TEST_F(RasterTest, SlotToBitmapDrawsOverAPictureOfTheSameSize) {
  MakeSlot(2, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7});
  Raster bm;
  ASSERT_TRUE(bm.Allocate(4, 2, RasterFormat::Indexed8));
  // The palette and the transparency are set to something else beforehand, so that the checks
  // below prove they are reset when the picture memory is reused.
  bm.Palette = PaletteTables[6];
  bm.Alpha.assign(8, 0);
  // Size and format already fit, so the pixels must be written into the same memory; a changed
  // address would mean a new allocation.
  const std::uint8_t *memory = bm.Data();
  ASSERT_TRUE(SlotToBitmap(2, bm, 0));
  EXPECT_EQ(bm.Data(), memory);
  EXPECT_EQ(bm.Palette, GreyPalette);
  EXPECT_TRUE(bm.Alpha.empty());
  EXPECT_EQ(bm.Row(1)[3], 7);
  // Another format is replaced.
  MakeSlot(2, 4, 2, std::vector<float>(8, 1.0f), std::vector<float>(8, 2.0f), std::vector<float>(8, 3.0f));
  ASSERT_TRUE(SlotToBitmap(2, bm, 0));
  EXPECT_EQ(bm.Format, RasterFormat::Rgb24);
  // Byte 11 is the third byte of pixel 3, so it comes from the third plane, whose values are 3.
  EXPECT_EQ(bm.Row(1)[11], 3);
}

TEST_F(RasterTest, SlotToBitmapRefusesUnusedAndIncompleteSlotsAndLeavesThePicture) {
  Raster bm;
  ASSERT_TRUE(bm.Allocate(2, 2, RasterFormat::Rgb24));
  // A marker byte: after the three refusals the size and this byte must be as before, so a failed
  // call may not touch the caller's picture.
  bm.Row(0)[0] = 99;
  EXPECT_FALSE(SlotToBitmap(3, bm, 255));
  MakeSlot(3, 4, 4, std::vector<float>(5, 1.0f)); // plane shorter than the image
  EXPECT_FALSE(SlotToBitmap(3, bm, 255));
  EXPECT_FALSE(SlotToBitmap(-1, bm, 255));
  EXPECT_EQ(bm.Width, 2);
  EXPECT_EQ(bm.Row(0)[0], 99);
}

TEST_F(RasterTest, FloatsToBytesTwinsAgreeBitForBit) {
  // Ties, both ends of the byte range, values far outside it and the two kinds of missing pixel:
  // the places where a vector conversion and a plain one are most likely to differ.
  const float specials[] = {0.0f, 255.0f, 1e30f, -1e30f, NoData, NaN, 0.5f, 1.5f, 2.5f, 127.5f, -0.0f, 254.5f, 255.49f};
  // Every third value is a special one. As 3 and 13 have no common factor, i % 13 reaches each of
  // the 13 specials within the 81 entries. The rest is a ramp that starts below 0 and ends above
  // 255.
  std::vector<float> source(81);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = i % 3 == 0 ? specials[i % 13] : static_cast<float>(i) * 3.7f - 20.0f;
  for (float scale : {1.0f, 0.255f, 255.0f / 65535.0f, 10.0f})
    for (int offset : {0, 1})
      for (int width = 0; width <= 67; ++width) {
        SCOPED_TRACE("width " + std::to_string(width) + " offset " + std::to_string(offset));
        // One byte more than the row needs, preset to 7, shows a write past the end.
        std::vector<std::uint8_t> a(static_cast<std::size_t>(width) + 1, 7), b(a);
        FloatsToBytesPlain(source.data() + offset, a.data(), width, scale);
        FloatsToBytesSse(source.data() + offset, b.data(), width, scale);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.back(), 7); // nothing written past the row

        std::vector<std::uint8_t> c(static_cast<std::size_t>(width) * 3 + 1, 7), d(c);
        const float *r = source.data() + offset;
        // The row ends at entry 80 - offset, still inside the 81 values. At width 67 and offset 1
        // it starts at 12 and stops before 79.
        const float *g = source.data() + 80 - width - offset; // other rows of the same values
        const float *bl = source.data() + (offset + 5) % 13;
        FloatsToRgbPlain(r, g, bl, c.data(), width, scale);
        FloatsToRgbSse(r, g, bl, d.data(), width, scale);
        EXPECT_EQ(c, d);
        // The plain output was compared with this one just above, so checking one sentinel covers
        // both.
        EXPECT_EQ(d.back(), 7);
        // The interleaved bytes are the single-row conversions.
        std::vector<std::uint8_t> rr(static_cast<std::size_t>(width) + 1), gg(rr), bb(rr);
        // Ties the colour conversion to the single-row one: byte 3x + channel must equal what that
        // channel's row gives alone. Without this the two colour versions could agree on a wrong
        // order.
        FloatsToBytesPlain(r, rr.data(), width, scale);
        FloatsToBytesPlain(g, gg.data(), width, scale);
        FloatsToBytesPlain(bl, bb.data(), width, scale);
        for (int x = 0; x < width; ++x) {
          EXPECT_EQ(c[static_cast<std::size_t>(3 * x)], rr[static_cast<std::size_t>(x)]);
          EXPECT_EQ(c[static_cast<std::size_t>(3 * x + 1)], gg[static_cast<std::size_t>(x)]);
          EXPECT_EQ(c[static_cast<std::size_t>(3 * x + 2)], bb[static_cast<std::size_t>(x)]);
        }
      }
}

// ---- BitmapToSlot ----

TEST_F(RasterTest, BitmapToSlotDetectsGreyPictures) {
  // A picture becomes one plane when its opaque pixels are all grey and colour is not asked for.
  // Alpha below 128 counts as transparent, so the same coloured pixel is ignored at 127 and makes
  // three planes at 128.
  struct Case {
    const char *name;
    std::vector<std::array<int, 3>> pixels; // 2 x 2
    std::vector<std::uint8_t> alpha;        // empty: none
    bool keepColor;
    int planes;
  };
  const Case cases[] = {
      {"all grey", {{{1, 1, 1}}, {{50, 50, 50}}, {{200, 200, 200}}, {{255, 255, 255}}}, {}, false, 1},
      {"all grey, colour kept", {{{1, 1, 1}}, {{50, 50, 50}}, {{200, 200, 200}}, {{255, 255, 255}}}, {}, true, 3},
      {"one coloured pixel", {{{1, 1, 1}}, {{50, 50, 51}}, {{200, 200, 200}}, {{255, 255, 255}}}, {}, false, 3},
      {"coloured pixel is transparent",
       {{{1, 1, 1}}, {{50, 0, 51}}, {{200, 200, 200}}, {{255, 255, 255}}},
       {255, 127, 255, 255},
       false,
       1},
      {"coloured pixel just opaque",
       {{{1, 1, 1}}, {{50, 0, 51}}, {{200, 200, 200}}, {{255, 255, 255}}},
       {255, 128, 255, 255},
       false,
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from unused slots, so that the planes, header and histogram checked below
    // come from this call.
    ResetAllSlots();
    Raster bm = MakeRgb(2, 2, c.pixels);
    bm.Alpha = c.alpha;
    ASSERT_TRUE(BitmapToSlot(bm, 4, c.keepColor));
    const FIT &img = SlotImage[4];
    EXPECT_TRUE(SlotUsed[4]);
    EXPECT_EQ(img.PlaneCount, c.planes);
    EXPECT_EQ(img.IsColor, c.planes == 3);
    EXPECT_FALSE(img.Derived);
    EXPECT_EQ(img.ColorModel, 0);
    // A basic header of the picture's size, levels for 8-bit data, the histogram counted.
    ASSERT_GE(SlotHeader[4].size(), 6u);
    EXPECT_EQ(SlotHeader[4][0].substr(0, 8), "SIMPLE  ");
    // rfind with position 0 is a starts-with test. The card must carry the width 2 right-aligned
    // to column 30, as fixed-format FITS integers are.
    EXPECT_NE(
        std::find_if(SlotHeader[4].begin(), SlotHeader[4].end(),
                     [](const std::string &card) { return card.rfind("NAXIS1  =                    2", 0) == 0; }),
        SlotHeader[4].end());
    EXPECT_EQ(DisplaySettings[4].Channels[0].White, 255);
    // Only a sum above 0 is asked for, which shows that the histogram was filled but not which
    // bins the pixels fell in.
    int counted = 0;
    for (int bin = 1; bin <= 501; ++bin)
      counted += DisplaySettings[4].Histogram[1][static_cast<std::size_t>(bin)];
    EXPECT_GT(counted, 0);
    // Planes beyond the count must be empty and not merely ignored, so a grey result carries one
    // plane of 4 values and two of size 0.
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(img.Planes[static_cast<std::size_t>(p)].size(), p <= c.planes ? 4u : 0u);
    for (std::size_t i = 0; i < 4; ++i) {
      // A transparent pixel becomes NoData in each plane in use, whatever its colour bytes say.
      const bool transparent = !c.alpha.empty() && c.alpha[i] < 128;
      for (int p = 1; p <= c.planes; ++p)
        EXPECT_EQ(img.Planes[static_cast<std::size_t>(p)][i],
                  transparent ? NoData : static_cast<float>(c.pixels[i][static_cast<std::size_t>(p - 1)]))
            << "pixel " << i << " plane " << p;
    }
  }
}

TEST_F(RasterTest, BitmapToSlotReadsPaletteAndThirtyTwoBitPictures) {
  Raster indexed;
  ASSERT_TRUE(indexed.Allocate(3, 1, RasterFormat::Indexed8));
  indexed.Palette[0] = PaletteEntry(10, 10, 10);
  indexed.Palette[1] = PaletteEntry(20, 20, 20);
  indexed.Palette[2] = PaletteEntry(1, 2, 3); // a colour entry that no pixel uses
  // The pixels hold palette indices, so 1, 0, 1 must read as 20, 10, 20 and not as the indices
  // themselves.
  indexed.Row(0)[0] = 1;
  indexed.Row(0)[1] = 0;
  indexed.Row(0)[2] = 1;
  ASSERT_TRUE(BitmapToSlot(indexed, 5, false));
  EXPECT_EQ(SlotImage[5].PlaneCount, 1);
  EXPECT_EQ(std::vector<float>(SlotImage[5].Planes[1]), (std::vector<float>{20, 10, 20}));

  // Now one pixel does use the coloured entry, and the same picture must give three planes. The
  // slot is not reset in between, so the one-plane result has to be replaced completely.
  indexed.Row(0)[1] = 2;
  ASSERT_TRUE(BitmapToSlot(indexed, 5, false));
  EXPECT_EQ(SlotImage[5].PlaneCount, 3);
  EXPECT_EQ(std::vector<float>(SlotImage[5].Planes[1]), (std::vector<float>{20, 1, 20}));
  EXPECT_EQ(std::vector<float>(SlotImage[5].Planes[2]), (std::vector<float>{20, 2, 20}));
  EXPECT_EQ(std::vector<float>(SlotImage[5].Planes[3]), (std::vector<float>{20, 3, 20}));

  Raster rgbx;
  ASSERT_TRUE(rgbx.Allocate(2, 1, RasterFormat::Rgbx32));
  // Four bytes a pixel in the order red, green, blue, unused. The first pixel is coloured, which
  // is why plane 3 is filled and starts with 7.
  const std::uint8_t bytes[8] = {9, 8, 7, 255, 4, 4, 4, 255};
  std::memcpy(rgbx.Row(0), bytes, 8);
  ASSERT_TRUE(BitmapToSlot(rgbx, 6, false));
  EXPECT_EQ(std::vector<float>(SlotImage[6].Planes[1]), (std::vector<float>{9, 4}));
  EXPECT_EQ(std::vector<float>(SlotImage[6].Planes[3]), (std::vector<float>{7, 4}));
}

TEST_F(RasterTest, BitmapToSlotKeepsSixteenBitSamples) {
  Raster grey;
  ASSERT_TRUE(grey.Allocate(2, 1, RasterFormat::Grey16));
  const std::uint16_t g[2] = {0x1234, 0xFFFF};
  // Row gives bytes, so 16-bit samples are copied in with memcpy in the machine's own byte order.
  // 0x1234 must come out as 4660, not cut to 8 bits.
  std::memcpy(grey.Row(0), g, sizeof g);
  ASSERT_TRUE(BitmapToSlot(grey, 7, true)); // keepColor has no effect on a grey picture
  EXPECT_EQ(SlotImage[7].PlaneCount, 1);
  EXPECT_EQ(std::vector<float>(SlotImage[7].Planes[1]), (std::vector<float>{4660, 65535}));
  EXPECT_EQ(DisplaySettings[7].Channels[0].White, 65535);
  EXPECT_EQ(DisplaySettings[7].Channels[0].Black, 0);

  // Sixteen-bit colour stays colour even when every pixel is grey.
  Raster rgb;
  ASSERT_TRUE(rgb.Allocate(2, 1, RasterFormat::Rgb48));
  // The only coloured pixel has alpha 127 and is therefore transparent, which leaves just the grey
  // 300 visible. An 8-bit picture like this would become one plane; a 16-bit one must keep three.
  const std::uint16_t c[6] = {300, 300, 300, 1, 2, 0x8000};
  std::memcpy(rgb.Row(0), c, sizeof c);
  rgb.Alpha = {200, 127};
  ASSERT_TRUE(BitmapToSlot(rgb, 7, false));
  EXPECT_EQ(SlotImage[7].PlaneCount, 3);
  EXPECT_TRUE(SlotImage[7].IsColor);
  EXPECT_EQ(std::vector<float>(SlotImage[7].Planes[1]), (std::vector<float>{300, NoData}));
  EXPECT_EQ(std::vector<float>(SlotImage[7].Planes[2]), (std::vector<float>{300, NoData}));
  EXPECT_EQ(std::vector<float>(SlotImage[7].Planes[3]), (std::vector<float>{300, NoData}));
}

// Bands arrive in order (appended to the planes), out of order, twice, or not at all: the
// slot holds what one whole picture would give, and rows no band filled are 0.
TEST_F(RasterTest, PictureSlotFillTakesBandsInAnyOrder) {
  // The height is odd, so with bands of two rows the last band has a single row.
  constexpr int W = 5, H = 7;
  // These formats take 3, 6 and 1 bytes per pixel, and the last one also needs each band to carry
  // the palette.
  for (const RasterFormat format : {RasterFormat::Rgb24, RasterFormat::Rgb48, RasterFormat::Indexed8}) {
    SCOPED_TRACE(static_cast<int>(format));
    Raster whole;
    ASSERT_TRUE(whole.Allocate(W, H, format));
    for (int p = 0; p < 256; ++p)
      whole.Palette[static_cast<std::size_t>(p)] = PaletteEntry(p, 255 - p, p / 2);
    const int bytes = BytesPerPixel(format);
    // The pattern depends on row and byte and wraps at 256, so a band put at the wrong row or
    // shifted sideways gives other values.
    for (int y = 0; y < H; ++y)
      for (int i = 0; i < W * bytes; ++i)
        whole.Row(y)[i] = static_cast<std::uint8_t>(y * 31 + i * 7);
    whole.Alpha.assign(static_cast<std::size_t>(W * H), 255);
    whole.Alpha[12] = 3; // row 2, column 2
    // Slot 1 is the reference. Colour is kept so that it has three planes, as the fills below have
    // with Colours::Colour.
    ASSERT_TRUE(BitmapToSlot(whole, 1, true));

    // Bands of two rows cut from the whole picture.
    const auto band = [&](int first, int rows) {
      Raster b;
      EXPECT_TRUE(b.Allocate(W, rows, format));
      b.Palette = whole.Palette;
      for (int y = 0; y < rows; ++y)
        std::memcpy(b.Row(y), whole.Row(first + y), static_cast<std::size_t>(W * bytes));
      b.Alpha.assign(whole.Alpha.begin() + first * W, whole.Alpha.begin() + (first + rows) * W);
      return b;
    };
    struct Order {
      const char *name;
      std::vector<int> firsts;
    };
    // Repeated sends band 2 twice, the one with the transparent pixel, and band 0 again after band
    // 4. Filling must therefore go by row number and not by how much has arrived.
    const Order orders[] = {{"in order", {0, 2, 4, 6}}, {"backwards", {6, 4, 2, 0}}, {"repeated", {0, 2, 2, 4, 0, 6}}};
    for (const Order &o : orders) {
      SCOPED_TRACE(o.name);
      // A new object for each order: Begin sets size and format, the bands follow, and Commit puts
      // the result into the slot.
      PictureSlotFill fill;
      ASSERT_TRUE(fill.Begin(W, H, format, PictureSlotFill::Colours::Colour));
      for (const int first : o.firsts) {
        // For the band at row 6 this is min(2, 7 - 6) = 1; two rows would read past the end of the
        // whole picture.
        const int rows = std::min(2, H - first);
        fill.AddBand(band(first, rows), first, rows);
      }
      ASSERT_TRUE(fill.Commit(2));
      for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(SlotImage[2].Planes[static_cast<std::size_t>(p)], SlotImage[1].Planes[static_cast<std::size_t>(p)]);
    }
    // A missing band leaves its rows at 0.
    PictureSlotFill fill;
    ASSERT_TRUE(fill.Begin(W, H, format, PictureSlotFill::Colours::Colour));
    fill.AddBand(band(4, 2), 4, 2);
    ASSERT_TRUE(fill.Commit(3));
    const Plane &got = SlotImage[3].Planes[2];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(W * H));
    // The band covers rows 4 and 5, which are entries 20 to 29 at width 5. The others must be 0,
    // not NoData, and the size must still be that of the full picture.
    for (int i = 0; i < W * H; ++i)
      EXPECT_EQ(got[static_cast<std::size_t>(i)],
                i / W == 4 || i / W == 5 ? SlotImage[1].Planes[2][static_cast<std::size_t>(i)] : 0.0f)
          << i;
  }
}

TEST_F(RasterTest, BitmapToSlotRefusesEmptyPicturesAndFreesTheSlot) {
  // The slot is in use before the call, so the check after it shows that a refused picture also
  // gives up what the slot held.
  MakeSlot(8, 1, 1, {5});
  Raster empty;
  EXPECT_FALSE(BitmapToSlot(empty, 8, false));
  EXPECT_FALSE(SlotUsed[8]);

  Raster shortAlpha = MakeRgb(2, 1, {{{1, 2, 3}}, {{4, 5, 6}}});
  // One alpha value for two pixels: alpha has to be empty or cover the picture.
  shortAlpha.Alpha = {255};
  EXPECT_FALSE(BitmapToSlot(shortAlpha, 8, false));
  EXPECT_FALSE(BitmapToSlot(shortAlpha, 99, false));
}

TEST_F(RasterTest, AllocateRefusesAbsurdSizes) {
  Raster r;
  EXPECT_FALSE(r.Allocate(0, 5, RasterFormat::Rgb24));
  EXPECT_FALSE(r.Allocate(5, -1, RasterFormat::Rgb24));
  // 70000 x 70000 is 4.9e9 bytes even at one byte per pixel, more than 32 bits can count, so a
  // product computed in 32 bits would wrap to a size that looks acceptable.
  EXPECT_FALSE(r.Allocate(70000, 70000, RasterFormat::Indexed8));
  EXPECT_TRUE(r.Empty());
  ASSERT_TRUE(r.Allocate(5, 3, RasterFormat::Rgb24));
  EXPECT_EQ(r.Stride, 16u); // 15 bytes padded to a multiple of 4
  ASSERT_TRUE(r.Allocate(3, 1, RasterFormat::Rgb48));
  // 3 pixels of 6 bytes are 18, padded to 20.
  EXPECT_EQ(r.Stride, 20u);
}

// ---- Palettes ----

TEST_F(RasterTest, PaletteTablesFollowTheirFormulas) {
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(GreyPalette[static_cast<std::size_t>(i)], PaletteEntry(i, i, i));
    EXPECT_EQ(PaletteTables[0][static_cast<std::size_t>(i)], PaletteEntry(i, i, i));
    EXPECT_EQ(PaletteTables[1][static_cast<std::size_t>(i)], PaletteEntry(i, i, i));
    EXPECT_EQ(PaletteTables[3][static_cast<std::size_t>(i)], PaletteEntry(i, 0, 0));
    EXPECT_EQ(PaletteTables[4][static_cast<std::size_t>(i)], PaletteEntry(0, i, 0));
    EXPECT_EQ(PaletteTables[5][static_cast<std::size_t>(i)], PaletteEntry(0, 0, i));
  }
  // Colour ramp: red vanishes for the 43 darkest entries (i > 212), blue for the upper half (i < 128).
  for (int e = 0; e <= 42; ++e)
    EXPECT_EQ(EntryRed(PaletteTables[2][static_cast<std::size_t>(e)]), 0) << e;
  for (int e = 128; e <= 255; ++e)
    EXPECT_EQ(EntryBlue(PaletteTables[2][static_cast<std::size_t>(e)]), 0) << e;
  // Worked by hand: i = 0 gives entry 255 with red 127 + 127.4 cos(-1) = 195.83, green -0.4 -> 0.
  EXPECT_EQ(PaletteTables[2][255], PaletteEntry(196, 0, 0));
  // Four colour ramps, entry 0: 127 + 127 sin(-1) = 20.13, 127 - 127 cos(-1.5) = 118.02, 254.
  EXPECT_EQ(PaletteTables[6][0], PaletteEntry(20, 118, 254));
  // Entry 128: 127 + 127 sin(pi - 1) = 233.87, 127 - 127 cos(pi - 1.5) = 135.98, 127 - 127 = 0.
  EXPECT_EQ(PaletteTables[6][128], PaletteEntry(234, 136, 0));
  // Clearing one table and building again must bring back the same values in it and leave the
  // others equal. It also restores the global tables for the tests that follow.
  const auto before = PaletteTables;
  PaletteTables[6].fill(0);
  BuildPaletteTables();
  EXPECT_EQ(PaletteTables, before);
}

// ---- Small picture operations ----

TEST_F(RasterTest, SetBitmapPaletteChangesOnlyIndexedPictures) {
  Raster rgb = MakeRgb(1, 1, {{{1, 2, 3}}});
  // Kept for comparison, as a refused palette change must leave both the pixels and the palette as
  // they were.
  const Raster copy = rgb;
  EXPECT_FALSE(SetBitmapPalette(rgb, PaletteTables[6]));
  EXPECT_EQ(std::memcmp(rgb.Data(), copy.Data(), rgb.ByteCount()), 0);
  EXPECT_EQ(rgb.Palette, copy.Palette);
  Raster indexed;
  ASSERT_TRUE(indexed.Allocate(1, 1, RasterFormat::Indexed8));
  EXPECT_TRUE(SetBitmapPalette(indexed, PaletteTables[6]));
  EXPECT_EQ(indexed.Palette, PaletteTables[6]);
}

TEST_F(RasterTest, CopyBitmapChannelCopiesOverTheCommonSize) {
  Raster src;
  // Source and target differ in both directions, 3 x 2 against 2 x 3, so only the 2 x 2 corner is
  // copied. The + 1 keeps source values away from 0, the value of untouched bytes.
  ASSERT_TRUE(src.Allocate(3, 2, RasterFormat::Indexed8));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      src.Row(y)[x] = static_cast<std::uint8_t>(10 * y + x + 1);
  Raster dst;
  ASSERT_TRUE(dst.Allocate(2, 3, RasterFormat::Rgbx32));
  // Channels count from 1, so 2 is byte 1 of a target pixel. Pixel (1, 1) gets 10 + 1 + 1 = 12
  // there, while its other bytes and the third row stay 0.
  CopyBitmapChannel(src, dst, 2);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) {
      const std::uint8_t *p = dst.Row(y) + x * 4;
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[1], y < 2 ? 10 * y + x + 1 : 0);
      EXPECT_EQ(p[2], 0);
    }
  // The source is one pixel, so only pixel (0, 0) of the target changes. Its red 77 goes to
  // channel 3, which is byte 2.
  Raster rgb = MakeRgb(1, 1, {{{77, 1, 2}}});
  CopyBitmapChannel(rgb, dst, 3); // the red byte of a colour source
  EXPECT_EQ(dst.Row(0)[2], 77);
}

TEST_F(RasterTest, IsColorBitmapLooksAtEveryPixel) {
  EXPECT_FALSE(IsColorBitmap(MakeRgb(2, 1, {{{1, 2, 3}}, {{4, 5, 6}}}))); // height 1
  EXPECT_FALSE(IsColorBitmap(MakeRgb(1, 2, {{{3, 3, 3}}, {{9, 9, 9}}})));
  // The coloured pixel is the last one and differs by a single step, so neither an early stop nor
  // a tolerance would pass.
  EXPECT_TRUE(IsColorBitmap(MakeRgb(1, 2, {{{3, 3, 3}}, {{9, 9, 8}}})));
  // Transparency does not count here: a coloured pixel with alpha 0 still makes the picture
  // coloured, whereas BitmapToSlot leaves such a pixel out of its grey detection.
  Raster transparent = MakeRgb(1, 2, {{{3, 3, 3}}, {{9, 0, 8}}});
  transparent.Alpha = {255, 0};
  EXPECT_TRUE(IsColorBitmap(transparent));
}

TEST_F(RasterTest, AverageColorAveragesEachChannelDown) {
  // Halves are dropped: (255 + 0) / 2 = 127.5 gives 127 and (3 + 4) / 2 = 3.5 gives 3.
  EXPECT_EQ(AverageColor(MakeColor(255, 0, 3), MakeColor(0, 255, 4)), MakeColor(127, 127, 3));
}

TEST_F(RasterTest, TintGlyphFillsTheFourFrames) {
  // Four frames of one pixel each over two rows; the bottom-left pixel (1, 1, 1) is transparent.
  Raster g = MakeRgb(
      4, 2,
      {{{70, 140, 210}}, {{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}, {{1, 1, 1}}, {{0, 0, 0}}, {{0, 0, 0}}, {{0, 0, 0}}});
  // With this tint the transparent colour, the tint and the dimmed glyph all differ, so each check
  // below can tell them apart.
  const TColor tint = MakeColor(30, 60, 90);
  TintGlyph(g, tint);
  // Returns the bytes as ints so that a failed check prints numbers and not characters.
  const auto px = [&](int x, int y) {
    const std::uint8_t *p = g.Row(y) + x * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 3>{60, 120, 180})); // 6/7 of the original
  EXPECT_EQ(px(3, 0), (std::array<int, 3>{70, 140, 210})); // the original saved
  // The result 40, 80, 120 equals two parts tint and one part of frame 0: (2 * 30 + 60) / 3 = 40.
  EXPECT_EQ(px(1, 0), (std::array<int, 3>{(60 + 60) / 3, (120 + 120) / 3, (180 + 180) / 3}));
  EXPECT_EQ(px(2, 0), px(0, 0));
  EXPECT_EQ(px(0, 1), (std::array<int, 3>{30, 60, 90})); // transparent became the tint
  // The same mix of tint with tint gives the tint again: (2 * 30 + 30) / 3 = 30.
  EXPECT_EQ(px(1, 1), (std::array<int, 3>{30, 60, 90}));
}
