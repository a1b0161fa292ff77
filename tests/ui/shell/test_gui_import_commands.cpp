// The IT8 imports of the "I&mportieren" submenu through their menu items, with the open
// dialog answered by a script.
#include "core/Language.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/It8Chart.h"
#include "ui/common/FileCommands.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ImportCommands.h"

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Runs the import commands on a real main form while their outside effects are recorded: messages,
// shown slots, the number of dialogs and the last filter list. A test calls Answer first and then
// triggers an item. The slots and settings are global, so they are reset before and after each
// test.
struct ImportCommandsFixture : ::testing::Test {
  testing_support::TempDir dir{"quenlith_import_"};
  TMainForm *form = nullptr;
  std::vector<std::string> messages;
  std::vector<int> shown;
  int dialogs = 0;

  void SetUp() override {
    ResetAllSlots();
    form = new TMainForm;
    ResetSettings();
    // The file commands come first because the import submenu has to stand directly behind their
    // save item.
    InstallFileCommands(*form);
    InstallImportCommands(*form);
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().showImageWindow = [this](int slot) { shown.push_back(slot); };
  }
  void TearDown() override {
    // The script captures this fixture and is held outside it, so it is removed before the fixture
    // goes away.
    TImportCommands::ScriptHook() = nullptr;
    delete form;
    UnloadLanguageFile();
    ResetShellHooks();
    ResetAllSlots();
    ResetSettings();
  }
  // The dialog answers with name (empty: cancelled) and records its filter.
  void Answer(const std::string &name) {
    // The name is captured by value: Answer(WhiteChart()) passes a temporary that is gone before
    // the item is triggered.
    TImportCommands::ScriptHook() = [this, name](QFileDialog &d) {
      ++dialogs;
      filters = d.nameFilters();
      return QString::fromStdString(name);
    };
  }
  std::string WhiteChart() const {
    const fs::path p = dir.path / "Farbtafel [D65] ä.txt";
    // The temporary stream closes at the end of the statement, so the chart is complete on disk
    // when its path is returned. Binary mode keeps the line ends as written.
    std::ofstream(p, std::ios::binary) << "IT8.7/2\r\nBEGIN_DATA\r\nA01         95.05  100.00  108.88\r\nEND_DATA\r\n";
    return p.string();
  }

  QStringList filters;
};

} // namespace

TEST_F(ImportCommandsFixture, TheSubmenuFollowsTheSaveCommand) {
  TImportCommands *c = ImportCommands();
  ASSERT_NE(c, nullptr);
  const QList<QAction *> items = form->FileMenu()->actions();
  const auto save = std::find(items.begin(), items.end(), FileCommands()->SaveItem());
  ASSERT_NE(save, items.end());
  // If save were the last item, save + 1 would be the end iterator and could not be dereferenced
  // below.
  ASSERT_NE(save + 1, items.end());
  EXPECT_EQ((*(save + 1))->menu(), c->ImportMenu());
  EXPECT_EQ(c->ImportMenu()->title(), QStringLiteral("I&mportieren"));
  ASSERT_EQ(c->ImportMenu()->actions().size(), 2);
  EXPECT_EQ(c->ImportMenu()->actions()[0]->text(), QStringLiteral("IT8 Farbtafel (D&50)"));
  EXPECT_EQ(c->ImportMenu()->actions()[1]->text(), QStringLiteral("IT8 Farbtafel (D&65)"));
}

TEST_F(ImportCommandsFixture, EachItemImportsWithItsIlluminant) {
  const std::string chart = WhiteChart();
  const struct {
    QAction *Item;
    int Illuminant;
  } cases[] = {{ImportCommands()->D50Item(), 50}, {ImportCommands()->D65Item(), 65}};
  int slot = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Illuminant);
    Answer(chart);
    c.Item->trigger();
    // Slots are not freed between the rounds: the D50 import lands in slot 1, the D65 import in
    // slot 2.
    ++slot;
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(slot));
    EXPECT_EQ(shown.back(), slot);
    // The reference colour comes from the same three values that WhiteChart writes for A01. Planes
    // count from 1 and the array from 0, hence p - 1.
    const std::array<float, 3> expected = It8PatchColour(95.05, 100, 108.88, c.Illuminant);
    for (int p = 1; p <= 3; ++p)
      EXPECT_FLOAT_EQ(SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(p)][40 * 1040 + 80],
                      expected[static_cast<std::size_t>(p - 1)]);
    EXPECT_EQ(SlotFileName[static_cast<std::size_t>(slot)],
              (dir.path / ("Farbtafel [D65] ä" + FitsExtension)).string());
  }
  EXPECT_EQ(filters, QStringList{QStringLiteral("Alle Dateien (*)")}); // files without a dot too
  EXPECT_TRUE(messages.empty());
}

TEST_F(ImportCommandsFixture, CancellingOrAFullStoreDoesNothing) {
  Answer("");
  ImportCommands()->D65Item()->trigger();
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(shown.empty());
  // Slot 1 is still the first free one, so a cancelled dialog has reserved nothing.
  EXPECT_EQ(FindFreeSlot(), 1);

  // With every slot in use the message comes before the dialog.
  for (int s = 1; s <= SlotLimit; ++s) {
    SlotImage[static_cast<std::size_t>(s)].Width = 1;
    SlotUsed[static_cast<std::size_t>(s)] = true;
  }
  // The script offers a readable chart, so a dialog opened by mistake would raise the count to 2
  // and could fill shown.
  Answer(WhiteChart());
  ImportCommands()->D50Item()->trigger();
  EXPECT_EQ(dialogs, 1); // not asked again
  EXPECT_EQ(messages, std::vector<std::string>{"Es sind zu viele Bilder geöffnet"});
  EXPECT_TRUE(shown.empty());
}

TEST_F(ImportCommandsFixture, CaptionsComeFromTheLanguageFile) {
  const fs::path lang = dir.path / "QNlang_Test.txt";
  // The file has a text for the submenu and the D50 item but none for the D65 item.
  std::ofstream(lang, std::ios::binary) << "[0_V\r\n[1]4.4\r\n[1_M\r\n[1.4]I&mport\r\n[1.4.1]IT8 chart (D&50)\r\n";
  ASSERT_TRUE(LoadLanguageFile(lang.string()));
  // This second installation replaces the commands from SetUp. ImportCommands() is therefore asked
  // anew in each check instead of keeping an old pointer.
  InstallImportCommands(*form);
  EXPECT_EQ(ImportCommands()->ImportMenu()->title(), QStringLiteral("I&mport"));
  EXPECT_EQ(ImportCommands()->D50Item()->text(), QStringLiteral("IT8 chart (D&50)"));
  // A key the file lacks keeps the German caption.
  EXPECT_EQ(ImportCommands()->D65Item()->text(), QStringLiteral("IT8 Farbtafel (D&65)"));
  // The replaced commands left no second submenu behind.
  int menus = 0;
  // Each action adds at most 1, even if it meets both conditions; a leftover submenu named
  // "Importieren1" would bring the sum to 2.
  for (QAction *a : form->FileMenu()->actions())
    menus += a->menu() == ImportCommands()->ImportMenu() || (a->menu() && a->menu()->objectName() == "Importieren1");
  EXPECT_EQ(menus, 1);
}
