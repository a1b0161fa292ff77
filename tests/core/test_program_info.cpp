// What the program says about itself, the addresses it opens, and the unlock password,
// which is kept only as a hash and can be replaced through the settings file.
#include "core/Language.h"
#include "core/PasswordHash.h"
#include "core/ProgramInfo.h"
#include "core/Settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <fstream>
#include <sstream>

using namespace quenlith;

namespace {
// Checks the unlock password, the web and mail addresses and the about texts, all of which depend
// on program-wide settings. The tests change these through a settings file, a language file or
// ApplyProgramInfoLines and then read the resulting texts. Since the values outlive a test, the
// fixture resets them on both sides of it and unloads the language file afterwards.
struct ProgramInfoTest : ::testing::Test {
  void SetUp() override { ResetSettings(); }
  void TearDown() override {
    ResetSettings();
    UnloadLanguageFile();
  }
};
} // namespace

TEST_F(ProgramInfoTest, ShippedPasswordUnlocksCaseSensitively) {
  EXPECT_TRUE(IsUnlockPassword("quietbridge"));
  EXPECT_FALSE(IsUnlockPassword("Quietbridge"));
  EXPECT_FALSE(IsUnlockPassword("quietbridge "));
  EXPECT_FALSE(IsUnlockPassword(""));
  // The stored text must not contain the password in the clear.
  EXPECT_EQ(UnlockPasswordHash.find("quietbridge"), std::string::npos);
}

TEST_F(ProgramInfoTest, SettingsFileReplacesTheHashAndKeepsItThroughARestart) {
  testing_support::TempDir dir("quenlith_info_");
  const std::string hash = MakePasswordHash("andere Nacht", "1234", 10);
  { std::ofstream(dir.path / "quenlith.ini", std::ios::binary) << "Menuefreischaltung: " << hash << "\r\n"; }
  // The temporary stream above ends with its statement, so the file is flushed and closed before
  // it is read.
  ASSERT_TRUE(LoadSettings(dir.path.string()));
  EXPECT_TRUE(IsUnlockPassword("andere Nacht"));
  EXPECT_FALSE(IsUnlockPassword("quietbridge"));
  ASSERT_FALSE(SaveSettings(dir.path.string()).empty());
  std::ifstream in(dir.path / "quenlith.ini", std::ios::binary);
  std::ostringstream written;
  written << in.rdbuf();
  // Read in binary, so the line must come back byte for byte, CR LF included.
  EXPECT_NE(written.str().find("Menuefreischaltung: " + hash + "\r\n"), std::string::npos);
  EXPECT_EQ(written.str().find("andere Nacht"), std::string::npos);
  // Plays the restart: the shipped password works again, which proves that the next load takes the
  // hash from the saved file and not from memory.
  ResetSettings();
  EXPECT_TRUE(IsUnlockPassword("quietbridge"));
  ASSERT_TRUE(LoadSettings(dir.path.string()));
  EXPECT_TRUE(IsUnlockPassword("andere Nacht"));
}

TEST_F(ProgramInfoTest, AddressesOfTheShortGuideAndTheMail) {
  EXPECT_EQ(ShortGuideUrl(), std::string(DefaultWebSiteHost) + "/howto/Howto.htm");
  EXPECT_EQ(AuthorMailUrl(), "mailto:" + std::string(DefaultAuthorMailAddress) + "?subject=Quenlith%204.47");
  // The slash at the end of the host must not be doubled when the path is appended, and the plus
  // sign in the mail address stays unencoded.
  ApplyProgramInfoLines({"Webseite: https://beispiel.example/astro/", "Autor E-Mail: ich+astro@beispiel.example"});
  EXPECT_EQ(ShortGuideUrl(), "https://beispiel.example/astro/howto/Howto.htm");
  EXPECT_EQ(AuthorMailUrl(), "mailto:ich+astro@beispiel.example?subject=Quenlith%204.47");
}

TEST_F(ProgramInfoTest, DamagedAddressesInTheFileAreIgnored) {
  ApplyProgramInfoLines({"Webseite: javascript:alert(1)", "Webseite: file:///etc/passwd",
                         "Webseite: https://a.example/x?y", "Autor E-Mail: a@b.example?cc=c@d.example",
                         "Autor E-Mail: kein-at-zeichen", "Autor E-Mail: a@b@c"});
  // No line above holds a default, so one accepted line would leave its value behind; a single
  // check after the batch is enough.
  EXPECT_EQ(WebSiteHost, DefaultWebSiteHost);
  EXPECT_EQ(AuthorMailAddress, DefaultAuthorMailAddress);
}

TEST_F(ProgramInfoTest, PercentEncodingOfTheSubject) {
  EXPECT_EQ(PercentEncode("Quenlith 4.47"), "Quenlith%204.47");
  // Encoding works on UTF-8 bytes, so the umlaut gives two escapes, C3 and A4.
  EXPECT_EQ(PercentEncode("a&b=c?ä"), "a%26b%3Dc%3F%C3%A4");
}

TEST_F(ProgramInfoTest, AboutTextsWithAndWithoutALanguageFile) {
  EXPECT_EQ(AboutVersionText(), "Version 4.47");
  EXPECT_EQ(AboutLanguageText(), "");
  testing_support::TempDir dir("quenlith_info_");
  const auto file = dir.path / "QNlang_English.txt";
  // Id 33883393 is [5.5.2] of section 1.
  std::ofstream(file, std::ios::binary) << "[0_V\r\n[1]4.5\r\n[1_Menu\r\n[5.5.2]Version\r\n";
  ASSERT_TRUE(LoadLanguageFile(file.string()));
  EXPECT_EQ(AboutVersionText(), "Version 4.47");
  // The folder is left out, and the 4.5 of the file is shown with two decimals.
  EXPECT_EQ(AboutLanguageText(), "QNlang_English.txt :   Version 4.50");
}
