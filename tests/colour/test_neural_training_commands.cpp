// The training commands' engine: the new-network boxes, the refusals before anything is
// created, writing that never loses the network, continued networks that first only show
// their RMSE, reproducible files on 1 and 4 threads, and a filter that learns OpenCV's
// Gaussian blur and applies it to another image.
#include "colour/NeuralFilters.h"
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "colour/NeuralTrainingCommands.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "colour/NeuralDemosaicWindow.h"
#include "support/slot_images.h"

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::Bytes;
using testing_support::FileTest;
using testing_support::MakeImage;

namespace {

// Takes the training commands from the questions about a new network through creating, training
// and saving it to applying the written file. The dialogs are replaced by scripted hooks, and each
// trainer gets pointers to the test's own images, which it reads and writes in place. Network,
// NNTraining and StopRequested are shared globals, so the fixture resets the controls and the
// flag, and helpers that train twice do so again between runs. A training ends when the status
// hook has seen enough RMSE texts and raises the stop flag, or when the phases run out. Saved
// bytes serve as the measure of whether a network changed.
class TrainingCommandsTest : public FileTest {
protected:
  TrainingCommandsTest() : FileTest("qn_training_commands_") {}
  void SetUp() override {
    FileTest::SetUp();
    DetectCpuFeatures();
    BuildTanhTable();
    NetInitRandom = 0.5;
    NNTraining = TNNTrainingState{};
    ResetTrainingHooks();
    StopRequested = false;
  }
  void TearDown() override {
    ResetTrainingHooks();
    NNTraining = TNNTrainingState{};
    StopRequested = false;
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  // Stops the training at the epoch end that shows its epochs-th RMSE; records the texts.
  void StopAfterEpochs(int epochs) {
    // The hook captures the fixture, so it has to be removed by ResetTrainingHooks in TearDown
    // before the fixture goes away.
    TrainingHooks().statusPanel = [this, epochs](int panel, const std::string &text) {
      if (panel != 3)
        return;
      panel3.push_back(text);
      // Only texts that begin with " RMSE= " are counted; the closing message on the same panel is
      // recorded but does not count as an epoch.
      if (text.rfind(" RMSE= ", 0) == 0 && ++rmseCount >= epochs)
        StopRequested = true;
    };
  }
  std::vector<std::string> panel3;
  // The count runs on across trainings. A test that trains twice sets it to zero in between.
  int rmseCount = 0;
};

// The seed changes only the noise: two scenes of one size share the waves and the 6 x 5 blocks.
std::vector<float> Scene(int W, int H, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<float> v(static_cast<size_t>(W * H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      v[static_cast<size_t>(y * W + x)] =
          100.0f + 60.0f * std::sin(0.4f * x) * std::cos(0.3f * y) + ((x / 6 + y / 5) % 2 ? 50.0f : 0.0f) + noise(rng);
  return v;
}

// The source matrix wraps the vector's memory, and the blurred values are copied into a new
// vector, so the result does not depend on any OpenCV object.
std::vector<float> Blur(const std::vector<float> &in, int W, int H) {
  cv::Mat src(H, W, CV_32F, const_cast<float *>(in.data())), dst;
  cv::GaussianBlur(src, dst, cv::Size(5, 5), 1.2, 1.2, cv::BORDER_REFLECT);
  return std::vector<float>(dst.begin<float>(), dst.end<float>());
}

// Only a view: the vector must outlive the planes and must not be resized while a trainer uses
// them.
TNNPlanes GreyPlanes(const std::vector<float> &v, int W, int H) {
  TNNPlanes p;
  p.Plane[0] = v.data();
  p.Width = W;
  p.Height = H;
  return p;
}

// ---- The boxes ----

TEST_F(TrainingCommandsTest, NewNetworkBoxAnswers) {
  struct Case {
    const char *answer;
    int halving, inputs, x2Neurons, filterNeurons;
    bool oneLayer;
  };
  // Shown counts are one higher than stored ones, so "37" gives 36. Filters limit the stored count
  // to 9 to 1000, while the x2 box gives 0, meaning no network, outside 10 to 1000. From "38" on
  // there are 60 inputs. Text without a number gives no neurons in either box.
  for (const Case &c : {
           Case{"0", 0, 36, 0, 9, false},
           Case{"1", 1, 36, 0, 9, true},
           Case{"3", 3, 36, 0, 9, false},
           Case{"4", 0, 36, 0, 9, false},
           Case{"10", 0, 36, 9, 9, false},
           Case{"9", 0, 36, 0, 9, false},
           Case{"37", 0, 36, 36, 36, false},
           Case{"38", 0, 60, 37, 37, false},
           Case{" 61 ", 0, 60, 60, 60, false},
           Case{"250", 0, 60, 249, 249, false},
           Case{"1000", 0, 60, 999, 999, false},
           Case{"1001", 0, 60, 0, 1000, false},
           Case{"5000", 0, 60, 0, 1000, false},
           Case{"abc", 0, 36, 0, 0, false},
           Case{"", 0, 36, 0, 0, false},
           Case{"-3", 0, 36, 0, 9, false},
       }) {
    // The same answer goes to all five functions, although a user would see it in one box, so each
    // function's reading of odd input is covered.
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(X2HalvingMethodAnswer(c.answer), c.halving);
    EXPECT_EQ(InputCountAnswer(c.answer), c.inputs);
    EXPECT_EQ(X2NeuronCountAnswer(c.answer), c.x2Neurons);
    EXPECT_EQ(FilterNeuronCountAnswer(c.answer), c.filterNeurons);
    EXPECT_EQ(OneLayerAnswer(c.answer), c.oneLayer);
  }
  // A new network starts with at most 30 active neurons and grows from there; a smaller one is
  // complete at once.
  EXPECT_EQ(NewNetworkActiveNeurons(249), 30);
  EXPECT_EQ(NewNetworkActiveNeurons(9), 9);
}

// The boxes of each command with scripted answers: a cancel in any box gives no network.
TEST_F(TrainingCommandsTest, NewNetworkQuestionsWithScriptedAnswers) {
  struct Case {
    const char *name;
    std::function<TNewNetworkPlan()> ask;
    std::vector<std::string> answers; // "" cancels that box
    DialogAnswer colours;
    int neurons, inputs;
    bool oneLayer;
    int boxes; // boxes asked
  };
  // The wrappers give questions with and without an argument the same signature, so they fit in
  // one table.
  const auto x2 = [] { return AskNewX2Network(); };
  const auto grey = [] { return AskNewUniversalFilter(false); };
  const auto colour = [] { return AskNewUniversalFilter(true); };
  const auto bayer = [] { return AskNewDemosaicNetwork(); };
  const DialogAnswer yes = DialogAnswer::Yes, no = DialogAnswer::No, cancel = DialogAnswer::Cancel;
  for (const Case &c : {
           Case{"x2 defaults", x2, {"37", "2", "37"}, no, 36, 36, false, 3},
           Case{"x2 61 one layer 250", x2, {"61", "1", "250"}, no, 249, 60, true, 3},
           Case{"x2 5 neurons", x2, {"37", "2", "5"}, no, 0, 36, false, 3},
           Case{"x2 cancel 1", x2, {""}, no, 0, 36, false, 1},
           Case{"x2 cancel 2", x2, {"37", ""}, no, 0, 36, false, 2},
           Case{"x2 cancel 3", x2, {"37", "2", ""}, no, 0, 36, false, 3},
           Case{"grey filter", grey, {"37", "1", "21"}, no, 20, 36, true, 3},
           Case{"grey filter 5000", grey, {"61", "2", "5000"}, no, 1000, 60, false, 3},
           Case{"grey filter cancel 3", grey, {"37", "1", ""}, no, 0, 36, false, 3},
           Case{"colour no", colour, {"37", "2", "5"}, no, 9, 36, false, 3},
           Case{"colour yes 37", colour, {"37", "1", "30"}, yes, 29, 40, true, 3},
           Case{"colour yes 3", colour, {"3", "12"}, yes, 11, 2, true, 2},
           Case{"colour cancel question", colour, {}, cancel, 0, 36, false, 0},
           Case{"colour yes cancel 1", colour, {""}, yes, 0, 36, false, 1},
           Case{"colour yes cancel 2", colour, {"37", ""}, yes, 0, 36, false, 2},
           Case{"bayer", bayer, {"21"}, no, 20, 36, false, 1},
           Case{"bayer cancel", bayer, {""}, no, 0, 36, false, 1},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> prompts, defaults;
    // The hook captures variables of this round of the loop, so it is installed anew for each
    // case. The value arrives holding the box's default.
    Hooks().inputBox = [&](const std::string &caption, const std::string &prompt, std::string &value) {
      EXPECT_EQ(caption, "Neues Netzwerk");
      prompts.push_back(prompt);
      defaults.push_back(value);
      // The n-th box gets the n-th answer. A box beyond the script counts as cancelled, so an
      // unexpected extra question ends the dialog instead of hanging, and the box count then
      // reveals it.
      const std::string a = prompts.size() <= c.answers.size() ? c.answers[prompts.size() - 1] : "";
      if (a.empty())
        return false;
      value = a;
      return true;
    };
    int questions = 0;
    Hooks().yesNoCancel = [&](const std::string &, const std::string &text) {
      ++questions;
      EXPECT_EQ(text, "Sollen Farbmanipulationen erfolgen? (maximal 37 Eingänge möglich)");
      return c.colours;
    };
    const TNewNetworkPlan plan = c.ask();
    EXPECT_EQ(plan.NeuronCount, c.neurons);
    // Inputs and layers have a meaning only in a plan with neurons, so they are not compared after
    // a cancel or a refused count.
    if (c.neurons > 0) {
      EXPECT_EQ(plan.InputCount, c.inputs);
      EXPECT_EQ(plan.OneLayer, c.oneLayer);
    }
    // The number of boxes shows that a cancel ends the questions at once: after a cancel in box 1,
    // boxes 2 and 3 must not appear.
    EXPECT_EQ(static_cast<int>(prompts.size()), c.boxes);
    EXPECT_EQ(questions, std::string(c.name).rfind("colour", 0) == 0 ? 1 : 0);
  }
  // The texts and defaults of the colour path.
  std::vector<std::string> prompts, defaults;
  Hooks().yesNoCancel = [](const std::string &, const std::string &) { return DialogAnswer::Yes; };
  Hooks().inputBox = [&](const std::string &, const std::string &prompt, std::string &value) {
    prompts.push_back(prompt);
    defaults.push_back(value);
    // Only the first box is answered; the others keep their default. The default "10" of the
    // neuron box therefore becomes the 9 expected below.
    if (prompts.size() == 1)
      value = "3";
    return true;
  };
  EXPECT_EQ(AskNewUniversalFilter(true).NeuronCount, 9);
  EXPECT_EQ(prompts,
            (std::vector<std::string>{"Anzahl der Eingänge: (3 oder 37)\n(3=RGB: nur Helligkeit+Farbveränderung)",
                                      "Neuronenanzahl eingeben: (10-200)"}));
  EXPECT_EQ(defaults, (std::vector<std::string>{"37", "10"}));
  // The hook recognises the first box by the length of this list, so it has to be empty before the
  // next command asks.
  prompts.clear();
  defaults.clear();
  AskNewX2Network();
  EXPECT_EQ(prompts, (std::vector<std::string>{"Anzahl der Eingänge: (37 oder 61)", "1 or 2 hidden layer?",
                                               "Neuronenanzahl eingeben: (21-200)"}));
  EXPECT_EQ(defaults, (std::vector<std::string>{"37", "2", "37"}));
  // A plan without neurons creates nothing.
  ASSERT_TRUE(CreateTrainingNetwork(12, 36, false, 0.1, 0, 1));
  // The written form of the network is compared, which covers everything the file would hold in
  // one check.
  const std::string before = NNFilterBytes(Network, false);
  EXPECT_FALSE(CreatePlannedNetwork(TNewNetworkPlan{}, 0.1, 10, 3));
  EXPECT_TRUE(NNFilterBytes(Network, false) == before);
  TNewNetworkPlan rgb;
  rgb.NeuronCount = 9;
  rgb.InputCount = 2;
  rgb.OneLayer = true;
  ASSERT_TRUE(CreatePlannedNetwork(rgb, 0.1, 10, 3));
  EXPECT_EQ(Network.NNNetworkType, 17);
  EXPECT_EQ(Network.HiddenCount2, 2);
  // The hold-off of 10 is passed in but not used: a one-layer network starts with none.
  EXPECT_EQ(NNTraining.HoldOff, 0);
}

// ---- Refusals ----

TEST_F(TrainingCommandsTest, RefusalsBeforeAnythingIsCreated) {
  // An empty text means that nothing stands in the way; otherwise the text is the message for the
  // user.
  EXPECT_EQ(DemosaicSourceRefusal(false), "Das Bild muss in Farbe sein.");
  EXPECT_EQ(DemosaicSourceRefusal(true), "");
  EXPECT_EQ(UniversalTargetRefusal(false, 40, 40, 0, 0),
            "Es muss zusätzlich ein gleichartiges Bild vorhanden sein,\nwelches den gewünschten Filtereffekt besitzt.");
  const std::string tooSmall = "Das Sollbild muss mindestens so groß wie das Eingangsbild sein.";
  // One side is one pixel short in each call, so width and height are both checked on their own. A
  // larger target is accepted.
  EXPECT_EQ(UniversalTargetRefusal(true, 40, 30, 39, 30), tooSmall);
  EXPECT_EQ(UniversalTargetRefusal(true, 40, 30, 40, 29), tooSmall);
  EXPECT_EQ(UniversalTargetRefusal(true, 40, 30, 40, 30), "");
  EXPECT_EQ(UniversalTargetRefusal(true, 40, 30, 50, 31), "");

  struct Case {
    int w, h;
    double range;
    bool halved, refused;
  };
  // Both sides need 16 pixels after halving: 31 / 2 is 15 and is refused, 32 / 2 is 16 and passes.
  // An image of 16 x 16 is enough as it is but not when it is halved first.
  for (const Case &c : {Case{10, 10, 5.0, false, true}, Case{16, 16, 5.0, false, false}, Case{16, 15, 5.0, false, true},
                        Case{64, 64, 0.0, false, true}, Case{64, 64, NAN, false, true}, Case{31, 64, 5.0, true, true},
                        Case{32, 32, 5.0, true, false}, Case{16, 16, 5.0, true, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.halved ? " halved" : ""));
    const std::string text = TrainingImageRefusal(c.w, c.h, c.range, c.halved);
    EXPECT_EQ(!text.empty(), c.refused) << text;
    // The engine would refuse exactly these images too, but only after the dialogs.
    const int w = c.halved ? c.w / 2 : c.w, h = c.halved ? c.h / 2 : c.h;
    EXPECT_EQ(TrainingImageAcceptable(w, h, c.range), !c.refused);
  }
}

TEST_F(TrainingCommandsTest, X2TrainingContinuesOnlyItsOwnLayouts) {
  const std::string file = (dir / "net.nnw").string();
  ASSERT_TRUE(InitNetworkWeights(12, 12, 36, false, 3));
  EXPECT_EQ(X2ContinueRefusal(NNWBytes(Network), file), "");
  ASSERT_TRUE(InitNetworkWeights(12, 12, 60, true, 3));
  EXPECT_EQ(X2ContinueRefusal(NNWBytes(Network), file), "");
  // A 20-input network (a non-negative count word) and foreign bytes: the load message.
  NeuralNetwork twenty = Network;
  twenty.InputCount = 20;
  twenty.RowWidth = 21;
  // A count of 12 stands for 13 neurons, each with a row of 20 + 1 weights. The array has to match
  // the new row width before the bytes are made.
  twenty.InputWeights.assign(static_cast<size_t>(13) * 21, 0.01f);
  twenty.NNNetworkType = 13;
  EXPECT_EQ(X2ContinueRefusal(NNWBytes(twenty), file), NNFileErrorText(file));
  EXPECT_EQ(X2ContinueRefusal("not a network", file), NNFileErrorText(file));
  // Empty input must give the message too, instead of reading past its end.
  EXPECT_EQ(X2ContinueRefusal("", file), NNFileErrorText(file));
}

// ---- Writing ----

TEST_F(TrainingCommandsTest, FailedWriteKeepsTheNetworkForAnotherName) {
  ASSERT_TRUE(InitNetworkWeights(15, 15, 36, false, 11));
  // A rate that no default would give, so a network that was reset by the failed write could not
  // pass for the old one.
  Network.NNLearningRate = 0.0123;
  const std::string before = NNFilterBytes(Network, false);
  // A folder that cannot exist: its parent is a file.
  WriteFile(dir / "plain", Bytes{1, 2, 3});
  for (TTrainedNetworkKind kind :
       {TTrainedNetworkKind::X2, TTrainedNetworkKind::Filter, TTrainedNetworkKind::Demosaic}) {
    // The brackets, the space and the umlaut check that the name appears unchanged in the message.
    const std::string bad = (dir / "plain" / "Netz [ü] 1.nnf").string();
    const std::string text = SaveTrainedNetwork(kind, bad);
    EXPECT_EQ(text, "Die Datei " + bad + "\n konnte nicht gespeichert werden.");
  }
  // The strings are compared inside EXPECT_TRUE so that a failure does not print the whole binary
  // content.
  EXPECT_TRUE(NNFilterBytes(Network, false) == before) << "the network in memory stays";
  EXPECT_EQ(ReadFile(dir / "plain"), (Bytes{1, 2, 3}));

  // The new name works and holds the same network.
  const std::string good = (dir / "Netz [ü] 1.nnf").string();
  EXPECT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, good), "");
  const Bytes written = ReadFile(good);
  EXPECT_TRUE(std::string(written.begin(), written.end()) == before);
  // No temporary files are left beside it.
  EXPECT_EQ(FilesInDir(), 2u);

  // Writing over an existing file replaces it whole.
  Network.NNLearningRate = 0.05;
  // The changed rate makes the new bytes differ from the old ones, so a write that left the old
  // file in place would be noticed.
  EXPECT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, good), "");
  const Bytes again = ReadFile(good);
  EXPECT_TRUE(std::string(again.begin(), again.end()) == NNFilterBytes(Network, false));

  // No network: nothing written.
  NeuralNetwork none;
  none.NeuronCount = 0;
  // The network is passed in here instead of the global one, and a count of zero marks it as
  // absent. The text must not be empty, and no empty file may appear.
  EXPECT_FALSE(SaveTrainedNetwork(TTrainedNetworkKind::Filter, (dir / "none.nnf").string(), none).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.nnf"));
}

TEST_F(TrainingCommandsTest, FailedWriteAsksForAnotherNameUntilWrittenOrGivenUp) {
  ASSERT_TRUE(InitNetworkWeights(15, 15, 36, false, 11));
  const std::string before = NNFilterBytes(Network, false);
  WriteFile(dir / "plain", Bytes{1, 2, 3});
  const std::string bad = (dir / "plain" / "netz.nnf").string(), good = (dir / "Netz (2) ä.nnf").string();
  std::vector<std::string> questions;
  std::vector<DialogAnswer> answers;
  Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons buttons) {
    EXPECT_EQ(buttons, DialogButtons::YesNo);
    questions.push_back(text);
    // Answers are taken from the front, and an exhausted list means No. A loop that asked too
    // often would therefore end instead of running on.
    const DialogAnswer a = answers.empty() ? DialogAnswer::No : answers.front();
    if (!answers.empty())
      answers.erase(answers.begin());
    return a;
  };
  // Given up at once: nothing written, the network kept.
  std::vector<std::string> offered;
  // Each call makes a name dialog with its own list of answers. It records the name that failed,
  // and an empty name stands for a cancelled dialog; mutable is needed because the list shrinks
  // with each call.
  const auto ask = [&](std::vector<std::string> names) {
    return [&offered, names](const std::string &failed) mutable {
      offered.push_back(failed);
      const std::string n = names.empty() ? std::string() : names.front();
      if (!names.empty())
        names.erase(names.begin());
      return n;
    };
  };
  // With no answers prepared the question gets No, so the name dialog must not open even though a
  // good name is waiting in it.
  EXPECT_EQ(SaveTrainedNetworkAsking(TTrainedNetworkKind::Filter, bad, ask({good})), "");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0],
            "Die Datei " + bad + "\n konnte nicht gespeichert werden.\nUnter einem anderen Namen speichern?");
  EXPECT_TRUE(offered.empty());
  EXPECT_FALSE(std::filesystem::exists(good));
  EXPECT_TRUE(NNFilterBytes(Network, false) == before);

  // Yes, a cancelled name (asked again), yes, a second bad name, yes, a good one.
  questions.clear();
  answers = {DialogAnswer::Yes, DialogAnswer::Yes, DialogAnswer::Yes};
  const std::string bad2 = (dir / "plain" / "zwei.nnf").string();
  // In order: bad fails, Yes, the dialog is cancelled; the question about bad comes again, Yes,
  // bad2 is named and fails; Yes, and good works. That makes three questions and the failed names
  // bad, bad, bad2.
  EXPECT_EQ(SaveTrainedNetworkAsking(TTrainedNetworkKind::Filter, bad, ask({"", bad2, good})), good);
  EXPECT_EQ(questions.size(), 3u);
  EXPECT_EQ(offered, (std::vector<std::string>{bad, bad, bad2}));
  const Bytes written = ReadFile(good);
  EXPECT_TRUE(std::string(written.begin(), written.end()) == before);
  // A name that works at once asks nothing.
  questions.clear();
  EXPECT_EQ(SaveTrainedNetworkAsking(TTrainedNetworkKind::Filter, good, ask({})), good);
  EXPECT_TRUE(questions.empty());
}

// ---- Universal filter trainings ----

// A fresh filter trained for a number of epochs with a seed; returns the written file.
std::string TrainFilter(const std::filesystem::path &file, int threads, int epochs,
                        const std::function<void(int)> &stopAfter) {
  // Thread count, controls and stop flag are set here because the second call would otherwise
  // start with what the first one left, including a raised stop flag.
  SetParallelWorkerCount(threads);
  NNTraining = TNNTrainingState{};
  StopRequested = false;
  const int W = 48, H = 40;
  const std::vector<float> in = Scene(W, H, 3);
  const std::vector<float> target = Blur(in, W, H);
  std::vector<float> result = in;
  NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
  // The answer "21" gives a count of 20. The last three arguments are the rate, the hold-off in
  // epochs and the seed of the weights.
  EXPECT_TRUE(CreateTrainingNetwork(FilterNeuronCountAnswer("21"), 36, false, 0.1, 10, 4242));
  // The trainer works on these vectors through pointers, so they are declared before it and live
  // until the file is written.
  TUniversalFilterTrainer trainer(GreyPlanes(in, W, H), target.data(), W, result.data());
  stopAfter(epochs);
  EXPECT_TRUE(RunUniversalFilterTraining(trainer, false));
  EXPECT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, file.string()), "");
  // The file is read back instead of the bytes being taken from memory, so the comparison includes
  // the writing.
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(TrainingCommandsTest, SameSeedWritesTheSameFileOnOneAndFourThreads) {
  const auto stop = [this](int e) {
    // After the first run the count stands at 3. Without the reset the second run would reach its
    // limit at its first RMSE and stop two epochs early.
    rmseCount = 0;
    StopAfterEpochs(e);
  };
  const std::string a = TrainFilter(dir / "a.nnf", 1, 3, stop);
  const std::string b = TrainFilter(dir / "b.nnf", 4, 3, stop);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
  EXPECT_EQ(panel3.back(), " Training unterbrochen");
  // A new two-layer network keeps its starting rate over its first epochs.
  EXPECT_EQ(Network.NNLearningRate, std::min(0.1, std::sqrt(0.9 / (20 + 10))));
  // The hold-off started at 10 and three epochs have ended.
  EXPECT_EQ(NNTraining.HoldOff, 7);
}

// A run that the phases end says so; a stop by the user is an interruption, also when it
// comes at the epoch end where the phases would have ended the run.
TEST_F(TrainingCommandsTest, EndOfTheRunSaysWhetherItFinishedOrWasStopped) {
  struct Case {
    const char *Name;
    bool OneLayer;
    int StopAtEpoch; // 0: never
    const char *End;
  };
  const Case cases[] = {
      {"two layers, the last round of phase 3 ran", false, 0, " Training beendet"},
      {"one layer, no phase 3", true, 0, " Training beendet"},
      {"stopped in phase 1", false, 1, " Training unterbrochen"},
      {"stopped at the last epoch end of phase 3", false, 3, " Training unterbrochen"},
  };
  const int W = 48, H = 40;
  const std::vector<float> in = Scene(W, H, 3);
  const std::vector<float> target = Blur(in, W, H);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts in phase 1 with fresh rounds, since the previous case has used them up.
    NNTraining = TNNTrainingState{};
    StopRequested = false;
    std::vector<float> result = in;
    ASSERT_TRUE(CreateTrainingNetwork(FilterNeuronCountAnswer("21"), 36, c.OneLayer, 0.1, 10, 4242));
    ASSERT_EQ(Network.OneHiddenLayer(), c.OneLayer);
    TUniversalFilterTrainer trainer(GreyPlanes(in, W, H), target.data(), W, result.data());
    int epochs = 0;
    std::vector<std::string> texts;
    TrainingHooks().statusPanel = [&](int panel, const std::string &text) {
      if (panel != 3)
        return;
      texts.push_back(text);
      if (text.rfind(" RMSE= ", 0) != 0)
        return;
      // Every epoch end crosses the switching threshold at once: each phase runs its one
      // round ("Its:" 1) and hands over to the next.
      NNTraining.HoldOff = 0;
      // The text is shown before the schedule looks at the rate, so a value set here takes effect
      // at this very epoch end. One epoch per phase is then enough.
      Network.NNLearningRate = 0.00102;
      if (++epochs == c.StopAtEpoch)
        StopRequested = true; // "&Unterbrechen (ESC)"
      // A limit for the case that the phases never finish; three epochs are the most that any case
      // should take.
      ASSERT_LT(epochs, 10) << "the phases never ended the run";
    };
    EXPECT_TRUE(RunUniversalFilterTraining(trainer, false));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.End);
    // Two layers run phases 1, 2 and 3, one epoch each. One layer has no phase 3 and ends after
    // two.
    EXPECT_EQ(epochs, c.StopAtEpoch ? c.StopAtEpoch : (c.OneLayer ? 2 : 3));
  }
}

TEST_F(TrainingCommandsTest, ContinuedFileFirstShowsItsRmseWithoutTraining) {
  const int W = 40, H = 36;
  const std::vector<float> in = Scene(W, H, 5), target = Blur(in, W, H);
  std::vector<float> result = in;
  ASSERT_TRUE(CreateTrainingNetwork(20, 36, false, 0.1, 0, 9));
  const std::string file = (dir / "cont.nnf").string();
  ASSERT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, file), "");
  int n = 0, active = 0, inputs = 0;
  ASSERT_TRUE(LoadNNFilterFile(file, n, active, inputs));
  // Taken after loading and not before saving, so the comparison below concerns the training alone
  // and not the way through the file.
  const std::string loaded = NNFilterBytes(Network, false);
  TUniversalFilterTrainer trainer(GreyPlanes(in, W, H), target.data(), W, result.data());
  StopAfterEpochs(1);
  // The second argument marks the network as continued, which makes the first pass render and
  // measure before it learns.
  ASSERT_TRUE(RunUniversalFilterTraining(trainer, true));
  ASSERT_EQ(rmseCount, 1);
  EXPECT_TRUE(NNFilterBytes(Network, false) == loaded) << "stopped at the first pass: nothing learnt";
  // The RMSE shown is the one of the loaded network's rendering over the whole image.
  std::vector<float> fresh = in;
  // The run before ended with the flag raised; it is cleared so that the rendering for the check
  // starts without a pending stop.
  StopRequested = false;
  // A second trainer on a new copy of the input renders the same network independently of the run.
  TUniversalFilterTrainer check(GreyPlanes(in, W, H), target.data(), W, fresh.data());
  ASSERT_TRUE(check.Render());
  char text[64];
  // The text is built with the same four decimals as the panel, so the strings can be compared
  // directly.
  std::snprintf(text, sizeof text, " RMSE= %.4f", check.Rmse());
  EXPECT_EQ(panel3.front(), text);
  // The pixels must be equal exactly, border included, as both results started as copies of the
  // input.
  EXPECT_TRUE(result == fresh);
}

TEST_F(TrainingCommandsTest, UnusableInputsAreRefusedAndNothingChanges) {
  ASSERT_TRUE(CreateTrainingNetwork(12, 36, false, 0.1, 0, 2));
  const std::string before = NNFilterBytes(Network, false);
  // One image is too small and the other is large enough but has the range 0. Both must be refused
  // before a pixel of the result or a weight changes.
  for (auto [w, h, flat] : {std::tuple{10, 10, false}, std::tuple{40, 40, true}}) {
    std::vector<float> in = flat ? std::vector<float>(static_cast<size_t>(w * h), 7.0f) : Scene(w, h, 1);
    std::vector<float> result = in;
    TUniversalFilterTrainer trainer(GreyPlanes(in, w, h), in.data(), w, result.data());
    EXPECT_FALSE(RunUniversalFilterTraining(trainer, false));
    EXPECT_TRUE(result == in);
  }
  EXPECT_TRUE(NNFilterBytes(Network, false) == before);
  // The panel must stay hidden after a refusal, as no training follows that would close it again.
  EXPECT_FALSE(NNTraining.Controls.PanelVisible);
}

// The oracle: a filter trained on an image and its Gaussian blur, applied to another image
// by the filter command, comes close to the blur of that image.
TEST_F(TrainingCommandsTest, LearntBlurCarriesOverToAnotherImage) {
  const int W = 64, H = 56;
  const std::vector<float> in = Scene(W, H, 9), target = Blur(in, W, H);
  std::vector<float> result = in;
  SetParallelWorkerCount(2);
  ASSERT_TRUE(CreateTrainingNetwork(30, 36, false, 0.1, 10, 7));
  NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
  TUniversalFilterTrainer trainer(GreyPlanes(in, W, H), target.data(), W, result.data());
  // Twelve epochs are enough here for a clear gain, and the loop has no other end within the time
  // of a test.
  StopAfterEpochs(12);
  ASSERT_TRUE(RunUniversalFilterTraining(trainer, false));
  const std::string file = (dir / "blur.nnf").string();
  ASSERT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, file), "");

  const std::vector<float> other = Scene(W, H, 21), expected = Blur(other, W, H);
  for (int slot : {1, 2})
    MakeImage(slot, W, H, 1, [&](int x, int y, int) { return other[static_cast<size_t>(y * W + x)]; });
  const auto [lo, hi] = std::minmax_element(other.begin(), other.end());
  // The range is set by hand because the slots are filled directly. It must be that of the new
  // image, as the filter scales its values with it.
  SlotImage[1].MinValue = SlotImage[2].MinValue = *lo;
  SlotImage[1].MaxValue = SlotImage[2].MaxValue = *hi;
  ASSERT_TRUE(ApplyNNFilter(1, 2, file, false, 1.0));
  const auto psnr = [&](const std::vector<float> &a) {
    double sum = 0;
    long n = 0;
    // The border is left out, since the window does not fit there and those pixels would say
    // nothing about what was learnt. In the 64 x 56 image 55 * 47 = 2585 pixels remain.
    for (int y = 4; y < H - 5; ++y)
      for (int x = 4; x < W - 5; ++x) {
        const double d =
            static_cast<double>(a[static_cast<size_t>(y * W + x)]) - expected[static_cast<size_t>(y * W + x)];
        sum += d * d;
        ++n;
      }
    // The peak is the image's own range. A gain of 6 dB means about a quarter of the mean squared
    // error, or half the RMSE.
    return 10.0 * std::log10(std::pow(*hi - *lo, 2) / (sum / n));
  };
  // The planes of a slot count from 1, so the grey values are in plane 1.
  const std::vector<float> filtered(SlotImage[2].Planes[1].begin(), SlotImage[2].Planes[1].end());
  const double unfiltered = psnr(other), learnt = psnr(filtered);
  EXPECT_GT(learnt, unfiltered + 6.0) << "unfiltered " << unfiltered << " dB, learnt " << learnt << " dB";
}

// ---- Colour filters ----

// A colour scene: three planes with their own gains and a colour-dependent pattern.
struct TColourImages {
  int W, H;
  std::vector<float> in[3], target[3], result[3];
  TColourImages(int w, int h, unsigned seed, bool colourTarget) : W(w), H(h) {
    const std::vector<float> base = Scene(w, h, seed);
    // The gains are 0.5, 0.8 and 1.1 and the offsets 0, 20 and 40. The added wave has another
    // frequency in each plane, so the planes are not just scaled copies of each other.
    for (int p = 0; p < 3; ++p) {
      in[p] = base;
      for (size_t i = 0; i < base.size(); ++i)
        in[p][i] = base[i] * (0.5f + 0.3f * p) + 20.0f * p + 15.0f * std::sin(0.2f * float(i % w) * (p + 1));
      // The target: the blur for types 6/16; a colour change for RGB networks.
      target[p] = colourTarget ? in[p] : Blur(in[p], w, h);
      result[p] = in[p];
    }
    // This target depends only on the three colours of the pixel itself, which is all that a
    // network with three inputs sees. It mixes the first and third planes, so copying each plane
    // through does not solve it.
    if (colourTarget)
      for (size_t i = 0; i < base.size(); ++i) {
        target[0][i] = 0.6f * in[0][i] + 0.4f * in[2][i];
        target[1][i] = 0.8f * in[1][i] + 10.0f;
        target[2][i] = 0.3f * in[0][i] + 0.7f * in[2][i];
      }
  }
  // The view holds pointers into the vectors, so a test that changes a pixel later changes what
  // the trainer reads.
  static TNNPlanes View(std::vector<float> *planes, int w, int h) {
    TNNPlanes v;
    for (int p = 0; p < 3; ++p)
      v.Plane[p] = planes[p].data();
    v.Width = w;
    v.Height = h;
    v.IsColor = true;
    return v;
  }
  TNNPlanes Input() { return View(in, W, H); }
  TNNPlanes Target() { return View(target, W, H); }
  // The array is returned by value. A caller that passes on its data() has to keep it in a
  // variable first.
  std::array<float *, 3> Result() { return {result[0].data(), result[1].data(), result[2].data()}; }
};

// A colour filter of the given plan trained for some epochs; the written file.
std::string TrainColourFilter(const std::filesystem::path &file, int threads, int inputs, unsigned seed,
                              double *firstRmse, double *lastRmse, const std::function<void()> &stop) {
  SetParallelWorkerCount(threads);
  NNTraining = TNNTrainingState{};
  StopRequested = false;
  // An InputCount of 2 means three inputs, the colours of one pixel, and gets the colour change;
  // the larger network gets the blur.
  TColourImages img(40, 36, seed, inputs == 2);
  TNewNetworkPlan plan;
  plan.NeuronCount = 20;
  plan.InputCount = inputs;
  plan.OneLayer = true;
  EXPECT_TRUE(CreatePlannedNetwork(plan, 0.1, 10, 77));
  NNTraining.Controls.RenderEveryEpoch = true;
  // Turning and mirroring rearrange a neighbourhood, so they are switched on only for networks
  // that have one.
  if (inputs > 3)
    NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
  const std::array<float *, 3> out = img.Result();
  TUniversalFilterTrainer trainer(img.Input(), img.Target(), out.data(), 2);
  EXPECT_TRUE(trainer.ColourInput());
  // Rendered before training, so the first RMSE is that of the untrained network and not of the
  // copied input.
  EXPECT_TRUE(trainer.Render());
  if (firstRmse)
    *firstRmse = trainer.Rmse();
  // The stop hook is installed only now, directly before the run, and resets the epoch count of
  // the previous training.
  stop();
  EXPECT_TRUE(RunUniversalFilterTraining(trainer, false));
  // The last epoch end has rendered the result, so this measures the trained network.
  if (lastRmse)
    *lastRmse = trainer.Rmse();
  EXPECT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, file.string()), "");
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(TrainingCommandsTest, ColourFiltersLearnAndRepeatOnOneAndFourThreads) {
  // Stored counts again: 40 stands for 41 inputs and gives type 16, 2 for three inputs and type
  // 17.
  for (int inputs : {40, 2}) {
    SCOPED_TRACE(inputs);
    const auto stop = [this] {
      rmseCount = 0;
      StopAfterEpochs(4);
    };
    double first = 0, last = 0;
    const std::string a = TrainColourFilter(dir / "a.nnf", 1, inputs, 5, &first, &last, stop);
    EXPECT_EQ(Network.NNNetworkType, inputs == 2 ? 17 : 16);
    EXPECT_LT(last, 0.7 * first) << first << " -> " << last;
    const std::string b = TrainColourFilter(dir / "b.nnf", 4, inputs, 5, nullptr, nullptr, stop);
    // Checked first, because two files that could not be read would compare as equal.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the same seed writes the same file on 1 and 4 threads";
    // The written filter loads as the colour type it is.
    int n = 0, active = 0, in = 0;
    ASSERT_TRUE(LoadNNFilterFile((dir / "a.nnf").string(), n, active, in));
    EXPECT_EQ(in, inputs);
  }
}

TEST_F(TrainingCommandsTest, ColourSamplesAndRenderingWriteAsTheFilterCommand) {
  TColourImages img(32, 30, 8, true);
  const std::array<float *, 3> out = img.Result();
  TNewNetworkPlan plan;
  plan.NeuronCount = 9;
  plan.InputCount = 2;
  plan.OneLayer = true;
  ASSERT_TRUE(CreatePlannedNetwork(plan, 0.1, 0, 4));
  TUniversalFilterTrainer trainer(img.Input(), img.Target(), out.data(), 2);
  // The RGB job has no activity map, so no pixel is passed over for lying in a flat area.
  const TNNTrainingJob job = trainer.Job();
  EXPECT_EQ(job.Activity, nullptr) << "RGB networks learn every pixel alike";
  EXPECT_EQ(job.AugmentScale, 2.2);
  // A sample: targets are the target's colours at the pixel around the mid.
  TNNSampleDraw draw;
  draw.X = 7;
  draw.Y = 5;
  // With rendering at each epoch end switched off, a sample writes its own output into the result,
  // which is checked below.
  NNTraining.Controls.RenderEveryEpoch = false;
  ASSERT_TRUE(trainer.Sample(draw));
  // The drawn corner (7, 5) plus 3 is the pixel (10, 8), at index 8 * 32 + 10 = 266.
  const size_t i = static_cast<size_t>(8 * 32 + 10);
  const double M = trainer.Mid(), S = trainer.Scale();
  EXPECT_NEAR(NNState.NNTargets[0], (img.target[0][i] - M) / S, 1e-5);
  EXPECT_NEAR(NNState.NNTargets[1], (img.target[1][i] - M) / S, 1e-5);
  // Four outputs serve three colours: the second plane has both middle ones, so their targets are
  // the same.
  EXPECT_EQ(NNState.NNTargets[1], NNState.NNTargets[2]);
  EXPECT_NEAR(NNState.NNTargets[3], (img.target[2][i] - M) / S, 1e-5);
  EXPECT_NE(img.result[0][i], img.in[0][i]) << "the sample's pixel written";
  // A pixel at or below -1e10 in the input's first plane is not learnt from.
  const float kept = img.in[0][i];
  // The trainer reads through a pointer into this vector, so the mark takes effect at once. It is
  // taken back below, before the image is rendered and compared.
  img.in[0][i] = -2e10f;
  EXPECT_FALSE(trainer.Sample(draw));
  img.in[0][i] = kept;

  // Rendering: what the filter command writes with the same network on the same image.
  ASSERT_TRUE(trainer.Render());
  const std::string file = (dir / "rgb.nnf").string();
  ASSERT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::Filter, file), "");
  // The callback counts planes from 1, as the slots do, while the test's arrays count from 0.
  for (int slot : {1, 2})
    MakeImage(slot, 32, 30, 3, [&](int x, int y, int p) { return img.in[p - 1][static_cast<size_t>(y * 32 + x)]; });
  for (int slot : {1, 2}) {
    SlotImage[static_cast<size_t>(slot)].IsColor = true;
    // The range is taken after the image has been marked as colour, so that it can cover all three
    // planes. The trainer uses the common range of the three as well.
    UpdateMinMax(slot);
  }
  // Both sides must scale around the same middle; if they did not, the pixel comparison below
  // would fail for a reason unrelated to the rendering.
  ASSERT_NEAR((SlotImage[1].MaxValue + SlotImage[1].MinValue) / 2.0, M, 1e-3);
  ASSERT_TRUE(ApplyNNFilter(1, 2, file, false, 1.0));
  for (int p = 0; p < 3; ++p)
    for (int y = 3; y <= 30 - 5; ++y)
      for (int x = 3; x <= 32 - 5; ++x)
        ASSERT_NEAR(img.result[p][static_cast<size_t>(y * 32 + x)],
                    SlotImage[2].Planes[static_cast<size_t>(p + 1)][static_cast<size_t>(y * 32 + x)], 1e-3)
            << p << " " << x << "," << y;
}

// ---- The x2 network ----

// A source, its box-halved input and a result of the source's size.
struct TX2Images {
  int W, H;
  std::vector<float> source, halved, result;
  TX2Images(int w, int h, unsigned seed) : W(w), H(h), source(Scene(w, h, seed)), result(source.size(), 0.0f) {
    // The sides are halved with integer division, so an odd last row or column has no counterpart
    // in the half.
    halved.resize(static_cast<size_t>((w / 2) * (h / 2)));
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        const auto at = [&](int xx, int yy) { return source[static_cast<size_t>(yy * w + xx)]; };
        // Each pixel of the half is the mean of a 2 x 2 block: pixel (3, 2) averages columns 6 and
        // 7 of rows 4 and 5.
        halved[static_cast<size_t>(y * (w / 2) + x)] =
            (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) / 4;
      }
  }
};

TEST_F(TrainingCommandsTest, X2TrainingLearnsTheSourceFromItsHalf) {
  TX2Images img(64, 60, 4);
  SetParallelWorkerCount(3);
  ASSERT_TRUE(CreateTrainingNetwork(X2NeuronCountAnswer("21"), InputCountAnswer("37"), false, 0.1, 10, 5));
  NNTraining.Controls.RenderEveryEpoch = true;
  // The planes are the half and the full source; the result has the source's size and starts at
  // zero, so that untouched pixels can be told from rendered ones.
  TX2NetworkTrainer trainer(GreyPlanes(img.halved, 32, 30), GreyPlanes(img.source, 64, 60), img.result.data());
  const TNNTrainingJob job = trainer.Job();
  EXPECT_EQ(job.ResultWidth, 64);
  // Selections are made in the full-size image while positions are drawn in the half, so the job
  // has to ask for the conversion.
  EXPECT_TRUE(job.HalfScaleRegion);
  ASSERT_TRUE(trainer.Render());
  const double start = trainer.Rmse();
  // The rendering fills the blocks of the inner pixels of the half and nothing else.
  EXPECT_NE(img.result[static_cast<size_t>(6 * 64 + 6)], 0.0f);
  // The half is 32 x 30, and its inner pixels run from 3 to 28 and from 3 to 26. Their blocks
  // cover columns 6 to 57 and rows 6 to 53, so row 5 and column 58 must still be zero.
  EXPECT_NE(img.result[static_cast<size_t>(53 * 64 + 57)], 0.0f);
  EXPECT_EQ(img.result[static_cast<size_t>(5 * 64 + 6)], 0.0f);
  EXPECT_EQ(img.result[static_cast<size_t>(6 * 64 + 58)], 0.0f);
  StopAfterEpochs(6);
  ASSERT_TRUE(RunX2NetworkTraining(trainer, false));
  // The image has only 3840 pixels, so the lower limit of the epoch length applies.
  EXPECT_EQ(NNTraining.EpochBase, 20000);
  EXPECT_LT(trainer.Rmse(), 0.8 * start);
  const std::string file = (dir / "x2.nnw").string();
  ASSERT_EQ(SaveTrainedNetwork(TTrainedNetworkKind::X2, file), "");
  std::ifstream f(file, std::ios::binary);
  EXPECT_EQ(X2ContinueRefusal(std::string(std::istreambuf_iterator<char>(f), {}), file), "");
}

TEST_F(TrainingCommandsTest, X2SampleWritesItsBlockUnlessTheImageIsRendered) {
  TX2Images img(40, 40, 6);
  ASSERT_TRUE(CreateTrainingNetwork(12, 36, true, 0.1, 0, 8));
  TX2NetworkTrainer trainer(GreyPlanes(img.halved, 20, 20), GreyPlanes(img.source, 40, 40), img.result.data());
  TNNSampleDraw draw;
  draw.X = 5;
  draw.Y = 7; // centre (8, 10) of the half: block (16..17, 20..21)
  // With rendering on, the result is drawn at the epoch ends and a sample leaves it alone; with
  // rendering off, the sample shows its own four pixels.
  for (bool render : {true, false}) {
    // Zero marks a pixel as unwritten, so the image is cleared before each case.
    std::fill(img.result.begin(), img.result.end(), 0.0f);
    NNTraining.Controls.RenderEveryEpoch = render;
    ASSERT_TRUE(trainer.Sample(draw));
    int written = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        if (img.result[static_cast<size_t>(y * 40 + x)] != 0.0f) {
          ++written;
          EXPECT_TRUE(x >= 16 && x <= 17 && y >= 20 && y <= 21) << x << "," << y;
        }
    EXPECT_EQ(written, render ? 0 : 4);
  }
  // Targets: the source block relative to the centre, in units of the half range.
  const float c = img.halved[static_cast<size_t>(10 * 20 + 8)];
  const auto [lo, hi] = std::minmax_element(img.halved.begin(), img.halved.end());
  const double S = (*hi - *lo) / 2.0;
  // Target 3 is the bottom right pixel of the block, (17, 21) in the source. The unit is the half
  // range of the halved image, which is the one the network gets to see.
  EXPECT_NEAR(NNState.NNTargets[3], (img.source[static_cast<size_t>(21 * 40 + 17)] - c) / S, 1e-5);
}

// ---- The demosaicing network ----

// The colour a sensor sees at window column and row (0..6) around a red centre: even rows
// blue, green, blue ..., odd rows green, red, green ...; with a blue centre red and blue
// change places. 0 red, 1 green, 2 blue.
int SensorColour(int col, int row, int s) {
  // With s = 1 the pattern is used as written, so column 3, row 3 is red. With s = 0 red and blue
  // change places as 2 - c, and the same position becomes blue; green stays as it is.
  const int c = row % 2 == 0 ? (col % 2 == 0 ? 2 : 1) : (col % 2 == 0 ? 1 : 0);
  return c == 1 || s == 1 ? c : 2 - c;
}

TEST_F(TrainingCommandsTest, DemosaicInputsAreTheSensorsMosaic) {
  const int W = 24, H = 20;
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> u(0.0f, 1000.0f);
  // The planes are filled with independent random values, so an input taken from the wrong plane
  // or the wrong pixel cannot match by chance.
  std::vector<float> planes[3];
  for (auto &p : planes) {
    p.resize(static_cast<size_t>(W * H));
    for (float &v : p)
      v = u(rng);
  }
  TNNPlanes img;
  for (int p = 0; p < 3; ++p)
    img.Plane[p] = planes[p].data();
  img.Width = W;
  img.Height = H;
  img.IsColor = true;
  std::vector<float> out[3] = {planes[0], planes[1], planes[2]};
  float *result[3] = {out[0].data(), out[1].data(), out[2].data()};
  TDemosaicTrainer trainer(img, result);
  // The range is taken over all three planes together, as one scale is used for all colours.
  double lo = 1e30, hi = -1e30;
  for (auto &p : planes)
    for (float v : p) {
      lo = std::min(lo, double(v));
      hi = std::max(hi, double(v));
    }
  const double S = (hi - lo) / 2;
  for (int s : {0, 1}) {
    SCOPED_TRACE(s);
    // The window around (9, 8) covers columns 6 to 12 and rows 5 to 11, well inside the image.
    const int x = 9, y = 8;
    float inputs[37];
    double means[3];
    trainer.MosaicInputs(x, y, s, inputs, means);
    // The 37 positions of the demosaic window, as the neural demosaicing reads them.
    const auto window = test::DemosaicWindow();
    // Sums and counts are kept per colour, since the three colours appear at different numbers of
    // positions among the 37.
    double sum[3] = {}, n[3] = {};
    for (const test::WindowOffset &o : window) {
      // Adding 3 turns offsets of -3 to 3 into the window columns and rows 0 to 6 that
      // SensorColour expects.
      const int c = SensorColour(o.dx + 3, o.dy + 3, s);
      sum[c] += planes[c][static_cast<size_t>((y + o.dy) * W + x + o.dx)];
      n[c] += 1;
    }
    EXPECT_EQ(SensorColour(3, 3, s), s == 1 ? 0 : 2);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(means[c], sum[c] / n[c], 1e-3);
    for (int k = 0; k < 37; ++k) {
      const test::WindowOffset o = window[static_cast<size_t>(k)];
      const int c = SensorColour(o.dx + 3, o.dy + 3, s);
      // Each input is the distance from the mean of its own colour, in units of the half range:
      // 600 with a mean of 500 and S = 500 gives 0.2. The means are worked out here separately,
      // not taken from the trainer.
      EXPECT_NEAR(inputs[k], (planes[c][static_cast<size_t>((y + o.dy) * W + x + o.dx)] - sum[c] / n[c]) / S, 1e-5)
          << k;
    }
  }
}

TEST_F(TrainingCommandsTest, DemosaicTrainingImprovesEveryEpochEnd) {
  const int W = 48, H = 44;
  const std::vector<float> base = Scene(W, H, 13);
  std::vector<float> planes[3];
  for (int p = 0; p < 3; ++p) {
    // The three planes are linear versions of one scene, so their edges coincide and a missing
    // colour can be estimated from the others.
    planes[p] = base;
    for (size_t i = 0; i < base.size(); ++i)
      planes[p][i] = base[i] * (0.6f + 0.2f * p) + 10.0f * p;
  }
  TNNPlanes img;
  for (int p = 0; p < 3; ++p)
    img.Plane[p] = planes[p].data();
  img.Width = W;
  img.Height = H;
  img.IsColor = true;
  std::vector<float> out[3] = {planes[0], planes[1], planes[2]};
  float *result[3] = {out[0].data(), out[1].data(), out[2].data()};
  ASSERT_TRUE(CreateTrainingNetwork(FilterNeuronCountAnswer("21"), 36, false, 0.075, 7, 17));
  TDemosaicTrainer trainer(img, result);
  // Measures the untrained network before the run. The result would otherwise still hold the
  // complete source colours and give an error of zero.
  ASSERT_TRUE(trainer.Render());
  const double start = trainer.Rmse();
  // The boxes are switched on so that the run has something to clear; leaving them off would prove
  // nothing.
  NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
  StopAfterEpochs(8);
  ASSERT_TRUE(RunDemosaicTraining(trainer, false));
  EXPECT_FALSE(NNTraining.Controls.Rotations || NNTraining.Controls.Mirrors) << "no augmentation";
  // Eight RMSE texts and the closing message make nine entries, so entry 7 is the last RMSE.
  ASSERT_EQ(panel3.size(), 9u) << "an RMSE at every epoch end, rendered without the box";
  // " RMSE= " is seven characters long, so the number begins at position 7.
  const auto value = [](const std::string &t) { return std::stod(t.substr(7)); };
  EXPECT_LT(value(panel3[7]), 0.5 * start) << start << " " << panel3[0] << " " << panel3[7];
  EXPECT_EQ(panel3.back(), " Training unterbrochen");
}

} // namespace
