// The frequency filter's engine: the measured spectrum (1-D and 2-D), "&Berechnen" without
// edits giving the image back, the bright-excess restore, the equaliser's three types, the
// 2-D filter beside numpy's rfft2, ".qfg" files written, stretched, refused and applied
// without the dialog, no free slot, and the same bits on any number of workers.
#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/FrequencyCurves.h"

#include <gtest/gtest.h>

#include "support/peak_memory.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

std::size_t Sz(int v) {
  return static_cast<std::size_t>(v);
}

float Lunar(int x, int y, int p) {
  const unsigned hsh = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                       (static_cast<unsigned>(p) * 83492791u);
  return static_cast<float>(1000.0 + 400.0 * std::sin(0.21 * x + p) * std::cos(0.13 * y) +
                            150.0 * std::exp(-((x - 20.0) * (x - 20.0) + (y - 15.0) * (y - 15.0)) / 30.0) +
                            static_cast<double>((hsh * 2654435761u) % 97u));
}

std::string FormatGain(double g) {
  std::ostringstream out;
  out.precision(17);
  out << g;
  return out.str();
}

class FrequencyCurvesTest : public testing_support::FileTest {
protected:
  FrequencyCurvesTest() : FileTest("quenlith_qfg_") {}
  void SetUp() override {
    FileTest::SetUp();
    FrequencyCurves = TFrequencyCurves{};
    FFTOuterMargin = 8;
  }
  void TearDown() override {
    FreeFilterWorkSlot();
    FrequencyCurves = TFrequencyCurves{};
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  static FIT &Img(int slot) { return SlotImage[Sz(slot)]; }
  static double Range(int slot) {
    UpdateMinMax(slot);
    return Img(slot).MaxValue - Img(slot).MinValue;
  }
  std::string Write(const std::string &name, const std::string &text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// ---- "&Berechnen" without edits ----

struct IdentityCase {
  const char *Name;
  bool TwoD, HorVert, Additive;
  int Planes, W, H;
};

TEST_F(FrequencyCurvesTest, BerechnenWithoutEditsGivesTheImageBack) {
  const IdentityCase cases[] = {
      {"1-D rows, grey", false, false, false, 1, 45, 30},
      {"1-D rows and columns, grey", false, true, false, 1, 64, 33},
      {"1-D additive, RGB", false, true, true, 3, 40, 28},
      {"2-D grey", true, false, false, 1, 50, 36},
      {"2-D RGB", true, false, false, 3, 41, 27},
  };
  for (const IdentityCase &c : cases) {
    SCOPED_TRACE(c.Name);
    MakeImage(1, c.W, c.H, c.Planes, Lunar);
    ASSERT_TRUE(CopySlot(1, 2));
    TFrequencyFilterOptions o;
    o.TwoD = c.TwoD;
    o.HorizontalAndVertical = c.HorVert;
    o.Additive = c.Additive;
    ASSERT_TRUE(ComputeFilterSpectrum(1, o));
    ASSERT_TRUE(ComputeFrequencyFilter(1, 2, o));
    const double tolerance = 2e-5 * Range(1);
    // The 2-D transform draws the two pixels inside each edge towards the local mean (its
    // continuation without a jump); everything inside them comes back.
    const int edge = c.TwoD ? 2 : 0;
    for (int p = 1; p <= c.Planes; ++p)
      for (int y = edge; y < c.H - edge; ++y)
        for (int x = edge; x < c.W - edge; ++x) {
          const std::size_t i = Sz(y * c.W + x);
          ASSERT_NEAR(Img(2).Planes[Sz(p)][i], Img(1).Planes[Sz(p)][i], tolerance)
              << "plane " << p << " " << x << "," << y;
        }
    FreeFilterWorkSlot();
    FreeSlot(2);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(FrequencyCurvesTest, OneDCurveLengthFollowsTheRadix2LengthOfTheRows) {
  MakeImage(1, 1000, 200, 1, Lunar);
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  EXPECT_EQ(FrequencyCurves.CurveLength, 513);
  EXPECT_EQ(FrequencyCurves.TargetCurve, FrequencyCurves.RefSpectrum);
  EXPECT_EQ(FrequencyCurves.BaseCurve, FrequencyCurves.RefSpectrum);
  EXPECT_GE(FrequencyCurves.CurveMax, 0.01);
  // A flat zero image: the top of the graph is held at 0.01.
  MakeImage(1, 16, 4, 1, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  EXPECT_EQ(FrequencyCurves.CurveMax, 0.01);
}

TEST_F(FrequencyCurvesTest, TwoDCurveLengthIsHalfTheLargerSpectrumSide) {
  MakeImage(1, 50, 36, 1, Lunar);
  TFrequencyFilterOptions o;
  o.TwoD = true;
  ASSERT_TRUE(ComputeFilterSpectrum(1, o));
  const int s = FrequencyCurves.FilterWorkSlot;
  ASSERT_GT(s, 1);
  EXPECT_EQ(FrequencyCurves.CurveLength, std::max(Img(s).Width, Img(s).Height) / 2);
  // The zero-frequency bin holds the mean of the image.
  double mean = 0;
  for (float v : Img(1).Planes[1])
    mean += v;
  mean /= static_cast<double>(Img(1).Planes[1].size());
  EXPECT_NEAR(FrequencyCurves.RefSpectrum[0], mean, 1e-2 * mean);
  // A second measurement replaces the work slot.
  ASSERT_TRUE(ComputeFilterSpectrum(1, o));
  EXPECT_FALSE(IsUsedSlot(s) && s != FrequencyCurves.FilterWorkSlot);
}

TEST_F(FrequencyCurvesTest, BrightPixelsKeepTheirExcessOverTheLastOrdinaryPixel) {
  // Stars on a background: after a low pass each star pixel stands exactly as far above the
  // filtered background as it stood above the last ordinary pixel of its row.
  const auto stars = [](int x, int y, int p) {
    float v = Lunar(x, y, p);
    // Not at the row ends, whose values also start and end the row's continuation.
    if ((x * 7 + y * 3) % 23 == 0 && x > 0 && x < 54)
      v += 30000.0f + 50.0f * x;
    return v;
  };
  MakeImage(1, 60, 20, 1, stars);
  ASSERT_TRUE(CopySlot(1, 2));
  TFrequencyFilterOptions o;
  o.LeaveOutBright = true;
  o.HorizontalAndVertical = false;
  ASSERT_TRUE(ComputeFilterSpectrum(1, o));
  for (int k = 0; k < FrequencyCurves.CurveLength; ++k)
    FrequencyCurves.TargetCurve[Sz(k)] *= std::exp(-k / 40.0);
  ASSERT_TRUE(ComputeFrequencyFilter(1, 2, o));
  // The same rows with every bright pixel replaced by the last ordinary one: its filtered
  // values are what lies under the stars.
  MakeImage(3, 60, 20, 1, stars);
  int bright = 0;
  for (int y = 0; y < 20; ++y) {
    const float clip = FrequencyCurves.BrightClip[1][Sz(y)];
    float last = 0.0f;
    for (int x = 0; x < 60; ++x) {
      float &v = Img(3).Planes[1][Sz(y * 60 + x)];
      if (v > clip) {
        v = last;
        ++bright;
      } else
        last = v;
    }
  }
  ASSERT_GT(bright, 20);
  ASSERT_TRUE(CopySlot(3, 4));
  ASSERT_TRUE(ComputeFrequencyFilter(3, 4, TFrequencyFilterOptions{false, 8, false, false, false}));
  for (int y = 0; y < 20; ++y) {
    const float clip = FrequencyCurves.BrightClip[1][Sz(y)];
    float last = 0.0f;
    for (int x = 0; x < 60; ++x) {
      const std::size_t i = Sz(y * 60 + x);
      const float v = Img(1).Planes[1][i];
      if (v > clip)
        EXPECT_NEAR(Img(2).Planes[1][i] - Img(4).Planes[1][i], v - last, 1e-6 * v) << x << "," << y;
      else {
        last = v;
        EXPECT_NEAR(Img(2).Planes[1][i], Img(4).Planes[1][i], 1e-3f) << x << "," << y;
      }
    }
  }
}

TEST_F(FrequencyCurvesTest, NoDataPixelsStayNoData) {
  MakeImage(1, 40, 24, 1, [](int x, int y, int p) { return x == 7 && y == 5 ? NoData : Lunar(x, y, p); });
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  for (double &v : FrequencyCurves.TargetCurve)
    v *= 0.5;
  ASSERT_TRUE(ComputeFrequencyFilter(1, 2, {}));
  EXPECT_EQ(Img(2).Planes[1][Sz(5 * 40 + 7)], NoData);
  EXPECT_TRUE(IsValid(Img(2).Planes[1][Sz(5 * 40 + 8)]));
}

TEST_F(FrequencyCurvesTest, ResultIsTheSameOnAnyNumberOfWorkers) {
  MakeImage(1, 70, 45, 3, Lunar);
  for (bool twoD : {false, true}) {
    SCOPED_TRACE(twoD ? "2-D" : "1-D");
    std::vector<Plane> results;
    std::vector<std::vector<double>> spectra;
    for (int workers : {1, 3, 8}) {
      SetParallelWorkerCount(workers);
      ASSERT_TRUE(CopySlot(1, 2));
      TFrequencyFilterOptions o;
      o.TwoD = twoD;
      ASSERT_TRUE(ComputeFilterSpectrum(1, o));
      for (int k = 0; k < FrequencyCurves.CurveLength; ++k)
        FrequencyCurves.TargetCurve[Sz(k)] *= 1.0 + std::sin(0.1 * k);
      ASSERT_TRUE(ComputeFrequencyFilter(1, 2, o));
      results.push_back(Img(2).Planes[2]);
      spectra.push_back(FrequencyCurves.RefSpectrum);
      FreeSlot(2);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(spectra[0], spectra[2]);
  }
}

// ---- Equaliser ----

TEST_F(FrequencyCurvesTest, EqualiserTypesShapeTheCurve) {
  FrequencyCurves.CurveLength = 513;
  FrequencyCurves.BaseCurve.assign(513, 1.0);
  FrequencyCurves.RefSpectrum.assign(513, 1.0);
  FrequencyCurves.TargetCurve.assign(513, 1.0);
  TEqualizerFields band{true, 0, "0.50", "-4.0", "2.0"};
  ASSERT_TRUE(ComputeEqualizerCurve(band));
  EXPECT_NEAR(20.0 * std::log10(FrequencyCurves.TargetCurve[256]), -4.0, 1e-9);
  EXPECT_EQ(FrequencyCurves.TargetCurve[0], 1.0);
  EXPECT_GT(FrequencyCurves.TargetCurve[100], FrequencyCurves.TargetCurve[256]);

  // "Tief" with 20 dB per octave: one octave far above f0 = 0.01 falls by 20 dB (the
  // exponents D / 12.12 make it 19.87).
  TEqualizerFields low{true, 1, "0.01", "20.0", "0.70"};
  ASSERT_TRUE(ComputeEqualizerCurve(low));
  EXPECT_NEAR(20.0 * std::log10(FrequencyCurves.TargetCurve[512] / FrequencyCurves.TargetCurve[256]), -20.0, 0.2);
  EXPECT_NEAR(FrequencyCurves.TargetCurve[0], 1.0, 1e-12);
  low.Type = 2;
  ASSERT_TRUE(ComputeEqualizerCurve(low));
  EXPECT_NEAR(20.0 * std::log10(FrequencyCurves.TargetCurve[512] / FrequencyCurves.TargetCurve[256]), 20.0, 0.2);

  // Off: the target is the base again; a field that is no number changes nothing.
  const std::vector<double> before = FrequencyCurves.TargetCurve;
  for (const TEqualizerFields &bad :
       {TEqualizerFields{true, 0, "abc", "1", "1"}, TEqualizerFields{true, 0, "0.5", "", "1"},
        TEqualizerFields{false, 1, "0.5", "20", "x"}}) {
    EXPECT_FALSE(ComputeEqualizerCurve(bad));
    EXPECT_EQ(FrequencyCurves.TargetCurve, before);
  }
  ASSERT_TRUE(ComputeEqualizerCurve(TEqualizerFields{false, 1, "0,5", "20", "0.7"}));
  EXPECT_EQ(FrequencyCurves.TargetCurve, FrequencyCurves.BaseCurve);
}

// ---- numpy's rfft2 as the oracle of the 2-D filter ----

const char *RadialGainScript = R"(
import sys, numpy as np
n, m, w, h, length = (int(v) for v in sys.argv[1:6])
plane = np.fromfile(sys.argv[6], dtype=np.float32).astype(np.float64).reshape(m, n)
gain = np.fromfile(sys.argv[7], dtype=np.float64)
spec = np.fft.rfft2(plane)
u, c = n // 2 + 1, m // 2
for j in range(m):
    v = j if j < m // 2 else j - m
    y = v + c
    x = np.arange(spec.shape[1])
    r = np.sqrt((x / u) ** 2 + ((y - c) / c) ** 2)
    i = np.minimum(np.round(r * length).astype(np.int64), length - 1)
    spec[j, :] *= gain[i]
out = np.fft.irfft2(spec, s=(m, n))[:h, :w]
out.astype(np.float32).tofile(sys.argv[8])
)";

TEST_F(FrequencyCurvesTest, TwoDFilterMatchesNumpyRfft2OnThePaddedPlane) {
  const int w = 45, h = 31;
  MakeImage(1, w, h, 1, Lunar);
  ASSERT_TRUE(CopySlot(1, 2));
  TFrequencyFilterOptions o;
  o.TwoD = true;
  o.Margin = 8;
  ASSERT_TRUE(ComputeFilterSpectrum(1, o));
  const int length = FrequencyCurves.CurveLength;
  std::vector<double> gain(Sz(length));
  for (int k = 0; k < length; ++k) {
    const double f = static_cast<double>(k) / length;
    FrequencyCurves.TargetCurve[Sz(k)] *= 0.3 + 2.0 * std::exp(-(f - 0.3) * (f - 0.3) / 0.01);
    gain[Sz(k)] = FrequencyCurves.TargetCurve[Sz(k)] / FrequencyCurves.RefSpectrum[Sz(k)];
  }
  ASSERT_TRUE(ComputeFrequencyFilter(1, 2, o));
  // Our padded plane, as the forward transform saw it.
  MakeImage(3, w, h, 1, Lunar);
  ASSERT_TRUE(PadForFft(3, 2, 8, true));
  const int n = Img(3).Width - 2, m = Img(3).Height;
  std::vector<float> padded(Sz(n) * Sz(m));
  for (int y = 0; y < m; ++y)
    std::copy_n(Img(3).Planes[1].data() + Sz(y) * Sz(n + 2), n, padded.data() + Sz(y) * Sz(n));
  const std::string in = (dir / "plane.raw").string(), g = (dir / "gain.raw").string(),
                    out = (dir / "out.raw").string();
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char *>(padded.data()), static_cast<std::streamsize>(padded.size() * 4));
  std::ofstream(g, std::ios::binary)
      .write(reinterpret_cast<const char *>(gain.data()), static_cast<std::streamsize>(gain.size() * 8));
  ASSERT_EQ(
      testing_support::RunProgram({"/usr/bin/python3", "-c", RadialGainScript, std::to_string(n), std::to_string(m),
                                   std::to_string(w), std::to_string(h), std::to_string(length), in, g, out}),
      0);
  std::vector<float> expected(Sz(w) * Sz(h));
  std::ifstream(out, std::ios::binary)
      .read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size() * 4));
  const double tolerance = 1e-5 * Range(1);
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(Img(2).Planes[1][i]) - expected[i]));
  EXPECT_LE(worst, tolerance);
  // The filter did change the image.
  EXPECT_GT(std::fabs(Img(2).Planes[1][100] - Img(1).Planes[1][100]), 10 * tolerance);
}

// ---- ".qfg" files ----

TEST_F(FrequencyCurvesTest, QfgFileRoundTripsAndIsWrittenWithCrLf) {
  MakeImage(1, 64, 16, 1, Lunar);
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  for (int k = 0; k < FrequencyCurves.CurveLength; ++k)
    FrequencyCurves.TargetCurve[Sz(k)] *= 1.0 / (1.0 + k);
  const std::vector<double> wanted = FrequencyCurves.TargetCurve;
  std::string written;
  ASSERT_TRUE(WriteFrequencyResponseFile((dir / "kurve [1] ä.txt").string(), &written));
  EXPECT_EQ(written, (dir / "kurve [1] ä.qfg").string());
  std::ifstream in(written, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 4), "33\r\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 34);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 34);
  EXPECT_EQ(text.find(','), std::string::npos);
  ResetCurvesToSpectrum();
  ASSERT_TRUE(LoadFrequencyResponseFile(written));
  for (int k = 0; k < FrequencyCurves.CurveLength; ++k)
    EXPECT_NEAR(FrequencyCurves.TargetCurve[Sz(k)], wanted[Sz(k)], 1e-12 * wanted[0]);
  EXPECT_EQ(FrequencyCurves.BaseCurve, FrequencyCurves.TargetCurve);
}

TEST_F(FrequencyCurvesTest, QfgFileIsStretchedOverMoreBinsWithBothEndsKept) {
  std::string text = "257\r\n";
  for (int k = 0; k < 257; ++k)
    text += std::to_string(1.0 + k / 256.0) + "\r\n";
  const std::string path = Write("ramp.qfg", text);
  FrequencyCurves.CurveLength = 513;
  FrequencyCurves.RefSpectrum.assign(513, 2.0);
  FrequencyCurves.TargetCurve.assign(513, 2.0);
  ASSERT_TRUE(LoadFrequencyResponseFile(path));
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[0], 2.0);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[512], 4.0);
  EXPECT_NEAR(FrequencyCurves.TargetCurve[256], 3.0, 1e-9);
  EXPECT_NEAR(FrequencyCurves.TargetCurve[257], 2.0 * (1.0 + 128.5 / 256.0), 1e-4);
}

TEST_F(FrequencyCurvesTest, RefusedQfgFilesNameTheFileAndChangeNothing) {
  struct Bad {
    const char *Name, *Text;
  };
  const Bad cases[] = {
      {"abc", "abc\r\n1\r\n"},
      {"zero", "0\r\n"},
      {"negative", "-5\r\n1\r\n"},
      {"absurd", "10000000\r\n1\r\n2\r\n"},
      {"short", "4\r\n1\r\n2\r\n"},
      {"gain no number", "3\r\n1\r\nabc\r\n2\r\n"},
      {"empty", ""},
      {"fraction count", "2.5\r\n1\r\n2\r\n3\r\n"},
      // Gains no float coefficient can be scaled by: each would make the image NaN.
      {"gain nan", "3\r\n1\r\nnan\r\n2\r\n"},
      {"gain inf", "3\r\n1\r\ninf\r\n2\r\n"},
      {"gain minus inf", "2\r\n-inf\r\n1\r\n"},
      // Gains beyond any frequency response: near the largest float each turned the image
      // into infinities and NaNs, and the filter reported success.
      {"gain just above the bound", "2\r\n1\r\n1000000.5\r\n"},
      {"gain minus just above the bound", "2\r\n-1000001\r\n1\r\n"},
      {"gain 1e37", "3\r\n1\r\n1e37\r\n1\r\n"},
      {"gain 5e37", "2\r\n5e37\r\n1\r\n"},
      {"gain largest float", "2\r\n1\r\n3.4028234e38\r\n"},
      {"gain 1e300", "2\r\n1\r\n1e300\r\n"},
      {"gain just above float", "2\r\n1\r\n3.41e38\r\n"},
      {"gain beyond double", "2\r\n1\r\n1e999\r\n"},
      {"overlong gain line", "2\r\n1\r\n1.000000000000000000000000000000000000000000000000000000000000000000000"
                             "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                             "000000000000000000000000\r\n"},
  };
  MakeImage(1, 32, 8, 1, Lunar);
  MakeImage(2, 32, 8, 1, Lunar);
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  const TFrequencyCurves before = FrequencyCurves;
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    const std::string path = Write(std::string(c.Name) + ".qfg", c.Text);
    EXPECT_FALSE(LoadFrequencyResponseFile(path));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(path), std::string::npos) << messages[0];
    EXPECT_EQ(FrequencyCurves.TargetCurve, before.TargetCurve);
    EXPECT_EQ(FrequencyCurves.BaseCurve, before.BaseCurve);
    messages.clear();
    EXPECT_FALSE(ApplyFrequencyResponseFile(2, path));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(Img(2).Planes[1], Img(1).Planes[1]);
    EXPECT_EQ(CountImages(), 2);
  }
  messages.clear();
  const std::string missing = (dir / "fehlt.qfg").string();
  EXPECT_FALSE(LoadFrequencyResponseFile(missing));
  EXPECT_FALSE(ApplyFrequencyResponseFile(2, missing));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(FrequencyCurves.TargetCurve, before.TargetCurve);
}

// A refused gain's message names the line it stands on; the bound itself is taken.
TEST_F(FrequencyCurvesTest, GainsUpToTheBoundAreTakenAndTheRefusalNamesTheLine) {
  MakeImage(1, 32, 8, 1, Lunar);
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  const std::string bad = Write("laut.qfg", "3\r\n1\r\n1\r\n2e37\r\n");
  std::vector<double> gains;
  std::string problem;
  EXPECT_FALSE(ReadFrequencyResponseFile(bad, gains, problem));
  EXPECT_EQ(problem, "'2e37' ist keine Zahl von -1000000 bis 1000000 (Zeile 4 in " + bad + ")");
  const std::string edge = Write("rand.qfg", "3\r\n-1000000\r\n1e6\r\n1\r\n");
  ASSERT_TRUE(ReadFrequencyResponseFile(edge, gains, problem));
  EXPECT_EQ(gains, (std::vector<double>{-1e6, 1e6, 1.0}));
}

// The writer never writes a gain its reader refuses: a bin without reference (the gain is
// divided by almost nothing) or an infinite target is written as the largest gain taken.
TEST_F(FrequencyCurvesTest, GainsBeyondTheBoundAreWrittenAsTheLargestTaken) {
  FrequencyCurves.CurveLength = 4;
  FrequencyCurves.RefSpectrum = {2.0, 0.0, 1.0, 0.0};
  FrequencyCurves.TargetCurve = {1.0, 3.0, HUGE_VAL, -3.0};
  FrequencyCurves.BaseCurve = FrequencyCurves.TargetCurve;
  const std::string path = (dir / "nullbins.qfg").string();
  ASSERT_TRUE(WriteFrequencyResponseFile(path));
  std::vector<double> gains;
  std::string problem;
  ASSERT_TRUE(ReadFrequencyResponseFile(path, gains, problem)) << problem;
  EXPECT_EQ(gains, (std::vector<double>{0.5, 1e6, 1e6, -1e6}));
}

// Equaliser settings at and beyond the extremes: fields that are no finite number ("nan",
// "inf") change nothing; any finite setting, however extreme, gives a curve without NaN
// whose file the reader takes back, with every gain as written (the largest taken standing
// for larger ones).
TEST_F(FrequencyCurvesTest, ExtremeEqualisersWriteFilesTheReaderTakes) {
  constexpr int n = 257;
  const auto reset = [] {
    FrequencyCurves.CurveLength = n;
    FrequencyCurves.RefSpectrum.assign(n, 0.0);
    for (int k = 0; k < n; ++k)
      FrequencyCurves.RefSpectrum[Sz(k)] = k == 200 ? 0.0 : 50.0 / (1.0 + k); // one bin without amplitude
    FrequencyCurves.BaseCurve = FrequencyCurves.RefSpectrum;
    FrequencyCurves.TargetCurve = FrequencyCurves.RefSpectrum;
  };
  // Fields no finite number: refused, curve unchanged.
  reset();
  const std::vector<double> before = FrequencyCurves.TargetCurve;
  for (const TEqualizerFields &bad :
       {TEqualizerFields{true, 0, "0.5", "nan", "1"}, TEqualizerFields{true, 0, "0.5", "1", "nan"},
        TEqualizerFields{true, 1, "nan", "20", "0.7"}, TEqualizerFields{true, 0, "0.5", "inf", "1"},
        TEqualizerFields{true, 2, "0.5", "-infinity", "0.7"}, TEqualizerFields{true, 0, "0.5", "-NaN", "1"},
        TEqualizerFields{true, 0, "0.5", "1e999", "1"}}) {
    SCOPED_TRACE(bad.Slope + " " + bad.Quality + " " + bad.Frequency);
    EXPECT_FALSE(ComputeEqualizerCurve(bad));
    EXPECT_EQ(FrequencyCurves.TargetCurve, before);
  }
  struct Case {
    int Type;
    const char *Frequency, *Slope, *Quality;
  };
  const Case cases[] = {{0, "0.50", "7000", "0.70"},    {0, "0.50", "-7000", "0.70"},   {0, "0.0", "7000", "1e300"},
                        {0, "1e300", "7000", "1e-300"}, {1, "0.01", "7000", "0.70"},    {2, "0.01", "7000", "0.70"},
                        {1, "0.01", "-7000", "1e300"},  {2, "0.99", "-7000", "1e-300"}, {0, "0.5", "1e308", "0.7"},
                        {2, "0.5", "1e308", "1e308"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + " " + c.Frequency + " " + c.Slope + " " + c.Quality);
    reset();
    ASSERT_TRUE(ComputeEqualizerCurve(TEqualizerFields{true, c.Type, c.Frequency, c.Slope, c.Quality}));
    for (int k = 0; k < n; ++k)
      ASSERT_FALSE(std::isnan(FrequencyCurves.TargetCurve[Sz(k)])) << k;
    // Committed and equalised once more: an infinite base meets the next equaliser.
    CommitTargetCurve();
    ASSERT_TRUE(ComputeEqualizerCurve(TEqualizerFields{true, c.Type, c.Frequency, c.Slope, c.Quality}));
    const std::vector<double> expected = FrequencyResponseGains();
    const std::string path = (dir / "extrem.qfg").string();
    ASSERT_TRUE(WriteFrequencyResponseFile(path));
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    std::vector<double> gains;
    std::string problem;
    ASSERT_TRUE(ReadFrequencyResponseFile(path, gains, problem)) << problem;
    ASSERT_EQ(gains.size(), expected.size());
    for (std::size_t k = 0; k < gains.size(); ++k) {
      ASSERT_FALSE(std::isnan(expected[k])) << k;
      const double want = std::fabs(expected[k]) > MaxFrequencyResponseGain
                              ? std::copysign(MaxFrequencyResponseGain, expected[k])
                              : expected[k];
      ASSERT_NEAR(gains[k], want, 1e-13 * std::fabs(want)) << k;
    }
  }
}

// A curve with a bin that is no number is never written: the writer refuses and an older
// file of the name stays as it was.
TEST_F(FrequencyCurvesTest, TheWriterNeverWritesAGainThatIsNoNumber) {
  const std::string path = Write("alt.qfg", "2\r\n1\r\n2\r\n");
  FrequencyCurves.CurveLength = 3;
  FrequencyCurves.RefSpectrum = {1.0, 2.0, 1.0};
  FrequencyCurves.TargetCurve = {1.0, std::nan(""), 1.0};
  FrequencyCurves.BaseCurve = FrequencyCurves.TargetCurve;
  EXPECT_FALSE(WriteFrequencyResponseFile(path));
  std::vector<double> gains;
  std::string problem;
  ASSERT_TRUE(ReadFrequencyResponseFile(path, gains, problem)) << problem;
  EXPECT_EQ(gains, (std::vector<double>{1.0, 2.0}));
}

// A result that would hold infinities or NaNs where the image held finite values (gains
// within the bound on an image of huge values, or an equaliser steep enough to reach
// infinity), or no data where it held data (gains of -1e6 on an ordinary frame), is not
// taken: the filter says so and the image stays as it was, on every road.
TEST_F(FrequencyCurvesTest, AResultThatWouldNotBeFiniteIsRefusedAndTheImageStays) {
  struct Case {
    const char *Name;
    bool File; // the batch road through the file, else "&Berechnen"
    bool TwoD, HorVert;
    float Scale;       // of the image's values
    double Gain;       // of every bin (a file of this gain; the curves loaded from it)
    const char *Slope; // "invTief" at f0 = 0.01 with this slope in dB per octave, or none
    bool Taken;
  };
  const Case cases[] = {
      {"file road, bright image", true, true, false, 3e32f, 1e6, nullptr, false},
      {"file road, ordinary image", true, true, false, 1.0f, 1e6, nullptr, true},
      {"2-D, bright image", false, true, false, 3e32f, 1e6, nullptr, false},
      {"2-D, steep equaliser", false, true, false, 1.0f, 1.0, "3000", false},
      // (20 dB per octave on top of 1e3 turns the noise of some pixels into values below -1e9.)
      {"2-D, ordinary image", false, true, false, 1.0f, 1e3, "6", true},
      {"2-D, ordinary image, no data made", false, true, false, 1.0f, 1e3, "20", false},
      {"1-D rows, steep equaliser", false, false, false, 1.0f, 1.0, "3000", false},
      {"1-D rows and columns, steep equaliser", false, false, true, 1.0f, 1.0, "3000", false},
      // (Rows and then columns: the gains apply twice.)
      {"1-D rows and columns, ordinary image", false, false, true, 1.0f, 1.0, "6", true},
      {"1-D rows and columns, ordinary image, no data made", false, false, true, 1.0f, 1e3, "20", false},
      // Gains inside the bound that turn valid pixels into no data (below -1e9).
      {"file road, gains of -1e6", true, true, false, 1.0f, -1e6, nullptr, false},
      {"2-D, gains of -1e6", false, true, false, 1.0f, -1e6, nullptr, false},
      {"1-D rows, gains of -1e6", false, false, false, 1.0f, -1e6, nullptr, false},
      {"1-D rows and columns, gains of -1e6", false, false, true, 1.0f, -1e6, nullptr, false},
      {"file road, gains of -1e3", true, true, false, 1.0f, -1e3, nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    // A frame with a cosmic-ray hit, a hot pixel and a no-data pixel.
    MakeImage(1, 48, 40, 1, [&](int x, int y, int p) {
      if (x == 30 && y == 9)
        return NoData;
      const float hit = (x == 11 && y == 25) ? 40000.0f : (x == 40 && y == 3) ? 9000.0f : 0.0f;
      return (Lunar(x, y, p) + hit) * c.Scale;
    });
    ASSERT_TRUE(CopySlot(1, 2));
    // What the result slot held before: an earlier result, not the source.
    for (float &v : Img(2).Planes[1])
      if (IsValid(v))
        v *= 0.5f;
    const Plane before = Img(2).Planes[1];
    const std::string gain = FormatGain(c.Gain);
    const std::string path = Write("verstaerkung.qfg", "2\r\n" + gain + "\r\n" + gain + "\r\n");
    bool taken = false;
    if (c.File) {
      taken = ApplyFrequencyResponseFile(2, path);
    } else {
      TFrequencyFilterOptions o;
      o.TwoD = c.TwoD;
      o.HorizontalAndVertical = c.HorVert;
      ASSERT_TRUE(ComputeFilterSpectrum(1, o));
      ASSERT_TRUE(LoadFrequencyResponseFile(path));
      if (c.Slope) {
        TEqualizerFields eq;
        eq.On = true;
        eq.Type = 2;
        eq.Frequency = "0.01";
        eq.Slope = c.Slope;
        ASSERT_TRUE(ComputeEqualizerCurve(eq));
      }
      taken = ComputeFrequencyFilter(1, 2, o);
    }
    ASSERT_EQ(taken, c.Taken);
    if (c.Taken) {
      EXPECT_TRUE(messages.empty());
      const Plane &source = Img(1).Planes[1];
      for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_TRUE(std::isfinite(Img(2).Planes[1][i])) << i;
        if (IsValid(source[i])) {
          ASSERT_TRUE(IsValid(Img(2).Planes[1][i])) << i;
        }
      }
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_NE(messages[0].find("ungültige Bildwerte"), std::string::npos) << messages[0];
      if (c.File) {
        EXPECT_NE(messages[0].find(path), std::string::npos) << messages[0];
      }
      EXPECT_EQ(Img(2).Planes[1], before);
    }
    EXPECT_EQ(CountImages(), 2 + (!c.File && c.TwoD ? 1 : 0)); // the dialog's spectrum
    FreeFilterWorkSlot();
    FreeSlot(2);
  }
}

// Files of millions of lines: the reader stops at line N + 1 (or at the first line that
// cannot be a count or a gain), so the peak stays near what the N gains need.
TEST_F(FrequencyCurvesTest, HugeQfgFilesAreReadNoFurtherThanTheCurve) {
  MakeImage(1, 32, 8, 1, Lunar);
  ASSERT_TRUE(ComputeFilterSpectrum(1, {}));
  const TFrequencyCurves before = FrequencyCurves;
  const std::size_t size = std::size_t{64} << 20;
  struct Big {
    const char *Name;
    std::string Head;
    std::string Fill; // repeated up to the size
    bool Loads;
  };
  const Big cases[] = {
      {"only line ends", "", "\r\n", false},
      {"a count, then line ends", "1000000\r\n", "\r\n", false},
      {"one line of digits", "", "1", false},
      {"a million gains, then more lines than the curve has", "1000000\r\n", "1\r\n", true},
  };
  for (const Big &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = (dir / "big.qfg").string();
    testing_support::WriteRepeated(path, c.Head, c.Fill, size);
    messages.clear();
    const std::int64_t peak = testing_support::PeakResidentBytes();
    EXPECT_EQ(LoadFrequencyResponseFile(path), c.Loads);
    EXPECT_LT(testing_support::PeakResidentBytes() - peak, std::int64_t{48} << 20);
    EXPECT_EQ(messages.size(), c.Loads ? 0u : 1u);
    if (!c.Loads) {
      EXPECT_NE(messages[0].find(path), std::string::npos) << messages[0];
      EXPECT_EQ(FrequencyCurves.TargetCurve, before.TargetCurve);
    }
  }
}

TEST_F(FrequencyCurvesTest, ApplyingTheFileEqualsTheDialogsResult) {
  MakeImage(1, 48, 40, 3, Lunar);
  DisplaySettings[1].LayerSet = 2; // green only
  ASSERT_TRUE(CopySlot(1, 2));
  TFrequencyFilterOptions o;
  o.TwoD = true;
  o.Margin = FFTOuterMargin;
  ASSERT_TRUE(ComputeFilterSpectrum(1, o));
  for (int k = 0; k < FrequencyCurves.CurveLength; ++k)
    FrequencyCurves.TargetCurve[Sz(k)] *= std::exp(-k / 15.0) + 0.2;
  ASSERT_TRUE(ComputeFrequencyFilter(1, 2, o));
  const std::string path = (dir / "filter.qfg").string();
  ASSERT_TRUE(WriteFrequencyResponseFile(path));
  FreeFilterWorkSlot();
  ASSERT_TRUE(CopySlot(1, 3));
  ASSERT_TRUE(ApplyFrequencyResponseFile(3, path));
  EXPECT_EQ(CountImages(), 3);
  const double tolerance = 1e-5 * Range(1);
  for (std::size_t i = 0; i < Img(1).Planes[2].size(); ++i)
    ASSERT_NEAR(Img(3).Planes[2][i], Img(2).Planes[2][i], tolerance) << i;
  // Planes that are not worked on keep their pixels.
  EXPECT_EQ(Img(3).Planes[1], Img(1).Planes[1]);
  EXPECT_EQ(Img(3).Planes[3], Img(1).Planes[3]);
  EXPECT_NE(Img(3).Planes[2], Img(1).Planes[2]);
}

// ---- No free slot ----

TEST_F(FrequencyCurvesTest, NoFreeSlotShowsTheMessageAndChangesNothing) {
  MakeImage(1, 40, 30, 1, Lunar);
  ASSERT_TRUE(CopySlot(1, 2));
  const std::string path = Write("gain.qfg", "2\r\n1\r\n0.5\r\n");
  TFrequencyFilterOptions o;
  o.TwoD = true;
  ASSERT_TRUE(ComputeFilterSpectrum(1, o));
  const TFrequencyCurves before = FrequencyCurves;
  for (int s = 3; s <= SlotLimit; ++s)
    if (!IsUsedSlot(s))
      MakeImage(s, 2, 2, 1, [](int, int, int) { return 1.0f; });
  const Plane image = Img(2).Planes[1];
  // Measuring again, computing and the file road all need a slot.
  EXPECT_FALSE(ComputeFilterSpectrum(1, o));
  EXPECT_EQ(FrequencyCurves.FilterWorkSlot, before.FilterWorkSlot);
  EXPECT_EQ(FrequencyCurves.RefSpectrum, before.RefSpectrum);
  EXPECT_FALSE(ComputeFrequencyFilter(1, 2, o));
  EXPECT_FALSE(ApplyFrequencyResponseFile(2, path));
  EXPECT_EQ(Img(2).Planes[1], image);
  ASSERT_EQ(messages.size(), 3u);
  for (const std::string &m : messages)
    EXPECT_EQ(m, TooManyImagesText);
  // One slot free: the spectrum copy fits, the inverse does not; nothing is left behind.
  FreeSlot(SlotLimit);
  messages.clear();
  EXPECT_FALSE(ComputeFrequencyFilter(1, 2, o));
  EXPECT_EQ(Img(2).Planes[1], image);
  EXPECT_FALSE(IsUsedSlot(SlotLimit));
  EXPECT_EQ(messages.size(), 1u);
}

} // namespace
