// RGB <-> YUV conversion of pixels and slots.
#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

// NaN is unequal to itself, so results that may hold it are compared with SameBits.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Puts a one-row colour image into a slot. The three vectors must have the same length, since the
// width is taken from the first. The planes go in before UpdateMinMax and ResetDisplaySettings, so
// that both work on the new pixels.
void MakeColourSlot(int slot, std::vector<float> p1, std::vector<float> p2, std::vector<float> p3, int model) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  // A fresh FIT drops planes, model and extremes left by an earlier case.
  img = FIT{};
  img.Width = static_cast<int>(p1.size());
  img.Height = 1;
  img.PlaneCount = 3;
  img.IsColor = true;
  img.ColorModel = model;
  img.Planes[1] = std::move(p1);
  img.Planes[2] = std::move(p2);
  img.Planes[3] = std::move(p3);
  SlotUsed[static_cast<size_t>(slot)] = true;
  UpdateMinMax(slot);
  ResetDisplaySettings(slot, 0);
}

// The grey counterpart: one plane, with planes 2 and 3 left empty and IsColor and ColorModel at
// their defaults.
void MakeGreySlot(int slot, std::vector<float> p1) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img = FIT{};
  img.Width = static_cast<int>(p1.size());
  img.Height = 1;
  img.PlaneCount = 1;
  img.Planes[1] = std::move(p1);
  SlotUsed[static_cast<size_t>(slot)] = true;
  ResetDisplaySettings(slot, 0);
}

// Gives a reference into the slot, with planes counted from 1. A test that needs the old pixels
// after a conversion has to copy them first.
Plane &PlaneOf(int slot, int p) {
  return SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(p)];
}
// Also a live reference: what a conversion changes in the settings shows through it.
TDisplaySettings &Ds(int slot) {
  return DisplaySettings[static_cast<size_t>(slot)];
}

// Compares bit patterns, not values: two NaNs with the same bits are equal here, while 0.0 and
// -0.0 differ. With == it would be the other way round in both cases.
bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i]))
      return false;
  return true;
}

// Starts each test with empty slots and a question hook that notes the text in questions_ and
// returns answer_. The hook captures this, so TearDown has to remove it before the fixture object
// is gone.
class ColourModelsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    Hooks().yesNoCancel = [this](const std::string &, const std::string &text) {
      questions_.push_back(text);
      return answer_;
    };
  }
  void TearDown() override {
    // The switch is process-wide. Resetting it here also covers a test that an ASSERT ended early.
    ForcePlainPaths(false);
    ResetShellHooks();
    ResetAllSlots();
  }
  std::vector<std::string> questions_;
  DialogAnswer answer_ = DialogAnswer::Yes;
};

// Values from the definition: Y = .299 R + .587 G + .114 B, U = .493 (B - Y), V = .877 (R - Y).
TEST_F(ColourModelsTest, PixelsFromTheDefinition) {
  struct Case {
    const char *name;
    float r, g, b;
    float y, u, v;
  };
  // For pure red Y is 0.299, U = 0.493 * (0 - 0.299) = -0.147407 and V = 0.877 * (1 - 0.299) =
  // 0.614777. One channel without data makes all three results NoData, because each of them
  // depends on Y, which mixes all three inputs.
  const Case cases[] = {
      {"grey", 100, 100, 100, 100, 0, 0},
      {"pure red", 1, 0, 0, 0.299f, -0.147407f, 0.614777f},
      {"pure green", 0, 1, 0, 0.587f, -0.289391f, -0.514799f},
      {"pure blue", 0, 0, 1, 0.114f, 0.436798f, -0.099978f},
      {"negative values are data", -5, 0, 0, -1.495f, 0.737035f, -3.073885f},
      {"no data in green", 1, NoData, 1, NoData, NoData, NoData},
      {"no data in red", NoData, 1, 1, NoData, NoData, NoData},
      {"just below the limit", -1.01e9f, 1, 1, NoData, NoData, NoData},
      {"NaN", 1, NaN, 1, NoData, NoData, NoData},
  };
  for (bool plain : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " vector"));
      // Four copies so that the vector path handles them in one step.
      std::vector<float> p1(4, c.r), p2(4, c.g), p3(4, c.b);
      (plain ? RgbToYuvPlain : RgbToYuvSse)(p1.data(), p2.data(), p3.data(), 4);
      // The tolerance grows with the size of the inputs but stays at least 1e-5. The order of the
      // arguments matters: with NaN as the second one std::max returns 1.0f, so the NaN row keeps
      // a usable tolerance.
      const double tol = 1e-5 * std::max(1.0f, std::fabs(c.r) + std::fabs(c.g) + std::fabs(c.b));
      // Checks the last of the four equal pixels, which is right only if the routine went through
      // the whole run.
      EXPECT_NEAR(p1[3], c.y, tol);
      EXPECT_NEAR(p2[3], c.u, tol);
      EXPECT_NEAR(p3[3], c.v, tol);
      (plain ? YuvToRgbPlain : YuvToRgbSse)(p1.data(), p2.data(), p3.data(), 4);
      // The way back cannot recover a channel that was valid beside a missing one. After the
      // forward step all three planes hold NoData, and they have to stay so.
      const bool valid = c.y != NoData;
      EXPECT_NEAR(p1[3], valid ? c.r : NoData, tol);
      EXPECT_NEAR(p2[3], valid ? c.g : NoData, tol);
      EXPECT_NEAR(p3[3], valid ? c.b : NoData, tol);
    }
  }
}

TEST_F(ColourModelsTest, InverseUndoesForwardWithinFloatPrecision) {
  // A fixed seed, so that a failure can be repeated with the same values.
  std::mt19937 rng(1106);
  std::uniform_real_distribution<float> value(-100.0f, 65535.0f);
  std::vector<float> r(1000), g(1000), b(1000);
  for (size_t i = 0; i < r.size(); ++i) {
    r[i] = value(rng);
    g[i] = value(rng);
    b[i] = value(rng);
  }
  // Both routines overwrite their input planes, so the originals are kept for the comparison.
  std::vector<float> p1 = r, p2 = g, p3 = b;
  RgbToYuvSse(p1.data(), p2.data(), p3.data(), p1.size());
  YuvToRgbSse(p1.data(), p2.data(), p3.data(), p1.size());
  for (size_t i = 0; i < r.size(); ++i) {
    // A few float roundings of values up to 65535 with coefficients up to 2.
    ASSERT_NEAR(p1[i], r[i], 0.05) << i;
    ASSERT_NEAR(p2[i], g[i], 0.05) << i;
    ASSERT_NEAR(p3[i], b[i], 0.05) << i;
  }
}

TEST_F(ColourModelsTest, TwinsAreBitIdentical) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> value(-1000.0f, 70000.0f);
  // Values on which two implementations easily part: signed zeros, NaN, infinity, the subnormal
  // 1e-40f, -1e9f at the no-data limit, and the largest float, which can overflow in the inverse.
  const float specials[] = {0.0f,
                            -0.0f,
                            NoData,
                            NaN,
                            std::numeric_limits<float>::max(),
                            1e-40f,
                            -1e9f,
                            std::numeric_limits<float>::infinity()};
  std::vector<float> src[3];
  for (auto &plane : src) {
    // The largest start 3 and width 67 end at element 70, so at least five elements remain behind
    // the converted run.
    plane.resize(75);
    for (size_t i = 0; i < plane.size(); ++i)
      plane[i] = (rng() % 6 == 0) ? specials[rng() % std::size(specials)] : value(rng);
  }
  for (int direction = 0; direction < 2; ++direction)
    for (size_t start = 0; start < 4; ++start)
      for (size_t width = 0; width <= 67; ++width) {
        // Starts 0 to 3 shift the data by 0, 4, 8 and 12 bytes, which covers the possible
        // positions of a float within a 16-byte vector. The widths include 0, runs shorter than
        // one vector and every remainder modulo four.
        SCOPED_TRACE(std::to_string(direction) + " start " + std::to_string(start) + " width " + std::to_string(width));
        std::vector<float> a[3] = {src[0], src[1], src[2]};
        std::vector<float> b[3] = {src[0], src[1], src[2]};
        if (direction == 0) {
          RgbToYuvPlain(a[0].data() + start, a[1].data() + start, a[2].data() + start, width);
          RgbToYuvSse(b[0].data() + start, b[1].data() + start, b[2].data() + start, width);
        } else {
          YuvToRgbPlain(a[0].data() + start, a[1].data() + start, a[2].data() + start, width);
          YuvToRgbSse(b[0].data() + start, b[1].data() + start, b[2].data() + start, width);
        }
        // The whole vectors are compared, not just the converted run, so a write before start or
        // behind the end shows up too.
        for (int p = 0; p < 3; ++p)
          ASSERT_TRUE(SameBits(a[p], b[p])) << "plane " << p;
      }
}

TEST_F(ColourModelsTest, SlotConversionsAndTheirGuards) {
  struct Case {
    const char *name;
    bool colour;
    int model;
    int slot;
    bool toYuv;
    bool converts;
  };
  // A negative slot is a marker, not an index: the image goes into slot 5, which is then marked
  // unused. Its planes are therefore complete, and the refusal can come from SlotUsed alone.
  const Case cases[] = {
      {"RGB to YUV", true, 0, 1, true, true},      {"YUV to RGB", true, 1, 1, false, true},
      {"already YUV", true, 1, 1, true, false},    {"already RGB", true, 0, 1, false, false},
      {"grey to YUV", false, 0, 1, true, false},   {"grey to RGB", false, 1, 1, false, false},
      {"scratch slot 0", true, 0, 0, true, false}, {"unused slot", true, 0, -7, true, false},
  };
  for (bool plain : {true, false}) {
    ForcePlainPaths(plain);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " vector"));
      ResetAllSlots();
      const int slot = c.slot < 0 ? 5 : c.slot;
      if (c.colour)
        MakeColourSlot(slot, {1, 100, 5, 9, 2}, {0, 100, 6, 8, 2}, {0, 100, 7, 7, 2}, c.model);
      else
        MakeGreySlot(slot, {1, 2, 3, 4, 5});
      if (c.slot < 0)
        SlotUsed[5] = false;
      // A full copy, because the conversion changes the slot's planes in place.
      const FIT before = SlotImage[static_cast<size_t>(slot)];
      const bool done = c.toYuv ? RgbToYuv(slot) : YuvToRgb(slot);
      EXPECT_EQ(done, c.converts);
      const FIT &img = SlotImage[static_cast<size_t>(slot)];
      if (!c.converts) {
        // For a grey image planes 2 and 3 are empty in both copies, which SameBits counts as
        // equal.
        for (int p = 1; p <= 3; ++p)
          EXPECT_TRUE(SameBits(img.Planes[static_cast<size_t>(p)], before.Planes[static_cast<size_t>(p)]));
        EXPECT_EQ(img.ColorModel, before.ColorModel);
        continue;
      }
      EXPECT_EQ(img.ColorModel, c.toYuv ? 1 : 0);
      EXPECT_EQ(Ds(slot).PaletteMode, c.toYuv ? PaletteYuv : PaletteRgb);
      EXPECT_EQ(Ds(slot).SeparateChannel, 0);
      EXPECT_TRUE(DisplayChannelsEqual(slot));
      // The histogram and extremes follow the new planes.
      EXPECT_GT(Ds(slot).MaxBinCount, 0);
      // The expected planes come from the plain routine in both passes. The vector pass therefore
      // also relies on the twins giving the same bits.
      std::vector<float> p1 = before.Planes[1], p2 = before.Planes[2], p3 = before.Planes[3];
      (c.toYuv ? RgbToYuvPlain : YuvToRgbPlain)(p1.data(), p2.data(), p3.data(), p1.size());
      EXPECT_TRUE(SameBits(img.Planes[1], p1));
      EXPECT_TRUE(SameBits(img.Planes[3], p3));
      // The extremes must belong to the converted planes. After RGB to YUV the maximum of plane 1
      // comes from the grey pixel 100, 100, 100, whose Y is about 100.
      EXPECT_EQ(img.PlaneMax[1], *std::max_element(p1.begin(), p1.end()));
    }
  }
  // The list is not cleared between the cases, so this one check covers them all: with equal
  // channel blocks no conversion may ask.
  EXPECT_TRUE(questions_.empty());
}

TEST_F(ColourModelsTest, SeparateChannelSettingsAskFirst) {
  struct Case {
    const char *name;
    bool equalBlocks;
    DialogAnswer answer;
    bool asks, converts;
  };
  // No and Cancel have the same effect: the conversion is refused and the slot left as it was. In
  // the first row the prepared answer is No, yet the conversion runs, which shows that the answer
  // was not used.
  const Case cases[] = {
      {"equal blocks ask nothing", true, DialogAnswer::No, false, true},
      {"differing blocks, yes", false, DialogAnswer::Yes, true, true},
      {"differing blocks, no", false, DialogAnswer::No, true, false},
      {"differing blocks, cancel", false, DialogAnswer::Cancel, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    questions_.clear();
    answer_ = c.answer;
    MakeColourSlot(2, {1, 2}, {3, 4}, {5, 6}, 0);
    TDisplaySettings &ds = Ds(2);
    ds.SeparateChannel = 2;
    ds.LumaOnly = true;
    if (!c.equalBlocks) {
      // Changing one block is enough to make the three differ. The gamma of 1.7 then marks which
      // block ends up in Channels[0].
      ds.Channels[1].Black = 2.5f;
      ds.Channels[1].Gamma = 1.7f;
    }
    // A copy by value, since ds refers to the live settings that RgbToYuv rewrites.
    const TDisplaySettings before = ds;
    const std::vector<float> red = PlaneOf(2, 1);
    EXPECT_EQ(RgbToYuv(2), c.converts);
    EXPECT_EQ(questions_.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(questions_[0], "Die separaten Histogramm Einstellungen gehen verloren, weiter machen?");
    }
    // A refusal must leave pixels, channel choice and model alike, so the question has to come
    // before the first change.
    if (!c.converts) {
      EXPECT_TRUE(SameBits(PlaneOf(2, 1), red));
      EXPECT_EQ(ds.SeparateChannel, 2);
      EXPECT_EQ(SlotImage[2].ColorModel, 0);
      continue;
    }
    // Green's block became the common one.
    EXPECT_EQ(ds.SeparateChannel, 0);
    EXPECT_FALSE(ds.LumaOnly);
    EXPECT_EQ(ds.Channels[0].Gamma, before.Channels[1].Gamma);
    EXPECT_TRUE(DisplayChannelsEqual(2));
  }
}

// The first card of the slot's header that begins with key, without trailing blanks.
std::string CardOf(int slot, const std::string &key) {
  // rfind with position 0 can match only at the start of the card, so a key inside a value or
  // comment is not found. With several matching cards the first one wins, and without a match the
  // result is empty.
  for (const TFitsCard &card : SlotHeader[static_cast<size_t>(slot)])
    if (card.rfind(key, 0) == 0)
      return card.substr(0, card.find_last_not_of(' ') + 1);
  return {};
}

TEST_F(ColourModelsTest, HeaderNamesTheModelAndKeepsBothHistoryTexts) {
  MakeColourSlot(1, {1, 2}, {3, 4}, {5, 6}, 0);
  // The header has to exist first. The conversions then rewrite its CTYPE3 card.
  CreateBasicHeader(1);
  ASSERT_EQ(CardOf(1, "CTYPE3"), "CTYPE3  = 'RGB     '");
  ASSERT_TRUE(RgbToYuv(1));
  EXPECT_EQ(CardOf(1, "CTYPE3"), "CTYPE3  = 'YUV     '");
  EXPECT_EQ(CardOf(1, "HISTORY"), "HISTORY RGBtoYUV");
  ASSERT_TRUE(YuvToRgb(1));
  EXPECT_EQ(CardOf(1, "CTYPE3"), "CTYPE3  = 'RGB     '");
  // The second conversion adds its text to the same HISTORY card, after a comma. CardOf returns
  // just the first match, so a separate card would fail here.
  EXPECT_EQ(CardOf(1, "HISTORY"), "HISTORY RGBtoYUV, YUVtoRGB");
  // A refused conversion writes nothing.
  EXPECT_FALSE(YuvToRgb(1));
  EXPECT_EQ(CardOf(1, "HISTORY"), "HISTORY RGBtoYUV, YUVtoRGB");
}

TEST_F(ColourModelsTest, ToggleMatchAndPairs) {
  MakeColourSlot(1, {1, 2}, {3, 4}, {5, 6}, 1);
  MakeColourSlot(2, {1, 2}, {3, 4}, {5, 6}, 0);
  MakeGreySlot(3, {1, 2});
  EXPECT_TRUE(IsYuvImage(1));
  EXPECT_FALSE(IsYuvImage(2));
  EXPECT_FALSE(IsYuvImage(3));
  EXPECT_TRUE(ColorModelsDiffer(1, 2));
  // A grey image has no model to compare, so a pair with one does not differ.
  EXPECT_FALSE(ColorModelsDiffer(1, 3));
  EXPECT_FALSE(ColorModelsDiffer(1, 1));

  // A grey image takes no model, and a grey reference changes nothing.
  MatchColorModel(1, 3);
  MatchColorModel(3, 2);
  EXPECT_EQ(SlotImage[2].ColorModel, 0);
  EXPECT_FALSE(SlotImage[3].IsColor);
  // The first argument is the reference and the second the image to convert: slot 2 takes over YUV
  // from slot 1. The repeated call below finds equal models and leaves slot 2 as it is.
  MatchColorModel(1, 2);
  EXPECT_EQ(SlotImage[2].ColorModel, 1);
  MatchColorModel(1, 2);
  EXPECT_EQ(SlotImage[2].ColorModel, 1);

  ToggleColorModel(2);
  EXPECT_EQ(SlotImage[2].ColorModel, 0);
  ToggleColorModel(2);
  EXPECT_EQ(SlotImage[2].ColorModel, 1);
  const std::vector<float> grey = PlaneOf(3, 1);
  ToggleColorModel(3);
  EXPECT_TRUE(SameBits(PlaneOf(3, 1), grey));

  // Both slots are YUV at this point, so both have to be converted.
  ConvertPairToRgb(1, 2);
  EXPECT_EQ(SlotImage[1].ColorModel, 0);
  EXPECT_EQ(SlotImage[2].ColorModel, 0);
  // Slot 2 went to YUV and back twice.
  EXPECT_NEAR(PlaneOf(2, 3)[1], 6, 1e-5);
}

TEST_F(ColourModelsTest, DuplicateActiveImageAsRgbConvertsTheSourceItself) {
  MakeColourSlot(4, {1, 2}, {3, 4}, {5, 6}, 0);
  ASSERT_TRUE(RgbToYuv(4));
  SlotHasWindow[4] = true;
  SlotFileName[4] = "/daten/bild.fits";
  int active = 4;
  // The hook reads active by reference, so the test can change the active slot later by assigning
  // to it.
  Hooks().activeWindowSlot = [&active] { return active; };

  ASSERT_TRUE(DuplicateActiveImageAsRgb());
  EXPECT_EQ(SourceSlot, 4);
  ASSERT_GE(ResultSlot, 1);
  EXPECT_NE(ResultSlot, 4);
  // The source is converted in its own slot before the copy is made, so it does not stay YUV.
  EXPECT_EQ(SlotImage[4].ColorModel, 0);
  EXPECT_EQ(SlotImage[static_cast<size_t>(ResultSlot)].ColorModel, 0);
  EXPECT_NEAR(PlaneOf(ResultSlot, 1)[0], 1, 1e-5);
  EXPECT_NEAR(PlaneOf(ResultSlot, 3)[1], 6, 1e-5);

  // An RGB source is copied as it is; no active image gives false.
  const int first = ResultSlot;
  // The first result still occupies its slot, so the second copy has to go elsewhere.
  ASSERT_TRUE(DuplicateActiveImageAsRgb());
  EXPECT_NE(ResultSlot, first);
  active = -1;
  EXPECT_FALSE(DuplicateActiveImageAsRgb());
}

} // namespace
