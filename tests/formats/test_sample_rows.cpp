// Plain binary sample rows (PPM files and user RAW dumps): the loaded slot - planes,
// extremes, display levels and histograms - equals the one a plain per-sample decode of
// the same file gives with the display statistics counted afresh, for a table of files
// (8 and 16 bits, grey and colour, odd widths, maxima below 65535, samples above the
// maximum, files cut after a row) on 1, 2 and 8 threads, through the vector kernel and its
// plain twin; and the two kernels give the same floats, flags and counts on odd widths.
#include "formats/SampleRows.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/Ppm.h"
#include "formats/UserRaw.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// One slot is filled by the reader under test, the other by PlainRoad. Both must be free at the
// same time, as ExpectSameSlot reads them side by side.
constexpr int Loaded = 2;
constexpr int Reference = 3;

// A file of the table: its samples come from Value (channel c of pixel i).
struct TCase {
  const char *Name;
  bool Ppm;       // else a user RAW dump with a 7-byte header
  int Channels;   // 1 (P5 / dump) or 3 (P6)
  int Bytes;      // 1 or 2
  bool BigEndian; // dumps only; PPM files are always high byte first
  int Width, Height;
  int MaxValue; // PPM header
  int RowsKept; // rows written (PPM: fewer than Height cuts the file after a row)
  int Pattern;  // 0 noise, 1 grey colour (equal channels), 2 a few values, 3 above the maximum
};

// A pure function of the case, the pixel index and the channel. FileBytes and PlainRoad both call
// it, so the file and the expected slot agree without either being read back from the other.
int Value(const TCase &c, std::size_t i, int ch) {
  const int top = c.Bytes == 1 ? 255 : 65535;
  const auto h = static_cast<std::uint32_t>((i * 2654435761u + static_cast<std::uint32_t>(ch) * 40503u) >> 9);
  switch (c.Pattern) {
  // The channel is left out of the hash, so the channels of a pixel are equal and a colour file
  // should load as one plane.
  case 1:
    return static_cast<int>((i * 2654435761u >> 9) % static_cast<std::uint32_t>(c.MaxValue + 1));
  // Four levels only: with a maximum of 65535 they are 0, 21845, 43690 and 65535, which piles the
  // histogram into a few bins.
  case 2:
    return static_cast<int>(h % 4) * (c.MaxValue / 3);
  // The range is that of the byte width, not of the header: a file whose maximum is 4095 gets
  // samples up to 65535.
  case 3:
    return static_cast<int>(h % static_cast<std::uint32_t>(top + 1));
  // The remainder by MaxValue + 1 keeps the samples between 0 and MaxValue, both included.
  default:
    return static_cast<int>(h % static_cast<std::uint32_t>(c.MaxValue + 1));
  }
}

Bytes FileBytes(const TCase &c) {
  // The header states the full Height even when fewer rows follow, which is what makes a cut file.
  // The dump's "HEADER!" has 7 bytes and must stay as long as the HeaderLength the test sets.
  std::string header = c.Ppm ? std::string(c.Channels == 3 ? "P6" : "P5") + "\n" + std::to_string(c.Width) + " " +
                                   std::to_string(c.Height) + "\n" + std::to_string(c.MaxValue) + "\n"
                             : std::string("HEADER!");
  Bytes b(header.begin(), header.end());
  const std::size_t pixels = static_cast<std::size_t>(c.Width) * static_cast<std::size_t>(c.RowsKept);
  // PPM samples go out high byte first whatever the case's BigEndian says.
  const bool big = c.Ppm || c.BigEndian;
  for (std::size_t i = 0; i < pixels; ++i)
    for (int ch = 0; ch < c.Channels; ++ch) {
      const int v = Value(c, i, ch);
      if (c.Bytes == 1) {
        b.push_back(static_cast<std::uint8_t>(v));
      } else if (big) {
        // Sample 4660 is written as 18, 52 here and as 52, 18 in the other branch.
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
      } else {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
  return b;
}

// The slot as the plain road fills it: the samples one by one, rows past the end of the
// file without data, a colour file of equal channels as one plane, then the display
// statistics counted over the planes.
void PlainRoad(const TCase &c, const std::string &fileName) {
  const int planes = c.Channels;
  // Only the rows that were written are compared; the missing ones hold no data in any channel and
  // must not decide whether the picture is grey.
  bool differs = false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(c.Width) * static_cast<std::size_t>(c.RowsKept); ++i)
    for (int ch = 1; ch < planes; ++ch)
      differs = differs || Value(c, i, ch) != Value(c, i, 0);
  const int kept = planes == 3 && !differs ? 1 : planes;
  // The callback gets planes counted from 1, hence p - 1 for the channel.
  MakeImage(Reference, c.Width, c.Height, kept, [&](int x, int y, int p) {
    if (y >= c.RowsKept)
      return NoData;
    return static_cast<float>(Value(c, static_cast<std::size_t>(y) * static_cast<std::size_t>(c.Width) + x, p - 1));
  });
  CreateBasicHeader(Reference);
  // The levels start from the header's maximum for a PPM file, even if samples lie above it, and
  // from the top of the byte width for a dump, which has no stated maximum.
  ResetDisplaySettings(Reference, c.Ppm ? c.MaxValue : (c.Bytes == 1 ? 255 : 65535));
  ComputeHistogram(Reference, false, false);
  if (c.Ppm)
    SlotFileName[Reference] = fileName;
}

// Comparing bit patterns is stricter than comparing floats: 0 and -0 differ, and a NaN equals
// itself. The bytes come lowest first, so 1.0f gives 0, 0, 128, 63.
std::vector<std::uint8_t> Bits(float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

void ExpectSameLevels(const TChannelLevels &a, const TChannelLevels &b, int ch) {
  SCOPED_TRACE("channel " + std::to_string(ch));
  EXPECT_EQ(Bits(a.Gamma), Bits(b.Gamma));
  EXPECT_EQ(Bits(a.Black), Bits(b.Black));
  EXPECT_EQ(Bits(a.White), Bits(b.White));
  EXPECT_EQ(a.Rounded, b.Rounded);
  EXPECT_EQ(Bits(a.CurveStart.X), Bits(b.CurveStart.X));
  EXPECT_EQ(Bits(a.CurveEnd.X), Bits(b.CurveEnd.X));
  for (std::size_t k = 0; k < a.CurvePoints.size(); ++k) {
    EXPECT_EQ(Bits(a.CurvePoints[k].X), Bits(b.CurvePoints[k].X));
    EXPECT_EQ(Bits(a.CurvePoints[k].Y), Bits(b.CurvePoints[k].Y));
  }
}

// A failed ASSERT leaves only this function, so the caller still goes on to release both slots.
void ExpectSameSlot(int a, int b) {
  const FIT &x = SlotImage[static_cast<std::size_t>(a)];
  const FIT &y = SlotImage[static_cast<std::size_t>(b)];
  // Sizes and plane count must match before anything below is worth comparing.
  ASSERT_EQ(x.Width, y.Width);
  ASSERT_EQ(x.Height, y.Height);
  ASSERT_EQ(x.PlaneCount, y.PlaneCount);
  EXPECT_EQ(x.IsColor, y.IsColor);
  EXPECT_EQ(x.Derived, y.Derived);
  EXPECT_EQ(Bits(x.MinValue), Bits(y.MinValue));
  EXPECT_EQ(Bits(x.MaxValue), Bits(y.MaxValue));
  // All three planes are visited even for a grey picture, so a plane left over in one slot shows
  // up as a size difference. The extremes are compared only for planes in use.
  for (int p = 1; p <= 3; ++p) {
    SCOPED_TRACE("plane " + std::to_string(p));
    const Plane &u = x.Planes[static_cast<std::size_t>(p)];
    const Plane &v = y.Planes[static_cast<std::size_t>(p)];
    ASSERT_EQ(u.size(), v.size());
    // Empty planes skip memcmp, because their data pointer may be null and memcmp must not be
    // given a null pointer, even for zero bytes.
    EXPECT_EQ(0, u.empty() ? 0 : std::memcmp(u.data(), v.data(), u.size() * sizeof(float)));
    if (p <= x.PlaneCount) {
      EXPECT_EQ(Bits(x.PlaneMin[static_cast<std::size_t>(p)]), Bits(y.PlaneMin[static_cast<std::size_t>(p)]));
      EXPECT_EQ(Bits(x.PlaneMax[static_cast<std::size_t>(p)]), Bits(y.PlaneMax[static_cast<std::size_t>(p)]));
    }
  }
  const TDisplaySettings &d = DisplaySettings[static_cast<std::size_t>(a)];
  const TDisplaySettings &e = DisplaySettings[static_cast<std::size_t>(b)];
  for (int ch = 0; ch < 3; ++ch)
    ExpectSameLevels(d.Channels[static_cast<std::size_t>(ch)], e.Channels[static_cast<std::size_t>(ch)], ch);
  EXPECT_EQ(d.SeparateChannel, e.SeparateChannel);
  EXPECT_EQ(d.MaxBinCount, e.MaxBinCount);
  EXPECT_EQ(Bits(d.RangeLow), Bits(e.RangeLow));
  EXPECT_EQ(Bits(d.RangeHigh), Bits(e.RangeHigh));
  EXPECT_EQ(d.SqrtAxis, e.SqrtAxis);
  EXPECT_EQ(d.LumaOnly, e.LumaOnly);
  EXPECT_EQ(d.PaletteMode, e.PaletteMode);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(d.Histogram[static_cast<std::size_t>(p)], e.Histogram[static_cast<std::size_t>(p)]) << "plane " << p;
}

class SampleRowsTest : public FileTest {
protected:
  SampleRowsTest() : FileTest("quenlith_sample_rows_") {}
  // Options and RAW formats are globals, so each test starts from known values whatever ran before
  // it.
  void SetUp() override {
    FileTest::SetUp();
    OptionFlags = DefaultOptionFlags;
    RawFormats = {};
  }
  // Runs after a failed ASSERT as well, so a thread count or forced plain path set halfway through
  // the loops does not leak into the next test.
  void TearDown() override {
    SetParallelWorkerCount(0);
    ForcePlainPaths(false);
    RawFormats = {};
    OptionFlags = DefaultOptionFlags;
    FileTest::TearDown();
  }
};

TEST_F(SampleRowsTest, LoadedSlotEqualsThePlainRoad) {
  // Most widths are odd, so rows seldom end on a whole vector block. The cut cases keep 7 of 12
  // rows and 1 of 9. The 20 files run under 3 thread counts and 2 kernel settings, 120 loads in
  // all.
  const TCase cases[] = {
      {"p5_8.ppm", true, 1, 1, true, 37, 23, 255, 23, 0},
      {"p5_8_max200.ppm", true, 1, 1, true, 1, 5, 200, 5, 0},
      {"p5_16.ppm", true, 1, 2, true, 61, 40, 65535, 40, 0},
      {"p5_16_max1000.ppm", true, 1, 2, true, 33, 17, 1000, 17, 0},
      {"p5_16_above.ppm", true, 1, 2, true, 19, 9, 4095, 9, 3},
      {"p6_8.ppm", true, 3, 1, true, 45, 31, 255, 31, 0},
      {"p6_8_grey.ppm", true, 3, 1, true, 13, 11, 255, 11, 1},
      {"p6_16.ppm", true, 3, 2, true, 29, 21, 65535, 21, 0},
      {"p6_16_max4095.ppm", true, 3, 2, true, 67, 15, 4095, 15, 0},
      {"p6_16_grey.ppm", true, 3, 2, true, 7, 3, 65535, 3, 1},
      {"p6_16_levels.ppm", true, 3, 2, true, 23, 19, 65535, 19, 2},
      {"p6_16_cut.ppm", true, 3, 2, true, 31, 12, 65535, 7, 0},
      {"p5_8_cut.ppm", true, 1, 1, true, 17, 9, 255, 1, 0},
      {"p6_8_wide.ppm", true, 3, 1, true, 1023, 70, 255, 70, 0},
      {"p5_16_tall.ppm", true, 1, 2, true, 5, 700, 65535, 700, 0},
      {"dump8.raw", false, 1, 1, false, 41, 13, 255, 13, 0},
      {"dump16_big.raw", false, 1, 2, true, 39, 27, 65535, 27, 3},
      {"dump16_little.raw", false, 1, 2, false, 1, 9, 65535, 9, 3},
      {"dump16_levels.raw", false, 1, 2, true, 55, 8, 65535, 8, 2},
      {"dump16_wide.raw", false, 1, 2, false, 999, 130, 65535, 130, 3},
  };
  for (const int threads : {1, 2, 8})
    for (const bool plainPaths : {false, true}) {
      SetParallelWorkerCount(threads);
      ForcePlainPaths(plainPaths);
      for (const TCase &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " on " + std::to_string(threads) + " threads" +
                     (plainPaths ? ", plain" : ""));
        const std::string path = (dir / c.Name).string();
        WriteFile(path, FileBytes(c));
        if (c.Ppm) {
          ASSERT_TRUE(ReadPpm(Loaded, path));
        } else {
          // A dump says nothing about itself, so the size, depth, header length and byte order
          // must be handed over through the format table. SwapBytes is set for dumps with the high
          // byte first.
          Trawformat f;
          f.Use = true;
          f.Extension = ".raw";
          f.HeaderLength = 7;
          f.Width = c.Width;
          f.Height = c.Height;
          f.BitsPerPixel = c.Bytes * 8;
          f.SwapBytes = c.BigEndian;
          // The same entry is overwritten for each dump, so exactly one format is on offer at a
          // time.
          RawFormats[1] = f;
          ASSERT_TRUE(ReadUserRaw(Loaded, path, false));
        }
        PlainRoad(c, path);
        ExpectSameSlot(Loaded, Reference);
        // Both slots are emptied so that the next case, often of another size or plane count,
        // inherits nothing.
        ReleaseSlot(Loaded);
        ReleaseSlot(Reference);
      }
    }
  EXPECT_TRUE(messages.empty());
}

} // namespace

TEST(SampleRows, VectorAndPlainKernelsAgreeOnOddWidths) {
  struct Layout {
    const char *Name;
    int Channels, Bytes;
    bool Big;
  };
  const Layout layouts[] = {{"grey 8", 1, 1, false},         {"grey 16 big", 1, 2, true},
                            {"grey 16 little", 1, 2, false}, {"colour 8", 3, 1, false},
                            {"colour 16 big", 3, 2, true},   {"colour 16 little", 3, 2, false}};
  constexpr int MaxWidth = 77;
  // Room for 80 pixels of the largest layout, 6 bytes each. The furthest read ends at pixel 11 +
  // 66 = 77, byte 462 of 480.
  std::vector<std::uint8_t> bytes(6 * (MaxWidth + 3));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  // A stretch of grey pixels (equal channels) inside the row, so that the flag is tested both ways.
  for (std::size_t i = 60; i < 60 + 6 * 20; i += 6)
    for (std::size_t k = 0; k < 6; ++k)
      bytes[i + k] = bytes[i + k % 2];
  for (const Layout &l : layouts) {
    TSampleLayout layout;
    layout.Channels = l.Channels;
    layout.BytesPerSample = l.Bytes;
    layout.BigEndian = l.Big;
    // One counter for each value a sample can take, since the sample itself is the index.
    const std::size_t table = l.Bytes == 1 ? 256 : 65536;
    // In the 16-bit colour layouts pixels 10 to 29 are grey. Starts 10 and 11 with widths up to 19
    // therefore see equal channels only, while starts 0 and 1 or wider rows take in noise too. Odd
    // starts also shift the source address, and the widths sit around 8 and 16 to exercise the
    // leftover pixels.
    for (const int start : {0, 1, 10, 11})
      for (const int width : {0, 1, 3, 7, 8, 9, 15, 16, 17, 19, 33, 41, MaxWidth - 11}) {
        SCOPED_TRACE(std::string(l.Name) + " start " + std::to_string(start) + " width " + std::to_string(width));
        const std::uint8_t *src = bytes.data() + static_cast<std::size_t>(start * l.Channels * l.Bytes);
        std::vector<float> plain[3], vector[3];
        std::vector<std::uint32_t> plainCounts[3], vectorCounts[3];
        float *plainPlanes[3], *vectorPlanes[3];
        // A null table tells a kernel not to count that channel; the grey layouts use only the
        // first.
        std::uint32_t *plainTables[3] = {nullptr, nullptr, nullptr}, *vectorTables[3] = {nullptr, nullptr, nullptr};
        for (int c = 0; c < 3; ++c) {
          // Each row has one spare float before it and two after, all set to 5, so a write outside
          // the row changes a known value.
          plain[c].assign(static_cast<std::size_t>(width) + 3, 5.0f);
          vector[c].assign(static_cast<std::size_t>(width) + 3, 5.0f);
          plainPlanes[c] = plain[c].data();
          vectorPlanes[c] = vector[c].data();
          plainCounts[c].assign(table, 0);
          vectorCounts[c].assign(table, 0);
          // The second channel is left uncounted.
          if (c != 1) {
            plainTables[c] = plainCounts[c].data();
            vectorTables[c] = vectorCounts[c].data();
          }
        }
        // The 1 is the index of the first float to write, so pixel x lands at x + 1 and the float
        // at 0 must stay 5. Both kernels get the same input but their own planes and tables.
        const bool plainDiffers = ConvertSampleRowPlain(src, layout, width, plainPlanes, 1, plainTables);
        const bool vectorDiffers = ConvertSampleRowSse(src, layout, width, vectorPlanes, 1, vectorTables);
        EXPECT_EQ(plainDiffers, vectorDiffers);
        for (int c = 0; c < 3; ++c) {
          // The whole buffer is compared, spare floats included. The checks on the plain result
          // below therefore hold for the vector result as well, and planes a grey layout does not
          // use must stay untouched in both.
          ASSERT_EQ(0, std::memcmp(plain[c].data(), vector[c].data(), plain[c].size() * sizeof(float)));
          ASSERT_EQ(plain[c][0], 5.0f);
          ASSERT_EQ(plain[c][static_cast<std::size_t>(width) + 1], 5.0f) << "wrote past the row";
          ASSERT_EQ(plainCounts[c], vectorCounts[c]);
        }
        // The plain kernel against the bytes themselves.
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < l.Channels; ++c) {
            // Agreement alone would let a mistake shared by both kernels pass, so the expected
            // value is put together here from single bytes: 18, 52 is 4660 with the high byte
            // first and 13330 with the low byte first.
            const std::uint8_t *p = src + static_cast<std::size_t>((x * l.Channels + c) * l.Bytes);
            const int v = l.Bytes == 1 ? p[0] : (l.Big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
            ASSERT_EQ(plain[c][static_cast<std::size_t>(x) + 1], static_cast<float>(v));
          }
      }
  }
}
