// The network commands' engine: x2 enlargement, the universal filter (block blending
// against a one-by-one reference of the position loop, sets, colour networks, selections),
// the neural demosaicing against a one-by-one reference, autoscan, back-projection, the
// network folder, stops, bad networks and bad images, twins and thread counts.
#include "colour/NeuralFilters.h"
#include "colour/NeuralNetwork.h"
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "measure/MosaicPattern.h"

#include <gtest/gtest.h>

#include "colour/NeuralDemosaicWindow.h"
#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::FileTest;
using testing_support::MakeImage;

namespace {

// Fixture that puts the process-wide state into a known condition before each test. Vector paths
// are on, the tanh table is built, four workers run and both stop flags are clear. The tests pass
// images through numbered slots and networks through files in the fixture's folder. Image slots,
// the loaded Network and the mosaic pattern are globals, so loops over cases call ResetAllSlots or
// refill their slots before each round.
class NeuralFiltersTest : public FileTest {
protected:
  NeuralFiltersTest() : FileTest("qn_nnfilter_") {}
  void SetUp() override {
    FileTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    BuildTanhTable();
    NetInitRandom = 0.5;
    SetParallelWorkerCount(4);
    AbortRequested = false;
    StopRequested = false;
  }
  // The thread-count test ends with three workers and the plain path forced, so both are undone
  // here before the base class cleans up.
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  std::string Path(const std::string &name) const { return (dir / name).string(); }
  // Binary mode keeps the carriage returns of the set files and the raw network bytes unchanged.
  // The temporary stream closes at the end of the statement, so the file is complete before a test
  // loads it.
  static void Save(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Expected values are worked out from MinValue and MaxValue, so a source image must pass through
  // here once its pixels are set and before a command reads it.
  static void Finish(int slot) { UpdateMinMax(slot); }
  // A random image with a smooth part and noise.
  static void RandomImage(int slot, int w, int h, int planes, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    MakeImage(slot, w, h, planes,
              [&](int x, int y, int p) { return 500.0f + 10.0f * x - 7.0f * y + 50.0f * p + u(rng); });
    Finish(slot);
  }
  // Plane numbers start at 1, so index 0 is skipped. The three planes are joined in order into one
  // vector for a single comparison.
  static std::vector<float> Bytes(int slot) {
    std::vector<float> all;
    for (int p = 1; p <= 3; ++p) {
      const Plane &pl = SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(p)];
      all.insert(all.end(), pl.begin(), pl.end());
    }
    return all;
  }
  // Compares bit patterns, which is stricter than ==: 0.0 and -0.0 count as different, and a NaN
  // equals an identical NaN. The size test comes first so that memcmp never reads past the shorter
  // vector.
  static bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  }
};

// A network of the type with random weights (seeded); zero weights when zero is set, then
// the output offsets given.
NeuralNetwork MakeNet(int type, int n, unsigned seed, bool zero = false, std::array<float, 4> outputOffsets = {}) {
  const int inputs = NNTypeInputs(type);
  // The weights are created in the global Network and then copied, so calling this overwrites
  // whatever network was loaded. Later edits touch only the copy, which reaches a command by being
  // written to a file.
  EXPECT_TRUE(InitNetworkWeights(n, n, inputs, type >= 10, seed));
  NeuralNetwork net = Network;
  net.NNNetworkType = type;
  if (type == 7 || type == 17)
    net.HiddenCount2 = 2;
  // With every weight at zero the outputs no longer depend on the pixels and equal the output
  // offsets. This lets tests state the expected image as a formula.
  if (zero) {
    std::fill(net.InputWeights.begin(), net.InputWeights.end(), 0.0f);
    std::fill(net.HiddenWeights.begin(), net.HiddenWeights.end(), 0.0f);
    std::fill(net.OutputWeights.begin(), net.OutputWeights.end(), 0.0f);
  }
  net.Offsets.Output = outputOffsets;
  return net;
}

// Returns the path so that saving can be nested in another expression. It uses EXPECT because the
// ASSERT macros need a function that returns void.
std::string SaveFilter(const std::string &path, const NeuralNetwork &net, bool demosaic = false) {
  EXPECT_TRUE(WriteNNFilterFile(path, net, demosaic));
  return path;
}

// ---- The one-by-one reference of the filter's position loop ----
void ReferenceFilter(int src, int dst, const std::string &file, const TImageRect &region, double scale) {
  int n = 0, a = 0, in = 0;
  ASSERT_TRUE(LoadNNFilterFile(file, n, a, in));
  const FIT &s = SlotImage[static_cast<size_t>(src)];
  const int w = s.Width, h = s.Height;
  // M is the middle of the image's value range and H half of its width times the scale. Network
  // inputs are divided by H and outputs multiplied by it, so a flat image, where H would be 0,
  // takes 1 instead.
  const double M = (static_cast<double>(s.MaxValue) + s.MinValue) / 2.0;
  double H = (static_cast<double>(s.MaxValue) - s.MinValue) / 2.0 * scale;
  if (!(H > 0))
    H = 1.0;
  // Results are held at 0.3 H below the image minimum, but the floor never rises above 0. A
  // minimum of 10 with H 100 gives -20, while a minimum of 100 with H 50 gives 0 and not 85.
  const float floorV = static_cast<float>(std::min(s.MinValue - 0.3 * H, 0.0));
  const int type = Network.NNNetworkType;
  const int inputs = std::clamp(Network.InputCount, 2, 60);
  // Right and Bottom are inclusive. Each position also writes the pixels to its right and below,
  // so the last position is one short of the edge. A region one pixel wide or high therefore has
  // no positions at all.
  const int x1 = region.Right - 1, y1 = region.Bottom - 1;
  TNNPlanes img = NNPlanesOfSlot(src);
  TNNWorkspace ws;
  ws.Fit(Network);
  for (int p = 1; p <= (s.IsColor ? 3 : 1); ++p) {
    float *d = SlotImage[static_cast<size_t>(dst)].Planes[static_cast<size_t>(p)].data();
    const float *pl = img.Plane[p - 1];
    for (int y = region.Top; y <= y1; ++y)
      for (int x = region.Left; x <= x1; ++x) {
        // A pixel without data counts as the middle value M. Neighbours that lack data or lie past
        // the right or bottom edge take the value of E. The left and top edges need no test, since
        // the offsets are only 0 or +1.
        const float E = IsValid(pl[y * w + x]) ? pl[y * w + x] : static_cast<float>(M);
        const auto nb = [&](int xx, int yy) {
          if (xx >= w || yy >= h)
            return E;
          const float v = pl[yy * w + xx];
          return IsValid(v) ? v : E;
        };
        // The base value C mixes a tenth of M with nine tenths of the mean of the 2x2 block, as 4
        // times 0.225 is 0.9. With M 100 and a block of 200 it is 10 + 180 = 190. Type 1 uses the
        // pixel alone in place of the block mean.
        const double C =
            type == 1 ? 0.1 * M + 0.9 * E
                      : 0.1 * M + 0.225 * (static_cast<double>(E) + nb(x + 1, y) + nb(x, y + 1) + nb(x + 1, y + 1));
        GatherNNInputs(img, p, x, y, inputs, C, H, false, static_cast<float>((E - C) / H), ws.NNInputs.data());
        // Despite the spacing, the last two arguments are separate comparisons, type < 3 and type
        // > 2, so exactly one of them is true.
        NNForward(Network, ws, inputs, Network.ActiveNeurons, type<3, type> 2);
        float r[4];
        for (int k = 0; k < 4; ++k)
          r[k] = static_cast<float>(ws.NNOutputs[static_cast<size_t>(k)] * H + C);
        const auto put = [&](int xx, int yy, float v) { d[yy * w + xx] = v < floorV ? floorV : v; };
        float &p00 = d[y * w + x];
        // An inner pixel is written four times: first r[3] plain, then r[2] averaged in, then r[1]
        // at 0.333, and r[0] at 0.25 last. The final shares are all close to a quarter: r[3] and
        // r[2] keep 0.75 * 0.667 / 2 = 0.250 each, r[1] has 0.75 * 0.333 = 0.250.
        put(x + 1, y + 1, r[3]);
        put(x, y + 1, x == 0 ? r[2] : (r[2] + d[(y + 1) * w + x]) / 2.0f);
        put(x + 1, y, y == 0 ? r[1] : 0.333f * r[1] + 0.667f * d[y * w + x + 1]);
        const float old = p00;
        // The special cases test for the image border, not for the region's edge. In a selection
        // that starts inside the image, the first row and column therefore blend with the source
        // pixels copied beforehand, which softens the transition.
        put(x, y, x == 0 && y == 0 ? r[0] : (x == 0 || y == 0) ? (r[0] + old) / 2.0f : 0.25f * r[0] + 0.75f * old);
      }
  }
}

// ---- x2 ----

TEST_F(NeuralFiltersTest, ZeroNetworkX2GivesTheBilinearEstimate) {
  NeuralNetwork net = MakeNet(3, 12, 7, true);
  const std::string file = Path("zero.nnw");
  ASSERT_TRUE(WriteNNWFile(file, net));
  struct Case {
    const char *name;
    int w, h;
  };
  for (const Case c : {Case{"1x1", 1, 1}, Case{"flat 3x2", 3, 2}, Case{"ramp 9x7", 9, 7}}) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    // The case name decides the content: without "ramp" in it the image is constant. Renaming a
    // case can therefore change what it tests.
    const bool flat = std::string(c.name).find("ramp") == std::string::npos;
    MakeImage(1, c.w, c.h, 1, [&](int x, int y, int) { return flat ? 42.0f : 100.0f + 3.0f * x + 5.0f * y * y; });
    Finish(1);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(UpscaleX2NN(1, 2, file, false));
    ASSERT_EQ(SlotImage[2].Width, 2 * c.w);
    ASSERT_EQ(SlotImage[2].Height, 2 * c.h);
    const auto v = [&](int x, int y) { return SlotImage[1].Planes[1][static_cast<size_t>(y * c.w + x)]; };
    for (int y = 0; y < 2 * c.h; ++y)
      for (int x = 0; x < 2 * c.w; ++x) {
        const float got = SlotImage[2].Planes[1][static_cast<size_t>(y * 2 * c.w + x)];
        ASSERT_TRUE(std::isfinite(got));
        // An odd output coordinate lies in the right or lower half of its source pixel and leans
        // towards that neighbour, an even one towards the other side. Output (5,2) of the ramp has
        // source (2,1) and neighbours (3,1), (2,0) and (3,0): (9*111 + 3*114 + 3*106 + 109) / 16 =
        // 110.5. Ramp pixels whose neighbours fall outside the image are only checked for being
        // finite.
        const int sx = x / 2, sy = y / 2, dx = x % 2 ? 1 : -1, dy = y % 2 ? 1 : -1;
        if (flat) {
          EXPECT_EQ(got, 42.0f) << x << "," << y;
        } else if (sx + dx >= 0 && sx + dx < c.w && sy + dy >= 0 && sy + dy < c.h) {
          // 9/16 centre, 3/16 the two direct neighbours, 1/16 the diagonal one.
          const double want =
              (9.0 * v(sx, sy) + 3.0 * v(sx + dx, sy) + 3.0 * v(sx, sy + dy) + v(sx + dx, sy + dy)) / 16.0;
          EXPECT_NEAR(got, std::max(want, static_cast<double>(SlotImage[1].MinValue)), 2e-3) << x << "," << y;
        }
      }
  }
}

TEST_F(NeuralFiltersTest, BuiltInX2IsFiniteAboveTheMinimumAndKeepsNoData) {
  RandomImage(1, 23, 17, 3, 5);
  // Index 40 in a 23 wide image is column 17 of row 1. Exactly the four output pixels made from
  // it, columns 34 and 35 of rows 2 and 3, must be NoData, and in plane 2 only. The limits were
  // taken before this change.
  SlotImage[1].Planes[2][40] = NoData;
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(UpscaleX2NN(1, 2, "", true));
  EXPECT_EQ(SlotImage[2].PlaneCount, 3);
  EXPECT_TRUE(SlotImage[2].IsColor);
  const int w2 = 46;
  for (int p = 1; p <= 3; ++p)
    for (size_t i = 0; i < SlotImage[2].Planes[static_cast<size_t>(p)].size(); ++i) {
      const float v = SlotImage[2].Planes[static_cast<size_t>(p)][i];
      // Goes back from an output index to the source pixel: column and row in the 46 wide result,
      // each halved.
      const int x = static_cast<int>(i % w2) / 2, y = static_cast<int>(i / w2) / 2;
      if (p == 2 && y * 23 + x == 40)
        EXPECT_EQ(v, NoData);
      else
        ASSERT_TRUE(std::isfinite(v) && v >= SlotImage[1].MinValue) << p << " " << i << " " << v;
    }
}

// ---- Universal filter ----

TEST_F(NeuralFiltersTest, BlockFilterMatchesThePositionLoop) {
  struct Case {
    const char *name;
    int type;
    int planes;
    bool selection;
    double scale;
  };
  const Case cases[] = {
      {"two layers, grey, whole", 3, 1, false, 1.0},      {"type 1 without offsets", 1, 1, false, 1.0},
      {"one layer, colour, selection", 13, 3, true, 0.7}, {"wide 60 inputs", 4, 1, true, 1.3},
      {"selection at the border", 3, 1, true, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    RandomImage(1, 37, 29, c.planes, 11);
    SlotImage[1].Planes[1][100] = NoData;
    const std::string file = SaveFilter(Path("f.nnf"), MakeNet(c.type, 15, 3));
    // Slot 2 receives the command's result and slot 3 the reference's. Both start as the same
    // copy, since old pixels enter the blend.
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(CopySlot(1, 3));
    TImageRect region{0, 0, 36, 28};
    // The region is chosen by the word "border" in the case name. That one reaches the last column
    // 36 and last row 28, the other lies well inside. The selection is set on slot 2, the
    // destination, not on the source.
    if (c.selection) {
      region = std::string(c.name).find("border") != std::string::npos ? TImageRect{20, 15, 36, 28}
                                                                       : TImageRect{5, 3, 22, 19};
      SlotHasWindow[2] = true;
      SlotMarks[2].Shape1Visible = true;
      SlotMarks[2].Shape1 = region;
    }
    ASSERT_TRUE(ApplyNNFilter(1, 2, file, c.selection, c.scale));
    ReferenceFilter(1, 3, file, region, c.scale);
    // Nothing outside the selection changes.
    for (int y = 0; y < 29; ++y)
      for (int x = 0; x < 37; ++x) {
        if (x >= region.Left && x <= region.Right && y >= region.Top && y <= region.Bottom)
          continue;
        ASSERT_EQ(SlotImage[2].Planes[1][static_cast<size_t>(y * 37 + x)],
                  SlotImage[1].Planes[1][static_cast<size_t>(y * 37 + x)])
            << x << "," << y;
      }
    // The comparison is exact, so the reference has to keep the same order of operations and the
    // same changes between float and double as the engine. Rewriting a formula in an algebraically
    // equal way can break it.
    for (int p = 1; p <= c.planes; ++p)
      for (size_t i = 0; i < SlotImage[2].Planes[static_cast<size_t>(p)].size(); ++i)
        ASSERT_EQ(SlotImage[2].Planes[static_cast<size_t>(p)][i], SlotImage[3].Planes[static_cast<size_t>(p)][i])
            << "plane " << p << " pixel " << i;
  }
}

TEST_F(NeuralFiltersTest, RgbSetAppliesOneNetworkPerPlane) {
  // Per-pixel networks (type 16) with zero weights: each plane becomes C + H * a_p.
  const float a[3] = {0.1f, -0.2f, 0.3f};
  std::vector<std::string> names;
  for (int p = 0; p < 3; ++p) {
    const std::string name = "net " + std::to_string(p) + ".nnf";
    // All four output offsets carry the same value, so the expected result does not depend on
    // which output the engine reads.
    SaveFilter(Path(name), MakeNet(16, 10, 1, true, {a[p], a[p], a[p], a[p]}));
    names.push_back(name);
  }
  for (const char *head : {"RGB:", "rgb:"}) {
    SCOPED_TRACE(head);
    // The set names its networks by file name alone, with a space inside and CRLF line ends, so
    // names are looked up beside the set file and must not be split at blanks. The head is
    // accepted in either case and is not counted as an entry.
    Save(Path("set.txt"), std::string(head) + " set\r\n" + names[0] + "\r\n" + names[1] + "\r\n" + names[2] + "\r\n");
    EXPECT_EQ(ReadNNSetFile(Path("set.txt")).size(), 3u);
    // A grey image uses only the first network of the set, as its single plane is checked against
    // a[0].
    for (const int planes : {3, 1}) {
      ResetAllSlots();
      MakeImage(1, 6, 5, planes, [](int x, int y, int p) { return 10.0f * x + y + 100.0f * p; });
      Finish(1);
      ASSERT_TRUE(CopySlot(1, 2));
      ASSERT_TRUE(ApplyNNFilter(1, 2, Path("set.txt"), false, 1.0));
      const FIT &s = SlotImage[1];
      const double M = (s.MaxValue + s.MinValue) / 2.0, H = (s.MaxValue - s.MinValue) / 2.0;
      for (int p = 1; p <= planes; ++p) {
        // Pixel 7 is column 1 of row 1. With M 127, H 27, e 111 and an offset of 0.1 the expected
        // value is 12.7 + 99.9 + 2.7 = 115.3.
        const float e = s.Planes[static_cast<size_t>(p)][7];
        EXPECT_NEAR(SlotImage[2].Planes[static_cast<size_t>(p)][7], 0.1 * M + 0.9 * e + H * a[p - 1], 1e-3)
            << planes << " planes, plane " << p;
      }
    }
  }
}

TEST_F(NeuralFiltersTest, ColourNetworkWritesAllThreePlanes) {
  // The offsets all differ, so exchanged outputs show up. The two middle ones also differ from
  // their mean 0.3, so using just one of them for green fails as well.
  const std::array<float, 4> o{0.5f, 0.2f, 0.4f, -0.25f};
  const std::string file = SaveFilter(Path("colour.nnf"), MakeNet(17, 10, 2, true, o));
  for (const int planes : {3, 1}) {
    ResetAllSlots();
    MakeImage(1, 5, 4, planes, [](int x, int y, int p) { return 10.0f * x + y + 50.0f * p; });
    Finish(1);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(ApplyNNFilter(1, 2, file, false, 1.0));
    const double M = (SlotImage[1].MaxValue + SlotImage[1].MinValue) / 2.0;
    const double H = (SlotImage[1].MaxValue - SlotImage[1].MinValue) / 2.0;
    for (size_t i = 0; i < 20; ++i) {
      // A colour network works around M itself, not around a local base value. Output 0 gives
      // plane 1, the mean of outputs 1 and 2 plane 2, and output 3 plane 3. A one-plane image
      // receives the value that plane 2 would get.
      if (planes == 3) {
        EXPECT_NEAR(SlotImage[2].Planes[1][i], o[0] * H + M, 1e-3);
        EXPECT_NEAR(SlotImage[2].Planes[2][i], (o[1] + o[2]) / 2 * H + M, 1e-3);
        EXPECT_NEAR(SlotImage[2].Planes[3][i], o[3] * H + M, 1e-3);
      } else {
        EXPECT_NEAR(SlotImage[2].Planes[1][i], M + H * (o[1] + o[2]) / 2, 1e-3);
      }
    }
  }
}

// A flat image has a value range of zero, which must not become a division by zero. Size 1 has no
// room for a 2x2 block, and size 2 has room for just one. The small tolerance allows for rounding
// in 0.1 * 7 + 0.9 * 7.
TEST_F(NeuralFiltersTest, FlatAndTinyImagesGiveCopiesNotNaN) {
  const std::string file = SaveFilter(Path("zero.nnf"), MakeNet(6, 10, 2, true));
  for (const int size : {1, 2, 5}) {
    ResetAllSlots();
    MakeImage(1, size, size, 1, [](int, int, int) { return 7.0f; });
    Finish(1);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(ApplyNNFilter(1, 2, file, false, 1.0));
    for (float v : SlotImage[2].Planes[1])
      EXPECT_NEAR(v, 7.0f, 1e-5) << size;
  }
}

// ---- Bad networks, stops ----

TEST_F(NeuralFiltersTest, BadNetworksLeaveTheImagesAlone) {
  RandomImage(1, 12, 10, 3, 4);
  const std::string good = NNFilterBytes(MakeNet(3, 12, 1), false);
  Save(Path("cut.nnf"), good.substr(0, good.size() / 2));
  // The length 8 is given because the literal contains zero bytes. Without it the string would end
  // after the first byte.
  Save(Path("absurd.nnf"), std::string("\x03\x00\x00\x00\xff\xff\xff\x7f", 8) + std::string(64, '\0'));
  Save(Path("empty.nnw"), "");
  // One set has too few names, the other has three names with no files behind them. Both must fail
  // as a whole without applying anything.
  Save(Path("set.txt"), "RGB:\nonly-one.nnf\n");
  Save(Path("set2.txt"), "RGB:\na.nnf\nb.nnf\nc.nnf\n");
  struct Case {
    const char *name;
    int which; // 0 filter, 1 x2, 2 debayer
    std::string file;
  };
  const Case cases[] = {
      {"cut filter", 0, Path("cut.nnf")},
      {"absurd count", 0, Path("absurd.nnf")},
      {"missing file", 0, Path("none.nnf")},
      {"short set", 0, Path("set.txt")},
      {"set of missing files", 0, Path("set2.txt")},
      {"empty x2", 1, Path("empty.nnw")},
      {"cut debayer", 2, Path("cut.nnf")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Slot 2 is renewed and the message list cleared for each case, so the counts and comparisons
    // below concern this case alone.
    ASSERT_TRUE(CopySlot(1, 2));
    const std::vector<float> before1 = Bytes(1), before2 = Bytes(2);
    const int w2 = SlotImage[2].Width;
    messages.clear();
    bool ok = true;
    if (c.which == 0)
      ok = ApplyNNFilter(1, 2, c.file, false, 1.0);
    else if (c.which == 1)
      ok = UpscaleX2NN(1, 2, c.file, false);
    else {
      // Demosaicing gets a one-plane image of the same size as the three-plane slot 2, so that the
      // shapes agree and the cut network is what makes it fail.
      MakeImage(3, 12, 10, 1, [](int x, int y, int) { return float(x * y); });
      Finish(3);
      ok = DebayerNN(3, 2, c.file);
    }
    EXPECT_FALSE(ok);
    // Each failure must produce exactly one message, with the same German wording whether the file
    // is missing, cut or empty. Changing that text means changing this test.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("konnte nicht geöffnet werden!"), std::string::npos) << messages[0];
    EXPECT_TRUE(SameBits(Bytes(1), before1));
    EXPECT_TRUE(SameBits(Bytes(2), before2));
    EXPECT_EQ(SlotImage[2].Width, w2);
  }
}

TEST_F(NeuralFiltersTest, StopsEndTheWorkAndLeaveTheX2ResultUntouched) {
  RandomImage(1, 40, 60, 1, 9);
  ASSERT_TRUE(CopySlot(1, 2));
  int pumps = 0;
  Hooks().processPendingEvents = [&] {
    // The first pump passes and the second raises both flags, so the stop arrives while the work
    // is under way.
    if (++pumps == 2) {
      AbortRequested = true;
      StopRequested = true;
    }
  };
  EXPECT_FALSE(UpscaleX2NN(1, 2, "", true));
  // The width must still be 40, not 80: an interrupted enlargement does not replace the target
  // image.
  EXPECT_EQ(SlotImage[2].Width, 40); // the copy as it was
  // Counting restarts so that the flags are raised again during the filter run, even if the
  // command clears them on entry.
  pumps = 0;
  const std::string file = SaveFilter(Path("f.nnf"), MakeNet(3, 10, 1));
  EXPECT_FALSE(ApplyNNFilter(1, 2, file, false, 1.0));
  // The source vanishing during a pump ends the work too.
  Hooks().processPendingEvents = [] { FreeSlot(1); };
  ASSERT_TRUE(CopySlot(2, 1));
  EXPECT_FALSE(ApplyNNFilter(1, 2, file, false, 1.0));
}

// ---- Twins and threads ----

TEST_F(NeuralFiltersTest, SameBytesOnAnyThreadCountAndOnThePlainPath) {
  RandomImage(1, 41, 35, 3, 21);
  MakeImage(4, 41, 35, 1, [](int x, int y, int) { return float((x * 7 + y * 13) % 50 + 100 * ((x + y) & 1)); });
  Finish(4);
  MosaicPattern = {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}};
  RowMode = 1;
  const std::string filter = SaveFilter(Path("f.nnf"), MakeNet(13, 14, 8));
  // The network is created as type 2 to get that type's input count and is then relabelled as type
  // 1. Both demosaic types take the same window of inputs and differ only in how the four outputs
  // are used.
  const std::string debayer = SaveFilter(Path("d.nnb"), [] {
    NeuralNetwork n = MakeNet(2, 12, 6);
    n.NNNetworkType = 1;
    return n;
  }());
  // Rebuilds all images from fixed seeds and formulas before running the three commands, so two
  // runs can differ only through the worker count or the code path.
  const auto run = [&](int workers, bool plain) {
    SetParallelWorkerCount(workers);
    ForcePlainPaths(plain);
    std::vector<float> all;
    ResetAllSlots();
    RandomImage(1, 41, 35, 3, 21);
    MakeImage(4, 41, 35, 1, [](int x, int y, int) { return float((x * 7 + y * 13) % 50 + 100 * ((x + y) & 1)); });
    Finish(4);
    EXPECT_TRUE(CopySlot(1, 2));
    EXPECT_TRUE(UpscaleX2NN(1, 2, "", true));
    all = Bytes(2);
    EXPECT_TRUE(CopySlot(1, 2));
    EXPECT_TRUE(ApplyNNFilter(1, 2, filter, false, 1.0));
    const std::vector<float> f = Bytes(2);
    all.insert(all.end(), f.begin(), f.end());
    EXPECT_TRUE(CopySlot(1, 3));
    // Every result plane starts as the raw mosaic. The demosaicing leaves a border unwritten and,
    // for type 1, reads pixels of the result, so the starting content is part of the compared
    // bytes.
    for (int p = 1; p <= 3; ++p)
      SlotImage[3].Planes[static_cast<size_t>(p)] = SlotImage[4].Planes[1];
    EXPECT_TRUE(DebayerNN(4, 3, debayer));
    const std::vector<float> d = Bytes(3);
    all.insert(all.end(), d.begin(), d.end());
    return all;
  };
  const std::vector<float> one = run(1, false);
  EXPECT_TRUE(SameBits(one, run(4, false)));
  // Equal bits are required of the plain path too, so a change to the vector code's rounding has
  // to be made in its plain twin as well.
  EXPECT_TRUE(SameBits(one, run(3, true)));
}

// ---- Neural demosaicing ----

void ReferenceDebayer(int raw, int res, const std::string &file) {
  int n = 0, a = 0, in = 0;
  ASSERT_TRUE(LoadNNFilterFile(file, n, a, in));
  const FIT &r = SlotImage[static_cast<size_t>(raw)];
  const int w = r.Width, h = r.Height;
  double S = (r.MaxValue - static_cast<double>(r.MinValue)) / 2.0;
  if (!(S > 0))
    S = 1.0;
  const float *R = r.Planes[1].data();
  float *P[4] = {nullptr, SlotImage[static_cast<size_t>(res)].Planes[1].data(),
                 SlotImage[static_cast<size_t>(res)].Planes[2].data(),
                 SlotImage[static_cast<size_t>(res)].Planes[3].data()};
  TNNWorkspace ws;
  ws.Fit(Network);
  const auto window = test::DemosaicWindow();
  // Visits the red and blue sites only. The three-pixel margin leaves room for the window. Column
  // 1 tells whether column 3 is green: in row 4 of an RGGB mosaic it is, so x starts at 4, in row
  // 3 it is blue and x starts at 3.
  for (int y = 3; y <= h - 4; ++y)
    for (int x = MosaicCodeAt(1, y) == 1 ? 4 : 3; x <= w - 4; x += 2) {
      const int code = MosaicCodeAt(x, y);
      // First pass over the window: sum and count per colour code. The inputs need the finished
      // means, so they are filled in a second pass.
      double sum[6] = {}, cnt[6] = {};
      for (const test::WindowOffset &o : window) {
        const int c = MosaicCodeAt(x + o.dx, y + o.dy);
        sum[c] += R[(y + o.dy) * w + x + o.dx];
        cnt[c] += 1;
      }
      for (int k = 0; k < 37; ++k) {
        const int xx = x + window[static_cast<size_t>(k)].dx, yy = y + window[static_cast<size_t>(k)].dy;
        const int c = MosaicCodeAt(xx, yy);
        // Each input is the pixel less the mean of its own colour in the window, in units of S. A
        // value of 700 with mean 500 and S 400 gives 0.5. This removes both brightness and colour
        // balance from what the network sees.
        ws.NNInputs[static_cast<size_t>(k)] = static_cast<float>((R[yy * w + xx] - sum[c] / cnt[c]) / S);
      }
      NNForward(Network, ws, 36, Network.ActiveNeurons, false, true);
      const float *o = ws.NNOutputs.data();
      // Colour codes run 0 to 2 but planes 1 to 3, so code 0 belongs to plane 1 and code 2 to
      // plane 3. The opposite plane is the other one of the two.
      const int own = code == 0 ? 1 : 3, opp = own == 1 ? 3 : 1;
      const int i = y * w + x;
      if (Network.NNNetworkType == 1) {
        P[2][i] = static_cast<float>(sum[1] / cnt[1] + S * ((o[0] + o[1]) / 2.0));
        P[opp][i] = static_cast<float>(sum[opp == 1 ? 0 : 2] / cnt[opp == 1 ? 0 : 2] + S * ((o[2] + o[3]) / 2.0));
        // The pixel above the site is green and still lacks red and blue. Its left, right and
        // upper neighbours are sites handled in earlier rows and the lower one was just completed,
        // so this step relies on the rows running downwards.
        const int g = i - w;
        for (const int q : {1, 3}) {
          float d[4] = {P[q][g + w] - P[2][g + w], P[q][g + 1] - P[2][g + 1], P[q][g - 1] - P[2][g - 1],
                        P[q][g - w] - P[2][g - w]};
          // Takes the mean of the two middle colour differences, dropping the smallest and the
          // largest. Differences 4, -1, 2 and 10 sum to 15, and (15 + 1 - 10) / 2 = 3. The sum is
          // formed before sorting because the order of float additions can change the last bit.
          const float sum4 = d[0] + d[1] + d[2] + d[3];
          std::sort(d, d + 4);
          P[q][g] = P[2][g] + (sum4 - d[0] - d[3]) / 2.0f;
        }
      } else {
        // Type 2 predicts green at the site and the site's own colour at the pixels to the right,
        // below and diagonally below. The diagonal one is a site of the other colour, so the red
        // and blue sites fill each other's gaps.
        const double m = sum[code] / cnt[code];
        P[2][i] = static_cast<float>(o[0] * S + sum[1] / cnt[1]);
        P[own][i + 1] = static_cast<float>(o[1] * S + m);
        P[own][i + w] = static_cast<float>(o[2] * S + m);
        P[own][i + w + 1] = static_cast<float>(o[3] * S + m);
      }
    }
}

TEST_F(NeuralFiltersTest, DebayerTypesOneAndTwoMatchThePositionLoop) {
  struct Case {
    const char *name;
    int type;
    std::array<std::array<int, 2>, 4> pattern;
  };
  const Case cases[] = {
      {"type 1 RGGB", 1, {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}}},
      {"type 2 RGGB", 2, {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}}},
      {"type 1 GBRG", 1, {{{1, 2}, {0, 1}, {-1, -1}, {-1, -1}}}},
      {"type 2 GRBG", 2, {{{1, 0}, {2, 1}, {-1, -1}, {-1, -1}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 2; ++k)
        MosaicPattern[static_cast<size_t>(r)][static_cast<size_t>(k)] =
            c.pattern[static_cast<size_t>(r)][static_cast<size_t>(k)];
    // Pattern and row mode are globals that MosaicCodeAt works from, so the engine and the
    // reference see the same mosaic. The -1 rows of each pattern are not part of the 2x2 cell.
    RowMode = 1;
    NeuralNetwork net = MakeNet(2, 11, 5);
    net.NNNetworkType = c.type;
    // File ending and demosaic flag follow the type: type 2 is written as a demosaic file, type 1
    // as an ordinary filter file.
    const std::string file = SaveFilter(Path(c.type == 2 ? "d.nnb" : "d.nnf"), net, c.type == 2);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1000);
    MakeImage(1, 26, 21, 1, [&](int, int, int) { return u(rng); });
    Finish(1);
    for (const int slot : {2, 3}) {
      MakeImage(slot, 26, 21, 3, [](int, int, int) { return 0.0f; });
      // Both result slots begin with the raw mosaic in all planes, as type 1 needs, and so the
      // untouched border compares equal too.
      for (int p = 1; p <= 3; ++p)
        SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(p)] = SlotImage[1].Planes[1];
    }
    ASSERT_TRUE(DebayerNN(1, 2, file));
    ReferenceDebayer(1, 3, file);
    for (int p = 1; p <= 3; ++p)
      for (size_t i = 0; i < SlotImage[2].Planes[1].size(); ++i)
        ASSERT_EQ(SlotImage[2].Planes[static_cast<size_t>(p)][i], SlotImage[3].Planes[static_cast<size_t>(p)][i])
            << "plane " << p << " pixel " << i;
  }
}

TEST_F(NeuralFiltersTest, DebayerReadsInputKWhereTheDemosaicWindowPutsIt) {
  // A network that sees input k alone: every first-layer weight of another input is zero.
  // On an RGGB mosaic of distinct values each site's result is then the network's answer to
  // the pixel at window position k less the mean of its colour over the 37 positions, so a
  // position read from another place, or a mean over other positions, shows.
  MosaicPattern = {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}};
  RowMode = 1;
  const int w = 17, h = 15;
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(0, 1000);
  MakeImage(1, w, h, 1, [&](int, int, int) { return u(rng); });
  Finish(1);
  const FIT &raw = SlotImage[1];
  const double S = (raw.MaxValue - static_cast<double>(raw.MinValue)) / 2.0;
  const auto window = test::DemosaicWindow();
  for (const int k : {0, 2, 9, 13, 21, 23, 26, 27, 30, 31, 34, 36}) {
    SCOPED_TRACE(::testing::Message() << "input " << k);
    NeuralNetwork net = MakeNet(2, 8, 17 + static_cast<unsigned>(k));
    // Rows run up to and including NeuronCount, hence the <=. Leaving one out would let other
    // inputs influence the result.
    for (int i = 0; i <= net.NeuronCount; ++i)
      for (int j = 0; j < net.RowWidth; ++j)
        if (j != k)
          net.InputRow(i)[j] = 0.0f;
    const std::string file = SaveFilter(Path("one.nnb"), net, true);
    // Zeros will do as a start here, since type 2 does not read the result planes and only pixels
    // it writes are checked.
    MakeImage(2, w, h, 3, [](int, int, int) { return 0.0f; });
    ASSERT_TRUE(DebayerNN(1, 2, file));
    // Works with the network that DebayerNN has just loaded into the global, so this must come
    // after that call. Loading anything in between would make the expected values wrong.
    TNNWorkspace ws;
    ws.Fit(Network);
    for (int y = 3; y <= h - 4; ++y)
      for (int x = y % 2 == 0 ? 4 : 3; x <= w - 4; x += 2) {
        const int own = y % 2 == 0 ? 0 : 2; // plane index of the site's colour: red or blue
        // Guards the parity rule used for the start column and for own: even rows hold red sites
        // and odd rows blue ones.
        ASSERT_EQ(MosaicCodeAt(x, y), own);
        double sum[3] = {}, count[3] = {};
        for (const test::WindowOffset &o : window) {
          const int c = MosaicCodeAt(x + o.dx, y + o.dy);
          sum[c] += raw.Planes[1][static_cast<size_t>((y + o.dy) * w + x + o.dx)];
          count[c] += 1;
        }
        const test::WindowOffset at = window[static_cast<size_t>(k)];
        const int c = MosaicCodeAt(x + at.dx, y + at.dy);
        // The other inputs may stay at zero because their weights are zero, so their real values
        // could not change the answer.
        ws.NNInputs.fill(0.0f);
        ws.NNInputs[static_cast<size_t>(k)] = static_cast<float>(
            (raw.Planes[1][static_cast<size_t>((y + at.dy) * w + x + at.dx)] - sum[c] / count[c]) / S);
        NNForward(Network, ws, 36, Network.ActiveNeurons, false, true);
        const float *o = ws.NNOutputs.data();
        const size_t i = static_cast<size_t>(y * w + x);
        const FIT &res = SlotImage[2];
        const Plane &ownPlane = res.Planes[static_cast<size_t>(own + 1)];
        const double ownMean = sum[own] / count[own];
        EXPECT_FLOAT_EQ(res.Planes[2][i], static_cast<float>(o[0] * S + sum[1] / count[1])) << x << "," << y;
        EXPECT_FLOAT_EQ(ownPlane[i + 1], static_cast<float>(o[1] * S + ownMean)) << x << "," << y;
        EXPECT_FLOAT_EQ(ownPlane[i + w], static_cast<float>(o[2] * S + ownMean)) << x << "," << y;
        EXPECT_FLOAT_EQ(ownPlane[i + w + 1], static_cast<float>(o[3] * S + ownMean)) << x << "," << y;
      }
  }
}

// On a constant mosaic each colour mean is exactly 300 and each input 0. With zero weights the
// results must be exactly 300, so no tolerance is allowed.
TEST_F(NeuralFiltersTest, DebayerOfAFlatMosaicStaysFlatAndTheServiceIsInstalled) {
  MosaicPattern = {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}};
  RowMode = 1;
  NeuralNetwork net = MakeNet(2, 10, 5, true);
  const std::string file = SaveFilter(Path("zero.nnb"), net, true);
  MakeImage(1, 12, 12, 1, [](int, int, int) { return 300.0f; });
  Finish(1);
  MakeImage(2, 12, 12, 3, [](int, int, int) { return 300.0f; });
  // The service is a global that must be empty until it is installed. The last line of the test
  // clears it again, otherwise a repeated run in the same process would fail here.
  EXPECT_FALSE(NeuralDemosaicService());
  InstallNeuralDemosaic();
  ASSERT_TRUE(NeuralDemosaicService()(1, 2, file));
  for (int p = 1; p <= 3; ++p)
    for (float v : SlotImage[2].Planes[static_cast<size_t>(p)])
      EXPECT_EQ(v, 300.0f);
  // A result of the wrong shape is refused.
  MakeImage(3, 12, 11, 3, [](int, int, int) { return 0.0f; });
  EXPECT_FALSE(DebayerNN(1, 3, file));
  NeuralDemosaicService() = nullptr;
}

// ---- Autoscan ----

TEST_F(NeuralFiltersTest, AutoscanFillsEveryPixelWithinTheRange) {
  for (const int planes : {1, 3}) {
    SCOPED_TRACE(planes);
    ResetAllSlots();
    MakeImage(1, 31, 24, planes, [](int x, int y, int p) {
      return 200.0f + 100.0f * std::sin(x * 0.4f) * std::cos(y * 0.3f) + 10.0f * p;
    });
    Finish(1);
    ASSERT_TRUE(CopySlot(1, 2));
    bool shown = false;
    TAutoscanParams params;
    params.Quality = 1;
    params.Neurons = 10;
    ASSERT_TRUE(AutoscanX2(1, 2, params, 77, [&] { shown = true; }));
    EXPECT_TRUE(shown);
    ASSERT_EQ(SlotImage[2].Width, 62);
    ASSERT_EQ(SlotImage[2].Height, 48);
    // The spiral leaves no pixel at its start value 0 (all source values are above 90).
    for (int p = 1; p <= planes; ++p)
      for (size_t i = 0; i < SlotImage[2].Planes[static_cast<size_t>(p)].size(); ++i) {
        const float v = SlotImage[2].Planes[static_cast<size_t>(p)][i];
        ASSERT_TRUE(v >= SlotImage[1].MinValue && v <= SlotImage[1].MaxValue) << p << " " << i << " " << v;
      }
  }
}

TEST_F(NeuralFiltersTest, AutoscanRefusesFlatAndTinyImagesBeforeMakingAnything) {
  struct Case {
    const char *name;
    int w, h;
    bool flat;
  };
  // The 9 wide image is a ramp, so its size and not a lack of contrast must cause the refusal.
  for (const Case c : {Case{"flat", 20, 20, true}, Case{"9 wide", 9, 40, false}, Case{"1x1", 1, 1, false}}) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    MakeImage(1, c.w, c.h, 1, [&](int x, int y, int) { return c.flat ? 5.0f : float(x + y); });
    Finish(1);
    ASSERT_TRUE(CopySlot(1, 2));
    messages.clear();
    EXPECT_FALSE(AutoscanRefusal(1).empty());
    EXPECT_FALSE(AutoscanX2(1, 2, {}, 1));
    // The refusal gives one message, keeps the target's width and leaves just the two images made
    // here, so no scratch slot has been taken.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(SlotImage[2].Width, c.w);
    EXPECT_EQ(CountImages(), 2);
  }
}

// ---- Back-projection ----

TEST_F(NeuralFiltersTest, BackProjectionSoftThreshold) {
  struct Case {
    float r, g, t, want;
  };
  // The correction g is shrunk towards zero by t and then subtracted from r. With r 10, g 5 and t
  // 2 the result is 10 - 3 = 7, and with g -5 it is 13. A g of size t or less, including exactly
  // -2, changes nothing, and t 0 subtracts all of g.
  for (const Case c :
       {Case{10, 5, 2, 7}, Case{10, -5, 2, 13}, Case{10, 1.5f, 2, 10}, Case{10, -2, 2, 10}, Case{10, 2.5f, 0, 7.5f}}) {
    EXPECT_EQ(SoftThresholdCorrection(c.r, c.g, c.t), c.want) << c.r << " " << c.g << " " << c.t;
  }
  RandomImage(1, 20, 16, 1, 2);
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(Enlarge2xBackProjection(1, 2, 3));
  EXPECT_EQ(SlotImage[2].Width, 40);
  EXPECT_EQ(SlotImage[2].Height, 32);
  EXPECT_EQ(CountImages(), 2); // the scratch images are gone
}

// ---- The network folder ----

TEST_F(NeuralFiltersTest, FolderScanBuildsTheMenuModel) {
  namespace fs = std::filesystem;
  const fs::path f = dir / "nets";
  fs::create_directories(f / ".old");
  fs::create_directories(f / "Mond und Sterne");
  // This folder stays empty and must not show up as a submenu in the second scan.
  fs::create_directories(f / "leer");
  Save((f / ".old" / "alt.nnf").string(), "x");
  Save((f / "x2 groß.nnw").string(), "x");
  Save((f / "readme.txt").string(), "x");
  // Without .nnf files the filter menu is empty; .old is ignored.
  TNNMenuModel m = ScanNNFolder(f.string());
  EXPECT_TRUE(m.Filters.empty());
  EXPECT_TRUE(m.FilterFolders.empty());
  ASSERT_EQ(m.X2Networks.size(), 1u);
  EXPECT_EQ(m.X2Networks[0].Caption, "x2 groß");
  // Files are added after the first scan, so the second call must read the folder afresh. The
  // ending counts in capitals too, and the caption keeps brackets and umlauts.
  Save((f / "Schärfen [stark].NNF").string(), "x");
  Save((f / "a.nnf").string(), "x");
  Save((f / "Mond und Sterne" / "m1.nnf").string(), "x");
  // The ending that counts is the last one, so this file is not a filter and the folder keeps a
  // single item.
  Save((f / "Mond und Sterne" / "m2.nnf.old").string(), "x");
  m = ScanNNFolder(f.string());
  ASSERT_EQ(m.Filters.size(), 2u);
  // Capital S comes before small a, so the order distinguishes case.
  EXPECT_EQ(m.Filters[0].Caption, "Schärfen [stark]");
  EXPECT_EQ(m.Filters[1].Caption, "a");
  ASSERT_EQ(m.FilterFolders.size(), 1u);
  EXPECT_EQ(m.FilterFolders[0].Caption, "Mond und Sterne");
  ASSERT_EQ(m.FilterFolders[0].Items.size(), 1u);
  const int tag = m.FilterFolders[0].Items[0].Tag;
  // Items in subfolders have tags above 1000. One lookup turns both these and top-level tags back
  // into full paths, and a tag that no item has gives an empty name.
  EXPECT_GT(tag, 1000);
  EXPECT_EQ(NNFilterFileForTag(m, tag), (f / "Mond und Sterne" / "m1.nnf").string());
  EXPECT_EQ(NNFilterFileForTag(m, m.Filters[0].Tag), (f / "Schärfen [stark].NNF").string());
  EXPECT_EQ(NNFilterFileForTag(m, 777), "");
  // A folder that does not exist gives an empty model and no exception.
  EXPECT_TRUE(ScanNNFolder((dir / "missing").string()).Filters.empty());
  EXPECT_TRUE(ScanNNFolder("").X2Networks.empty());
}

} // namespace
