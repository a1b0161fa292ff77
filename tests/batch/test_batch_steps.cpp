// The batch list: step script written and read back, the .qnb file against hand-made
// Windows-1252 fixtures and a Python reader, and bad input.
#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "processing/FilterTable.h"
#include "support/peak_memory.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace quenlith {
namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

// Binary mode keeps CR LF pairs and high bytes as they are, which the byte comparisons depend on.
// A missing file is reported but does not stop the test: the result is then an empty string, so a
// caller that goes on has to check for that.
std::string ReadBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path Fixture(const char *name) {
  return std::filesystem::path(QUENLITH_TEST_DATA) / "batch" / name;
}

// The batch list, the catalogue texts and the dialog hook are program-wide, so each test begins
// with them reset. Dialog texts are collected in messages instead of being shown, which lets a
// test demand exactly one message, or none.
class BatchListTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetShellHooks();
    ResetStepCatalogueText();
    ResetFunktionDefTable();
    BatchSummaryCaptions = TBatchSummaryCaptions{};
    ResetBatchList();
    // Installed after ResetShellHooks, which would otherwise drop it again. The answer Ok lets the
    // code that raised the dialog go on without a user.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  // The hook holds a pointer to this fixture, so it has to go before the object is destroyed.
  void TearDown() override { ResetShellHooks(); }

  std::vector<std::string> messages;
};

// A step of code with the catalogue's record, values replaced where given.
struct TStep {
  int Code = -1;
  std::array<std::optional<std::string>, 4> Values{};
  std::optional<std::string> Option{};
  std::optional<int> Selection{};
  std::optional<int> Flags{};
};

// An unset optional keeps the catalogue's value, while a given one replaces it even when it is
// empty. The option "" therefore switches a step's option off, and std::nullopt or {} leaves it as
// the catalogue has it.
bmenuitem Make(const TStep &t) {
  bmenuitem s = CatalogueEntry(t.Code);
  for (std::size_t k = 0; k < 4; ++k)
    if (t.Values[k])
      s.Values[k] = *t.Values[k];
  if (t.Option)
    s.Option = *t.Option;
  if (t.Selection)
    s.Selection = *t.Selection;
  if (t.Flags)
    s.Flags = *t.Flags;
  return s;
}

// The list: step 1 with a start and a target file, then the steps.
void SetList(const std::vector<bmenuitem> &steps, const std::vector<int> &codes) {
  // Steps count from 1, and step 1 holds the files, so steps[i] lands at index i + 2 and the count
  // is one more than the number of steps. Two steps fill indexes 2 and 3 and give a count of 3.
  // Both vectors must have the same length, because codes is read at each index of steps.
  ResetBatchList();
  BatchSteps[1].Values = {"/daten/Nacht ä/m31_001.fit", "ergebnis/summe.fit", "", ""};
  // Room has to exist before the loop assigns by index, since the vectors do not grow on
  // assignment.
  GrowStepList(static_cast<int>(steps.size()) + 1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    BatchSteps[i + 2] = steps[i];
    BatchStepCodes[i + 2] = codes[i];
  }
  BatchStepCount = static_cast<int>(steps.size()) + 1;
}

// A value for parameter k of a code that the reader must bring back exactly.
std::string TypicalValue(int code, int k) {
  // k counts from 1, the caption array from 0. A file name gets an umlaut, blanks and brackets; a
  // number is built from code and k, so code 12 with k = 2 gives "12.25". No two parameters share
  // a value, and a swapped pair shows up in the comparison.
  const std::string &caption = CatalogueEntry(code).Captions[static_cast<std::size_t>(k - 1)];
  if (caption == "Dateiname")
    return "/bilder/Ordner ä [1]/datei (" + std::to_string(code) + ").ext";
  return std::to_string(code) + "." + std::to_string(k) + "5";
}

bmenuitem TypicalStep(int code) {
  bmenuitem s = CatalogueEntry(code);
  // A slot without a caption has no parameter line in the script, so its value could not come back
  // from a file; it keeps what the catalogue holds.
  for (int k = 1; k <= 4; ++k)
    if (!s.Captions[static_cast<std::size_t>(k - 1)].empty())
      s.Values[static_cast<std::size_t>(k - 1)] = TypicalValue(code, k);
  return s;
}

// Holds copies, because the live list is reset and read again between the two states that are
// compared. Index 0 here is step 1 of the list.
struct TSnapshot {
  std::vector<bmenuitem> Steps;
  std::vector<int> Codes;
  int Count = 0;
};

TSnapshot Snapshot() {
  TSnapshot s;
  s.Count = BatchStepCount;
  for (int n = 1; n <= BatchStepCount; ++n) {
    s.Steps.push_back(BatchSteps[static_cast<std::size_t>(n)]);
    s.Codes.push_back(BatchStepCodes[static_cast<std::size_t>(n)]);
  }
  return s;
}

void ExpectSameList(const TSnapshot &want, const TSnapshot &got) {
  // Must be fatal: with a shorter list the loop below would read past the end of got. It leaves
  // just this helper, and the calling test runs on with the failure recorded.
  ASSERT_EQ(got.Count, want.Count);
  for (std::size_t i = 0; i < want.Steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(got.Codes[i], want.Codes[i]);
    const bmenuitem &a = want.Steps[i], &b = got.Steps[i];
    EXPECT_EQ(b.Name, a.Name);
    EXPECT_EQ(b.Values, a.Values);
    EXPECT_EQ(b.Option, a.Option);
    EXPECT_EQ(b.Selection, a.Selection);
    EXPECT_EQ(b.Flags, a.Flags);
  }
}

// Saves the list, forgets it and opens the file again.
void SaveAndReopen(const std::filesystem::path &file) {
  ASSERT_TRUE(SaveBatchList(file.string()));
  ResetBatchList();
  BatchDialogControls.PlanetMethod = 1; // the file must set what it carries
  // Values that differ from what the tests write, so that a setting the reader fails to restore
  // cannot pass by still holding the saved one.
  BatchEdgePercentText = "99";
  StackFunction = 4;
  ASSERT_TRUE(OpenBatchList(file.string()));
}

TEST_F(BatchListTest, EveryCodeComesBackFromTheFileAndTheColumnsHoldInWindows1252) {
  std::vector<bmenuitem> steps;
  std::vector<int> codes;
  for (int code = 1; code <= StepCodeCount; ++code) {
    steps.push_back(TypicalStep(code));
    codes.push_back(code);
  }
  SetList(steps, codes);
  const TSnapshot before = Snapshot();
  TempDir dir("qnb_all_");
  // The file's own name carries blanks and an umlaut too, so the path handling of saving and
  // opening is exercised along with the content.
  const auto file = dir.path / "alle Schritte ä.qnb";
  SaveAndReopen(file);
  ExpectSameList(before, Snapshot());
  EXPECT_TRUE(messages.empty());

  // The Python reader finds each value at the column the catalogue caption gives.
  const std::string out = testing_support::ProgramOutput(
      {"/usr/bin/python3",
       (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "qnb_columns.py").string(), file.string()},
      (dir.path / "rows.txt").string());
  ASSERT_FALSE(out.empty()) << "the Python reader refused the file";
  std::istringstream rows(out);
  std::string row;
  int checked = 0;
  // Each row has four fields separated by tabs: step number, caption, column and value. The value
  // is read up to the end of the row, so blanks, brackets and further tabs stay part of it.
  while (std::getline(rows, row)) {
    std::istringstream f(row);
    std::string n, caption, column, value;
    std::getline(f, n, '\t');
    std::getline(f, caption, '\t');
    std::getline(f, column, '\t');
    std::getline(f, value);
    const int step = std::stoi(n);
    // Step 1 is looked up under code 0, the catalogue record for the start and target file.
    const int code = step == 1 ? 0 : BatchStepCodes[static_cast<std::size_t>(step)];
    const auto &captions = CatalogueEntry(code).Captions;
    const auto it = std::find(captions.begin(), captions.end(), caption);
    if (it == captions.end())
      continue; // the registration and kernel lines
    const int k = static_cast<int>(it - captions.begin()) + 1;
    SCOPED_TRACE(row);
    // Two independent answers must agree: the column computed from the catalogue caption and the
    // one the Python reader used. The value found there must also equal what the program's own
    // reader stored for the same parameter.
    EXPECT_EQ(ParamValueColumn(code, k), std::stoi(column));
    EXPECT_EQ(BatchSteps[static_cast<std::size_t>(step)].Values[static_cast<std::size_t>(k - 1)], value);
    ++checked;
  }
  // Rows whose caption is not in the catalogue are skipped, so without a lower bound the loop
  // could pass while having compared nothing.
  EXPECT_GT(checked, 40);
}

// Rows are filled by position, and the defaults let a row stop early. To reach a late member the
// ones before it have to be repeated: the median row spells out "30.0" and "*.qcm" just to set
// Function to 3.
struct TVariant {
  const char *Name;
  std::vector<TStep> Steps;
  TRegistrationPage Page = TRegistrationPage::NormalComet;
  int PlanetMethod = 0;
  bool Timestamp = false;
  std::string Edge = "30.0";
  std::string Bayer = "*.qcm";
  int Function = 0;
  // What the reader makes of the settings (the written ones when not given).
  std::optional<TRegistrationPage> ReadPage{};
  std::optional<int> ReadPlanetMethod{};
};

const std::string Drift = "0.5";

TEST_F(BatchListTest, VariantsOfOptionsFlagsAndRegistrationComeBack) {
  // In the steps, "" as the third value clears the option and {} or std::nullopt keeps the
  // catalogue's. The two last values of the row that matches by cross-correlation are what the
  // reader should set: it is saved with the normal page, but its step brings back the planet page
  // with method 1.
  const TVariant variants[] = {
      {"resize by factors without options", {{StepResize, {"0.5", "2,0"}, "", 0, 0}}},
      {"resize to pixels with box and maximum", {{StepResize, {"1200", "800"}, std::nullopt, 5, 7}}},
      {"resize to pixels only", {{StepResize, {"640", "480"}, "", 3, 2}}},
      {"resize with box averaging", {{StepResize, {"0.25", "0.25"}, std::nullopt, 1, 1}}},
      {"subtract with temperature, no hot pixels", {{StepSubtract, {"/d/dark.fit"}, "", {}, 1}}},
      {"subtract with hot pixels, no temperature", {{StepSubtract, {"/d/dark.fit"}, {}, {}, 0}}},
      {"divide, mask and rows without options", {{12, {"/f.fit"}, ""}, {20, {"/m.fit"}, ""}, {36, {"40"}, ""}}},
      {"comet drift per minute, multipoint, sigma",
       {{StepAddToTarget, {"0.5", "-1,25"}, "", 3}},
       TRegistrationPage::NormalComet,
       0,
       true,
       "30.0",
       "*.qcm",
       5},
      {"comet drift in y only", {{StepAddToTarget, {"0", "2e-3"}, {}, 2}}, TRegistrationPage::NormalComet, 0, false},
      {"planet by edges", {{StepAddToTarget, {}, "", 1}}, TRegistrationPage::PlanetMoon, 0, false, "42.5"},
      {"planet by cross-correlation, median",
       {{StepAddToTarget, {}, {}, 2}},
       TRegistrationPage::PlanetMoon,
       1,
       false,
       "30.0",
       "*.qcm",
       3},
      {"bayer special",
       {{StepAddToTarget, {}, "", 1}},
       TRegistrationPage::BayerSpecial,
       0,
       false,
       "30.0",
       "/muster/rggb ä.qcm"},
      {"match without cross-correlation", {{StepMatchTarget, {}, "", 3}}},
      {"match by cross-correlation selects the planet page",
       {{StepMatchTarget, {}, {}, 1}},
       TRegistrationPage::NormalComet,
       0,
       false,
       "30.0",
       "*.qcm",
       0,
       TRegistrationPage::PlanetMoon,
       1},
      {"a step after a step 14", {{StepMatchTarget, {}, {}, 2}, {4, {"7"}}, {StepAddToTarget, {"1", "1"}, {}, 2}}},
      {"numbers kept as text", {{4, {"abc"}}, {5, {"1,5e3"}}, {19, {" 12 "}}}},
      {"an empty step in the middle is dropped", {{4, {"1"}}, {-1}, {6}}},
  };
  TempDir dir("qnb_var_");
  for (const TVariant &v : variants) {
    SCOPED_TRACE(v.Name);
    std::vector<bmenuitem> steps;
    std::vector<int> codes;
    for (const TStep &t : v.Steps) {
      steps.push_back(Make(t));
      codes.push_back(t.Code);
    }
    SetList(steps, codes);
    BatchDialogControls.RegistrationPage = v.Page;
    BatchDialogControls.PlanetMethod = v.PlanetMethod;
    BatchDialogControls.TimestampChecked = v.Timestamp;
    BatchEdgePercentText = v.Edge;
    BayerPatternFile = v.Bayer;
    StackFunction = v.Function;
    // An empty step is not written: the steps after it move up.
    TSnapshot before = Snapshot();
    // Runs from the back so that an erase does not move entries still to be visited, and the test
    // before the decrement lets the unsigned index stop at 0. For steps 2 to 4 with codes 4, -1
    // and 6 the expected list becomes 4 and 6, and the count falls from 4 to 3.
    for (std::size_t i = before.Codes.size(); i-- > 0;)
      if (before.Codes[i] < 0) {
        before.Codes.erase(before.Codes.begin() + static_cast<std::ptrdiff_t>(i));
        before.Steps.erase(before.Steps.begin() + static_cast<std::ptrdiff_t>(i));
        --before.Count;
      }
    SaveAndReopen(dir.path / "liste.qnb");
    ExpectSameList(before, Snapshot());
    // The page settings travel with the step that adds to the target, so without that step they
    // are compared just where the row names what the reader should set.
    const bool hasAdd = std::any_of(codes.begin(), codes.end(), [](int c) { return c == StepAddToTarget; });
    if (hasAdd || v.ReadPage) {
      EXPECT_EQ(BatchDialogControls.RegistrationPage, v.ReadPage.value_or(v.Page));
      // The settings are nested in the file: the method matters on the planet page, and the edge
      // percentage with method 0. In other rows the percentage is not expected to return, as
      // SaveAndReopen has overwritten it with 99.
      if (BatchDialogControls.RegistrationPage == TRegistrationPage::PlanetMoon) {
        EXPECT_EQ(BatchDialogControls.PlanetMethod, v.ReadPlanetMethod.value_or(v.PlanetMethod));
        if (BatchDialogControls.PlanetMethod == 0) {
          EXPECT_EQ(BatchEdgePercentText, v.Edge);
        }
      }
      if (v.Page == TRegistrationPage::BayerSpecial) {
        EXPECT_EQ(BayerPatternFile, v.Bayer);
      }
    }
    if (hasAdd) {
      EXPECT_EQ(StackFunction, v.Function);
    }
    // Holds for each row, with or without an adding step. A single row ticks the timestamp box, so
    // the others show that the flag is cleared again and not carried over from the list before.
    EXPECT_EQ(DriftPerMinute, v.Timestamp);
  }
}

TEST_F(BatchListTest, HandMadeFilesAreReadAndWrittenBackByteForByte) {
  TempDir dir("qnb_fix_");
  for (const char *name : {"stack_list.qnb", "planet_list.qnb"}) {
    SCOPED_TRACE(name);
    const std::string original = ReadBytes(Fixture(name));
    ASSERT_FALSE(original.empty());
    ResetBatchList();
    ASSERT_TRUE(OpenBatchList(Fixture(name).string()));
    // The bytes are compared twice: first as built in memory, then as found on disk after saving.
    // A difference in the second comparison alone would point to the file writing, for example to
    // translated line ends, and not to the script.
    EXPECT_EQ(BatchListFileBytes(), original);
    const auto copy = dir.path / name;
    ASSERT_TRUE(SaveBatchList(copy.string()));
    EXPECT_EQ(ReadBytes(copy), original);
  }
}

TEST_F(BatchListTest, HandMadeStackListGivesTheRecordsItDescribes) {
  ASSERT_TRUE(OpenBatchList(Fixture("stack_list.qnb").string()));
  ASSERT_EQ(BatchStepCount, 7);
  EXPECT_EQ(BatchSteps[1].Values[0], "/daten/Nacht ä/m31_001.fit");
  // The separator stays as written in the file, and "-1,25" below keeps its comma. The reader
  // stores parameters as text, so writing the list again can reproduce them exactly.
  EXPECT_EQ(BatchSteps[1].Values[1], "ergebnis\\summe.fit");
  EXPECT_EQ(BatchSteps[1].Option, "Fehlende Dateien der Serie überspringen");
  EXPECT_EQ(BatchStepCodes[2], 2); // "RAND HINZUFüGEN" with its lower-case "ü"
  EXPECT_EQ(BatchSteps[2].Values, (std::array<std::string, 4>{"10", "0", "4", "-2"}));
  EXPECT_EQ(BatchStepCodes[3], StepResize);
  EXPECT_EQ(BatchSteps[3].Flags, 7);
  EXPECT_EQ(BatchSteps[3].Selection, 4);
  EXPECT_EQ(BatchSteps[3].Option, "Anti Moiré Filter");
  EXPECT_EQ(BatchSteps[4].Values[0], "120");
  EXPECT_EQ(BatchSteps[5].Values[0], "/daten/Dunkel [1] (ä).fit");
  EXPECT_EQ(BatchSteps[5].Flags, 1);
  EXPECT_EQ(BatchSteps[6].Option, "Kreuzkorrelation");
  EXPECT_EQ(BatchSteps[6].Selection, 2);
  EXPECT_EQ(BatchSteps[7].Values[0], "0.5");
  EXPECT_EQ(BatchSteps[7].Values[1], "-1,25");
  EXPECT_EQ(BatchSteps[7].Selection, 1);
  EXPECT_EQ(BatchDialogControls.RegistrationPage, TRegistrationPage::NormalComet);
  EXPECT_TRUE(DriftPerMinute);
  EXPECT_TRUE(DriftComputed);
  EXPECT_EQ(CometDrift.XPerMinute, 0.125);
  EXPECT_EQ(CometDrift.YPerMinute, -0.0035);
  EXPECT_EQ(CometDrift.YPerImage, -0.1);
  EXPECT_TRUE(InputListActive);
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"/daten/Nacht ä/m31_001.fit", "/daten/Nacht ä/m31_002.fit"}));
  EXPECT_EQ(BatchDialogControls.SaveDialogFileName, Fixture("stack_list.qnb").string());
  // Taken from the folder of the start file, with the closing slash kept, and not from the folder
  // of the list file.
  EXPECT_EQ(BatchDialogControls.ShiftListDialogFolder, "/daten/Nacht ä/");
}

// Scripts given line by line; the reader's rules at their edges.
struct TScriptCase {
  const char *Name;
  std::vector<std::string> Lines;
  // Includes step 1, so a script with one accepted step after the files has a count of 2 and one
  // entry in Codes. A count of 0 means that not even the files were read.
  int Count;
  std::vector<int> Codes; // codes of steps 2..
  std::function<void()> Check{};
};

TEST_F(BatchListTest, ScriptReaderEdges) {
  const std::string longValue(300, 'x');
  // A block with an unknown name takes no place in the list: after the header with the capital Ü
  // is dropped, INVERTIEREN becomes step 2. The comparison is exact in case for such letters,
  // which is why the accepted headers are spelled with small umlauts.
  const TScriptCase cases[] = {
      {"no start-file line: an empty list", {"1. DATEIEN FESTLEGEN", "Zieldatei   a.fit", "", "2. INVERTIEREN"}, 0, {}},
      {"capital Ü matches no name",
       {"1. X", "Anfangsdatei   a", "Zieldatei   ", "", "2. RAND HINZUFÜGEN", "", "2. INVERTIEREN"},
       2,
       {6}},
      {"empty third line keeps skipping missing files on",
       {"1. X", "Anfangsdatei   a.fit", "Zieldatei   b.fit", "", "2. INVERTIEREN"},
       2,
       {6},
       [] {
         EXPECT_EQ(BatchSteps[1].Option, "Fehlende Dateien der Serie überspringen");
         EXPECT_FALSE(AllFilesInFolder);
       }},
      {"all files in the folder switch the option off",
       {"1. X", "Anfangsdatei   a.fit", "Zieldatei", "Alle Dateien im Ordner"},
       1,
       {},
       [] {
         // The line after the target file decides between two modes that exclude each other:
         // reading the whole folder clears the option for missing files, and an empty line, as in
         // the case before, turns it on.
         EXPECT_TRUE(BatchSteps[1].Option.empty());
         EXPECT_TRUE(AllFilesInFolder);
         // The caption without the blanks behind it is still a target line and yields an empty
         // value.
         EXPECT_EQ(BatchSteps[1].Values[1], "");
       }},
      {"a value is cut to 255 characters",
       {"1. X", "Anfangsdatei   " + longValue, "Zieldatei   ", "", "2. WERT ADDIEREN", "Wert   " + longValue},
       2,
       {4},
       [] {
         // Cut from 300 characters. The limit is checked on the start file and on a step's
         // parameter, which come from different blocks of the script.
         EXPECT_EQ(BatchSteps[1].Values[0], std::string(255, 'x'));
         EXPECT_EQ(BatchSteps[2].Values[0], std::string(255, 'x'));
       }},
      {"short dimension and sharpening lines",
       {"1. X", "Anfangsdatei   a", "Zieldatei   ", "", "2. AUTOMATISCHER STöRFILTER", "Dimen", "",
        "3. BILDGRößE X2 HI-F TRI", "Schärfung", ""},
       3,
       {28, 31},
       [] {
         // The lines are too short to hold a value, so the steps end up with "2" and "1" instead
         // of an empty text or a read past the end of the line.
         EXPECT_EQ(BatchSteps[2].Values[0], "2");
         EXPECT_EQ(BatchSteps[3].Values[0], "1");
       }},
      {"network and histogram steps without their last line",
       {"1. X", "Anfangsdatei   a", "Zieldatei   ", "", "2. UNIVERSELLER NN-FILTER", "Dateiname   n.nnf", "",
        "3. HISTOGRAMM FUNKTION", "Dateiname   h.qnh", "Minwert   1", "Maxwert   2", "", "4. INVERTIEREN"},
       4,
       {32, 34, 6},
       [] {
         // The block ends before the last parameter, which then has its default. The empty line
         // must still be recognised as the end, or the next header would be taken for a parameter
         // and the step after it lost.
         EXPECT_EQ(BatchSteps[2].Values[1], "1.0");
         EXPECT_EQ(BatchSteps[3].Values[3], "65535.0");
       }},
      {"a mark count that is no digit keeps the catalogue's",
       {"1. X", "Anfangsdatei   a", "Zieldatei   ", "", "2. AN ZIELDATEI ANPASSEN", "Sternanzahl   M", "",
        "3. INVERTIEREN"},
       3,
       {14, 6},
       [] { EXPECT_EQ(BatchSteps[2].Selection, 0); }},
      {"an unknown stacking function reads as Add",
       {"1. X", "Anfangsdatei   a", "Zieldatei   ", "", "2. ZUR ZIELDATEI ADDIEREN", "Sternanzahl   1",
        "Funktion   Mean", ""},
       2,
       {10},
       [] { EXPECT_EQ(StackFunction, 0); }},
      {"unknown lines between blocks are passed over",
       {"1. X", "Anfangsdatei   a", "Zieldatei   ", "", "# Kommentar", "2. INVERTIEREN", "", "garbage \x01\x02", "",
        "3. BLUR", "Radius   2.5", ""},
       3,
       {6, 9},
       [] { EXPECT_EQ(BatchSteps[3].Values[0], "2.5"); }},
  };
  for (const TScriptCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetBatchList();
    StepScript = c.Lines;
    ParseStepScript();
    EXPECT_EQ(BatchStepCount, c.Count);
    for (std::size_t i = 0; i < c.Codes.size(); ++i)
      EXPECT_EQ(BatchStepCodes[i + 2], c.Codes[i]) << "step " << i + 2;
    if (c.Count >= 1) {
      // The slot behind the last step has to be marked empty; a code left there by an earlier,
      // longer list would look like a further step.
      EXPECT_EQ(BatchStepCodes[static_cast<std::size_t>(c.Count) + 1], -1);
    }
    if (c.Check)
      c.Check();
  }
}

TEST_F(BatchListTest, HeadersFromStepTenAndOneHundredAndTheLimitOf256Steps) {
  // Even steps are BLUR with their own number as radius, odd ones INVERTIEREN without a parameter.
  // So step 10 must have code 9 and the value "10", and step 99 code 6. This proves that headers
  // with two and three digits are split correctly and that no step is shifted.
  std::vector<std::string> lines = {"1. DATEIEN FESTLEGEN", "Anfangsdatei   a.fit", "Zieldatei   ", ""};
  for (int n = 2; n <= 300; ++n) {
    lines.push_back(std::to_string(n) + ". " + (n % 2 ? "INVERTIEREN" : "BLUR"));
    if (n % 2 == 0)
      lines.push_back("Radius   " + std::to_string(n));
    lines.emplace_back();
  }
  StepScript = lines;
  ParseStepScript();
  // The script has 300 steps; those from 257 on are dropped while the first 256 stay usable.
  ASSERT_EQ(BatchStepCount, MaxBatchSteps);
  EXPECT_EQ(BatchStepCodes[10], 9);
  EXPECT_EQ(BatchSteps[10].Values[0], "10");
  EXPECT_EQ(BatchStepCodes[99], 6);
  EXPECT_EQ(BatchStepCodes[100], 9);
  EXPECT_EQ(BatchSteps[100].Values[0], "100");
  EXPECT_EQ(BatchSteps[256].Values[0], "256");
  EXPECT_LE(BatchSteps.size(), static_cast<std::size_t>(2 * MaxBatchSteps));
  // Written again, the list is the same 256 steps.
  WriteStepScript();
  const TSnapshot first = Snapshot();
  ParseStepScript();
  ExpectSameList(first, Snapshot());
}

TEST_F(BatchListTest, ExtraBlocksOfTheFile) {
  TempDir dir("qnb_blocks_");
  const std::string script = "1. DATEIEN FESTLEGEN\r\nAnfangsdatei   a.fit\r\nZieldatei   \r\n\r\n\r\n";
  struct TCase {
    const char *Name;
    std::string Tail;
    bool Computed;
    TCometDrift Drift;
    std::vector<std::string> Inputs;
  };
  // A drift of 7 marks a value the reader did not touch. The numbers are stored as they are read,
  // so with "1.5" followed by "abc" the first becomes 1.5, the other three stay 7, and the drift
  // does not count as computed.
  const TCometDrift untouched{7, 7, 7, 7};
  const TCase cases[] = {
      {"no blocks leave the drift alone", "\r\n", false, untouched, {}},
      {"an empty input list", "Eingangsliste\r\n\r\n", false, untouched, {}},
      {"drift with a comma", "VDiffBerechnet\r\n1,5\r\n-2\r\n0.25\r\n3e-2\r\n", true, {1.5, -2, 0.25, 0.03}, {}},
      {"a bad drift number ends the block", "VDiffBerechnet\r\n1.5\r\nabc\r\n0.25\r\n3\r\n", false, {1.5, 7, 7, 7}, {}},
      // Numbers no drift can be are bad numbers too: never a drift computed with them.
      {"nan ends the block", "VDiffBerechnet\r\n1.5\r\nnan\r\n0.25\r\n3\r\n", false, {1.5, 7, 7, 7}, {}},
      {"inf ends the block", "VDiffBerechnet\r\ninf\r\n1\r\n2\r\n3\r\n", false, untouched, {}},
      {"-inf as the last value", "VDiffBerechnet\r\n1\r\n2\r\n3\r\n-inf\r\n", false, {1, 2, 3, 7}, {}},
      {"a drift beyond any picture", "VDiffBerechnet\r\n1\r\n1e300\r\n3\r\n4\r\n", false, {1, 7, 7, 7}, {}},
      {"the largest drift", "VDiffBerechnet\r\n1e7\r\n-1e7\r\n0\r\n0\r\n", true, {1e7, -1e7, 0, 0}, {}},
      {"input list up to the end of the file",
       "Eingangsliste\r\n/a b/1.fit\r\n/a b/2.fit",
       false,
       untouched,
       {"/a b/1.fit", "/a b/2.fit"}},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetBatchList();
    // The state starts as if another list had been open. Opening a file without these blocks has
    // to clear the input list, the computed flag and both check boxes, not just leave them alone.
    InputListEntries = {"old"};
    InputListActive = true;
    DriftComputed = true;
    CometDrift = untouched;
    BatchDialogControls.TimestampChecked = true;
    BatchDialogControls.ShiftListChecked = true;
    const auto file = dir.path / "b.qnb";
    WriteBytes(file, script + c.Tail);
    ASSERT_TRUE(OpenBatchList(file.string()));
    EXPECT_EQ(DriftComputed, c.Computed);
    EXPECT_EQ(CometDrift.XPerMinute, c.Drift.XPerMinute);
    EXPECT_EQ(CometDrift.YPerMinute, c.Drift.YPerMinute);
    EXPECT_EQ(CometDrift.XPerImage, c.Drift.XPerImage);
    EXPECT_EQ(CometDrift.YPerImage, c.Drift.YPerImage);
    EXPECT_EQ(InputListEntries, c.Inputs);
    // A block heading without names does not switch the input list on; the flag follows from
    // whether there is at least one entry.
    EXPECT_EQ(InputListActive, !c.Inputs.empty());
    EXPECT_FALSE(BatchDialogControls.TimestampChecked);
    EXPECT_FALSE(BatchDialogControls.ShiftListChecked);
    EXPECT_EQ(BatchStepCount, 1);
  }
}

TEST_F(BatchListTest, CancellingTheOpenDialogClearsTheInputListAndParsesTheScript) {
  SetList({Make({4, {"3"}})}, {4});
  WriteStepScript();
  // Step 1 takes indexes 0 to 4 with its closing empty line, and index 5 is the header of step 2,
  // so index 6 is its value line. The record still says 3, and a 9 afterwards can come from the
  // script alone.
  StepScript[6] = "Wert   9"; // the script is what is parsed, not the records
  InputListEntries = {"/x/1.fit"};
  InputListActive = true;
  // An empty name stands for the cancelled dialog. It counts as success and still has effects: the
  // list is parsed anew and the input names are gone.
  ASSERT_TRUE(OpenBatchList(""));
  EXPECT_TRUE(InputListEntries.empty());
  EXPECT_FALSE(InputListActive);
  EXPECT_EQ(BatchStepCount, 2);
  EXPECT_EQ(BatchSteps[2].Values[0], "9");
}

TEST_F(BatchListTest, BadFilesNeitherCrashNorChangeTheListWhenUnreadable) {
  TempDir dir("qnb_bad_");
  SetList({Make({4, {"3"}})}, {4});
  InputListEntries = {"/keep.fit"};
  InputListActive = true;
  const TSnapshot before = Snapshot();

  // Missing files and folders: the message, everything as it was.
  for (const auto &name : {dir.path / "fehlt.qnb", dir.path}) {
    messages.clear();
    EXPECT_FALSE(OpenBatchList(name.string()));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(name.string()), std::string::npos);
    ExpectSameList(before, Snapshot());
    EXPECT_TRUE(InputListActive);
  }

  // Binary garbage is no list: it reads as an empty one, silently.
  std::string garbage;
  for (int i = 0; i < 4096; ++i)
    garbage.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
  const auto file = dir.path / "garbage.qnb";
  WriteBytes(file, garbage);
  messages.clear();
  EXPECT_TRUE(OpenBatchList(file.string()));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(BatchStepCount, 0);
  // An empty list is not saved, and no file is created for it either, so a later open cannot meet
  // an empty one.
  EXPECT_FALSE(SaveBatchList((dir.path / "leer.qnb").string()));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "leer.qnb"));
}

// Crafted lists of 64 MB: each is read line by line and refused at the first line no
// batch list can have, with the file and the line named and the list as it was; a big
// valid list loads within a small multiple of what its names need (a whole-file split
// took gigabytes).
TEST_F(BatchListTest, HugeFilesStopAtTheFirstLineNoListCanHave) {
  TempDir dir("qnb_huge_");
  SetList({Make({4, {"3"}})}, {4});
  InputListEntries = {"/keep.fit"};
  InputListActive = true;
  const TSnapshot before = Snapshot();
  const std::string script = "1. DATEIEN FESTLEGEN\r\nAnfangsdatei   a.fit\r\nZieldatei   \r\n\r\n\r\n";
  const std::size_t size = std::size_t{64} << 20;
  struct TCase {
    const char *Name;
    std::string Head;
    std::string Fill;
    const char *Line; // the line named in the message; nullptr: the file loads
  };
  const TCase cases[] = {
      {"only line ends", "", "\r\n", "Zeile 4097"},
      {"only LF", script, "\n", "Zeile 4097"},
      {"one endless line", "", "x", "Zeile 1"},
      {"an endless input name", script + "Eingangsliste\r\n", "x", "Zeile 7"},
      {"more input names than a list holds", script + "Eingangsliste\r\n", "a\r\n", "Zeile 1000007"},
      {"an input list, then line ends", script + "Eingangsliste\r\n/a.fit\r\n\r\n", "\r\n", "Zeile 4100"},
      {"200000 input names", script + "Eingangsliste\r\n", "/daten/nacht/serie_m31_belichtung_0001.fit\r\n", nullptr},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const auto file = dir.path / "huge.qnb";
    // Refused files are filled up to 64 MB, while the valid one gets its head and exactly 200000
    // names, the number checked at the end.
    testing_support::WriteRepeated(file, c.Head, c.Fill, c.Line ? size : c.Head.size() + 200000 * c.Fill.size());
    messages.clear();
    // Taken just before opening, so that memory used by earlier rows and tests is not charged to
    // this one.
    const std::int64_t peak = testing_support::PeakResidentBytes();
    EXPECT_EQ(OpenBatchList(file.string()), c.Line == nullptr);
    // A list of a million names needs some 32 MB of strings; the bound leaves room for
    // the sanitizers' bookkeeping and stays far below the gigabytes of a whole-file split.
    EXPECT_LT(testing_support::PeakResidentBytes() - peak, std::int64_t{128} << 20);
    if (c.Line) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_NE(messages[0].find(file.string()), std::string::npos) << messages[0];
      const std::string &m = messages[0];
      const std::string line = c.Line;
      EXPECT_TRUE(m.find(line + ":") != std::string::npos || m.find(line + " ") != std::string::npos) << m;
      ExpectSameList(before, Snapshot());
      EXPECT_EQ(InputListEntries, std::vector<std::string>{"/keep.fit"});
      EXPECT_TRUE(InputListActive);
    } else {
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(InputListEntries.size(), 200000u);
      EXPECT_EQ(BatchStepCount, 1);
    }
  }
}

// The encoding is decided once per file: a byte-order mark says UTF-8 only when the rest
// is UTF-8, and Windows-1252 names whose bytes would pass for UTF-8 are written as UTF-8
// with the mark, so that open, save, open gives the same names.
TEST_F(BatchListTest, EncodingIsDecidedOncePerFileAndSurvivesOpenSaveOpen) {
  TempDir dir("qnb_encoding_");
  const std::string bom = "\xEF\xBB\xBF";
  // Puts one name into the script and one into the input list, so that a row can give the two
  // places different encodings and show that a single decision covers both.
  const auto list = [](const std::string &start, const std::string &input) {
    return "1. DATEIEN FESTLEGEN\r\nAnfangsdatei   " + start + "\r\nZieldatei   \r\n\r\n\r\nEingangsliste\r\n" + input +
           "\r\n\r\n";
  };
  struct TRead {
    const char *Name;
    std::string Bytes;
    std::string Start, Input;
  };
  // In the row with one line of each, the start file alone would be valid UTF-8, but the single
  // byte F6 in the input name is not. The whole file therefore counts as Windows-1252, and the
  // pair C3 B6 reads as the two characters Ã¶. In the first row the same rule overrules the mark,
  // which must not show up in the text.
  const TRead reads[] = {
      {"mark, then Windows-1252", bom + list("/d/m\xF6.fit", "/d/\x80 \xE4.fit"), "/d/mö.fit", "/d/€ ä.fit"},
      {"mark, then UTF-8", bom + list("/d/m\xC3\xB6.fit", "/d/\xE5\xA4\x9C.fit"), "/d/mö.fit", "/d/夜.fit"},
      {"Windows-1252", list("/d/m\xF6.fit", "/d/gr\xFC\xDF.fit"), "/d/mö.fit", "/d/grüß.fit"},
      {"UTF-8 without a mark", list("/d/m\xC3\xB6.fit", "/d/\xE5\xA4\x9C.fit"), "/d/mö.fit", "/d/夜.fit"},
      {"one line of each: Windows-1252", list("/d/m\xC3\xB6.fit", "/d/m\xF6.fit"), "/d/mÃ¶.fit", "/d/mö.fit"},
      {"ASCII with a mark", bom + list("/d/a.fit", "/d/b.fit"), "/d/a.fit", "/d/b.fit"},
  };
  for (const TRead &c : reads) {
    SCOPED_TRACE(c.Name);
    const auto file = dir.path / "r.qnb";
    WriteBytes(file, c.Bytes);
    ASSERT_TRUE(OpenBatchList(file.string()));
    ASSERT_EQ(BatchStepCount, 1);
    EXPECT_EQ(BatchSteps[1].Values[0], c.Start);
    EXPECT_EQ(InputListEntries, std::vector<std::string>{c.Input});
  }

  // Names as the program holds them: each comes back after open, save, open, and saving
  // again gives the same bytes.
  const std::string names[] = {"Ã¶", "ö", "Ã¤ und ä", "夜", "€", "Â", "plain"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    SetList({Make({11, {"/dunkel/" + name + ".fit"}})}, {11});
    BatchSteps[1].Values[0] = "/nacht/" + name + "_001.fit";
    // The name is placed in the start file, a step's parameter and the input list, since each of
    // them has to survive the same choice of encoding.
    InputListEntries = {"/nacht/" + name + "_002.fit"};
    InputListActive = true;
    const TSnapshot want = Snapshot();
    const auto file = dir.path / "w.qnb";
    SaveAndReopen(file);
    ExpectSameList(want, Snapshot());
    EXPECT_EQ(InputListEntries, std::vector<std::string>{"/nacht/" + name + "_002.fit"});
    const std::string first = ReadBytes(file);
    SaveAndReopen(file);
    // Equal bytes after a second round show that the encoding does not flip between saves, which
    // equal names alone would not reveal.
    EXPECT_EQ(ReadBytes(file), first);
    ExpectSameList(want, Snapshot());
  }
}

TEST_F(BatchListTest, NamesOutsideWindows1252AreKeptInUtf8) {
  TempDir dir("qnb_utf8_");
  SetList({Make({11, {"/夜/dark ä.fit"}})}, {11});
  InputListEntries = {"/夜/m31 ö.fit"};
  InputListActive = true;
  // One character without a place in Windows-1252 is enough to move the entire file to UTF-8,
  // including the ä, which alone would have fitted into one byte.
  const std::string bytes = BatchListFileBytes();
  EXPECT_NE(bytes.find("/夜/dark ä.fit"), std::string::npos); // UTF-8, not "?"
  const TSnapshot before = Snapshot();
  SaveAndReopen(dir.path / "utf8.qnb");
  ExpectSameList(before, Snapshot());
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"/夜/m31 ö.fit"}));
  // The same list without such names is Windows-1252: "ä" is one byte.
  SetList({Make({11, {"/d/dark ä.fit"}})}, {11});
  // The input list with 夜 must be gone after SetList, because that one name would keep the file in
  // UTF-8 and the single byte E4 would not be found.
  EXPECT_NE(BatchListFileBytes().find("dark \xE4.fit"), std::string::npos);
}

TEST_F(BatchListTest, SummaryInTheUsersWords) {
  SetList({Make({StepResize, {"1200", "800"}, std::nullopt, 2, 7}), Make({StepAddToTarget, {}, "", 3})},
          {StepResize, StepAddToTarget});
  // A blank start file together with an active input list makes the summary show "Dateiliste" in
  // place of a name.
  BatchSteps[1].Values[0] = " ";
  InputListActive = true;
  StackFunction = 2;
  BatchDialogControls.RegistrationPage = TRegistrationPage::PlanetMoon;
  BatchEdgePercentText = "25";
  // The text table is shifted by one against the codes: the entry for a code is at code + 1, and
  // entry 1 belongs to code 0.
  StepCatalogueText[StepResize + 1].Name = "Größe ändern";
  WriteStepScript();
  // The numbers of the records appear as words: selection 2 of the resize step becomes
  // "Bikubisch", its flags 7 give the box and maximum lines, three marks become "Multi" and
  // stacking function 2 becomes "Max". The empty option of the adding step selects edge detection,
  // so the percentage is shown.
  const std::vector<std::string> want = {
      "1. DATEIEN FESTLEGEN",
      "Anfangsdatei   Dateiliste",
      "Zieldatei   ergebnis/summe.fit",
      "",
      "2. GRÖßE ÄNDERN",
      "Pixelanzahl X:   1200",
      "Pixelanzahl Y:   800",
      "Anti Moiré Filter",
      "Kastenfunktion",
      "Maximum Werte (Proportion beibehalten)",
      "Interpolation   Bikubisch",
      "",
      "3. ZUR ZIELDATEI ADDIEREN",
      "Randerkennung   25",
      "Anzahl Markierungen   Multi",
      "Funktion   Max",
      "",
  };
  EXPECT_EQ(StepSummary, want);
  EXPECT_FALSE(StepSummaryScrollBar);
  // The script keeps the catalogue's own name in spite of the renamed text, and its umlauts stay
  // small. The summary capitalises them. Files depend on the script's spelling, so the two must
  // not be mixed.
  EXPECT_EQ(StepScript[5], "2. BILDGRößE äNDERN");
}

TEST_F(BatchListTest, CatalogueTextsFromTheLanguageFile) {
  TempDir dir("qnb_lang_");
  const auto file = dir.path / "QNlang_Test.txt";
  std::string sections = "[0_V\r\n[1]1.0\r\n";
  // Empty sections 1 to 31 stand in front, so that the batch texts are in section 32.
  for (int n = 1; n <= 31; ++n)
    sections += "[" + std::to_string(n) + "_\r\n";
  // Section 32, entry code + 28: the name; sub-key k a caption, sub-key 5 the option.
  WriteBytes(file, sections + "[32_Stapel\r\n[28]Set files\r\n[28.1]Start file\r\n[28.5]Skip missing files\r\n"
                              "[31]Resize\r\n[31.2]Y factor\r\n[62]Histogram function\r\n");
  ASSERT_TRUE(LoadLanguageFile(file.string()));
  // The callback supplies names for codes without ids of their own. An empty answer means there is
  // no text, so code 36 keeps its German name below.
  TranslateStepCatalogueText([](int code) { return code == 35 ? std::string("Saturation") : std::string(); });
  // Unloaded before the checks, so the texts must have been copied into the table and may not
  // refer to the language file any more.
  UnloadLanguageFile();
  EXPECT_EQ(StepCatalogueText[1].Name, "Set files");
  EXPECT_EQ(StepCatalogueText[1].Captions[0], "Start file");
  EXPECT_EQ(StepCatalogueText[1].Captions[1], "Zieldatei"); // no text: the German stays
  EXPECT_EQ(StepCatalogueText[1].Option, "Skip missing files");
  EXPECT_EQ(StepCatalogueText[StepResize + 1].Name, "Resize");
  EXPECT_EQ(StepCatalogueText[StepResize + 1].Captions[1], "Y factor");
  EXPECT_EQ(StepCatalogueText[34 + 1].Name, "Histogram function"); // the last code with its own ids
  EXPECT_EQ(StepCatalogueText[35 + 1].Name, "Saturation");         // later ones from the menu
  EXPECT_EQ(StepCatalogueText[36 + 1].Name, "Zeilen gleichhell");
  // The script stays German; the summary speaks the user's language.
  WriteStepScript();
  EXPECT_EQ(StepScript[0], "1. DATEIEN FESTLEGEN");
  EXPECT_EQ(StepSummary[0], "1. SET FILES");
}

TEST_F(BatchListTest, SummaryGetsItsScrollBarFrom24Lines) {
  for (int steps : {6, 7}) { // 3 + 3 lines per "Wert addieren": 21 and 24 lines
    std::vector<bmenuitem> list(static_cast<std::size_t>(steps), Make({4}));
    SetList(list, std::vector<int>(static_cast<std::size_t>(steps), 4));
    BatchSteps[1].Option.clear();
    WriteStepScript();
    // The flag is compared with the real number of lines and not with a fixed answer per round.
    // The check after the loop makes sure that the longer list did reach the limit.
    EXPECT_EQ(StepSummaryScrollBar, StepSummary.size() >= 24) << StepSummary.size();
  }
  EXPECT_TRUE(StepSummaryScrollBar);
}

TEST_F(BatchListTest, SmallRoutines) {
  struct TNumber {
    const char *Text;
    bool NonZero;
  };
  // The text must be a number as a whole, with blanks around it and a decimal comma allowed, so
  // "1.5x" is false. Tiny amounts count as zero: the limit lies between 1e-10, which is false, and
  // 2e-9, which is true with either sign of the test's own kind, as -2e-9 shows.
  for (const TNumber &c : std::initializer_list<TNumber>{{"", false},
                                                         {"abc", false},
                                                         {"0", false},
                                                         {"0,0", false},
                                                         {"1e-10", false},
                                                         {"-2e-9", true},
                                                         {" 0,5 ", true},
                                                         {"1.5x", false},
                                                         {"nan", false}})
    EXPECT_EQ(IsNonZeroNumber(c.Text), c.NonZero) << c.Text;

  // "Stärke in %": the umlaut is one column.
  EXPECT_EQ(ParamValueColumn(35, 1), 15);
  EXPECT_EQ(ParamValueColumn(3, 2), 12);
  EXPECT_EQ(ParamValueColumn(6, 1), 4);
  EXPECT_EQ(ParamValueColumn(46, 1), 0);

  // A new step takes the sliders of its filter function; empty values stay empty.
  ResetBatchList();
  BatchSteps[2] = CatalogueEntry(30);
  LoadStepDefaultsFromFilterTable(2, 30);
  // The expected texts are asked from the filter table itself, so the test holds whatever the
  // sliders are set to. The third parameter has no slider value and stays empty.
  EXPECT_EQ(BatchSteps[2].Values[0], GetTrackbarValueText(12, 1));
  EXPECT_EQ(BatchSteps[2].Values[1], GetTrackbarValueText(12, 2));
  EXPECT_EQ(BatchSteps[2].Values[2], "");
  BatchSteps[3] = CatalogueEntry(27);
  LoadStepDefaultsFromFilterTable(3, 27);
  EXPECT_EQ(BatchSteps[3].Values[0], "15");
  LoadStepDefaultsFromFilterTable(9999, 30); // out of range: nothing

  // Growing never stores codes past step 256, and a list of one step has room for two.
  BatchSteps.clear();
  // The vector is emptied first, so the size comes from this call alone. Index 0 is not used for a
  // step, so steps 1 and 2 need at least 3 elements.
  GrowStepList(1);
  EXPECT_GE(BatchSteps.size(), 3u);
  GrowStepList(100000);
  // The size stops at 512 elements whatever is asked for, which keeps a wrong step count from
  // claiming unlimited memory.
  EXPECT_EQ(BatchSteps.size(), static_cast<std::size_t>(2 * MaxBatchSteps));
  // Slots gained by growing hold no step until a code is stored in them.
  EXPECT_EQ(BatchStepCodes[MaxBatchSteps], -1);
}

} // namespace
} // namespace quenlith
