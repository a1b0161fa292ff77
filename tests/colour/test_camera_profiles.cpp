// The camera table and colour profiles: table order and the rows given in full, the
// case-insensitive first-prefix lookup, the pseudo-inverse against numpy's pinv, the
// profile and XYZ formulas against a numpy script, the two roads of a profile (table and
// the decoder's matrix), the vector twin, flat images and grey or unknown inputs, and a
// colour chart in a DNG through the demosaic command beside LibRaw's rendering.
#include "colour/CameraProfiles.h"
#include "colour/ColourMatrix.h"
#include "colour/DemosaicDriver.h"
#include "colour/MosaicDefinition.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "support/dng_file.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// Every HISTORY text of a slot, cards joined by "|".
inline std::string History(int slot) {
  std::string all;
  for (const auto &card : SlotHeader[static_cast<size_t>(slot)])
    if (card.rfind("HISTORY", 0) == 0)
      all += card.substr(8) + "|";
  return all;
}

// numpy: the transposed pseudo-inverse of a matrix given row by row (the layout
// PseudoInverse3x3 hands back), printed with 17 digits.
const char *NumpyPinv = R"(
import sys, numpy as np
m = np.array([float(v) for v in sys.argv[1:10]]).reshape(3, 3)
print(' '.join('%.17g' % v for v in np.linalg.pinv(m).T.ravel()))
)";

// numpy: the whole profile of an XYZ-to-camera matrix (x 10000) on three float32 planes:
// columns on the D65 white's axes, rows normalised, pseudo-inverse, then the XYZ-to-RGB
// step with the square-root gamma.
const char *NumpyProfile = R"(
import sys, numpy as np
m = np.array([float(v) for v in sys.argv[1:10]]).reshape(3, 3) / 10000.0
src, dst, n = sys.argv[10], sys.argv[11], int(sys.argv[12])
m = m * np.array([0.95047, 1.0, 1.08883])
m = m / m.sum(axis=1, keepdims=True)
c = np.linalg.pinv(m)
p = np.fromfile(src, dtype=np.float32).astype(np.float64).reshape(3, n)
q = c @ p
lo, hi = q.min(), q.max()
off = lo if lo <= 0 else 0.0
rng = hi - off
x = (q[0] - off) / rng * 0.95047
y = (q[1] - off) / rng
z = (q[2] - off) / rng * 1.08883
t = np.array([[3.240479, -1.53715, -0.498535], [-0.969256, 1.875992, 0.041556], [0.055648, -0.204043, 1.057311]])
rgb = t @ np.vstack([x, y, z])
rgb = np.where(rgb > 0, np.sqrt(np.maximum(rgb, 0)), rgb)
(rgb * rng + off).astype(np.float64).tofile(dst)
)";

class CameraProfiles : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    dir = std::filesystem::temp_directory_path() / ("camprof" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    std::filesystem::remove_all(dir);
  }
  // A colour image with the camera model in its INSTRUME card.
  void MakeCameraImage(int slot, int w, int h, const std::string &model) {
    MakeImage(slot, w, h, 3, [](int x, int y, int p) { return static_cast<float>(100 + 37 * x + 11 * y * p + 5 * p); });
    CreateBasicHeader(slot);
    MakeHeader3D(slot);
    if (!model.empty())
      InsertInstrumentCard(slot, model);
    UpdateMinMax(slot);
    ResetDisplaySettings(slot, 0);
  }
  std::vector<std::string> messages;
  std::filesystem::path dir;
};

TEST_F(CameraProfiles, TableHoldsTheNamesInOrderAndTheGivenRowsInFull) {
  const std::vector<TCamValue> &t = CameraTable();
  ASSERT_EQ(t.size(), 371u);
  EXPECT_EQ(t.front().Name, "AGFAPHOTO DC-833m");
  EXPECT_EQ(t.back().Name, "Sony SLT-A99");
  struct Row {
    const char *Name;
    int Black, Pattern;
    std::array<int, 9> M;
  };
  const Row given[] = {
      {"AGFAPHOTO DC-833m", 0, -1, {11438, -3762, -1115, -2409, 9914, 2497, -1227, 2295, 5300}},
      {"Canon EOS 5D Mark II", 0, 0, {4716, 603, -830, -7798, 15474, 2480, -1496, 1937, 6651}},
      {"Canon EOS 5D", 0, 0, {6347, -479, -972, -8297, 15954, 2480, -1968, 2131, 7649}},
      {"Canon EOS 6D", 0, 15490, {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758}},
      {"KODAK P880", 0, 3, {12805, -4662, -1376, -7480, 15267, 2360, -1626, 2194, 7904}},
      {"Micron 2010", 110, 3, {16695, -3761, -2151, 155, 9682, 163, 3433, 951, 4904}},
      {"Sony SLT-A99", 128, 0, {6344, -1612, -462, -4863, 12477, 2681, -865, 1786, 6899}},
  };
  int withValues = 0;
  for (const TCamValue &row : t)
    withValues += row.HasValues ? 1 : 0;
  EXPECT_EQ(withValues, 7); // no made-up matrices
  for (const Row &g : given) {
    SCOPED_TRACE(g.Name);
    const int i = FindCameraRow(g.Name);
    ASSERT_GE(i, 0);
    const TCamValue &row = t[static_cast<std::size_t>(i)];
    EXPECT_EQ(row.Name, g.Name);
    EXPECT_TRUE(row.HasValues);
    EXPECT_EQ(row.Black, g.Black);
    EXPECT_EQ(row.Pattern, g.Pattern);
    for (std::size_t k = 0; k < 9; ++k)
      EXPECT_EQ(row.Matrix[k], g.M[k]);
  }
  // The order is data: the longer name first, the row with the blank kept.
  EXPECT_LT(FindCameraRow("Canon EOS 5D Mark II"), FindCameraRow("Canon EOS 5D"));
  EXPECT_EQ(t[static_cast<std::size_t>(FindCameraRow("Nikon 1 J1"))].Name, "Nikon 1 ");
}

TEST_F(CameraProfiles, LookupTakesTheFirstCaseInsensitivePrefix) {
  struct Case {
    const char *Model;
    const char *Row; // nullptr: no row
  };
  const Case cases[] = {
      {"Canon EOS 5D Mark II", "Canon EOS 5D Mark II"},
      {"Canon EOS 5D Mark III", "Canon EOS 5D Mark II"},
      {"NIKON D3000", "Nikon D300"},
      {"NIKON D300", "Nikon D300"},
      {"canon eos 10d", "Canon EOS 10D"},
      {"CANON EOS 10D", "Canon EOS 10D"},
      {"Canon EOS 5DS R", "Canon EOS 5D"},
      {"Canon EO", nullptr},
      {"Canon EOS", "Canon EOS"},
      {"", nullptr},
      {"Hasselblad X1D", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Model);
    const int i = FindCameraRow(c.Model);
    if (!c.Row) {
      EXPECT_EQ(i, -1);
      continue;
    }
    ASSERT_GE(i, 0);
    EXPECT_EQ(CameraTable()[static_cast<std::size_t>(i)].Name, c.Row);
  }
}

TEST_F(CameraProfiles, ProfileRowsSumToOneAndCarryThePattern) {
  ASSERT_TRUE(FindCameraProfile("Canon EOS 6D"));
  EXPECT_EQ(CameraPatternIndex, 15490);
  for (const auto &row : CameraToRgbMatrix)
    EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-12);
  ASSERT_TRUE(FindCameraProfile("KODAK P880"));
  EXPECT_EQ(CameraPatternIndex, 3);
  // A row without values, and no row at all: false, nothing changed.
  const auto before = CameraToRgbMatrix;
  EXPECT_FALSE(FindCameraProfile("Canon EOS 10D"));
  EXPECT_FALSE(FindCameraProfile("Canon"));
  EXPECT_EQ(CameraToRgbMatrix, before);
  EXPECT_EQ(CameraPatternIndex, 3);
}

TEST_F(CameraProfiles, PseudoInverseMatchesNumpy) {
  const double matrices[][9] = {
      {1.1438, -0.3762, -0.1115, -0.2409, 0.9914, 0.2497, -0.1227, 0.2295, 0.5300},
      {0.4716, 0.0603, -0.0830, -0.7798, 1.5474, 0.2480, -0.1496, 0.1937, 0.6651},
      {2, 1, 0, 1, 3, 1, 0, 1, 4},
      {0.5, -0.25, 3, 7, 0.125, -1, 2, 2, 0.75},
  };
  const std::string scratch = (dir / "pinv.txt").string();
  for (const auto &m : matrices) {
    std::vector<std::string> args = {"/usr/bin/python3", "-c", NumpyPinv};
    double mm[3][3];
    for (int i = 0; i < 9; ++i) {
      std::ostringstream s;
      s.precision(17);
      s << m[i];
      args.push_back(s.str());
      mm[i / 3][i % 3] = m[i];
    }
    std::istringstream out(testing_support::ProgramOutput(args, scratch));
    double result[3][3];
    PseudoInverse3x3(mm, result);
    for (int i = 0; i < 9; ++i) {
      double expected = 0;
      ASSERT_TRUE(out >> expected) << "numpy gave no answer";
      EXPECT_NEAR(result[i / 3][i % 3], expected, 1e-9 * std::max(1.0, std::fabs(expected)));
    }
  }
}

TEST_F(CameraProfiles, ProfileMatchesNumpyOnTableAndDecoderRoads) {
  const int w = 13, h = 7;
  const std::size_t n = static_cast<std::size_t>(w * h);
  struct Case {
    const char *Name;
    const char *Model;
    std::array<int, 9> DecoderMatrix; // x 10000, all 0: none
    std::array<int, 9> Expected;      // the matrix the result must follow
    TProfileRoad Road;
  };
  const std::array<int, 9> canon = {4716, 603, -830, -7798, 15474, 2480, -1496, 1937, 6651};
  const std::array<int, 9> nikon = {8198, -2239, -724, -4871, 12389, 2798, -1043, 2050, 7181};
  const Case cases[] = {
      {"table row", "Canon EOS 5D Mark II", {}, canon, TProfileRoad::Table},
      {"table wins over decoder", "Canon EOS 5D Mark II", nikon, canon, TProfileRoad::Table},
      {"row without values", "NIKON D90", nikon, nikon, TProfileRoad::RawFile},
      {"model not in the table", "Hasselblad X1D", nikon, nikon, TProfileRoad::RawFile},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MakeCameraImage(1, w, h, c.Model);
    for (std::size_t i = 0; i < 9; ++i)
      SlotImage[1].CameraXyz[i] = static_cast<float>(c.DecoderMatrix[i] / 10000.0);
    EXPECT_EQ(FindSlotCameraProfile(1), c.Road);
    const std::string src = (dir / "in.raw").string(), dst = (dir / "out.raw").string();
    {
      std::ofstream out(src, std::ios::binary);
      for (int p = 1; p <= 3; ++p)
        out.write(reinterpret_cast<const char *>(SlotImage[1].Planes[static_cast<std::size_t>(p)].data()),
                  static_cast<std::streamsize>(n * 4));
    }
    std::vector<std::string> args = {"/usr/bin/python3", "-c", NumpyProfile};
    for (int v : c.Expected)
      args.push_back(std::to_string(v));
    args.insert(args.end(), {src, dst, std::to_string(n)});
    ASSERT_EQ(testing_support::RunProgram(args), 0);
    std::vector<double> expected(3 * n);
    std::ifstream in(dst, std::ios::binary);
    in.read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size() * 8));
    ASSERT_TRUE(in);

    ASSERT_TRUE(ApplyCameraColorProfile(1, true));
    EXPECT_TRUE(messages.empty());
    for (int p = 1; p <= 3; ++p)
      for (std::size_t i = 0; i < n; ++i) {
        const double e = expected[static_cast<std::size_t>(p - 1) * n + i];
        ASSERT_NEAR(SlotImage[1].Planes[static_cast<std::size_t>(p)][i], e, 1e-5 * std::max(1.0, std::fabs(e)))
            << "plane " << p << " pixel " << i;
      }
    EXPECT_EQ(SlotImage[1].ColorModel, 0);
    EXPECT_EQ(DisplaySettings[1].PaletteMode, PaletteRgb);
    EXPECT_NE(History(1).find("Kamera RAW-Farben nach RGB"), std::string::npos);
  }
}

TEST_F(CameraProfiles, GreyUnknownAndEmptyModelsLeaveTheImage) {
  struct Case {
    const char *Name;
    const char *Model;
    bool Colour;
    const char *Message;
    std::array<float, 9> DecoderMatrix; // all 0: none
  };
  const char *const missingX1D = "Das Farbprofil oder die Kamera Hasselblad X1D ist nicht vorhanden.";
  const char *const missingD90 = "Das Farbprofil oder die Kamera NIKON D90 ist nicht vorhanden.";
  // Decoder matrices with a row that does not answer the D65 white: weighted by the white
  // its sum is zero up to rounding, or negligible against the row's size, so that the row
  // cannot be normalised to it.
  const std::array<float, 9> zeroOnWhite = {1.0f, -0.95047f, 0.0f, -0.3f, 1.2f, 0.1f, 0.0f, 0.1f, 0.8f};
  const std::array<float, 9> nearlyZeroOnWhite = {-0.3f, 1.2f, 0.1f, 0.0f, 0.1f, 0.8f, 0.2f, 0.7f, -0.8171f};
  const std::array<float, 9> zeroRow = {1.0f, -0.2f, -0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.8f};
  const Case cases[] = {
      {"grey image", "Canon EOS 5D Mark II", false, "Das Bild muss in Farbe sein.", {}},
      {"unknown camera", "Hasselblad X1D", true, missingX1D, {}},
      {"row without values, no decoder matrix", "NIKON D90", true, missingD90, {}},
      {"no INSTRUME card", "", true, "Das Farbprofil oder die Kamera  ist nicht vorhanden.", {}},
      {"decoder row summing to zero on the white", "Hasselblad X1D", true, missingX1D, zeroOnWhite},
      {"decoder row nearly zero on the white", "Hasselblad X1D", true, missingX1D, nearlyZeroOnWhite},
      {"decoder row of zeros", "NIKON D90", true, missingD90, zeroRow},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    MakeCameraImage(1, 5, 4, c.Model);
    SlotImage[1].CameraXyz = c.DecoderMatrix;
    if (!c.Colour) {
      SlotImage[1].IsColor = false;
      SlotImage[1].PlaneCount = 1;
      SlotImage[1].Planes[2].clear();
      SlotImage[1].Planes[3].clear();
    }
    const FIT before = SlotImage[1];
    EXPECT_FALSE(ApplyCameraColorProfile(1, true));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.Message);
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[1].Planes[static_cast<std::size_t>(p)], before.Planes[static_cast<std::size_t>(p)]);
  }
}

TEST_F(CameraProfiles, NoDataPixelsStayThroughTheProfile) {
  MakeCameraImage(1, 6, 3, "KODAK P880");
  SlotImage[1].Planes[2][4] = NoData;
  const float red = SlotImage[1].Planes[1][4], blue = SlotImage[1].Planes[3][4];
  ASSERT_TRUE(ApplyCameraColorProfile(1, false));
  EXPECT_EQ(SlotImage[1].Planes[1][4], red);
  EXPECT_EQ(SlotImage[1].Planes[2][4], NoData);
  EXPECT_EQ(SlotImage[1].Planes[3][4], blue);
  for (int p = 1; p <= 3; ++p)
    for (float v : SlotImage[1].Planes[static_cast<std::size_t>(p)])
      EXPECT_FALSE(std::isnan(v));
}

TEST_F(CameraProfiles, MatrixTwinsAndWorkerCountsGiveTheSameBits) {
  const TColourMatrix c = {1.25f, -0.31f, 0.06f, -0.2f, 1.4f, -0.2f, 0.03f, -0.5f, 1.47f};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-50.0f, 70000.0f);
  for (int n : {0, 1, 3, 4, 5, 8, 11, 37}) {
    SCOPED_TRACE(n);
    for (int offset : {0, 1}) {
      std::vector<float> in[3], plain[3], sse[3];
      for (auto &v : in) {
        v.resize(static_cast<std::size_t>(n + offset));
        for (float &x : v)
          x = u(rng);
      }
      if (n > 2) {
        in[0][static_cast<std::size_t>(offset)] = NoData;
        in[1][static_cast<std::size_t>(offset + 1)] = std::nanf("");
        in[2][static_cast<std::size_t>(offset + 2)] = 0.0f;
      }
      for (int k = 0; k < 3; ++k)
        plain[k] = sse[k] = in[k];
      ColourMatrixRowPlain(c, in[0].data() + offset, in[1].data() + offset, in[2].data() + offset,
                           plain[0].data() + offset, plain[1].data() + offset, plain[2].data() + offset,
                           static_cast<std::size_t>(n));
      ColourMatrixRowSse(c, in[0].data() + offset, in[1].data() + offset, in[2].data() + offset, sse[0].data() + offset,
                         sse[1].data() + offset, sse[2].data() + offset, static_cast<std::size_t>(n));
      for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < in[k].size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[k][i]), std::bit_cast<std::uint32_t>(sse[k][i]))
              << "plane " << k << " pixel " << i;
      if (n > 2) {
        EXPECT_EQ(plain[0][static_cast<std::size_t>(offset)], NoData); // left as it was
        EXPECT_TRUE(std::isnan(plain[1][static_cast<std::size_t>(offset + 1)]));
      }
    }
  }
  // The whole image on 1, 2 and 8 workers, plain and vector.
  std::vector<Plane> reference;
  for (int workers : {1, 2, 8})
    for (bool forcePlain : {true, false}) {
      SetParallelWorkerCount(workers);
      ForcePlainPaths(forcePlain);
      MakeImage(2, 97, 61, 3, [](int x, int y, int p) { return static_cast<float>((x * 31 + y * 17 * p) % 1000); });
      ASSERT_TRUE(ApplyColourMatrix(2, 2, c));
      if (reference.empty())
        for (int p = 1; p <= 3; ++p)
          reference.push_back(SlotImage[2].Planes[static_cast<std::size_t>(p)]);
      for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(0, std::memcmp(reference[static_cast<std::size_t>(p - 1)].data(),
                                 SlotImage[2].Planes[static_cast<std::size_t>(p)].data(), 97 * 61 * 4));
    }
}

TEST_F(CameraProfiles, XyzStepEdgeCases) {
  // A flat image at 0 or below has no range (maximum - offset = 0): its pixels stay, only
  // the model and palette become RGB.
  for (float flat : {0.0f, -20.0f}) {
    MakeImage(1, 4, 4, 3, [&](int, int, int) { return flat; });
    SlotImage[1].ColorModel = 1;
    CreateBasicHeader(1);
    MakeHeader3D(1);
    UpdateMinMax(1);
    ResetDisplaySettings(1, 0);
    DisplaySettings[1].PaletteMode = 11;
    ASSERT_TRUE(ConvertXyzToRgb(1, true));
    for (int p = 1; p <= 3; ++p)
      for (float v : SlotImage[1].Planes[static_cast<std::size_t>(p)])
        EXPECT_EQ(v, flat);
    EXPECT_EQ(SlotImage[1].ColorModel, 0);
    EXPECT_EQ(DisplaySettings[1].PaletteMode, PaletteRgb);
    EXPECT_EQ(GetHeaderValue(1, "CTYPE3"), "RGB");
  }
  // A flat positive image is the white point: it stays white.
  MakeImage(1, 4, 4, 3, [](int, int, int) { return 500.0f; });
  UpdateMinMax(1);
  ASSERT_TRUE(ConvertXyzToRgb(1, false));
  for (int p = 1; p <= 3; ++p)
    EXPECT_NEAR(SlotImage[1].Planes[static_cast<std::size_t>(p)][5], 500.0f, 0.05f);

  // Minimum above 0: off = 0; a negative channel keeps its value without the square root;
  // a no-data pixel stays.
  MakeImage(1, 3, 1, 3, [](int x, int, int p) {
    const float px[3][3] = {{0.2f, 0.1f, 0.9f}, {0.9f, 0.8f, 0.05f}, {0.4f, 0.4f, 0.4f}};
    return px[x][p - 1] * 1000.0f;
  });
  SlotImage[1].Planes[2][2] = NoData;
  UpdateMinMax(1);
  const double range = SlotImage[1].MaxValue;
  ASSERT_TRUE(ConvertXyzToRgb(1, false));
  const double x = 0.2 * 1000 / range * 0.95047, y = 0.1 * 1000 / range, z = 0.9 * 1000 / range * 1.08883;
  const double r = 3.240479 * x - 1.53715 * y - 0.498535 * z;
  const double b = 0.055648 * x - 0.204043 * y + 1.057311 * z;
  ASSERT_LT(r, 0.0);
  EXPECT_NEAR(SlotImage[1].Planes[1][0], r * range, 1e-3);
  EXPECT_NEAR(SlotImage[1].Planes[3][0], std::sqrt(b) * range, 1e-3);
  EXPECT_EQ(SlotImage[1].Planes[2][2], NoData);
  EXPECT_EQ(SlotImage[1].Planes[1][2], 400.0f);
  EXPECT_FALSE(ConvertXyzToRgb(0, true));
}

TEST_F(CameraProfiles, XyzCommandOnAGreyImageLeavesNoSlotBehind) {
  Hooks().activeWindowSlot = [] { return 1; };
  int shown = 0;
  Hooks().showImageWindow = [&](int) { ++shown; };
  MakeImage(1, 4, 3, 1, [](int x, int, int) { return static_cast<float>(x); });
  CreateBasicHeader(1);
  SlotHasWindow[1] = true;
  EXPECT_FALSE(RunXyzToRgbCommand());
  EXPECT_EQ(CountImages(), 1);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(SourceSlot, -1);

  // A colour image: one converted copy with the history text.
  MakeCameraImage(1, 4, 3, "");
  EXPECT_TRUE(RunXyzToRgbCommand());
  EXPECT_EQ(CountImages(), 2);
  EXPECT_EQ(shown, 1);
  EXPECT_NE(History(2).find("Farbraum von XYZ nach RGB"), std::string::npos);
}

TEST_F(CameraProfiles, CameraCommandWithoutProfileMakesNoCopy) {
  Hooks().activeWindowSlot = [] { return 1; };
  MakeCameraImage(1, 4, 3, "Hasselblad X1D");
  SlotHasWindow[1] = true;
  EXPECT_TRUE(RunCameraProfileCommand()); // the command ran: it names the missing camera
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Hasselblad X1D"), std::string::npos);
  EXPECT_EQ(CountImages(), 1);

  MakeCameraImage(1, 4, 3, "Sony SLT-A99 II");
  EXPECT_TRUE(RunCameraProfileCommand());
  EXPECT_EQ(CountImages(), 2);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

// ---- A colour chart in a DNG beside LibRaw ----

// The 24 patches of the common colour checker chart as 8-bit sRGB (D65).
constexpr int ChartSrgb[24][3] = {{115, 82, 68},   {194, 150, 130}, {98, 122, 157}, {87, 108, 67},   {133, 128, 177},
                                  {103, 189, 170}, {214, 126, 44},  {80, 91, 166},  {193, 90, 99},   {94, 60, 108},
                                  {157, 188, 64},  {224, 163, 46},  {56, 61, 150},  {70, 148, 73},   {175, 54, 60},
                                  {231, 199, 31},  {187, 86, 149},  {8, 133, 161},  {243, 243, 242}, {200, 200, 200},
                                  {160, 160, 160}, {122, 122, 121}, {85, 85, 85},   {52, 52, 52}};
constexpr int ChartWhite = 18;

double SrgbToLinear(double v8) {
  const double v = v8 / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double LinearToSrgb(double v) {
  if (v <= 0.0031308)
    return 255.0 * 12.92 * v;
  return 255.0 * (1.055 * std::pow(v, 1.0 / 2.4) - 0.055);
}

// A chart of 6 x 4 patches, each `patch` pixels square on the 2 x 2 grid of the RGGB
// mosaic, as a camera with the XYZ-to-camera matrix xyzToCam sees it: linear sRGB to XYZ
// (D65), XYZ to camera; AsShotNeutral is the camera's response to the D65 white, and the
// white patch fills 60 % of the range above the black level.
testing_support::TDngFixture ChartDng(const std::array<float, 9> &xyzToCam, int patch) {
  constexpr double SrgbToXyz[3][3] = {
      {0.412453, 0.357580, 0.180423}, {0.212671, 0.715160, 0.072169}, {0.019334, 0.119193, 0.950227}};
  double camFromRgb[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        camFromRgb[i][j] += xyzToCam[static_cast<std::size_t>(i * 3 + k)] * SrgbToXyz[k][j];
  std::array<double, 3> neutral{};
  for (int i = 0; i < 3; ++i)
    neutral[static_cast<std::size_t>(i)] = camFromRgb[i][0] + camFromRgb[i][1] + camFromRgb[i][2];
  auto camera = std::make_shared<std::array<std::array<double, 3>, 24>>();
  for (int p = 0; p < 24; ++p)
    for (int i = 0; i < 3; ++i) {
      double v = 0;
      for (int j = 0; j < 3; ++j)
        v += camFromRgb[i][j] * SrgbToLinear(ChartSrgb[p][j]);
      (*camera)[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)] = v;
    }
  testing_support::TDngFixture dng;
  dng.Width = 6 * patch;
  dng.Height = 4 * patch;
  dng.Make = "Testmaker";
  dng.Model = "Chart";
  dng.ColorMatrix = xyzToCam;
  for (std::size_t c = 0; c < 3; ++c)
    dng.Neutral[c] = static_cast<float>(neutral[c] / neutral[1]);
  const double whiteCount = 0.6 * (dng.White - dng.Black);
  const double scale = whiteCount / *std::max_element(neutral.begin(), neutral.end()) / SrgbToLinear(243);
  const float black = dng.Black;
  dng.Pixel = [camera, scale, black, patch](int x, int y) {
    const int p = (y / patch) * 6 + x / patch;
    const int colour = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
    const double v = black + scale * (*camera)[static_cast<std::size_t>(p)][static_cast<std::size_t>(colour)];
    return static_cast<std::uint16_t>(std::lrint(v));
  };
  return dng;
}

// LibRaw's rendering of a file (half size, the camera's white balance, sRGB primaries, linear
// 16 bits, no automatic brightening): the mean of each patch's inner half per channel.
bool LibRawPatches(const std::string &file, int patch, std::array<std::array<double, 3>, 24> &out) {
  auto lr = std::make_unique<LibRaw>();
  libraw_output_params_t &p = lr->imgdata.params;
  p.half_size = 1;
  p.use_camera_wb = 1;
  p.output_color = 1;
  p.output_bps = 16;
  p.gamm[0] = p.gamm[1] = 1.0;
  p.no_auto_bright = 1;
  if (lr->open_file(file.c_str()) != LIBRAW_SUCCESS || lr->unpack() != LIBRAW_SUCCESS ||
      lr->dcraw_process() != LIBRAW_SUCCESS)
    return false;
  int err = 0;
  libraw_processed_image_t *image = lr->dcraw_make_mem_image(&err);
  if (!image || image->colors != 3 || image->bits != 16)
    return false;
  const int half = patch / 2;
  const auto *data = reinterpret_cast<const std::uint16_t *>(image->data);
  for (int q = 0; q < 24; ++q)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      int n = 0;
      for (int y = (q / 6) * half + half / 4; y < (q / 6) * half + 3 * half / 4; ++y)
        for (int x = (q % 6) * half + half / 4; x < (q % 6) * half + 3 * half / 4; ++x, ++n)
          sum += data[(static_cast<std::size_t>(y) * image->width + static_cast<std::size_t>(x)) * 3 +
                      static_cast<std::size_t>(c)];
      out[static_cast<std::size_t>(q)][static_cast<std::size_t>(c)] = sum / n;
    }
  LibRaw::dcraw_clear_mem(image);
  return true;
}

TEST_F(CameraProfiles, DngChartThroughTheDemosaicCommandMatchesLibRaw) {
  // "Farb-CCD zu RGB" with "Kamera Farbprofil" on a colour chart in a DNG: the camera's
  // white balance from AsShotNeutral in the multiplier fields, the half-size method (every
  // 2 x 2 block is one patch colour, so only the colour road is compared), the profile
  // from the file's ColorMatrix1 (D65) or from the table. LibRaw renders the same file;
  // both are brought to the white patch's green and to the sRGB curve in 8 bits.
  //
  // With "RScale" the mosaic holds the raw counts less the black level and the multiplier
  // fields carry the camera's white balance. Without it the decoder's mosaic is already
  // white-balanced and scaled, and the loader has taken a fixed 300 off it; "Bias: -300"
  // in the dialog gives those 300 back (left at 0, the dark patches come out darker).
  // A file with matrices for two illuminants is rendered with its D65 one.
  struct Case {
    const char *Name;
    const char *Make;
    const char *Model;
    std::array<float, 9> Matrix;
    bool RScale;
    const char *Bias;
    int StandardLight = 0; // a second matrix, for standard light A: 1 as ColorMatrix1, 2 as ColorMatrix2
  };
  const std::array<float, 9> canon = {0.4716f, 0.0603f,  -0.0830f, -0.7798f, 1.5474f,
                                      0.2480f, -0.1496f, 0.1937f,  0.6651f};
  const std::array<float, 9> sony = {0.6344f, -0.1612f, -0.0462f, -0.4863f, 1.2477f,
                                     0.2681f, -0.0865f, 0.1786f,  0.6899f};
  const Case cases[] = {
      {"ColorMatrix1 of an unknown camera (Canon EOS 5D Mark II's D65 matrix)", "Testmaker", "Chart", canon, true, "0"},
      {"ColorMatrix1 of an unknown camera (Sony SLT-A99's D65 matrix)", "Testmaker", "Chart", sony, true, "0"},
      {"the table's row", "Canon", "EOS 5D Mark II", canon, true, "0"},
      {"the decoder's scaled mosaic", "Testmaker", "Chart", canon, false, "-300"},
      {"ColorMatrix2 for D65 after one for standard light A", "Testmaker", "Chart", canon, true, "0", 1},
      {"ColorMatrix1 for D65 before one for standard light A", "Testmaker", "Chart", canon, true, "0", 2},
  };
  constexpr int Patch = 16;
  constexpr int Raw = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    OptionFlags = DefaultOptionFlags;
    OptionFlags[OptionRawUnscaled] = c.RScale ? 1 : 0;
    testing_support::TDngFixture dng = ChartDng(c.Matrix, Patch);
    dng.Make = c.Make;
    dng.Model = c.Model;
    // Canon EOS 5D Mark II's matrix for standard light A: the D65 one is taken either way.
    const std::array<float, 9> lightA = {0.5309f, -0.0229f, -0.0336f, -0.6241f, 1.3265f,
                                         0.3337f, -0.0817f, 0.1215f,  0.6664f};
    if (c.StandardLight == 1) {
      dng.ColorMatrix2 = dng.ColorMatrix;
      dng.Illuminant2 = 21;
      dng.ColorMatrix = lightA;
      dng.Illuminant = 17;
    } else if (c.StandardLight == 2) {
      dng.ColorMatrix2 = lightA;
      dng.Illuminant2 = 17;
    }
    const std::string file = (dir / "chart.dng").string();
    ASSERT_TRUE(testing_support::WriteDng(file, dng));
    std::array<std::array<double, 3>, 24> oracle{};
    ASSERT_TRUE(LibRawPatches(file, Patch, oracle));

    ASSERT_TRUE(LoadCameraRaw(Raw, file, false, false, false));
    DemosaicSettings settings;
    ASSERT_EQ(PrepareMosaicRaw(Raw, settings), TMosaicStart::Ready);
    EXPECT_TRUE(settings.CameraProfileVisible);
    settings.Algorithm = DemosaicHalfSize;
    settings.CameraProfile = true;
    settings.Bias = c.Bias;
    const int result = GenerateColorImage(Raw, settings);
    ASSERT_GT(result, 0);
    const FIT &img = SlotImage[static_cast<std::size_t>(result)];
    ASSERT_EQ(img.Width, 3 * Patch);
    ASSERT_EQ(img.Height, 2 * Patch);
    ASSERT_GE(img.MinValue, 0.0f) << "the chart has no colour outside the camera's range";
    // Ours: the square-root gamma of the profile over the image's range from 0, so the
    // square of a value is proportional to the linear colour.
    std::array<std::array<double, 3>, 24> ours{};
    const int half = Patch / 2;
    for (int q = 0; q < 24; ++q)
      for (int p = 1; p <= 3; ++p) {
        const std::size_t at =
            static_cast<std::size_t>((q / 6) * half + half / 2) * static_cast<std::size_t>(img.Width) +
            static_cast<std::size_t>((q % 6) * half + half / 2);
        const double v = img.Planes[static_cast<std::size_t>(p)][at];
        ours[static_cast<std::size_t>(q)][static_cast<std::size_t>(p - 1)] = v * v;
      }
    double sum = 0, worst = 0;
    std::string table;
    for (int q = 0; q < 24; ++q) {
      char line[160];
      double shown[2][3];
      for (int k = 0; k < 3; ++k) {
        const auto K = static_cast<std::size_t>(k);
        const auto Q = static_cast<std::size_t>(q);
        shown[0][k] = LinearToSrgb(ours[Q][K] / ours[ChartWhite][1] * SrgbToLinear(243));
        shown[1][k] = LinearToSrgb(oracle[Q][K] / oracle[ChartWhite][1] * SrgbToLinear(243));
        const double e = std::fabs(shown[0][k] - shown[1][k]);
        sum += e;
        worst = std::max(worst, e);
      }
      std::snprintf(line, sizeof line, "%2d chart %3d %3d %3d  LibRaw %6.1f %6.1f %6.1f  ours %6.1f %6.1f %6.1f\n",
                    q + 1, ChartSrgb[q][0], ChartSrgb[q][1], ChartSrgb[q][2], shown[1][0], shown[1][1], shown[1][2],
                    shown[0][0], shown[0][1], shown[0][2]);
      table += line;
    }
    const double mean = sum / 72.0;
    EXPECT_LE(mean, 2.0) << table;
    EXPECT_LE(worst, 6.0) << table;
    // LibRaw itself renders the chart as it was made (its white balance and matrix are exact).
    for (int q = 0; q < 24; ++q)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(LinearToSrgb(oracle[static_cast<std::size_t>(q)][static_cast<std::size_t>(k)] /
                                 oracle[ChartWhite][1] * SrgbToLinear(243)),
                    ChartSrgb[q][k], 1.5)
            << "LibRaw, patch " << q + 1;
  }
}

TEST_F(CameraProfiles, DecoderMatrixOfACameraRawFileIsKeptAndReleased) {
  // A DNG of a camera LibRaw does not know: its ColorMatrix1 is the reported matrix.
  testing_support::TDngFixture dng;
  const std::string file = (dir / "Aufnahme [1] ä.dng").string();
  ASSERT_TRUE(testing_support::WriteDng(file, dng));
  ASSERT_TRUE(LoadCameraRawFile(1, file));
  EXPECT_EQ(GetHeaderValue(1, "INSTRUME"), "Testmaker Model X");
  const float expected[9] = {1.0f, -0.2f, -0.1f, -0.3f, 1.2f, 0.1f, 0.0f, 0.1f, 0.8f};
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_NEAR(SlotImage[1].CameraXyz[i], expected[i], 1e-6) << i;
  EXPECT_EQ(FindSlotCameraProfile(1), TProfileRoad::RawFile);
  EXPECT_EQ(CameraPatternIndex, -1);

  // A camera whose table row has no values: LibRaw's own matrix for it is taken.
  dng.Make = "NIKON";
  dng.Model = "D90";
  const std::string d90 = (dir / "d90.dng").string();
  ASSERT_TRUE(testing_support::WriteDng(d90, dng));
  ASSERT_TRUE(LoadCameraRawFile(3, d90));
  EXPECT_EQ(CameraTable()[static_cast<std::size_t>(FindCameraRow(GetHeaderValue(3, "INSTRUME")))].Name, "NIKON D90");
  EXPECT_NE(SlotImage[3].CameraXyz[0], 0.0f);
  EXPECT_EQ(FindSlotCameraProfile(3), TProfileRoad::RawFile);

  // A copy keeps it; the released slot forgets it.
  ASSERT_TRUE(CopySlot(1, 2));
  EXPECT_EQ(SlotImage[2].CameraXyz, SlotImage[1].CameraXyz);
  ReleaseSlot(1);
  EXPECT_EQ(SlotImage[1].CameraXyz, (std::array<float, 9>{}));
}

} // namespace
} // namespace quenlith
