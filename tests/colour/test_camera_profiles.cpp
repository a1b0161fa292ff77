// The camera table and colour profiles: table order and the rows given in full, the
// case-insensitive first-prefix lookup, the pseudo-inverse against numpy's pinv, the
// profile and XYZ formulas against a numpy script, the two roads of a profile (table and
// the decoder's matrix), the vector twin, flat images and grey or unknown inputs.
#include "colour/CameraProfiles.h"
#include "colour/ColourMatrix.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "support/dng_file.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// rows normalised, pseudo-inverse, then the XYZ-to-RGB step with the square-root gamma.
const char *NumpyProfile = R"(
import sys, numpy as np
m = np.array([float(v) for v in sys.argv[1:10]]).reshape(3, 3) / 10000.0
src, dst, n = sys.argv[10], sys.argv[11], int(sys.argv[12])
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
  };
  const Case cases[] = {
      {"grey image", "Canon EOS 5D Mark II", false, "Das Bild muss in Farbe sein."},
      {"unknown camera", "Hasselblad X1D", true, "Das Farbprofil oder die Kamera Hasselblad X1D ist nicht vorhanden."},
      {"row without values, no decoder matrix", "NIKON D90", true,
       "Das Farbprofil oder die Kamera NIKON D90 ist nicht vorhanden."},
      {"no INSTRUME card", "", true, "Das Farbprofil oder die Kamera  ist nicht vorhanden."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    MakeCameraImage(1, 5, 4, c.Model);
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
