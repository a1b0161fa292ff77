// Camera RAW files: small DNG mosaics written with libtiff, decoded on the mosaic road (raw
// counts and scaled) and the colour road, pixel for pixel against LibRaw's own dcraw_emu
// with the same options (16-bit linear TIFF); metadata cards against raw-identify; time
// stamps in far time zones; the half-size preview; the SSE2 twin; damaged files; and the
// "Highlight" step on a clipped star beside LibRaw's highlight blending.
#include "formats/CameraRaw.h"

#include "colour/HighlightRecovery.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/ColourSensorServices.h"
#include "formats/FileDate.h"
#include "formats/LoadSave.h"
#include "formats/OpenPreview.h"
#include "formats/RawDecoder.h"
#include "support/dng_file.h"
#include "support/plane_hash.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

constexpr int S = 2;

// dcraw_emu's output of file with these options (written beside it and removed).
TOraclePicture DcrawEmu(const std::string &file, std::vector<std::string> options) {
  options.insert(options.begin(), "dcraw_emu");
  options.push_back(file);
  TOraclePicture p;
  EXPECT_EQ(RunProgram(options), 0) << "dcraw_emu (libraw-bin) must be installed";
  EXPECT_TRUE(ReadTiff16(file + ".tiff", p)) << file;
  std::remove((file + ".tiff").c_str());
  return p;
}

std::string CardStartingWith(int slot, const std::string &key) {
  const int i = FindHeaderKey(slot, key);
  if (i < 0)
    return std::string();
  std::string card = SlotHeader[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)];
  card.erase(card.find_last_not_of(' ') + 1);
  return card;
}

class CameraRawTest : public FileTest {
protected:
  CameraRawTest() : FileTest("quenlith_camera_raw_") {}
  void SetUp() override {
    FileTest::SetUp();
    OptionFlags = DefaultOptionFlags;
  }
  void TearDown() override {
    OptionFlags = DefaultOptionFlags;
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  std::string Dng(const std::string &name, const TDngFixture &dng = TDngFixture{}) {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(WriteDng(path, dng)) << path;
    return path;
  }
  static void Options(bool unscaled, bool highlight) {
    OptionFlags[OptionRawUnscaled] = unscaled ? 1 : 0;
    OptionFlags[OptionRawHighlight] = highlight ? 1 : 0;
  }
  static float Pixel(int slot, int plane, int x, int y) {
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    return img.Planes[static_cast<std::size_t>(plane)]
                     [static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(x)];
  }
};

TEST_F(CameraRawTest, MosaicRoadsMatchDcrawEmu) {
  const std::vector<std::string> rawCounts = {"-disinterp", "-o", "0", "-4", "-T", "-k", "0",  "-S",
                                              "65535",      "-r", "1", "1",  "1",  "1",  "-c", "0"};
  struct Case {
    const char *name;
    std::vector<float> blacks; // a 2 x 2 pattern of black levels; empty: 512 for all
    bool unscaled;
    bool highlight;
    std::vector<std::string> oracle;
    float bias;
  };
  const std::vector<Case> cases = {
      {"raw counts, black subtracted", {}, true, false, rawCounts, 512},
      {"raw counts, the common part of black levels per colour", {500, 530, 510, 520}, true, false, rawCounts, 500},
      {"scaled, fixed 300 subtracted", {}, false, false, {"-w", "-disinterp", "-o", "0", "-4", "-T"}, 300},
      {"scaled with highlights kept", {}, false, true, {"-w", "-disinterp", "-o", "0", "-4", "-T", "-H", "2"}, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    Options(c.unscaled, c.highlight);
    TDngFixture dng;
    dng.Width = 70;
    dng.Height = 46;
    dng.BlackPattern = c.blacks;
    const std::string file = Dng("mosaic.dng", dng);
    ASSERT_TRUE(LoadCameraRaw(S, file, false, false, false));
    const TOraclePicture oracle = DcrawEmu(file, c.oracle);
    const FIT &img = SlotImage[S];
    ASSERT_EQ(img.Width, oracle.Width);
    ASSERT_EQ(img.Height, oracle.Height);
    EXPECT_EQ(img.PlaneCount, 1);
    EXPECT_TRUE(img.IsRawMosaic);
    EXPECT_FALSE(img.IsColor);
    int mismatches = 0;
    for (int y = 0; y < img.Height; ++y)
      for (int x = 0; x < img.Width; ++x)
        mismatches += Pixel(S, 1, x, y) != static_cast<float>(oracle.Sum(x, y)) - c.bias;
    EXPECT_EQ(mismatches, 0);
    const bool history = FindHeaderKey(S, "HISTORY") >= 0;
    EXPECT_EQ(history, c.unscaled);
    if (c.unscaled) {
      EXPECT_EQ(CardStartingWith(S, "HISTORY"),
                "HISTORY Raw Bild geladen, nur Bias [" + std::to_string(static_cast<int>(c.bias)) + "] subtrahiert");
      EXPECT_EQ(img.RawBias, 0u);
      // The camera's multipliers relative to green; a missing fourth one becomes 1.
      EXPECT_FLOAT_EQ(img.WhiteBalance[0], 2.0f);
      EXPECT_FLOAT_EQ(img.WhiteBalance[1], 1.0f);
      EXPECT_NEAR(img.WhiteBalance[2], 1.0f / 0.7f, 1e-5);
      EXPECT_FLOAT_EQ(img.WhiteBalance[3], 1.0f);
    } else {
      EXPECT_EQ(img.RawBias, 512u);
      EXPECT_EQ(img.WhiteBalance, (std::array<float, 4>{1, 1, 1, 1}));
    }
    // LibRaw's code of the RGGB pattern, second green apart.
    EXPECT_EQ(img.CfaPattern, 0xB4B4B4B4u) << std::hex << img.CfaPattern;
    EXPECT_TRUE(messages.empty());
    if (c.unscaled) {
      // The half-size road goes through LibRaw's raw2image and names the same bias.
      ResetAllSlots();
      ASSERT_TRUE(LoadCameraRaw(S, file, false, true, false));
      EXPECT_EQ(CardStartingWith(S, "HISTORY"),
                "HISTORY Raw Bild geladen, nur Bias [" + std::to_string(static_cast<int>(c.bias)) + "] subtrahiert");
    }
  }
}

TEST_F(CameraRawTest, ColourRoadMatchesDcrawEmu) {
  struct Case {
    const char *name;
    int orientation;
    bool highlight;
  };
  const Case cases[] = {
      {"upright", 1, false},
      {"highlights blended", 1, true},
      {"turned 90 degrees clockwise", 6, false},
      {"upside down", 3, false},
      {"turned 90 degrees anticlockwise", 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    Options(false, c.highlight);
    TDngFixture dng;
    dng.Width = 60;
    dng.Height = 40;
    dng.Orientation = c.orientation;
    // Some pixels at the white level, so that the highlight mode has work.
    dng.Pixel = [&dng](int x, int y) {
      return (x + y) % 17 == 0 ? static_cast<std::uint16_t>(dng.White) : DefaultDngPixel(dng, x, y);
    };
    const std::string file = Dng("colour " + std::to_string(c.orientation) + ".dng", dng);
    ASSERT_TRUE(LoadCameraRaw(S, file, true, false, false));
    std::vector<std::string> options = {"-w", "-4", "-T"};
    if (c.highlight)
      options.insert(options.end(), {"-H", "2"});
    const TOraclePicture oracle = DcrawEmu(file, options);
    const FIT &img = SlotImage[S];
    // The outer pixels are dropped; the values lose the fixed 300.
    ASSERT_EQ(img.Width, oracle.Width - 2);
    ASSERT_EQ(img.Height, oracle.Height - 2);
    ASSERT_EQ(oracle.Samples, 3);
    EXPECT_EQ(img.PlaneCount, 3);
    EXPECT_TRUE(img.IsColor);
    EXPECT_FALSE(img.IsRawMosaic);
    int mismatches = 0;
    for (int p = 1; p <= 3; ++p)
      for (int y = 0; y < img.Height; ++y)
        for (int x = 0; x < img.Width; ++x)
          mismatches += Pixel(S, p, x, y) != static_cast<float>(oracle.At(x + 1, y + 1, p - 1)) - 300.0f;
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(FindHeaderKey(S, "HISTORY"), -1);
    EXPECT_EQ(CardStartingWith(S, "NAXIS3"), "NAXIS3  =                    3");
  }
}

// A star whose green sensor values reach the white level (RGGB, white balance 2 : 1 : 1.43):
// sky, a Gaussian of colour 0.3 : 1 : 0.5 and the sensor's clip.
constexpr double HighlightStarX = 40.3, HighlightStarY = 36.6;
double HighlightStarTruth(int x, int y) {
  const double dx = x - HighlightStarX, dy = y - HighlightStarY;
  const double f = 30000 * std::exp(-(dx * dx + dy * dy) / (2 * 5.0 * 5.0));
  const int colour = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
  static constexpr double share[3] = {0.3, 1.0, 0.5};
  const double texture = static_cast<double>((x * 37 + y * 101) % 13);
  return 512 + 900 + texture + f * share[colour];
}

TEST_F(CameraRawTest, HighlightStepRebuildsClippedMosaicsWhenAsked) {
  TDngFixture dng;
  dng.Width = 84;
  dng.Height = 72;
  dng.Pixel = [&dng](int x, int y) {
    return static_cast<std::uint16_t>(std::min<double>(dng.White, std::floor(HighlightStarTruth(x, y))));
  };
  const std::string file = Dng("clipped star.dng", dng);
  InstallHighlightRecovery();

  // Off: the plain mosaic. On: exactly what RecoverHighlights makes of it, with the
  // statistics of the rebuilt values.
  Options(true, false);
  ASSERT_TRUE(LoadCameraRaw(S, file, false, false, false));
  const FIT off = SlotImage[S];
  SlotImage[S + 1] = off;
  SlotUsed[S + 1] = true;
  ASSERT_TRUE(RecoverHighlights(S + 1, -1));
  const Plane expected = SlotImage[S + 1].Planes[1];
  Options(true, true);
  ASSERT_TRUE(LoadCameraRaw(S, file, false, false, false));
  const FIT &on = SlotImage[S];
  EXPECT_EQ(on.Planes[1], expected);
  EXPECT_NE(on.Planes[1], off.Planes[1]);
  EXPECT_EQ(on.MaxValue, *std::max_element(expected.begin(), expected.end()));
  EXPECT_GT(on.MaxValue, off.MaxValue);
  EXPECT_TRUE(messages.empty());

  // The colour of the core (radius 3 around the star) after white balance: the truth, the
  // clipped mosaic, ours rebuilt and LibRaw's highlight blending (dcraw_emu -H 2).
  using Colour = std::array<double, 3>;
  const auto inCore = [](int x, int y) { return std::hypot(x - HighlightStarX, y - HighlightStarY) <= 3; };
  const auto core = [&inCore](const std::function<double(int, int)> &value) {
    Colour sum{0, 0, 0};
    std::array<int, 3> count{0, 0, 0};
    for (int y = 33; y <= 40; ++y)
      for (int x = 37; x <= 44; ++x)
        if (inCore(x, y)) {
          const std::size_t c = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
          sum[c] += value(x, y);
          ++count[c];
        }
    return Colour{2.0 * sum[0] / count[0], sum[1] / count[1], sum[2] / count[2] / 0.7};
  };
  const auto mosaic = [](const Plane &p) {
    return [&p](int x, int y) { return static_cast<double>(p[static_cast<std::size_t>(y * 84 + x)]); };
  };
  const TOraclePicture blended = DcrawEmu(file, {"-w", "-o", "0", "-4", "-T", "-H", "2"});
  ASSERT_EQ(blended.Samples, 3);
  Colour libraw{0, 0, 0};
  for (int y = 33; y <= 40; ++y)
    for (int x = 37; x <= 44; ++x)
      if (inCore(x, y))
        for (std::size_t c = 0; c < 3; ++c)
          libraw[c] += blended.At(x, y, static_cast<int>(c));
  const auto hue = [](const Colour &c) {
    return std::atan2(std::sqrt(3.0) * (c[1] - c[2]), 2 * c[0] - c[1] - c[2]) * 180.0 / M_PI;
  };
  const auto apart = [&hue](const Colour &a, const Colour &b) {
    return std::fabs(std::remainder(hue(a) - hue(b), 360.0));
  };
  const Colour truth = core([](int x, int y) { return HighlightStarTruth(x, y) - 512; });
  const Colour clipped = core(mosaic(off.Planes[1]));
  const Colour ours = core(mosaic(on.Planes[1]));
  for (const auto &[name, c] : {std::pair<const char *, Colour>{"truth", truth},
                                {"clipped", clipped},
                                {"ours", ours},
                                {"LibRaw -H 2", libraw}}) {
    const double top = std::max({c[0], c[1], c[2]});
    std::printf("core of the clipped star, %-12s R:G:B %.2f : %.2f : %.2f, hue %.1f degrees\n", name, c[0] / top,
                c[1] / top, c[2] / top, hue(c));
  }
  // Green clips at about half its peak: the clipped core turns magenta, ours comes back
  // towards the star's green-yellow (and its green rises above the clip again).
  EXPECT_LT(apart(ours, truth), apart(clipped, truth));
  EXPECT_GT(ours[1], clipped[1] * 1.1);

  // The half-size preview never calls the step; the full-size mosaic load once.
  int calls = 0;
  ColourSensorServices().recoverHighlights = [&calls](int, int) { ++calls; };
  ASSERT_TRUE(LoadCameraRaw(S, file, false, true, false));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(LoadCameraRaw(S, file, false, false, false));
  EXPECT_EQ(calls, 1);
  ColourSensorServices() = TColourSensorServices{};
}

TEST_F(CameraRawTest, MetadataCardsAgreeWithRawIdentify) {
  TDngFixture dng;
  dng.Artist = "Jane O'Doe";
  dng.DateTime = "2021:06:15 23:30:05";
  dng.Exposure = 0.01;
  dng.FNumber = 5.6;
  dng.FocalLength = 135;
  dng.Iso = 800;
  const std::string file = Dng("cards.dng", dng);
  const std::string identify = ProgramOutput({"raw-identify", "-v", file}, file + ".txt");
  ASSERT_FALSE(identify.empty()) << "raw-identify (libraw-bin) must be installed";
  // What LibRaw itself reads from the fixture, so that the cards below are checked
  // against the file and not only against our own reading.
  for (const char *line : {"ISO speed: 800", "Shutter: 1/100.0", "Aperture: f/5.6", "Focal length: 135.0 mm",
                           "Owner: Jane O'Doe", "Camera: Testmaker Model X"})
    EXPECT_NE(identify.find(line), std::string::npos) << line << "\n" << identify;

  ASSERT_TRUE(LoadCameraRaw(S, file, false, false, false));
  EXPECT_EQ(CardStartingWith(S, "DATE-OBS"), "DATE-OBS= '2021-06-15'");
  EXPECT_EQ(CardStartingWith(S, "TIME-OBS"), "TIME-OBS= '23:30:05'");
  EXPECT_EQ(CardStartingWith(S, "INSTRUME"), "INSTRUME= 'Testmaker Model X'");
  EXPECT_EQ(CardStartingWith(S, "EXPTIME"), "EXPTIME =  1.0000000000000E-02");
  EXPECT_EQ(CardStartingWith(S, "COMMENT    ISO"), "COMMENT    ISO 800");
  EXPECT_EQ(CardStartingWith(S, "COMMENT    Aperture"), "COMMENT    Aperture 5.6");
  EXPECT_EQ(CardStartingWith(S, "COMMENT    Focal Length"), "COMMENT    Focal Length 135");
  EXPECT_EQ(CardStartingWith(S, "AUTHOR"), "AUTHOR  = 'Jane O''Doe'");

  // The batch engine's date look-up identifies the file through the same road.
  double date = 0;
  int quality = 0;
  GetImageFileDate(file, date, quality);
  EXPECT_EQ(quality, 2);
  EXPECT_DOUBLE_EQ(date, EncodeDateTime(2021, 6, 15, 23, 30, 5));
}

TEST_F(CameraRawTest, DateCardsShowTheCameraClockInEveryTimeZone) {
  TDngFixture dng;
  dng.DateTime = "2021:03:28 02:30:00";
  const std::string file = Dng("zone.dng", dng);
  const char *old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const char *zone : {"UTC", "Pacific/Kiritimati", "America/Adak", "Europe/Berlin", "HST10"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    ResetAllSlots();
    ASSERT_TRUE(LoadCameraRaw(0, file, false, true, true));
    EXPECT_EQ(CardStartingWith(0, "DATE-OBS"), "DATE-OBS= '2021-03-28'");
    // In Berlin 02:30 on this day does not exist (the clocks jump to 03:30); LibRaw's
    // mktime gives 03:30, which is all any reader can recover.
    if (std::string(zone) != "Europe/Berlin") {
      EXPECT_EQ(CardStartingWith(0, "TIME-OBS"), "TIME-OBS= '02:30:00'");
    }
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(CameraRawTest, FileWithoutTimeStamp) {
  const std::string file = Dng("undated.dng");
  EXPECT_FALSE(LoadCameraRaw(0, file, false, true, true));
  EXPECT_EQ(FindHeaderKey(0, "DATE-OBS"), -1);
  ASSERT_TRUE(LoadCameraRaw(S, file, false, false, false));
  EXPECT_EQ(FindHeaderKey(S, "DATE-OBS"), -1);
  EXPECT_EQ(FindHeaderKey(S, "TIME-OBS"), -1);
  EXPECT_EQ(FindHeaderKey(S, "EXPTIME"), -1);
  EXPECT_EQ(FindHeaderKey(S, "AUTHOR"), -1);
  // Through the loader the file's modification time stands in.
  ResetAllSlots();
  ASSERT_TRUE(LoadImageFile(S, file));
  EXPECT_GE(FindHeaderKey(S, "DATE    ="), 0);
}

TEST_F(CameraRawTest, InstrumentTextThroughTheCardRoutines) {
  struct Case {
    const char *name;
    std::string make;
    std::string model;
    std::string card;
  };
  const std::string make(40, 'M');
  const std::string model = "Nova" + std::string(36, 'n');
  const std::vector<Case> cases = {
      {"cut to 68 characters", make, model, "INSTRUME= '" + (make + " " + model).substr(0, 68) + "'"},
      {"quotes doubled", "O'Brien", "Lens'cam 2", "INSTRUME= 'O''Brien Lens''cam 2'"},
      {"68 characters of quotes stay inside 80 columns", std::string(40, '\''), std::string(30, '\''), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    TDngFixture dng;
    dng.Make = c.make;
    dng.Model = c.model;
    ASSERT_TRUE(LoadCameraRaw(S, Dng("instrument.dng", dng), false, false, false));
    const int i = FindHeaderKey(S, "INSTRUME");
    ASSERT_GE(i, 0);
    const std::string &card = SlotHeader[S][static_cast<std::size_t>(i)];
    EXPECT_EQ(card.size(), FitsCardLength);
    if (!c.card.empty())
      EXPECT_EQ(CardStartingWith(S, "INSTRUME"), c.card);
    else
      EXPECT_EQ(CardStartingWith(S, "INSTRUME").back(), '\'');
  }
}

TEST_F(CameraRawTest, WhiteBalanceBelowOnePercentBecomesOne) {
  struct Case {
    float neutral; // the blue channel's AsShotNeutral; its multiplier is the inverse
    float blue;
  };
  const Case cases[] = {{50, 0.02f}, {101, 1.0f}, {200, 1.0f}};
  Options(true, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.neutral);
    TDngFixture dng;
    dng.Neutral = {0.5f, 1.0f, c.neutral};
    ASSERT_TRUE(LoadCameraRaw(S, Dng("wb.dng", dng), false, false, false));
    EXPECT_FLOAT_EQ(SlotImage[S].WhiteBalance[0], 2.0f);
    EXPECT_FLOAT_EQ(SlotImage[S].WhiteBalance[1], 1.0f);
    EXPECT_FLOAT_EQ(SlotImage[S].WhiteBalance[2], c.blue);
    EXPECT_FLOAT_EQ(SlotImage[S].WhiteBalance[3], 1.0f); // none
  }
}

TEST_F(CameraRawTest, HalfSizePreviews) {
  struct Case {
    const char *name;
    int width, height;
    bool colour;
    int previewWidth, previewHeight; // the slot
    int fullWidth, fullHeight;       // the preview's label
    bool unscaled = false;
  };
  const Case cases[] = {
      {"3:2 mosaic", 300, 200, false, 279, 186, 300, 200},
      {"3:2 mosaic of raw counts", 300, 200, false, 279, 186, 300, 200, true},
      {"2:1 mosaic", 400, 200, false, 280, 140, 400, 200},
      {"3:2 colour", 300, 200, true, 280, 185, 298, 198},
      {"portrait mosaic", 200, 300, false, 124, 186, 200, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    Options(c.unscaled, false);
    TDngFixture dng;
    dng.Width = c.width;
    dng.Height = c.height;
    const std::string file = Dng("preview.dng", dng);
    OptionFlags[OptionRawInterpolation] = c.colour ? 1 : 0;
    ASSERT_TRUE(LoadCameraRaw(S, file, c.colour, true, false));
    EXPECT_EQ(SlotImage[S].Width, c.previewWidth);
    EXPECT_EQ(SlotImage[S].Height, c.previewHeight);
    EXPECT_EQ(RawImageWidth << RawShrink, c.width);

    // The preview's rows and columns come from the half-size decode, the last ones
    // clamped to its last row and column.
    TRawImage half;
    TRawDecodeOptions o;
    o.ColorInterpolate = c.colour;
    o.Unscaled = OptionFlags[OptionRawUnscaled] != 0;
    o.HalfSize = true;
    ASSERT_EQ(DecodeRawFile(file, o, half), 0);
    const int w = half.Meta.Width;
    const int h = half.Meta.Height;
    const auto sample = [&](int x, int y) {
      return static_cast<float>(half.Pixels()[(static_cast<std::size_t>(y) * w + x) * 4]);
    };
    const int lastRow = c.previewHeight - 1;
    EXPECT_EQ(Pixel(S, 1, 0, 0), sample(1, 1));
    const double step = c.colour
                            ? static_cast<double>(w - 2) / c.previewWidth
                            : (static_cast<double>(w) / h <= 280.0 / 186.0 ? static_cast<double>(h) / c.previewHeight
                                                                           : static_cast<double>(w) / c.previewWidth);
    const int row = std::min(static_cast<int>(std::nearbyint(lastRow * step)) + 1, h - 1);
    EXPECT_EQ(Pixel(S, 1, 0, lastRow), sample(1, row));

    // The open dialog shows it with the file's full size.
    ResetAllSlots();
    TOpenPreview preview;
    ASSERT_TRUE(MakeFilePreview(file, preview));
    EXPECT_EQ(preview.Width, c.fullWidth);
    EXPECT_EQ(preview.Height, c.fullHeight);
    EXPECT_EQ(preview.Picture.Width, c.previewWidth);
    EXPECT_EQ(CountImages(), 0) << "the scratch slot is freed";
    EXPECT_TRUE(messages.empty());
  }
}

TEST_F(CameraRawTest, NamesWithBlanksBracketsUmlautsAndALeadingDash) {
  for (const char *name : {"-D.dng", "-x -h.dng", "Bild [1] (Kopie) äöü €.dng", "  blanks  .dng"}) {
    SCOPED_TRACE(name);
    ResetAllSlots();
    const std::string file = Dng(name);
    ASSERT_TRUE(LoadImageFile(S, file));
    EXPECT_EQ(SlotFileName[S], file);
    EXPECT_EQ(SlotImage[S].Width, 64);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(CameraRawTest, JpegTheJpegDecoderRefusesGoesToTheRawDecoder) {
  const std::string file = Dng("not really.jpg");
  ASSERT_TRUE(LoadImageFile(S, file));
  EXPECT_TRUE(SlotImage[S].IsRawMosaic);
  EXPECT_EQ(SlotImage[S].Width, 64);
}

TEST_F(CameraRawTest, DamagedAndForeignFilesAreRefused) {
  struct Case {
    const char *name;
    std::function<void(const std::string &)> make;
  };
  const auto patched = [this](std::uint16_t tag, std::uint32_t value) {
    return [this, tag, value](const std::string &path) {
      ASSERT_TRUE(WriteDng(path, TDngFixture{}));
      ASSERT_TRUE(PatchTiffTag(path, tag, value));
    };
  };
  const std::vector<Case> cases = {
      {"rows missing at the end.dng", patched(257, 4000)},
      {"absurd width.dng", patched(256, 60000)},
      {"absurd size.dng",
       [&](const std::string &p) {
         ASSERT_TRUE(WriteDng(p, TDngFixture{}));
         ASSERT_TRUE(PatchTiffTag(p, 256, 65000));
         ASSERT_TRUE(PatchTiffTag(p, 257, 65000));
       }},
      {"png inside.nef",
       [](const std::string &p) {
         WriteFile(p, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1});
       }},
      {"text.cr2",
       [](const std::string &p) { WriteFile(p, Bytes(std::begin("just some text"), std::end("just some text"))); }},
      {"empty.dng", [](const std::string &p) { WriteFile(p, {}); }},
      {"no extension", [](const std::string &p) { WriteFile(p, Bytes(5000, 0x49)); }},
      {"random.arw",
       [](const std::string &p) {
         std::mt19937 rng(7);
         Bytes b(20000);
         for (auto &v : b)
           v = static_cast<std::uint8_t>(rng());
         b[0] = 'I';
         b[1] = 'I';
         b[2] = 42;
         b[3] = 0;
         WriteFile(p, b);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    const std::string file = (dir / c.name).string();
    c.make(file);
    EXPECT_FALSE(LoadImageFile(S, file));
    EXPECT_FALSE(SlotUsed[S]);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Fehler ", 0), 0u) << messages[0];
    // The message ends with the name alone; the folder is left out.
    const std::string ending = std::string("beim öffnen der Datei\r\n") + c.name;
    ASSERT_GE(messages[0].size(), ending.size());
    EXPECT_EQ(messages[0].substr(messages[0].size() - ending.size()), ending) << messages[0];
    // The preview fails quietly.
    messages.clear();
    EXPECT_FALSE(LoadCameraRaw(S, file, false, true, false));
    EXPECT_TRUE(messages.empty());
  }
}

TEST_F(CameraRawTest, SameBitsOnOneAndManyWorkers) {
  TDngFixture dng;
  dng.Width = 301;
  dng.Height = 203;
  const std::string file = Dng("workers.dng", dng);
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "mosaic");
    SetParallelWorkerCount(1);
    ASSERT_TRUE(LoadCameraRaw(1, file, colour, false, false));
    SetParallelWorkerCount(8);
    ASSERT_TRUE(LoadCameraRaw(2, file, colour, false, false));
    for (int p = 1; p <= SlotImage[1].PlaneCount; ++p)
      EXPECT_EQ(SlotImage[1].Planes[static_cast<std::size_t>(p)], SlotImage[2].Planes[static_cast<std::size_t>(p)]);
  }
}

// A fingerprint of what a load leaves for the display: extremes, levels, the histogram
// axis and every histogram bin.
std::uint64_t DisplayPrint(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const TDisplaySettings &d = DisplaySettings[static_cast<std::size_t>(slot)];
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](std::uint32_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  const auto mixFloat = [&mix](float v) { mix(std::bit_cast<std::uint32_t>(v)); };
  mixFloat(img.MinValue);
  mixFloat(img.MaxValue);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    mixFloat(img.PlaneMin[static_cast<std::size_t>(p)]);
    mixFloat(img.PlaneMax[static_cast<std::size_t>(p)]);
    for (const std::int32_t n : d.Histogram[static_cast<std::size_t>(p)])
      mix(static_cast<std::uint32_t>(n));
  }
  for (const TChannelLevels &c : d.Channels) {
    mixFloat(c.Black);
    mixFloat(c.White);
    mixFloat(c.Gamma);
    mix(c.Rounded ? 1 : 0);
  }
  mixFloat(d.RangeLow);
  mixFloat(d.RangeHigh);
  mix(d.SqrtAxis ? 1 : 0);
  mix(static_cast<std::uint32_t>(d.MaxBinCount));
  return h;
}

// Every road of the full-size load (1, 2 and 8 workers, vector kernels and plain paths
// forced) gives dcraw_emu's values bit for bit: odd sizes, the smallest picture LibRaw
// takes, per-colour black levels, sensors with masked margins, scaled mosaics, turned
// colour pictures and pictures large enough to be converted in many bands. The display record (extremes, levels,
// histograms) is the same on every number of workers and keeps its pinned fingerprint, one for the vector kernels and
// one for plain paths (the automatic levels' quantile bins round with the one and truncate with the other). The
// half-size preview is the same on every road and keeps its pinned bits.
TEST_F(CameraRawTest, EveryRoadGivesTheOracleBits) {
  const std::vector<std::string> rawCounts = {"-disinterp", "-o", "0", "-4", "-T", "-k", "0",  "-S",
                                              "65535",      "-r", "1", "1",  "1",  "1",  "-c", "0"};
  const std::vector<std::string> scaled = {"-w", "-disinterp", "-o", "0", "-4", "-T"};
  const std::vector<std::string> colour = {"-w", "-4", "-T"};
  struct Case {
    const char *name;
    int width, height;
    bool colour, unscaled;
    std::vector<float> blacks;
    std::array<std::uint32_t, 4> activeArea;
    int orientation;
    float bias;
  };
  const Case cases[] = {
      {"raw counts, odd size", 301, 203, false, true, {}, {}, 1, 512},
      {"raw counts, smallest size", 23, 22, false, true, {}, {}, 1, 512},
      {"raw counts, black per colour", 67, 45, false, true, {500, 530, 510, 520}, {}, 1, 500},
      {"raw counts, masked margins", 97, 61, false, true, {}, {3, 5, 58, 93}, 1, 512},
      {"scaled mosaic", 71, 45, false, false, {}, {}, 1, 300},
      {"scaled mosaic, masked margins", 97, 61, false, false, {}, {2, 4, 59, 92}, 1, 300},
      {"colour, odd size", 301, 203, true, false, {}, {}, 1, 300},
      {"colour, turned, masked margins", 97, 61, true, false, {}, {3, 5, 58, 93}, 6, 300},
      {"raw counts, a megapixel", 1201, 803, false, true, {}, {}, 1, 512},
      {"colour, a quarter megapixel", 611, 409, true, false, {}, {}, 1, 300},
  };
  // The pinned fingerprints of each case: the preview, the display record with the vector
  // kernels and with plain paths.
  const std::array<std::uint64_t, 3> pins[] = {
      {0x90c01e6ea3275f85ull, 0xd62d19ceaa2b2976ull, 0x9303eff7740c9fcdull}, // raw counts, odd size
      {0x918629ffb2a0f952ull, 0xeaffb04d8e239f4cull, 0xeaffb04d8e239f4cull}, // raw counts, smallest size
      {0x682f438db3eebb64ull, 0x176bf4e68c3e9a45ull, 0x5fabe559e279d8c2ull}, // raw counts, black per colour
      {0xa53667ba95e4f2c2ull, 0x591c19e68aa45986ull, 0x51e6713d4ecbd382ull}, // raw counts, masked margins
      {0x1e65788e0e67797full, 0xb415a3f70e5e5c6cull, 0xe8ec43c94fc5ba1dull}, // scaled mosaic
      {0xc45aff9ee6556c4cull, 0x292423b02d804607ull, 0xe829ccf1851175d9ull}, // scaled mosaic, masked margins
      {0xf4bfb921391790b8ull, 0x516b0e199f831b75ull, 0x516b0e199f831b75ull}, // colour, odd size
      {0x455a38e6de1830caull, 0x9d4f5391739c1910ull, 0xa1f3733a9141aaabull}, // colour, turned, masked margins
      {0x2f12ed6a8c56e906ull, 0x3388e08a6a4143feull, 0x3388e08a6a4143feull}, // raw counts, a megapixel
      {0xa48fd620f906dbfaull, 0x733807b295813a95ull, 0x733807b295813a95ull}, // colour, a quarter megapixel
  };
  ASSERT_EQ(std::size(pins), std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    Options(c.unscaled, false);
    TDngFixture dng;
    dng.Width = c.width;
    dng.Height = c.height;
    dng.BlackPattern = c.blacks;
    dng.ActiveArea = c.activeArea;
    dng.Orientation = c.orientation;
    const std::string file = Dng("pinned.dng", dng);
    const TOraclePicture oracle = DcrawEmu(file, c.colour ? colour : c.unscaled ? rawCounts : scaled);
    if (c.activeArea[2] > 0) {
      // The margins are not part of the picture (turned for orientation 6; LibRaw may
      // drop one more column to keep the pattern's phase).
      const int across = static_cast<int>(c.activeArea[3] - c.activeArea[1]);
      EXPECT_GE(c.orientation == 6 ? oracle.Height : oracle.Width, across - 1);
      EXPECT_LE(c.orientation == 6 ? oracle.Height : oracle.Width, across);
    }
    const int border = c.colour ? 1 : 0;
    std::uint64_t firstHash = 0;
    bool first = true;
    std::array<std::uint64_t, 2> display{};
    for (const int workers : {1, 2, 8})
      for (const bool plain : {false, true}) {
        const std::string road = "workers " + std::to_string(workers) + (plain ? ", plain paths" : "");
        SCOPED_TRACE(road);
        ResetAllSlots();
        SetParallelWorkerCount(workers);
        ForcePlainPaths(plain);
        const bool loaded = LoadCameraRaw(S, file, c.colour, false, false);
        ASSERT_TRUE(loaded);
        const FIT &img = SlotImage[S];
        ASSERT_EQ(img.Width, oracle.Width - 2 * border);
        ASSERT_EQ(img.Height, oracle.Height - 2 * border);
        ASSERT_EQ(img.PlaneCount, c.colour ? 3 : 1);
        int mismatches = 0;
        for (int p = 1; p <= img.PlaneCount; ++p)
          for (int y = 0; y < img.Height; ++y)
            for (int x = 0; x < img.Width; ++x) {
              const int o = c.colour ? oracle.At(x + 1, y + 1, p - 1) : oracle.Sum(x, y);
              mismatches += Pixel(S, p, x, y) != static_cast<float>(o) - c.bias;
            }
        EXPECT_EQ(mismatches, 0);
        if (workers == 1)
          display[plain] = DisplayPrint(S);
        EXPECT_EQ(DisplayPrint(S), display[plain]);

        ResetAllSlots();
        ASSERT_TRUE(LoadCameraRaw(S, file, c.colour, true, false));
        const std::uint64_t hash = SlotPixelHash(S);
        if (first)
          firstHash = hash;
        first = false;
        EXPECT_EQ(hash, firstHash);
        ForcePlainPaths(false);
        SetParallelWorkerCount(0);
      }
    const std::array<std::uint64_t, 3> now = {firstHash, display[0], display[1]};
    EXPECT_EQ(now, pins[i]) << std::hex << "now {0x" << now[0] << "ull, 0x" << now[1] << "ull, 0x" << now[2] << "ull}";
  }
}

TEST(CameraRawRows, SseTwinGivesTheSameBits) {
  std::mt19937 rng(3);
  std::vector<std::uint16_t> src(4 * 64 + 8);
  for (auto &v : src)
    v = static_cast<std::uint16_t>(rng());
  src[0] = 0;
  src[4] = 65535;
  src[9] = 65535;
  for (int width : {0, 1, 3, 4, 5, 7, 8, 9, 11, 16, 37}) {
    for (int start : {0, 1}) {
      for (float bias : {0.0f, 300.0f, 2048.0f, 4.0e9f}) {
        for (bool colour : {false, true}) {
          SCOPED_TRACE("width " + std::to_string(width) + " start " + std::to_string(start) + " bias " +
                       std::to_string(bias) + (colour ? " colour" : " mosaic"));
          std::vector<float> a(3 * 64, -1.0f), b(3 * 64, -1.0f);
          const auto run = [&](auto fn, std::vector<float> &out) {
            fn(src.data() + start, out.data(), colour ? out.data() + 64 : nullptr, colour ? out.data() + 128 : nullptr,
               width, bias);
          };
          run(RawRowToPlanesPlain, a);
          run(RawRowToPlanesSse, b);
          EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
          if (width > 0) {
            EXPECT_EQ(a[0], static_cast<float>(src[static_cast<std::size_t>(start)]) - bias);
          }
        }
        // The mosaic kernel of one sample a pixel, over rows of 0 to 37 values.
        SCOPED_TRACE("one sample a pixel, width " + std::to_string(width) + " start " + std::to_string(start) +
                     " bias " + std::to_string(bias));
        std::vector<float> a(64, -1.0f), b(64, -1.0f);
        RawMosaicRowToPlanePlain(src.data() + start, a.data(), width, bias);
        RawMosaicRowToPlaneSse(src.data() + start, b.data(), width, bias);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
        for (int x = 0; x < width; ++x)
          EXPECT_EQ(a[static_cast<std::size_t>(x)],
                    static_cast<float>(src[static_cast<std::size_t>(start + x)]) - bias);
        EXPECT_EQ(a[static_cast<std::size_t>(width)], -1.0f) << "nothing written past the row";
      }
    }
  }
}

} // namespace
