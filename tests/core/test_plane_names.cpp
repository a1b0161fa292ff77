// Plane names: the built-in German names, and their replacement by a language file with
// the letters and file-name prefixes that follow from them.
#include "core/Language.h"
#include "core/PlaneNames.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <array>
#include <string>

using namespace quenlith;

namespace {

class PlaneNamesTest : public ::testing::Test {
protected:
  void TearDown() override {
    UnloadLanguageFile();
    ResetPlaneNames();
  }
  void Load(const std::string &bytes) {
    const auto file = dir_.path / "QNlang_Test.txt";
    testing_support::WriteBytes(file, bytes);
    ASSERT_TRUE(LoadLanguageFile(file.string()));
  }
  testing_support::TempDir dir_{"quenlith_planes_"};
};

TEST_F(PlaneNamesTest, BuiltInNames) {
  ResetPlaneNames();
  EXPECT_EQ(PlaneColourNames, (std::array<std::string, 3>{"Rot", "Grün", "Blau"}));
  EXPECT_EQ(RgbLettersText(), "RGB");
  EXPECT_EQ(PlaneFilePrefixes, (std::array<std::string, 3>{"Rot_von_", "Gruen_von_", "Blau_von_"}));
  EXPECT_EQ(YuvPlaneFilePrefixes, (std::array<std::string, 3>{"Y_von_", "U_von_", "V_von_"}));
  // Without a language file nothing changes.
  TranslatePlaneNames();
  EXPECT_EQ(PlaneColourNames[1], "Grün");
}

TEST_F(PlaneNamesTest, LanguageFileReplacesNamesLettersAndPrefixes) {
  // Green is missing from the file and keeps its German name.
  Load("[0_V\r\n[1]4.47\r\n[1_M\r\n[2_W\r\n[3_I\r\n[4_Training\r\n[19]of\r\n[5_\r\n[6_\r\n[7_Farben\r\n[21]Red\r\n"
       "[23]Ölblau\r\n[8_Ersatz\r\n[1]Ö Oe\r\n");
  TranslatePlaneNames();
  EXPECT_EQ(PlaneColourNames, (std::array<std::string, 3>{"Red", "Grün", "Ölblau"}));
  EXPECT_EQ(RgbLettersText(), "RGÖ");
  EXPECT_EQ(RgbLetterPair(0, 2), "RÖ");
  EXPECT_EQ(PlaneFilePrefixes[0], "Red_of_");
  EXPECT_EQ(PlaneFilePrefixes[2], "Oelblau_of_");
  // The YUV letters are never translated.
  EXPECT_EQ(YuvPlaneFilePrefixes[1], "U_of_");
}

} // namespace
