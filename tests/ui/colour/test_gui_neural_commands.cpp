// The network commands of the main window, offscreen: x2 with the built-in network and with
// a file, a network that does not load, Esc, the universal filter, the own-filter menu from
// the network folder, function 17 through the generic filter dialog and EnableNNMenuItems.
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/main_window_fixture.h"
#include "ui/base/ToolForms.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/SettingsDialog.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>

#include <filesystem>
#include <fstream>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

namespace fs = std::filesystem;

// Runs the neural network commands from menu item to finished image, with small networks written
// to a temporary folder. A test opens an image in slot 1, names a network file in chosen, triggers
// an item and examines the result slot, its HISTORY cards and the enabled state of the menus. The
// file dialog is replaced by a callback that logs the requested kind and returns chosen. Network,
// NNFolder and the abort flags are shared globals, so SaveFilter overwrites the current network,
// and SetUp must clear the folder and flags.
class NeuralCommandsTest : public MainWindowFixture {
protected:
  fs::path dir;
  void SetUp() override {
    // The base comes first, as the commands are installed into its main window.
    MainWindowFixture::SetUp();
    dir = fs::temp_directory_path() / ("qn_nncmd_" + std::to_string(getpid()));
    // Removes what an aborted run with the same process number may have left; an old filter file
    // would show up in the menus.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Must be empty, because the first file chosen sets the folder only then.
    NNFolder.clear();
    InstallNeuralCommands(*form);
    NeuralCommandHooks().chooseFile = [this](TNNFileKind kind) {
      kinds.push_back(kind);
      return chosen;
    };
    // The Esc test leaves this flag set, and a command would otherwise stop at its first check.
    AbortRequested = false;
    StopRequested = false;
  }
  void TearDown() override {
    // The file callback holds this fixture's pointer, so the hooks are emptied while the fixture
    // still exists.
    NeuralCommandHooks() = {};
    TrainingHooks() = {};
    MainToolBarHooks().neuralMenuStep = nullptr;
    SettingsDialogHooks() = {};
    MainWindowFixture::TearDown();
    fs::remove_all(dir);
  }
  // A w x h ramp in slot 1 with its window, active.
  void OpenRamp(int w, int h, bool colour = false) {
    // Open supplies the image and its window; size and pixels are then replaced by hand. Planes,
    // extremes and header must therefore be brought in line with the new size before a command
    // runs.
    TMDIChild *window = Open(1, "/a/ramp.fits", colour);
    FIT &img = SlotImage[1];
    img.Width = w;
    img.Height = h;
    // Planes count from 1. The values jump by 37 and wrap at 101: in plane 1, pixel 1 is 37 + 10 =
    // 47 and pixel 3 is 111 % 101 + 10 = 20. This gives the filters structure to work on, and the
    // planes differ by 10.
    for (int p = 1; p <= img.PlaneCount; ++p) {
      img.Planes[static_cast<size_t>(p)].resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (size_t i = 0; i < img.Planes[static_cast<size_t>(p)].size(); ++i)
        img.Planes[static_cast<size_t>(p)][i] = static_cast<float>((i * 37) % 101 + 10 * p);
    }
    UpdateMinMax(1);
    CreateBasicHeader(1);
    form->MdiArea()->setActiveSubWindow(window);
  }
  // Joins the text of the HISTORY cards without a separator, so an entry split over several cards
  // can still be found. The 8 characters cut off are the keyword and the one after it.
  static std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card.substr(8);
    return h;
  }
  // Builds a small network of the given type, writes it and returns its path. The name may contain
  // a subfolder, which must already exist. EXPECT is used since the fatal ASSERT macros cannot
  // stand in a function that returns a value.
  std::string SaveFilter(const std::string &name, int type = 3) {
    EXPECT_TRUE(InitNetworkWeights(12, 12, NNTypeInputs(type), type >= 10, 5));
    Network.NNNetworkType = type;
    const std::string path = (dir / name).string();
    EXPECT_TRUE(WriteNNFilterFile(path, Network, false));
    return path;
  }
  QAction *Item(const char *name) { return NeuralCommands()->Item(name); }
  std::string chosen;
  std::vector<TNNFileKind> kinds;
};

TEST_F(NeuralCommandsTest, X2WithTheBuiltInNetwork) {
  OpenRamp(9, 7);
  Item("Bildgrex2NNQN1")->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  // Both sides double: 9 x 7 becomes 18 x 14.
  EXPECT_EQ(SlotImage[2].Width, 18);
  EXPECT_EQ(SlotImage[2].Height, 14);
  EXPECT_NE(History(2).find("Bildgroesse x2 NN QN"), std::string::npos) << History(2);
  EXPECT_NE(SlotWindow(2), nullptr);
  // Source and result slots are released after success too, not just after a failure.
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(NeuralCommandsTest, X2WithAFileAndWithOneThatDoesNotLoad) {
  OpenRamp(8, 6);
  // Writes a network in the x2 format, .nnw, which is a different file kind from the .nnf filters.
  ASSERT_TRUE(InitNetworkWeights(10, 10, 36, false, 3));
  chosen = (dir / "klein.nnw").string();
  ASSERT_TRUE(WriteNNWFile(chosen, Network));
  Item("Bildgrx2NN1")->trigger();
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0], TNNFileKind::X2Weights);
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 16);
  EXPECT_NE(History(2).find("Bildgroesse x2 Neuronales Netzwerk"), std::string::npos);
  EXPECT_EQ(NNFolder, dir.string()) << "the first file chosen sets the folder";
  // A cut file: the loader's message, no result, the source as it was, items enabled.
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  std::ofstream((dir / "cut.nnw").string(), std::ios::binary) << "abc";
  chosen = (dir / "cut.nnw").string();
  // A copy of the pixels, to prove that the failed load left the source alone.
  const Plane before = SlotImage[1].Planes[1];
  Item("Bildgrx2NN1")->trigger();
  // Still the source and the first result; the failed run adds none.
  EXPECT_EQ(CountImages(), 2);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("konnte nicht geöffnet werden!"), std::string::npos);
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  EXPECT_TRUE(Item("Bildgrx2NN1")->isEnabled());
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(NeuralCommandsTest, EscFreesTheResult) {
  OpenRamp(30, 40);
  // The hook is called while the work lets events through, so this acts like Esc pressed during
  // the run. The half-done result must be freed, leaving just the source.
  Hooks().processPendingEvents = [] { AbortRequested = true; };
  Item("Bildgrex2NNQN1")->trigger();
  EXPECT_EQ(CountImages(), 1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(NeuralCommandsTest, UniversalFilterAppliesAtOnceWithItsHistory) {
  OpenRamp(12, 9, true);
  // A name without a leading underscore runs at once, without the filter dialog. In the history
  // the extension goes and the umlaut is spelled out: "Schärfe 2.nnf" appears as "Schaerfe 2".
  chosen = SaveFilter("Schärfe 2.nnf");
  Item("UniversellerFilterNeuronalesNetzwerk1")->trigger();
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0], TNNFileKind::UniversalFilter);
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_NE(History(2).find("NN-Filter [Schaerfe 2]"), std::string::npos) << History(2);
  // Plane 3 is checked to show that the filter goes beyond the first plane of a colour image.
  EXPECT_NE(SlotImage[2].Planes[3], SlotImage[1].Planes[3]);
  EXPECT_TRUE(Item("UniversellerFilterNeuronalesNetzwerk1")->isEnabled());
}

TEST_F(NeuralCommandsTest, OwnFilterMenuFollowsTheFolder) {
  QMenu *own = NeuralCommands()->OwnFilterMenu();
  NNFolder = dir.string();
  // A folder whose name begins with a dot must be skipped; its filter file alone may not bring up
  // the menu.
  fs::create_directories(dir / ".old");
  std::ofstream((dir / ".old" / "alt.nnf").string()) << "x";
  NeuralCommands()->BuildNNFilterMenu();
  EXPECT_FALSE(own->menuAction()->isVisible()) << "no .nnf: the menu stays hidden";
  EXPECT_FALSE(NeuralCommands()->DirectChoiceMenu()->menuAction()->isVisible());
  SaveFilter("Mond.nnf");
  fs::create_directories(dir / "Sterne");
  // A filter in a subfolder becomes an entry in a submenu named after that folder.
  SaveFilter("Sterne/klein.nnf");
  ASSERT_TRUE(InitNetworkWeights(10, 10, 36, false, 3));
  ASSERT_TRUE(WriteNNWFile((dir / "x2 fein.nnw").string(), Network));
  // The settings dialog's new folder rebuilds the menus.
  ASSERT_TRUE(SettingsDialogHooks().rebuildNeuralMenus);
  // Called as the settings dialog would, which proves that the installation connected the two.
  SettingsDialogHooks().rebuildNeuralMenus();
  EXPECT_TRUE(own->menuAction()->isVisible());
  // Folders come before files: "Sterne" first, then "Mond", though the alphabet would have it the
  // other way round. The dot folder is missing.
  ASSERT_EQ(own->actions().size(), 2);
  EXPECT_EQ(own->actions()[0]->text(), QStringLiteral("Sterne"));
  EXPECT_EQ(own->actions()[1]->text(), QStringLiteral("Mond"));
  EXPECT_TRUE(NeuralCommands()->DirectChoiceMenu()->menuAction()->isVisible());
  // An own filter from the submenu.
  OpenRamp(10, 8);
  own->actions()[0]->menu()->actions()[0]->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_NE(History(2).find("NN-Filter [klein]"), std::string::npos) << History(2);
  // A direct-choice x2 network.
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  NeuralCommands()->DirectChoiceMenu()->actions()[0]->trigger();
  ASSERT_TRUE(SlotUsed[3]);
  // The source is the 10 x 8 image in slot 1, made active again above; without that the filter
  // result in slot 2 would be doubled.
  EXPECT_EQ(SlotImage[3].Width, 20);
}

TEST_F(NeuralCommandsTest, UnderscoreFilterRunsAsFunction17OfTheFilterDialog) {
  OpenRamp(24, 18);
  // The leading underscore is what sends the filter to the dialog instead of running it at once.
  chosen = SaveFilter("_weich.nnf");
  Item("UniversellerFilterNeuronalesNetzwerk1")->trigger();
  auto *dialog = ToolFormAs<TForm1>(1);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(CurrentFilterFunction, 17);
  EXPECT_EQ(NNFilterFileName, chosen);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("NN-Filter [_weich] "));
  EXPECT_FALSE(Item("UniversellerFilterNeuronalesNetzwerk1")->isEnabled()) << "items off while the dialog shows";
  // The menu state keeps them off while the dialog runs.
  if (MainToolBar())
    MainToolBar()->EnableMenuItems();
  EXPECT_FALSE(Item("Bildgrx2NN1")->isEnabled());
  // The dialog calculates on its own work image, not on the source.
  const int work = FilterRun().WorkSlot;
  ASSERT_GT(work, 0);
  SlotMarks[static_cast<size_t>(work)].Shape1Visible = true;
  // The selection limits the calculation; the pixel at x 8, y 6 lies within it, the first and last
  // pixels lie outside.
  SlotMarks[static_cast<size_t>(work)].Shape1 = TImageRect{4, 3, 15, 11};
  // Has to be a copy, since calculating changes the work image in place.
  const Plane before = SlotImage[static_cast<size_t>(work)].Planes[1];
  dialog->Button3()->click(); // "Berechnen"
  const std::vector<float> &after = SlotImage[static_cast<size_t>(work)].Planes[1];
  // Inside the selection the work image changed, outside it did not.
  EXPECT_NE(after[static_cast<size_t>(6 * 24 + 8)], before[static_cast<size_t>(6 * 24 + 8)]);
  EXPECT_EQ(after[0], before[0]);
  // Index 17 * 24 + 23 = 431 is the last pixel of the 24 x 18 image.
  EXPECT_EQ(after[static_cast<size_t>(17 * 24 + 23)], before[static_cast<size_t>(17 * 24 + 23)]);
  EXPECT_TRUE(FilterRun().Computed);
  dialog->Button1()->click(); // "&Ok"
  EXPECT_FALSE(dialog->isVisible());
  // The history entry is looked for after Ok, in the work image that has become the result.
  EXPECT_NE(History(work).find("NN-Filter [_weich]"), std::string::npos) << History(work);
  EXPECT_TRUE(Item("UniversellerFilterNeuronalesNetzwerk1")->isEnabled()) << "the dialog's hiding enables them";
}

TEST_F(NeuralCommandsTest, EnableNNMenuItemsAndTheTrainingPanel) {
  NeuralCommands()->EnableNNMenuItems(false);
  for (const char *name : {"Bildgrx2NN1", "UniversellerFilterNeuronalesNetzwerk1"})
    EXPECT_FALSE(Item(name)->isEnabled()) << name;
  EXPECT_FALSE(NeuralCommands()->DirectChoiceMenu()->menuAction()->isEnabled());
  EXPECT_FALSE(NeuralCommands()->OwnFilterMenu()->menuAction()->isEnabled());
  EXPECT_TRUE(Item("Bildgrex2NNQN1")->isEnabled()) << "not one of the eight";
  NeuralCommands()->EnableNNMenuItems(true);
  EXPECT_TRUE(Item("Bildgrx2NN1")->isEnabled());
  // The menu state: "Eigene NN-Filter" needs an image and the training panel hidden.
  OpenRamp(8, 8);
  NNFolder = dir.string();
  SaveFilter("a.nnf");
  ASSERT_NE(MainToolBar(), nullptr);
  MainToolBar()->EnableMenuItems();
  EXPECT_TRUE(NeuralCommands()->OwnFilterMenu()->menuAction()->isVisible()) << "step 8 built the menu";
  EXPECT_TRUE(NeuralCommands()->OwnFilterMenu()->menuAction()->isEnabled());
  // A child widget counts as visible only when its window is shown, so the panel below needs the
  // main window showing.
  form->show();
  // A plain widget takes the training panel's place; the object name identifies it. The main
  // window owns and deletes it.
  auto *panel = new QWidget(form);
  panel->setObjectName(QStringLiteral("Panel2"));
  panel->show();
  // The state is not followed automatically here: the menu rules are evaluated again by this call,
  // after showing as after hiding.
  MainToolBar()->EnableMenuItems();
  EXPECT_FALSE(NeuralCommands()->OwnFilterMenu()->menuAction()->isEnabled());
  panel->hide();
  MainToolBar()->EnableMenuItems();
  EXPECT_TRUE(NeuralCommands()->OwnFilterMenu()->menuAction()->isEnabled());
}

TEST_F(NeuralCommandsTest, AutoscanRefusesATinyImageAndWritesItsHistory) {
  std::vector<std::string> answers;
  Hooks().inputBox = [&](const std::string &caption, const std::string &, std::string &value) {
    EXPECT_EQ(caption, "Bildgröße x2 NN autoscan");
    answers.push_back(value);
    // Only the very first question gets the answer 1; the later ones keep the offered value.
    // Because the list keeps growing, the second run below accepts its defaults throughout.
    value = answers.size() == 1 ? "1" : value;
    return true;
  };
  OpenRamp(6, 6);
  Item("Bildgrex2NeuronalesNetzwerk1")->trigger();
  // The values offered in the three questions, in order, logged before the first one was replaced.
  EXPECT_EQ(answers, (std::vector<std::string>{"2", "21", "45"}));
  // The 6 x 6 image is refused after the questions, with one message and no new image.
  EXPECT_EQ(CountImages(), 1);
  ASSERT_EQ(messages.size(), 1u);
  OpenRamp(24, 20);
  Item("Bildgrex2NeuronalesNetzwerk1")->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 48);
  EXPECT_NE(History(2).find("Bildgr. x2 NN autoscan"), std::string::npos) << History(2);
}

TEST_F(NeuralCommandsTest, BackProjectionCommand) {
  Hooks().inputBox = [](const std::string &caption, const std::string &prompt, std::string &value) {
    EXPECT_EQ(caption, "Künstliche Schärfung");
    EXPECT_EQ(prompt, "Stärke (1-10)");
    // The strength typed here has to reappear at the end of the history entry.
    value = "4";
    return true;
  };
  OpenRamp(16, 12);
  Item("Bildgrex2hiftriBackpropagation1")->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Width, 32);
  EXPECT_NE(History(2).find("Bildgroesse x2 hi-f tri Backpropagation Kuenstliche Schaerfung 4"), std::string::npos)
      << History(2);
  // Only source and result remain; auxiliary images of the calculation may not stay in the store.
  EXPECT_EQ(CountImages(), 2);
}

} // namespace
