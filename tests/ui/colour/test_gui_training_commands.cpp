// The three training commands of the main window, offscreen, with scripted answers: the
// menu items, the refusals before anything is created, a cancel in every box, the neuron
// counts at and beyond their limits, a continued file that only shows its RMSE, colour
// filters, a failed write followed by a new name, and the own-filter menu rebuilt.
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "colour/NeuralTrainingCommands.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "support/main_window_fixture.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/colour/TrainingCommands.h"
#include "ui/colour/TrainingPanel.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

namespace fs = std::filesystem;

// Runs each command for real through its menu item, with every question answered by a hook.
// trigger() returns after the training has ended, so a test scripts the answers first and checks
// slots, files and recorded texts straight afterwards. Slot 1 holds the input, slot 2 usually the
// target or a second image, and the result takes the first free slot. A loop that runs a command
// again has to clear prompts and rmse first, because the hooks count with their sizes.
class TrainingCommandsTest : public MainWindowFixture {
protected:
  fs::path dir;
  void SetUp() override {
    MainWindowFixture::SetUp();
    BuildTanhTable();
    NetInitRandom = 0.5;
    NNTraining = TNNTrainingState{};
    // Has to come before the hooks set further down, which it would otherwise wipe out.
    ResetTrainingHooks();
    // The process id keeps test processes running at the same time out of each other's folder.
    // What an earlier process with the same id left behind is deleted first, since several tests
    // count the files in here.
    dir = fs::temp_directory_path() / ("qn_trcmd_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    NNFolder = dir.string();
    InstallNeuralCommands(*form);
    InstallTrainingPanel(*form);
    InstallTrainingCommands(*form);
    // No waiting for "Start": the training begins at once.
    Hooks().waitProcessingMessages = nullptr;
    // Recording the kind lets a test prove that the file question was not reached: kinds is then
    // still empty.
    TrainingCommandHooks().chooseFile = [this](TNNFileKind kind) {
      kinds.push_back(kind);
      return chosen;
    };
    TrainingCommandHooks().chooseImage = [this](const std::string &prompt) {
      imagePrompts.push_back(prompt);
      return chosenImage;
    };
    // A fixed seed makes the starting weights repeatable; the thread test compares two trained
    // files byte for byte.
    TrainingCommandHooks().seed = 99;
    // The n-th prompt gets the n-th answer, and a prompt beyond the script accepts the default
    // already in value. With {"2", "37", "cancel"} the first two boxes are confirmed and the third
    // returns false, leaving its value untouched. The index comes from prompts.size(), so a second
    // run without prompts.clear() would start in the middle of the script.
    Hooks().inputBox = [this](const std::string &, const std::string &prompt, std::string &value) {
      prompts.push_back(prompt);
      const std::string a = prompts.size() <= answers.size() ? answers[prompts.size() - 1] : value;
      if (a == "cancel")
        return false;
      value = a;
      return true;
    };
    Hooks().yesNoCancel = [this](const std::string &, const std::string &) { return colourAnswer; };
    // Stops at the epoch end that shows the epochs-th RMSE.
    TrainingHooks().statusPanel = [this](int panel, const std::string &text) {
      // rfind with position 0 is a test for the beginning of the text, so other messages in panel
      // 3 are not counted as epochs.
      if (panel == 3 && text.rfind(" RMSE= ", 0) == 0) {
        rmse.push_back(text);
        // Counts over the whole of rmse: with epochs at 2 and one entry left from an earlier run,
        // the training would stop after its first epoch instead of its second.
        if (static_cast<int>(rmse.size()) >= epochs)
          StopRequested = true;
      }
    };
    // Both flags are global and outlive a test; a stop request left over from the previous one
    // would reach the next training.
    StopRequested = false;
    AbortRequested = false;
  }
  void TearDown() override {
    // These hooks hold lambdas that capture this fixture or locals of the test body, so they are
    // dropped before the fixture goes away.
    TrainingCommandHooks() = {};
    NeuralCommandHooks() = {};
    ResetTrainingHooks();
    NNTraining = TNNTrainingState{};
    MainWindowFixture::TearDown();
    fs::remove_all(dir);
  }
  // A w x h scene in slot, grey or colour, its window made active.
  void OpenScene(int slot, int w, int h, bool colour, float gain = 1.0f, bool blurred = false) {
    // The name matters beyond opening: the panel test expects "bild1.fits" and "bild2.fits" in the
    // panel's text.
    Open(slot, "/a/bild" + std::to_string(slot) + ".fits", colour);
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = w;
    img.Height = h;
    // Planes are numbered from 1 here, so a grey image has its pixels in Planes[1].
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &pl = img.Planes[static_cast<size_t>(p)];
      pl.assign(static_cast<size_t>(w * h), 0.0f);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // A smooth wave plus a checkerboard of 5 x 4 pixel blocks that adds 40, so the scene has
          // both soft gradients and hard edges, with values from about 40 to 200. Adding p to the
          // phase makes the planes of a colour image differ. The formula also works one pixel
          // outside the image, which spares the blur below any special case at the border.
          const auto v = [&](int xx, int yy) {
            return 100.0f + 60.0f * std::sin(0.4f * xx + p) * std::cos(0.3f * yy) + ((xx / 5 + yy / 4) % 2 ? 40.0f : 0);
          };
          float s = v(x, y);
          // The centre weighs 4 and its four neighbours 1 each; dividing by 8 keeps the
          // brightness. A centre of 140 among neighbours of 100 becomes (400 + 560) / 8 = 120.
          // This softened copy serves as the target that a filter learns to produce.
          if (blurred)
            s = (v(x - 1, y) + v(x + 1, y) + v(x, y - 1) + v(x, y + 1) + 4 * s) / 8.0f;
          pl[static_cast<size_t>(y * w + x)] = gain * s;
        }
    }
    // The pixels were written directly, so the image's stored range has to be brought up to date;
    // a gain of 0 gives a range of zero, the flat image of the refusal test.
    UpdateMinMax(slot);
    // The scene opened last ends up active, which is why tests with two scenes activate slot 1
    // again before triggering a command.
    Activate(slot);
  }
  void Activate(int slot) { form->MdiArea()->setActiveSubWindow(SlotWindow(slot)); }
  QAction *Item(const char *name) { return TrainingCommands()->Item(name); }
  // Reads in binary mode, as network files are compared byte for byte. A file that cannot be
  // opened gives an empty string.
  static std::string Read(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Counts the direct entries of the folder, without descending into subfolders.
  std::size_t Files() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }
  std::string chosen;
  // -1 stands for "Abbrechen" in the image chooser; other values are the slot of the chosen image.
  int chosenImage = -1;
  DialogAnswer colourAnswer = DialogAnswer::No;
  std::vector<TNNFileKind> kinds;
  std::vector<std::string> prompts, answers, imagePrompts, rmse;
  // Number of RMSE texts after which the statusPanel hook requests the stop.
  int epochs = 2;
};

TEST_F(TrainingCommandsTest, ItemsStandWhereTheyBelong) {
  // Looks the item up in the first menu that holds it and compares the text of its predecessor. An
  // item in no menu, or at the top of its menu, yields false.
  const auto after = [](QAction *item, const QString &previous) {
    const QList<QAction *> items = item->associatedObjects().isEmpty()
                                       ? QList<QAction *>{}
                                       : qobject_cast<QMenu *>(item->associatedObjects().first())->actions();
    const qsizetype at = items.indexOf(item);
    return at > 0 ? items[at - 1]->text() == previous : false;
  };
  EXPECT_TRUE(after(Item("trainNNbp1"), QStringLiteral("Bildgröße x2 NN Direktwahl")));
  EXPECT_TRUE(
      after(Item("UniversellenFiltertrainieren1"), QStringLiteral("Universeller Filter (Neuronales Netzwerk)")));
  QAction *bayer = Item("DebayerFiltertrainieren1");
  ASSERT_NE(bayer, nullptr);
  EXPECT_EQ(qobject_cast<QMenu *>(bayer->associatedObjects().first())->title(), QStringLiteral("&CCD"));
  // They are among the items switched off together while a network command runs.
  NeuralCommands()->EnableNNMenuItems(false);
  // The || inside EXPECT_FALSE demands that all three are disabled; a single enabled item fails
  // the line.
  EXPECT_FALSE(Item("trainNNbp1")->isEnabled() || Item("UniversellenFiltertrainieren1")->isEnabled() ||
               bayer->isEnabled());
  NeuralCommands()->EnableNNMenuItems(true);
  EXPECT_TRUE(Item("trainNNbp1")->isEnabled() && bayer->isEnabled());
}

TEST_F(TrainingCommandsTest, RefusalsComeBeforeAnythingIsCreated) {
  struct Case {
    const char *name;
    bool colour;
    int targetWidth; // 0: no target
    const char *item;
    std::string message;
    float gain = 1.0f;        // 0: a flat image
    const char *file = "neu"; // "fremd.nnw": a file that is no network
  };
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // command reads it. This one file is also why the loop expects Files() to be 1.
  std::ofstream(dir / "fremd.nnw", std::ios::binary) << "no network here";
  const std::string noTarget =
      "Es muss zusätzlich ein gleichartiges Bild vorhanden sein,\nwelches den gewünschten Filtereffekt besitzt.";
  // Each case breaks one condition and leaves the others met. The narrow target, for example, is
  // 39 pixels wide against an input of 40, a single column short, at the same height.
  for (const Case &c : {
           Case{"grey demosaic", false, 0, "DebayerFiltertrainieren1", "Das Bild muss in Farbe sein."},
           Case{"no target", false, 0, "UniversellenFiltertrainieren1", noTarget},
           Case{"narrow target", false, 39, "UniversellenFiltertrainieren1",
                "Das Sollbild muss mindestens so groß wie das Eingangsbild sein."},
           Case{"x2 of a 30 x 30", false, 0, "trainNNbp1", TrainingImageRefusal(30, 30, 1.0, true)},
           Case{"flat filter input", false, 40, "UniversellenFiltertrainieren1",
                TrainingImageRefusal(40, 36, 0.0, false), 0.0f},
           Case{"flat demosaic input", true, 0, "DebayerFiltertrainieren1", TrainingImageRefusal(40, 36, 0.0, false),
                0.0f},
           Case{"x2 continuing a foreign file", false, 0, "trainNNbp1", NNFileErrorText((dir / "fremd.nnw").string()),
                1.0f, "fremd.nnw"},
       }) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    kinds.clear();
    // The x2 case needs a smaller source than the others, and its name selects it.
    const bool small = std::string(c.name) == "x2 of a 30 x 30";
    OpenScene(1, small ? 30 : 40, small ? 30 : 36, c.colour, c.gain);
    chosenImage = -1;
    // A target occupies slot 2, which moves the slot a result window would take from 2 to 3; the
    // check on SlotUsed below follows this.
    if (c.targetWidth > 0) {
      OpenScene(2, c.targetWidth, 36, false, 1.0f, true);
      Activate(1);
      chosenImage = 2;
    }
    chosen = (dir / c.file).string();
    Item(c.item)->trigger();
    // ASSERT, because the next line reads messages[0]. Exactly one message also rules out a second
    // complaint after the first refusal.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], c.message);
    EXPECT_FALSE(SlotUsed[c.targetWidth > 0 ? 3 : 2]) << "no result window";
    EXPECT_EQ(Files(), 1u) << "nothing written";
    EXPECT_EQ(Read(dir / "fremd.nnw"), "no network here");
    EXPECT_TRUE(rmse.empty());
  }
  // imagePrompts is not cleared between the cases, so its front is the first image question of the
  // whole loop.
  EXPECT_EQ(imagePrompts.front(), "Bild als Sollvorlage:");
}

TEST_F(TrainingCommandsTest, CancelInEveryBoxTrainsAndWritesNothing) {
  struct Case {
    const char *item;
    bool colour;
    DialogAnswer colours;
    std::vector<std::string> answers;
    bool resultStays;
  };
  // The last flag separates two stages: cancelling the first x2 box leaves no result window, while
  // the later x2 boxes and the boxes of the other two commands come when the window is already
  // open, and it stays. The case with DialogAnswer::Cancel has no answers, because the colour
  // question ends the command before any input box.
  for (const Case &c : {
           Case{"trainNNbp1", false, DialogAnswer::No, {"cancel"}, false},
           Case{"trainNNbp1", false, DialogAnswer::No, {"0", "cancel"}, true},
           Case{"trainNNbp1", false, DialogAnswer::No, {"2", "37", "cancel"}, true},
           Case{"trainNNbp1", true, DialogAnswer::No, {"1", "37", "2", "cancel"}, true},
           Case{"UniversellenFiltertrainieren1", false, DialogAnswer::No, {"cancel"}, true},
           Case{"UniversellenFiltertrainieren1", false, DialogAnswer::No, {"37", "cancel"}, true},
           Case{"UniversellenFiltertrainieren1", false, DialogAnswer::No, {"37", "1", "cancel"}, true},
           Case{"UniversellenFiltertrainieren1", true, DialogAnswer::Cancel, {}, true},
           Case{"UniversellenFiltertrainieren1", true, DialogAnswer::Yes, {"cancel"}, true},
           Case{"DebayerFiltertrainieren1", true, DialogAnswer::No, {"cancel"}, true},
       }) {
    SCOPED_TRACE(std::string(c.item) + " after " + std::to_string(c.answers.size()) + " boxes");
    ResetAllSlots();
    prompts.clear();
    answers = c.answers;
    colourAnswer = c.colours;
    OpenScene(1, 40, 36, c.colour);
    OpenScene(2, 40, 36, c.colour, 1.0f, true);
    Activate(1);
    chosenImage = 2;
    chosen = (dir / "neu.nnw").string();
    Item(c.item)->trigger();
    // Equality proves two things: the command got as far as the cancelled box, and it asked
    // nothing more afterwards.
    EXPECT_EQ(prompts.size(), c.answers.size());
    EXPECT_TRUE(rmse.empty()) << "nothing trained";
    // The folder is not emptied between the cases, so a file written by any of them would show up
    // here.
    EXPECT_EQ(Files(), 0u) << "nothing written";
    EXPECT_EQ(SlotUsed[3], c.resultStays);
    EXPECT_EQ(SlotWindow(3) != nullptr, c.resultStays);
    EXPECT_FALSE(SlotUsed[4] || SlotUsed[5]) << "scratch images freed";
    EXPECT_FALSE(NNTraining.Controls.PanelVisible);
  }
}

TEST_F(TrainingCommandsTest, X2NeuronCountsAtAndBeyondTheirLimits) {
  struct Case {
    const char *neurons;
    int n; // 0: nothing written
  };
  // The network holds one neuron fewer than the number typed: "250" gives 249 and "10" gives 9.
  // "5" and "1001" lie outside the accepted range, so there is no epoch and no file.
  for (const Case &c : {Case{"250", 249}, Case{"10", 9}, Case{"5", 0}, Case{"1001", 0}}) {
    SCOPED_TRACE(c.neurons);
    ResetAllSlots();
    rmse.clear();
    prompts.clear();
    epochs = 1;
    OpenScene(1, 40, 36, true);
    // In order: the box filter for the reduction, 61 inputs (stored as 60), one hidden layer, and
    // the neuron count under test.
    answers = {"2", "61", "1", c.neurons};
    // The count is part of the file name, so each case starts with a new file instead of
    // continuing the network of the one before.
    chosen = (dir / (std::string("x2_") + c.neurons + ".nnw")).string();
    Item("trainNNbp1")->trigger();
    ASSERT_EQ(prompts.size(), 4u);
    EXPECT_EQ(prompts[0], "Filter zum Verkleinern: Bikubisch(0), Lancszos(1),\nBox(2), eigenes verkleinertes Bild(3)?");
    EXPECT_EQ(fs::exists(chosen), c.n > 0);
    EXPECT_EQ(rmse.size(), c.n > 0 ? 1u : 0u);
    // The result window (grey, the source's size) stays; the grey copy and the half are freed.
    ASSERT_TRUE(SlotUsed[2]);
    // The source is a colour image, yet the x2 result has a single plane.
    EXPECT_EQ(SlotImage[2].PlaneCount, 1);
    EXPECT_EQ(SlotImage[2].Width, 40);
    EXPECT_FALSE(SlotUsed[3] || SlotUsed[4]);
    if (c.n > 0) {
      NeuralNetwork net;
      ASSERT_TRUE(ParseNNWBytes(Read(chosen), net));
      EXPECT_EQ(net.NeuronCount, c.n);
      EXPECT_EQ(net.InputCount, 60);
      EXPECT_TRUE(net.OneHiddenLayer());
    }
  }
}

TEST_F(TrainingCommandsTest, ContinuedFileShowsItsRmseWithoutTraining) {
  OpenScene(1, 40, 36, false);
  OpenScene(2, 40, 36, false, 1.0f, true);
  Activate(1);
  chosenImage = 2;
  // Builds the network in the engine's global state; the save below turns it into an existing
  // file, which makes the command continue it rather than ask for the sizes of a new one.
  ASSERT_TRUE(CreateTrainingNetwork(20, 36, false, 0.1, 0, 9));
  chosen = (dir / "weiter.nnf").string();
  ASSERT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, chosen), "");
  const std::string before = Read(chosen);
  epochs = 1;
  Item("UniversellenFiltertrainieren1")->trigger();
  EXPECT_TRUE(prompts.empty()) << "no new-network boxes";
  ASSERT_EQ(rmse.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps the binary content of the files out of the failure output.
  EXPECT_TRUE(Read(chosen) == before) << "stopped at the first pass: the network as it was";
  // The result shows the loaded network's rendering.
  ASSERT_TRUE(SlotUsed[3]);
  // Pixel (10, 10) lies at index 10 * 40 + 10 = 410. A result that were still a plain copy of the
  // input would be equal there.
  EXPECT_NE(SlotImage[3].Planes[1][static_cast<size_t>(10 * 40 + 10)], SlotImage[1].Planes[1][10 * 40 + 10]);

  // A foreign file as the one to continue: the loader's message, nothing written.
  messages.clear();
  rmse.clear();
  const fs::path foreign = dir / "fremd.nnf";
  std::ofstream(foreign, std::ios::binary) << "no network here";
  chosen = foreign.string();
  // The first run left its result in slot 3 and in front, so the input has to be activated again.
  // A further result window would now appear in slot 4.
  Activate(1);
  Item("UniversellenFiltertrainieren1")->trigger();
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(Read(foreign), "no network here");
  EXPECT_TRUE(rmse.empty());
  EXPECT_FALSE(SlotUsed[4]);
}

TEST_F(TrainingCommandsTest, FailedWriteThenANewNameAndTheMenuRebuilt) {
  OpenScene(1, 40, 36, false);
  OpenScene(2, 40, 36, false, 1.0f, true);
  Activate(1);
  chosenImage = 2;
  // "plain" is a regular file, so a path that uses it as a folder cannot be opened for writing,
  // whatever rights the user running the test has.
  std::ofstream(dir / "plain") << "x";
  chosen = (dir / "plain" / "weich.nnf").string();
  // The space, the brackets and the umlaut check that such a name survives both the saving and the
  // menu caption.
  const std::string good = (dir / "Weich [ü].nnf").string();
  std::vector<std::string> questions;
  Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons) {
    questions.push_back(text);
    return DialogAnswer::Yes;
  };
  std::vector<std::string> failedNames;
  // Receives the name that failed and hands back one that works, so the second attempt succeeds
  // and the question appears once.
  TrainingCommandHooks().chooseNewName = [&](TNNFileKind kind, const std::string &failed) {
    EXPECT_EQ(kind, TNNFileKind::UniversalFilter);
    failedNames.push_back(failed);
    return good;
  };
  answers = {"37", "1", "21"};
  Item("UniversellenFiltertrainieren1")->trigger();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "Die Datei " + chosen + "\n konnte nicht gespeichert werden.\nUnter einem anderen Namen speichern?");
  EXPECT_EQ(failedNames, std::vector<std::string>{chosen});
  NeuralNetwork net;
  // The trained network was not lost with the failed write: the new file holds the 20 neurons that
  // follow from the answer "21".
  ASSERT_TRUE(ParseNNFilterBytes(Read(good), net));
  EXPECT_EQ(net.NeuronCount, 20);
  // The own-filter menu holds the new filter.
  QMenu *own = NeuralCommands()->OwnFilterMenu();
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->menuAction()->isVisible());
  // The caption is the file name without its extension; on a failure the joined list shows what
  // the menu held instead.
  QStringList captions;
  for (QAction *a : own->actions())
    captions << a->text();
  EXPECT_TRUE(captions.contains(QStringLiteral("Weich [ü]"))) << captions.join(QLatin1Char('|')).toStdString();
}

TEST_F(TrainingCommandsTest, ColourFiltersKeepTheirColours) {
  struct Case {
    const char *inputs;
    int type;
  };
  // The input count decides the network type: "37" leads to type 16 and "3" to type 17.
  for (const Case &c : {Case{"37", 16}, Case{"3", 17}}) {
    SCOPED_TRACE(c.inputs);
    ResetAllSlots();
    rmse.clear();
    prompts.clear();
    OpenScene(1, 40, 36, true);
    OpenScene(2, 40, 36, true, 0.8f, true);
    Activate(1);
    chosenImage = 2;
    colourAnswer = DialogAnswer::Yes;
    // Type 17 is not asked for the number of hidden layers, so its script is one answer shorter.
    // With the "1" left in, that answer would land in the neuron box.
    answers = c.type == 17 ? std::vector<std::string>{c.inputs, "12"} : std::vector<std::string>{c.inputs, "1", "12"};
    chosen = (dir / (std::string("farbe") + c.inputs + ".nnf")).string();
    Item("UniversellenFiltertrainieren1")->trigger();
    EXPECT_EQ(rmse.size(), 2u);
    NeuralNetwork net;
    ASSERT_TRUE(ParseNNFilterBytes(Read(chosen), net));
    EXPECT_EQ(net.NNNetworkType, c.type);
    // The result keeps three planes.
    ASSERT_TRUE(SlotUsed[3]);
    EXPECT_EQ(SlotImage[3].PlaneCount, 3);
  }
}

TEST_F(TrainingCommandsTest, DemosaicTrainingWritesItsNetwork) {
  OpenScene(1, 40, 36, true);
  // Demosaic training asks one question, the neuron count, and "21" gives 20 neurons.
  answers = {"21"};
  chosen = (dir / "bayer.nnb").string();
  Item("DebayerFiltertrainieren1")->trigger();
  EXPECT_EQ(rmse.size(), 2u);
  NeuralNetwork net;
  ASSERT_TRUE(ParseNNFilterBytes(Read(chosen), net));
  EXPECT_EQ(net.NNNetworkType, 2);
  EXPECT_EQ(net.NeuronCount, 20);
  // No target is needed, so the result takes slot 2, and it is in colour like its source.
  EXPECT_EQ(SlotImage[2].PlaneCount, 3);
}

TEST_F(TrainingCommandsTest, SameSeedWritesTheSameFileOnOneAndFourThreads) {
  std::vector<std::string> files;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    SetParallelWorkerCount(threads);
    ResetAllSlots();
    rmse.clear();
    prompts.clear();
    // The first run changed the training state, and the second has to start from the same one. The
    // controls are set after this line because the reset would clear them.
    NNTraining = TNNTrainingState{};
    OpenScene(1, 48, 40, false);
    OpenScene(2, 48, 40, false, 1.0f, true);
    Activate(1);
    chosenImage = 2;
    // "Bild gut berechnen" renders at every epoch end on the workers.
    NNTraining.Controls.RenderEveryEpoch = true;
    NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
    answers = {"61", "2", "25"};
    epochs = 3;
    chosen = (dir / ("gleich" + std::to_string(threads) + ".nnf")).string();
    Item("UniversellenFiltertrainieren1")->trigger();
    EXPECT_EQ(rmse.size(), 3u);
    files.push_back(Read(chosen));
  }
  // Placed before the ASSERT, which leaves the test at once when it fails and would keep four
  // threads set for the tests that follow.
  SetParallelWorkerCount(0);
  // Two missing files would both read as empty and compare equal, so the content is checked first.
  ASSERT_FALSE(files[0].empty());
  EXPECT_TRUE(files[0] == files[1]);
}

// While a training runs, the panel names its images: which open image is the input, which
// the target and which window gets the result.
TEST_F(TrainingCommandsTest, PanelNamesTheImagesOfTheRun) {
  struct Case {
    const char *Name;
    const char *Item;
    bool Colour;
    std::vector<std::string> Answers;
    const char *File;
    const char *Expected; // %3: the result window's name
  };
  const Case cases[] = {
      {"universal filter",
       "UniversellenFiltertrainieren1",
       false,
       {"61", "2", "25"},
       "f.nnf",
       "Eingangsbild: bild1.fits    Sollbild: bild2.fits    Ergebnis: %3"},
      {"x2 network",
       "trainNNbp1",
       false,
       {"1", "37", "2", "21"},
       "x.nnw",
       "Vorlage: bild1.fits    Eingangsbild: die Vorlage verkleinert (Lanczos)    Ergebnis: %3"},
      {"demosaicing",
       "DebayerFiltertrainieren1",
       true,
       {"21"},
       "d.nnb",
       "Vorlage (Farbbild, daraus das Mosaik): bild1.fits    Ergebnis: %3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    rmse.clear();
    prompts.clear();
    NNTraining = TNNTrainingState{};
    OpenScene(1, 40, 36, c.Colour);
    OpenScene(2, 40, 36, c.Colour, 1.0f, true);
    Activate(1);
    chosenImage = 2;
    answers = c.Answers;
    epochs = 1;
    chosen = (dir / c.File).string();
    QString shown;
    // Replaces the fixture's hook for this run. The text is read in the middle of the training, at
    // the first RMSE, and the stop is requested right after it.
    TrainingHooks().statusPanel = [&](int panel, const std::string &text) {
      if (panel == 3 && text.rfind(" RMSE", 0) == 0) {
        shown = TrainingPanel()->ImagesText();
        StopRequested = true;
      }
    };
    Item(c.Item)->trigger();
    // Still empty if no RMSE text arrived, which tells a training that did not run from a wrong
    // caption.
    ASSERT_FALSE(shown.isEmpty());
    // The result window is the first free slot after the two images.
    const int result = 3;
    ASSERT_TRUE(SlotUsed[result]);
    const QString name =
        QString::fromStdString(fs::path(SlotFileName[static_cast<size_t>(result)]).filename().string());
    EXPECT_EQ(shown, QString::fromUtf8(c.Expected).replace(QStringLiteral("%3"), name));
  }
}

// The network file dialog asks its question inside the dialog, naming the command.
TEST_F(TrainingCommandsTest, FileDialogSaysWhatTheFileIsFor) {
  // Removes the scripted answer so that the real dialog opens.
  TrainingCommandHooks().chooseFile = nullptr;
  struct Case {
    TNNFileKind Kind;
    std::string Failed;
    const char *Title;
    const char *Question;
  };
  const Case cases[] = {
      {TNNFileKind::UniversalFilter, "", "Netzwerkdatei für „Universellen Filter trainieren“",
       "Universellen Filter trainieren: In welche Datei (*.nnf) soll das trainierte Netzwerk geschrieben werden?\n"
       "Eine vorhandene Datei wird weiter trainiert, ein neuer Name beginnt ein neues Netzwerk."},
      {TNNFileKind::X2Weights, "", "Netzwerkdatei für „Neuronales Netzwerk trainieren“",
       "Neuronales Netzwerk trainieren: In welche Datei (*.nnw) soll das trainierte Netzwerk geschrieben werden?\n"
       "Eine vorhandene Datei wird weiter trainiert, ein neuer Name beginnt ein neues Netzwerk."},
      {TNNFileKind::Debayer, "/nicht/da/d.nnb", "Netzwerkdatei für „Debayer Filter trainieren“",
       "Debayer Filter trainieren: Das Netzwerk konnte nicht in die gewählte Datei geschrieben werden. "
       "Unter welchem Namen soll es gespeichert werden?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Title);
    QString title, question;
    bool questionAboveName = false;
    // ChooseTrainingFile blocks until its dialog closes, so the checks are queued beforehand and
    // run inside the dialog's own event loop. They copy the texts out and reject the dialog, which
    // lets the call return an empty name.
    QTimer::singleShot(0, form, [&] {
      for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<QFileDialog *>(w); d && d->objectName() == QStringLiteral("TrainingFileDialog")) {
          title = d->windowTitle();
          if (auto *label = d->findChild<QLabel *>(QStringLiteral("TrainingFileQuestion"))) {
            question = label->text();
            // "fileNameEdit" is the name field of Qt's own file dialog. Both positions are mapped
            // to the dialog, because widgets with different parents have no common coordinates
            // otherwise.
            if (auto *edit = d->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
              questionAboveName = label->mapTo(d, QPoint(0, 0)).y() < edit->mapTo(d, QPoint(0, 0)).y();
          }
          d->reject();
        }
    });
    EXPECT_EQ(ChooseTrainingFile(c.Kind, c.Failed), "");
    EXPECT_EQ(title, QString::fromUtf8(c.Title));
    EXPECT_EQ(question, QString::fromUtf8(c.Question));
    EXPECT_TRUE(questionAboveName);
  }
}

TEST_F(TrainingCommandsTest, X2WithItsOwnHalvedImage) {
  OpenScene(1, 48, 40, false);
  // The user's own half: every second pixel of the source.
  OpenScene(2, 24, 20, false);
  // Pixel (x, y) of the half is source pixel (2x, 2y): for x = 3, y = 2 that is index 51 here and
  // 198 in the source. The factor 3 pushes the values beyond the source's range, which the
  // limiting checked below depends on.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x)
      SlotImage[2].Planes[1][static_cast<size_t>(y * 24 + x)] =
          SlotImage[1].Planes[1][static_cast<size_t>(2 * y * 48 + 2 * x)] * 3.0f;
  UpdateMinMax(2);
  Activate(1);
  chosenImage = 2;
  // "3" selects the user's own reduced image and leads to the image question; the other answers
  // are the inputs, the layers and the neurons.
  answers = {"3", "37", "2", "21"};
  epochs = 1;
  chosen = (dir / "eigen.nnw").string();
  Item("trainNNbp1")->trigger();
  ASSERT_EQ(imagePrompts, std::vector<std::string>{"Welches ist das verkleinerte Bild:"});
  EXPECT_EQ(rmse.size(), 1u);
  EXPECT_TRUE(fs::exists(chosen));
  // The result (slot 3) has the source's size; the half (slot 4) is freed, the user's image kept.
  EXPECT_EQ(SlotImage[3].Width, 48);
  EXPECT_FALSE(SlotUsed[4]);
  EXPECT_TRUE(SlotUsed[2]);
  // The own half was limited to the source's range before training: the user's image is not.
  EXPECT_GT(SlotImage[2].MaxValue, SlotImage[1].MaxValue);
  // Cancelling the choice ends the command and frees the result.
  chosenImage = -1;
  // Starts the script at "3" again, so the command reaches the image question, this time with a
  // cancel as its answer.
  prompts.clear();
  rmse.clear();
  Activate(1);
  Item("trainNNbp1")->trigger();
  EXPECT_TRUE(rmse.empty());
  EXPECT_FALSE(SlotUsed[4]);
  EXPECT_EQ(prompts.size(), 1u);
}

} // namespace

// Cancelling the choice of the target image ends the command without a word; the message
// is for a missing target only.
TEST_F(TrainingCommandsTest, CancelledTargetChoiceEndsQuietly) {
  ResetAllSlots();
  messages.clear();
  OpenScene(1, 40, 36, false);
  OpenScene(2, 40, 36, false, 1.0f, true);
  // Offers a second candidate as target and leaves slot 3 free, so a result window created too
  // early would show up there.
  OpenScene(4, 40, 36, false, 0.5f, true);
  Activate(1);
  chosenImage = -1; // "Abbrechen" in the chooser
  chosen = (dir / "neu.nnf").string();
  Item("UniversellenFiltertrainieren1")->trigger();
  EXPECT_EQ(imagePrompts.size(), 1u);
  EXPECT_TRUE(messages.empty());
  // The target is asked for before the file, so a cancel here must leave the file question
  // unasked.
  EXPECT_TRUE(kinds.empty()) << "no file dialog";
  EXPECT_FALSE(SlotUsed[3]) << "no result window";
  EXPECT_EQ(Files(), 0u);
}

// The result of each training ends in front, also when another image was brought to the
// front while the training ran.
TEST_F(TrainingCommandsTest, TheResultComesToTheFront) {
  struct Case {
    const char *Item;
    bool Colour;
    std::vector<std::string> Answers;
    const char *File;
  };
  const Case cases[] = {{"UniversellenFiltertrainieren1", false, {"37", "1", "12"}, "f.nnf"},
                        {"trainNNbp1", false, {"0", "37", "2", "21"}, "x.nnw"},
                        {"DebayerFiltertrainieren1", true, {"21"}, "d.nnb"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Item);
    ResetAllSlots();
    rmse.clear();
    prompts.clear();
    NNTraining = TNNTrainingState{};
    OpenScene(1, 40, 36, c.Colour);
    OpenScene(2, 40, 36, c.Colour, 1.0f, true);
    Activate(1);
    chosenImage = 2;
    answers = c.Answers;
    chosen = (dir / c.File).string();
    TrainingHooks().statusPanel = [&](int panel, const std::string &text) {
      if (panel == 3 && text.rfind(" RMSE", 0) == 0) {
        // Brings another image to the front during the run. Without this the result could pass
        // simply by having stayed active since it was opened.
        Activate(2);
        StopRequested = true;
      }
    };
    Item(c.Item)->trigger();
    const int result = 3;
    ASSERT_TRUE(SlotUsed[result]);
    ASSERT_NE(SlotWindow(result), nullptr);
    // Checks the window in front and also the slot the program regards as active, since commands
    // work on the latter.
    EXPECT_EQ(form->MdiArea()->activeSubWindow(), SlotWindow(result));
    EXPECT_EQ(ActiveSlot(), result);
  }
}
