// Language files: finding the file, sections and keys, look-ups with sub-keys, encodings
// and the limits of the section index.
#include "core/AsciiText.h"
#include "core/Language.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Every temporary folder of these tests is named after them.
struct TempDir : testing_support::TempDir {
  // The using-directive in the anonymous namespace aside, the short name TempDir means this struct
  // here, so the tests need no prefix argument when they make a folder.
  TempDir() : testing_support::TempDir("quenlith_lang_") {}
};

using testing_support::WriteBytes;

// The id of section s, entry e, sub-keys a and b.
constexpr std::uint32_t Id(std::uint32_t s, std::uint32_t e, std::uint32_t a = 0, std::uint32_t b = 0) {
  // The parts are added, not masked, so each must lie in 0 to 255 or it carries into the next
  // byte. Id(1, 3, 2) is 1 + 3 * 256 + 2 * 65536 = 131841.
  return s + (e << 8) + (a << 16) + (b << 24);
}

class Language : public ::testing::Test {
protected:
  // The loaded file lives in global state such as LangActive and LangLines, so it would leak into
  // the next test if it were not unloaded here. TearDown runs before dir_ is destroyed.
  void TearDown() override { UnloadLanguageFile(); }

  // Loads a language file holding bytes.
  void Load(const std::string &bytes) {
    // Each call uses the same path, so a test that loads several times puts the new bytes where
    // the last ones were.
    const fs::path file = dir_.path / "QNlang_Test.txt";
    WriteBytes(file, bytes);
    // A failed ASSERT leaves only this helper, not the test that called it. That test goes on with
    // whatever state the failed load left.
    ASSERT_TRUE(LoadLanguageFile(file.string()));
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  TempDir dir_;
};

// Section 3 is left out to make a gap before section 4. Entry 7 exists in section 2 only, so
// asking section 1 for it shows whether a search stops at the next header. Entry 5 runs over
// several lines with an empty one between them, and entry 6 has a key but no text.
const char *const SampleFile = "[0_Version\r\n"
                               "[1]4.47\r\n"
                               "[1_Hauptmenue\r\n"
                               "[1]File\r\n"
                               "[1.4.1]IT8 chart (D&50)\r\n"
                               "[3.2]Three-two\r\n"
                               "[3.0.2]Three-zero-two\r\n"
                               "[5]First line\r\n"
                               "second line\r\n"
                               "\r\n"
                               "third line\r\n"
                               "[6]\r\n"
                               "[2_Werkzeugleiste\r\n"
                               "[1]Tool bar\r\n"
                               "[7]Seven\r\n"
                               "[4_Info\r\n"
                               "[1]Four one\r\n";

} // namespace

TEST(LanguageFile, FoundByItsCaseSensitivePrefix) {
  struct Case {
    const char *name;
    std::vector<std::string> files;
    std::string expected;
  };
  // The prefix must match in case, the extension need not. Where several files fit, the first by
  // name wins although the table creates "QNlang_b.txt" before "QNlang_a.txt", so the result must
  // not hang on the order of creation.
  const Case cases[] = {
      {"the prefix", {"QNlang_English.txt"}, "QNlang_English.txt"},
      {"prefix in lower case", {"qnlang_English.txt"}, ""},
      {"QN without lang_", {"QNother.txt", "QNlan_x.txt"}, ""},
      {"other extension", {"QNlang_English.doc", "QNlang_English.txt.bak"}, ""},
      {"extension in capitals", {"QNlang_Francais.TXT"}, "QNlang_Francais.TXT"},
      {"first by name", {"QNlang_b.txt", "QNlang_a.txt", "readme.txt"}, "QNlang_a.txt"},
      {"umlaut and blank", {"QNlang_Español Ü.txt"}, "QNlang_Español Ü.txt"},
      {"none", {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps the files of earlier cases from being found.
    TempDir dir;
    for (const std::string &f : c.files)
      WriteBytes(dir.path / f, "[1_x\r\n");
    const std::string found = FindLanguageFile(dir.path.string());
    // An empty expected name stands for no file found; otherwise the result must be the full path,
    // not the bare name.
    EXPECT_EQ(found, c.expected.empty() ? "" : (dir.path / c.expected).string());
  }
  TempDir dir;
  // A folder whose name fits the pattern is not a language file, and a search folder that does not
  // exist gives an empty result too.
  fs::create_directory(dir.path / "QNlang_ordner.txt");
  EXPECT_EQ(FindLanguageFile(dir.path.string()), "");
  EXPECT_EQ(FindLanguageFile((dir.path / "fehlt").string()), "");
}

TEST(LanguageKeys, KeyOfAnId) {
  struct Case {
    std::uint32_t id;
    const char *key;
  };
  // The key leaves out the section and any trailing zero sub-keys, but a zero before a non-zero
  // one stays, as in "[3.0.2]". The plain number 83488 is 32 + 70 * 256 + 1 * 65536: section 32,
  // entry 70, sub-key 1, hence "[70.1]". Adding 65536 raises the sub-key by one.
  constexpr Case cases[] = {
      {Id(1, 3), "[3]"}, {Id(1, 3, 2), "[3.2]"}, {Id(1, 3, 0, 2), "[3.0.2]"}, {Id(7, 255, 255, 255), "[255.255.255]"},
      {Id(9, 0), "[0]"}, {83488, "[70.1]"},      {149024, "[70.2]"},          {214560, "[70.3]"}};
  for (const Case &c : cases)
    EXPECT_EQ(LangKeyOfId(c.id), c.key) << c.id;
}

TEST_F(Language, LookupsWithSubKeysSectionsAndContinuations) {
  Load(SampleFile);
  EXPECT_TRUE(LangActive);
  // The version is the text of section 0, entry 1, read as a number while loading.
  EXPECT_DOUBLE_EQ(LangFileVersion, 4.47);
  struct Case {
    const char *name;
    std::uint32_t id;
    const char *text;
  };
  // Section 4 is in the file, yet its look-up is empty: sections are found in unbroken order, so
  // the missing section 3 hides those after it. A file must hold its sections without gaps.
  const Case cases[] = {
      {"section 0", Id(0, 1), "4.47"},
      {"section 1 entry", Id(1, 1), "File"},
      {"two sub-keys", Id(1, 1, 4, 1), "IT8 chart (D&50)"},
      {"one sub-key", Id(1, 3, 2), "Three-two"},
      {"sub-keys 0 and 2", Id(1, 3, 0, 2), "Three-zero-two"},
      {"continuation lines, empty line dropped", Id(1, 5), "First line\r\nsecond line\r\nthird line"},
      {"empty entry", Id(1, 6), ""},
      {"missing entry", Id(1, 9), ""},
      {"entry of the next section is not found", Id(1, 7), ""},
      {"section 2", Id(2, 1), "Tool bar"},
      {"section 4 after missing 3", Id(4, 1), ""},
      {"missing section 3", Id(3, 1), ""},
      {"section 255", Id(255, 1), ""},
      {"id 0", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupLangText(c.id), c.text);
  }
  EXPECT_EQ(GetLangText(Id(1, 1), "Datei"), "File");
  // LookupLangText gives an empty text both for an empty entry and for a missing one, so
  // GetLangText falls back to the caller's default in either case. A translation therefore cannot
  // blank out a text.
  EXPECT_EQ(GetLangText(Id(1, 6), "Leer"), "Leer");
  EXPECT_EQ(GetLangText(Id(4, 1), "Vier"), "Vier");
  // With no file loaded the same calls still work: GetLangText returns its default and
  // LookupLangText an empty text.
  UnloadLanguageFile();
  EXPECT_EQ(GetLangText(Id(1, 1), "Datei"), "Datei");
  EXPECT_EQ(LookupLangText(Id(1, 1)), "");
}

TEST_F(Language, LinesBeforeTheFirstHeaderAreSectionZero) {
  // There is no "[0_" header here. The two lines before "[1_M" still count as section 0, and the
  // version is taken from them.
  Load("[1]0.9\n[2]vorher\n[1_M\n[1]nachher\n");
  EXPECT_EQ(LookupLangText(Id(0, 1)), "0.9");
  EXPECT_EQ(LookupLangText(Id(0, 2)), "vorher");
  EXPECT_EQ(LookupLangText(Id(1, 1)), "nachher");
  EXPECT_DOUBLE_EQ(LangFileVersion, 0.9);
}

TEST_F(Language, SectionsFromOneHundredOnAreKeptApart) {
  std::string file;
  for (int n = 1; n <= 255; ++n) {
    // The sections run from 1 to 255 without a gap, since a gap would hide those after it. Each
    // text carries its section's number, so a mix-up such as 10 for 100 shows in the result.
    file += "[" + std::to_string(n) + "_Abschnitt\r\n[1]Text " + std::to_string(n) + "\r\n";
    if (n == 101 || n == 12)
      file += "[2]Zwei aus " + std::to_string(n) + "\r\n";
  }
  Load(file);
  for (int n : {1, 9, 10, 99, 100, 101, 199, 254, 255})
    EXPECT_EQ(LookupLangText(Id(static_cast<std::uint32_t>(n), 1)), "Text " + std::to_string(n)) << n;
  // Entry 2 exists only in sections 12 and 101: the sections before must not run into them.
  EXPECT_EQ(LookupLangText(Id(11, 2)), "");
  EXPECT_EQ(LookupLangText(Id(100, 2)), "");
  EXPECT_EQ(LookupLangText(Id(101, 2)), "Zwei aus 101");
}

TEST_F(Language, SectionsAfterTheLastFoundOneAreEmptyUpTo255) {
  Load("[0_V\r\n[1]Null eins\r\n[1_A\r\n[1]Eins\r\n");
  for (std::uint32_t s = 2; s <= 255; ++s)
    EXPECT_EQ(LookupLangText(Id(s, 1)), "") << s;
  // The start of a section that is not there is the end of the lines, which leaves nothing to
  // search in it.
  EXPECT_EQ(LangSectionStart[255], LangLines.size());
}

TEST_F(Language, FilesBeyond65535Lines) {
  std::string file = "[1_Gross\r\n";
  for (int i = 0; i < 70000; ++i)
    file += "[1000]Fuellzeile " + std::to_string(i) + "\r\n";
  file += "[2_Dahinter\r\n[1]Hinter der Grenze\r\n[3_Noch\r\n[4]Ganz hinten\r\n";
  Load(file);
  EXPECT_GT(LangSectionStart[2], 65535u);
  EXPECT_EQ(LookupLangText(Id(2, 1)), "Hinter der Grenze");
  EXPECT_EQ(LookupLangText(Id(3, 4)), "Ganz hinten");
}

TEST_F(Language, EncodingsOfTheFile) {
  struct Case {
    const char *name;
    std::string bytes;
    bool utf8;
  };
  // The literals are split before "e" because a hex escape takes in every hex digit that follows,
  // and "\xDFe" would be one oversized character. In Windows-1252 the bytes F6, DF and 80 are ö, ß
  // and €; F6 cannot occur in UTF-8, so such a file can be told apart without a mark.
  const Case cases[] = {
      {"Windows-1252",
       "[0_V\r\n[1]1.0\r\n[1_M\r\n[1]Gr\xF6\xDF"
       "e \x80\r\n",
       false},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF[0_V\r\n[1]1.0\r\n[1_M\r\n[1]Größe €\r\n", true},
      {"byte-order mark on a line of its own", "\xEF\xBB\xBF\n[1_M\n[1]Größe €\n", true},
      {"UTF-8 without mark", "[1_M\n[1]Größe €\n", true},
      {"LF line ends", "[1_M\n[1]Größe €\n", true},
      {"CR line ends",
       "[1_M\r[1]Gr\xF6\xDF"
       "e \x80\r",
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.bytes);
    // The files are loaded one after another with no unload between them. The last case expects
    // false after several true ones, so each load must set the flag anew.
    EXPECT_EQ(LangUtf8, c.utf8);
    EXPECT_EQ(LookupLangText(Id(1, 1)), c.utf8 ? "Größe €" : "Größe €");
  }
}

TEST_F(Language, GarbageAndOversizedFiles) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  std::string garbage(512 * 1024, '\0');
  // Brackets and line feeds are made far more frequent than in even noise, so that many lines look
  // like the start of a header or key.
  for (char &c : garbage)
    c = static_cast<char>(rng() % 7 == 0 ? '[' : (rng() % 5 == 0 ? '\n' : static_cast<char>(rng() & 0xFF)));
  Load(garbage);
  // The texts are ignored, as random bytes have no expected result. The point is that loading and
  // looking up come to an end without a crash, up to the highest id.
  for (std::uint32_t id : {Id(0, 1), Id(1, 1), Id(200, 9, 3, 4), Id(255, 255, 255, 255)})
    (void)GetLangText(id, "x");
  // Unloading first makes the checks of LangActive below tell something: a refused load must not
  // switch it on.
  UnloadLanguageFile();

  const fs::path big = dir_.path / "QNlang_Gross.txt";
  WriteBytes(big, "[1_M\r\n[1]x\r\n");
  // This stretches a well-formed file to 80 MiB, so its size is the only reason left to refuse it.
  fs::resize_file(big, 80u << 20);
  EXPECT_FALSE(LoadLanguageFile(big.string()));
  EXPECT_FALSE(LangActive);
  EXPECT_FALSE(LoadLanguageFile((dir_.path / "fehlt.txt").string()));
  EXPECT_FALSE(LangActive);
}

TEST_F(Language, Section8SuppliesTheAsciiReplacements) {
  std::string file;
  // Sections 0 to 7 are written as bare headers because section 8 would not be found after a gap.
  for (int n = 0; n <= 9; ++n) {
    file += "[" + std::to_string(n) + "_S\r\n";
    if (n == 8)
      file += "[1]\xC3\xB6-oe\r\n[2]\xC3\x9F ss\r\n[3]\xC3\xA9=e\r\n[5]\xC3\x9C=nicht erreicht\r\n";
  }
  Load(file);
  // The three entries part the character from its replacement by "-", a blank and "=", and each
  // form is accepted: ö becomes "oe", ß "ss" and é "e".
  EXPECT_EQ(MakeAsciiText("Größe é"), "Groesse e");
  EXPECT_EQ(MakeAsciiText("Über"), "ber"); // entry 5 lies after the missing entry 4
  UnloadLanguageFile();
  // The file's list takes the place of the built-in one rather than adding to it, which is why Ü
  // was dropped above. Unloading brings the built-in list back.
  EXPECT_EQ(MakeAsciiText("Größe"), "Groesse");
  EXPECT_EQ(MakeAsciiText("Über"), "Ueber");
  // A file without replacements keeps the built-in ones.
  Load("[0_V\r\n[1]1\r\n[1_M\r\n[1]x\r\n");
  EXPECT_EQ(MakeAsciiText("Über"), "Ueber");
}

TEST(LanguageWords, LeadingWord) {
  struct Case {
    const char *text;
    const char *word;
  };
  // Leading blanks and "&" stay part of the result, and the word ends at the first blank or
  // punctuation mark after it: "  Nein danke" gives "  Nein". Digits and umlauts count as parts of
  // a word, and a text of blanks alone comes back whole.
  constexpr Case cases[] = {{"Ja", "Ja"},    {"Ja bitte", "Ja"}, {"  Nein danke", "  Nein"}, {"&Ja", "&Ja"},
                            {"", ""},        {"   ", "   "},     {"Oui, merci", "Oui"},      {"Ja.", "Ja"},
                            {"Jä nö", "Jä"}, {"1x", "1x"},       {"Abbrechen", "Abbrechen"}};
  for (const Case &c : cases)
    EXPECT_EQ(LeadingWord(c.text), c.word) << '"' << c.text << '"';
}
