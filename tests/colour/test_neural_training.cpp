// The training engine: the learning step against finite differences, what phases 2 and 3
// may change, the augmentation against rotated and mirrored images, the sampling, the
// epoch schedule and phase changes, reproducible trainings on 1 and 4 threads, and a
// filter learning OpenCV's Gaussian blur.
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "measure/SmoothingKernel.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::FileTest;

namespace {

// Runs the training engine on small networks and images and compares it with results worked out
// independently: finite differences, turned pictures, schedule formulas, OpenCV's blur. The engine
// keeps its network, workspace, controls and stop flag in globals, so the fixture resets them
// around each test and a test sets them before it calls a step, an epoch end or the whole loop. A
// learning step is a forward pass followed by a backward pass on the same workspace. For whole
// trainings TFilterTraining hands the loop its sample, render and RMSE callbacks, and the sample
// callback itself raises the stop flag once its limit is reached.
class NeuralTrainingTest : public FileTest {
protected:
  NeuralTrainingTest() : FileTest("qn_neural_training_") {}
  void SetUp() override {
    FileTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    BuildTanhTable();
    // One test raises this to 1.2, and InitNetworkWeights takes no such argument, so the start
    // value is set again for each test.
    NetInitRandom = 0.5;
    NNTraining = TNNTrainingState{};
    ResetTrainingHooks();
    StopRequested = false;
  }
  void TearDown() override {
    ResetTrainingHooks();
    NNTraining = TNNTrainingState{};
    StopRequested = false;
    // A failed ASSERT leaves a test at once, so the test that forces the plain paths may not reach
    // its own reset. Doing it here keeps the setting out of the next test.
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
};

// 0.25 * sum (t - o)^2 of the sample in ws for a network.
double Loss(const NeuralNetwork &net, TNNWorkspace ws, int inputCount) {
  NNForward(net, ws, inputCount, net.NeuronCount, false, false);
  double l = 0;
  for (int k = 0; k < 4; ++k)
    l += 0.25 * std::pow(static_cast<double>(ws.NNTargets[k]) - ws.NNOutputs[k], 2);
  return l;
}

// ---- Learning step ----

TEST_F(NeuralTrainingTest, PhaseOneStepFollowsTheGradient) {
  for (bool oneLayer : {false, true}) {
    SCOPED_TRACE(oneLayer ? "one layer" : "two layers");
    NetInitRandom = 1.2; // neurons well into the bend of tanh, so the derivative matters
    ASSERT_TRUE(InitNetworkWeights(6, 6, 36, oneLayer, 21));
    NeuralNetwork net = Network;
    // The rate cancels out later, because the weight change is divided by it before it is compared
    // with the gradient.
    net.NNLearningRate = 0.01;
    TNNWorkspace ws;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    // The bound is inclusive: an InputCount of 36 means 37 values, which is also the row width in
    // the probe index 5 * 37 + 30 (neuron 5, input 30).
    for (int k = 0; k <= 36; ++k)
      ws.NNInputs[k] = u(rng);
    ws.NNTargets = {0.4f, -0.3f, 0.2f, 0.5f};
    // Weights to probe: (array, index).
    struct Probe {
      std::vector<float> NeuralNetwork::*array;
      std::size_t index;
    };
    std::vector<Probe> probes = {{&NeuralNetwork::InputWeights, 3},
                                 {&NeuralNetwork::InputWeights, 5 * 37 + 30},
                                 {&NeuralNetwork::HiddenWeights, 2 * 21 + 1},
                                 {&NeuralNetwork::HiddenWeights, 4 * 21 + 3}};
    // The second layer's output weights and hidden column 17 are probed only with two layers. The
    // probes shared by both layouts stay in hidden columns 1 and 3.
    if (!oneLayer) {
      probes.push_back({&NeuralNetwork::HiddenWeights, 1 * 21 + 17});
      probes.push_back({&NeuralNetwork::OutputWeights, 7 * 4 + 2});
      probes.push_back({&NeuralNetwork::OutputWeights, 20 * 4 + 0});
    }
    // The step runs on copies, so net and ws remain the common starting point of the step and of
    // the shifted networks below.
    NeuralNetwork stepped = net;
    TNNWorkspace sws = ws;
    NNForward(stepped, sws, 36, 6, false, false);
    NNBackprop(stepped, sws, 36, 6, false);
    double largest = 0;
    // The pairs are collected first because the tolerance depends on the largest gradient, which
    // is known only after the last probe.
    std::vector<std::pair<double, double>> pairs;
    for (const Probe &p : probes) {
      const double step = ((stepped.*p.array)[p.index] - (net.*p.array)[p.index]) / net.NNLearningRate;
      NeuralNetwork plus = net, minus = net;
      const float eps = 0.2f; // wide enough that the 0.001 steps of the table average out
      (plus.*p.array)[p.index] += eps;
      (minus.*p.array)[p.index] -= eps;
      // Central difference over a width of 0.4: losses of 0.52 and 0.50 give a gradient of 0.02 /
      // 0.4 = 0.05, so the step per unit of rate should be -0.05.
      const double gradient = (Loss(plus, ws, 36) - Loss(minus, ws, 36)) / (2 * eps);
      pairs.emplace_back(step, -gradient);
      largest = std::max(largest, std::fabs(gradient));
    }
    // If all gradients were close to zero, a step that changes nothing would pass the comparison
    // below. With a largest gradient of 0.05 the tolerance is 0.04 * 0.05 + 0.0001 = 0.0021.
    ASSERT_GT(largest, 1e-3);
    for (const auto &[step, descent] : pairs)
      EXPECT_NEAR(step, descent, 0.04 * largest + 1e-4);
  }
}

TEST_F(NeuralTrainingTest, PlainAndSseStepsGiveTheSameNetwork) {
  // The type only chooses the layout here, above 10 meaning one layer, and labels the trace: type
  // 13 in phase 2 reads 132.
  for (int type : {3, 13}) {
    for (int phase : {1, 2, 3}) {
      SCOPED_TRACE(type * 10 + phase);
      NeuralNetwork results[2];
      // Run 0 uses the normal paths and run 1 the plain ones. Weight seed, kernel and random
      // generator are set up anew in each run, so the arithmetic path is the one difference
      // between them.
      for (int plain = 0; plain < 2; ++plain) {
        ForcePlainPaths(plain == 1);
        ASSERT_TRUE(InitNetworkWeights(22, 22, 36, type > 10, 31));
        Network.NNTrainingPhase = phase;
        Network.NNLearningRate = 0.2;
        SmoothingKernelRadius = 6;
        BuildSmoothingKernel();
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-1.5f, 1.5f);
        // Each step starts from the weights or tables the previous one left, so a rounding
        // difference in one step is carried on and has 40 steps in which to show.
        for (int step = 0; step < 40; ++step) {
          for (int k = 0; k <= 36; ++k)
            NNState.NNInputs[k] = u(rng);
          NNState.NNTargets = {u(rng), u(rng), u(rng), u(rng)};
          NNForward(36, 22, true, true);
          NNBackprop(36, 22, true);
        }
        results[plain] = Network;
      }
      ForcePlainPaths(false);
      // The vectors are compared value by value without a tolerance, so the two paths must round
      // alike, not just come close.
      EXPECT_EQ(results[0].InputWeights, results[1].InputWeights);
      EXPECT_EQ(results[0].HiddenWeights, results[1].HiddenWeights);
      EXPECT_EQ(results[0].OutputWeights, results[1].OutputWeights);
      EXPECT_EQ(results[0].Layer1Tables, results[1].Layer1Tables);
      EXPECT_EQ(results[0].Layer2Tables, results[1].Layer2Tables);
      EXPECT_EQ(results[0].Offsets.Layer1, results[1].Offsets.Layer1);
    }
  }
}

TEST_F(NeuralTrainingTest, PhasesTwoAndThreeChangeOnlyTheirTables) {
  struct Case {
    const char *name;
    int phase;
    bool oneLayer;
  };
  const Case cases[] = {
      {"phase 2, two layers", 2, false}, {"phase 3, two layers", 3, false}, {"phase 2, one layer", 2, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InitNetworkWeights(8, 8, 36, c.oneLayer, 3));
    NeuralNetwork &net = Network;
    net.NNTrainingPhase = c.phase;
    net.NNLearningRate = 0.05;
    SmoothingKernelRadius = 4;
    BuildSmoothingKernel();
    // The inputs repeat -0.3 to 0.3 in steps of 0.1, small enough to stay in the middle of the
    // tables but not all equal.
    for (int k = 0; k <= 36; ++k)
      NNState.NNInputs[k] = 0.1f * static_cast<float>(k % 7) - 0.3f;
    NNState.NNTargets = {1, -1, 1, -1};
    NNForward(36, 8, false, true);
    // The copy is taken between the two passes, so every difference found below comes from the
    // backward pass alone.
    const NeuralNetwork before = net;
    NNBackprop(36, 8, true);
    EXPECT_EQ(net.InputWeights, before.InputWeights);
    EXPECT_EQ(net.HiddenWeights, before.HiddenWeights);
    EXPECT_EQ(net.OutputWeights, before.OutputWeights);
    EXPECT_EQ(net.Offsets.Layer1, before.Offsets.Layer1);
    EXPECT_EQ(net.Offsets.Layer2, before.Offsets.Layer2);
    // In phase 2 the first layer's tables must differ and the second layer's must stay equal; in
    // phase 3 it is the other way round. The comparisons therefore expect !first and first.
    const bool first = c.phase == 2;
    EXPECT_EQ(net.Layer1Tables == before.Layer1Tables, !first);
    EXPECT_EQ(net.Layer2Tables == before.Layer2Tables, first);
    // Only entries within the kernel radius of each neuron's index moved.
    for (int i = 0; i <= 8 && first; ++i) {
      // The stored index counts from the middle of the table, entry 2000. With an index of 250 and
      // radius 4 the entries 2246 to 2254 may move and the others may not. The loop includes i = 8
      // because a count of 8 stands for nine neurons.
      const int m = NNState.Layer1Index[i];
      for (int e = 0; e < NNTableSize; ++e) {
        if (net.Layer1Table(i)[e] != before.Layer1Table(i)[e]) {
          ASSERT_LE(std::abs(e - 2000 - m), 4) << "neuron " << i;
        }
      }
    }
  }
}

TEST_F(NeuralTrainingTest, TableStepsStopNearTheTableEnds) {
  // One neuron whose sum is set through a single input weight.
  struct Case {
    const char *name;
    float sum;
    bool changes;
  };
  // With table steps of 0.001 a sum of 1.98 is index 1980, and the kernel of radius 20 just
  // reaches 2000. A sum of 1.981 would reach 2001, so that neuron's table must be left alone. The
  // case -1.985 checks the same limit on the negative side.
  const Case cases[] = {{"1.979 inside", 1.979f, true},
                        {"1.98 on the limit", 1.98f, true},
                        {"1.981 beyond", 1.981f, false},
                        {"-1.985 beyond", -1.985f, false},
                        {"2.5 on the tail", 2.5f, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InitNetworkWeights(1, 1, 36, true, 3));
    NeuralNetwork &net = Network;
    // With all weights zero and only input 0 set to 1, the sum of neuron 0 is exactly the weight
    // written next. Neuron 1 gets 0.5, far from the ends; its table is not compared.
    std::fill(net.InputWeights.begin(), net.InputWeights.end(), 0.0f);
    net.InputRow(0)[0] = c.sum;
    net.InputRow(1)[0] = 0.5f;
    net.NNTrainingPhase = 2;
    SmoothingKernelRadius = 20;
    BuildSmoothingKernel();
    NNState.NNInputs.fill(0.0f);
    NNState.NNInputs[0] = 1.0f;
    NNState.NNTargets = {1, 1, 1, 1};
    NNForward(36, 1, false, false);
    // The table is changed in place, so its entries are copied before the backward pass and again
    // after it. A pointer kept from before would show the new values.
    const std::vector<float> before(net.Layer1Table(0), net.Layer1Table(0) + NNTableSize);
    NNBackprop(36, 1, false);
    const std::vector<float> after(net.Layer1Table(0), net.Layer1Table(0) + NNTableSize);
    EXPECT_EQ(before != after, c.changes);
  }
}

TEST_F(NeuralTrainingTest, SingleLayerStepLowersTheError) {
  ASSERT_TRUE(InitNetworkWeights(10, 10, 20, true, 12));
  Network.NNLearningRate = 0.05;
  for (int k = 0; k <= 20; ++k)
    NNState.NNInputs[k] = 0.05f * static_cast<float>(k);
  // The inputs are kept aside and put back before each forward pass, so each measurement sees the
  // same sample whatever a pass leaves in the shared workspace.
  const auto inputs = NNState.NNInputs;
  NNState.NNTargets = {0.9f, 0.2f, 0.1f, 0.3f};
  auto error = [&] {
    NNState.NNInputs = inputs;
    NNForwardSingleLayer(10);
    double e = 0;
    for (int k = 0; k < 4; ++k)
      e += std::pow(NNState.NNTargets[k] - NNState.NNOutputs[k], 2);
    return e;
  };
  const double start = error();
  for (int i = 0; i < 30; ++i) {
    // Called for its forward pass, not for its value: the backward pass needs outputs that belong
    // to the weights of this round.
    error();
    NNBackpropSingleLayer(10);
  }
  EXPECT_LT(error(), 0.5 * start);
}

// ---- Augmentation ----

// The image turned a quarter clockwise: (x, y) -> (H - 1 - y, x).
std::vector<float> Turn(const std::vector<float> &v, int w, int h) {
  // The turned picture is h wide and w high, which is why the row offset is x * h. In a 21 x 21
  // picture the point (9, 11) goes to (20 - 11, 9) = (9, 9).
  std::vector<float> out(v.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[static_cast<size_t>(x) * h + (h - 1 - y)] = v[static_cast<size_t>(y) * w + x];
  return out;
}

std::vector<float> MirrorX(const std::vector<float> &v, int w, int h) {
  std::vector<float> out(v.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[static_cast<size_t>(y) * w + (w - 1 - x)] = v[static_cast<size_t>(y) * w + x];
  return out;
}

TEST_F(NeuralTrainingTest, PermutationsMatchTurnedAndMirroredImages) {
  const int W = 21;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  std::vector<float> img(W * W);
  for (float &v : img)
    v = u(rng);
  // The centre lies off the middle pixel (10, 10), so a transformation that moves it the wrong way
  // reads other pixels and shows up.
  const int cx = 9, cy = 11;
  for (int inputCount : {36, 40, 60}) {
    // All four turns are combined with no mirror, left-right and top-bottom. The turn comes first
    // and the mirror second; the order matters, since the two do not commute for quarter turns.
    for (int r = 0; r < 4; ++r) {
      for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(inputCount * 100 + r * 10 + m);
        // The image transformed as (r, m), and where the centre went.
        std::vector<float> t = img;
        int tx = cx, ty = cy;
        for (int i = 0; i < r; ++i) {
          t = Turn(t, W, W);
          // The new x comes from the old y and the new y from the old x, so nx is held back until
          // ty has been overwritten. Two turns take (9, 11) over (9, 9) to (11, 9).
          const int nx = W - 1 - ty;
          ty = tx;
          tx = nx;
        }
        if (m == 1) {
          t = MirrorX(t, W, W);
          tx = W - 1 - tx;
        } else if (m == 2) {
          t = Turn(Turn(MirrorX(t, W, W), W, W), W, W); // top-bottom = left-right then a half turn
          ty = W - 1 - ty;
        }
        TNNPlanes a, b;
        // The planes hold pointers into img and t, so both vectors have to stay alive and
        // unresized until the inputs are gathered.
        a.Plane[0] = img.data();
        b.Plane[0] = t.data();
        a.Width = a.Height = b.Width = b.Height = W;
        // 61 values fit the largest layout, InputCount 60. The arrays start at zero so that the
        // entries behind the smaller layouts are defined as well.
        float in[61] = {}, expect[61] = {};
        GatherNNInputs(a, 1, cx, cy, inputCount, 50.0, 25.0, true, 0.0f, in);
        GatherNNInputs(b, 1, tx, ty, inputCount, 50.0, 25.0, true, 0.0f, expect);
        float permuted[61];
        std::copy(in, in + 61, permuted);
        PermuteInputs(permuted, inputCount, r, m);
        for (int k = 0; k <= inputCount; ++k)
          ASSERT_FLOAT_EQ(permuted[k], expect[k]) << "input " << k;
        // The inverse must give back the gathered values bit for bit. The comparison covers all 61
        // entries, so with 36 inputs it also shows that nothing behind entry 36 was touched.
        UnpermuteInputs(permuted, inputCount, r, m);
        EXPECT_EQ(std::memcmp(permuted, in, sizeof in), 0);

        // The 2 x 2 block below and right of the centre moves the same way.
        const float block[4] = {1, 2, 3, 4}; // top left, top right, bottom left, bottom right
        std::vector<float> b4(4 * 4, 0.0f);  // a 4 x 4 picture with the block in its middle
        // Entries 5, 6, 9 and 10 are the points (1, 1), (2, 1), (1, 2) and (2, 2), which map onto
        // themselves as a group. One clockwise quarter turn makes 3, 1, 4, 2 of the block 1, 2, 3,
        // 4.
        b4[5] = 1, b4[6] = 2, b4[9] = 3, b4[10] = 4;
        for (int i = 0; i < r; ++i)
          b4 = Turn(b4, 4, 4);
        if (m == 1)
          b4 = MirrorX(b4, 4, 4);
        else if (m == 2)
          b4 = Turn(Turn(MirrorX(b4, 4, 4), 4, 4), 4, 4);
        float moved[4] = {block[0], block[1], block[2], block[3]};
        PermuteBlock(moved, r, m);
        EXPECT_EQ(moved[0], b4[5]);
        EXPECT_EQ(moved[1], b4[6]);
        EXPECT_EQ(moved[2], b4[9]);
        EXPECT_EQ(moved[3], b4[10]);
        UnpermuteBlock(moved, r, m);
        EXPECT_EQ(std::memcmp(moved, block, sizeof block), 0);
      }
    }
  }
}

// ---- Sampling ----

TEST_F(NeuralTrainingTest, ActivityMapEdgesAndFlatImages) {
  // The map has one entry for each top-left corner of a 7 x 7 window that fits the image, here 6 *
  // 4 = 24. A 6 x 6 image has room for none, hence the empty map below.
  const int W = 12, H = 10;
  std::vector<float> flat(W * H, 7.0f);
  // A flat image has the range 0, which must not upset the scaling; each window gets 40, the same
  // value as a window that misses the spot below.
  const auto m = BuildActivityMap(flat.data(), W, H, 0.0, true);
  ASSERT_EQ(m.size(), static_cast<size_t>((W - 6) * (H - 6)));
  for (auto v : m)
    EXPECT_EQ(v, 40);
  EXPECT_TRUE(BuildActivityMap(flat.data(), 6, 6, 1.0, true).empty());

  // One bright pixel at (6, 6): a window sees it when its top-left corner is within 6.
  std::vector<float> spot(W * H, 0.0f);
  spot[6 * W + 6] = 100.0f;
  const auto all = BuildActivityMap(spot.data(), W, H, 100.0, true);
  const auto layout = BuildActivityMap(spot.data(), W, H, 100.0, false);
  // The window at (0, 0) covers 0 to 6, so the spot is its bottom right corner. That position
  // counts when all 49 are looked at, but not in the layout of 37.
  EXPECT_EQ(all[0 * (W - 6) + 0], 255) << "corner of the 49";
  EXPECT_EQ(layout[0], 40) << "not among the 37 positions";
  EXPECT_EQ(all[3 * (W - 6) + 3], 255) << "the centre itself against its neighbours";
  // The window with corner (2, 1) has its centre at (5, 4), so the spot lies one to the right and
  // two below it, which is inside the layout.
  EXPECT_EQ(layout[1 * (W - 6) + 2], 255);
}

TEST_F(NeuralTrainingTest, SamplingStaysInsideAndUsesActivity) {
  TNNTrainingJob job;
  job.Width = 40;
  job.Height = 30;
  job.ResultWidth = 40;
  job.ResultHeight = 30;
  // 34 * 24 entries match the corners of a 40 x 30 image. With the same activity everywhere the
  // share of used draws does not depend on the positions drawn.
  std::vector<std::uint8_t> map(static_cast<size_t>(34 * 24), 40);
  job.Activity = &map;
  SeedNNRandom(5);
  int draws = 0, used = 0;
  for (int i = 0; i < 4000; ++i) {
    TNNSampleDraw d;
    ++draws;
    if (DrawTrainingPosition(job, d))
      ++used;
    // The position is checked for refused draws too: x runs from 0 to 33, and adding 3 gives the
    // centre of the window.
    ASSERT_GE(d.X, 0);
    ASSERT_LT(d.X, 34);
    ASSERT_GE(d.Y, 0);
    ASSERT_LT(d.Y, 24);
  }
  // Exactly 1000 of 4000, not about 1000: the acceptance goes by a fixed rhythm and not by chance.
  EXPECT_EQ(used, draws / 4) << "activity 40: every fourth draw";

  // A selection: positions around it only; a narrow one draws over the whole image.
  job.Activity = nullptr;
  job.Region1 = TImageRect{20, 10, 30, 20};
  // Without a map each draw is accepted. The corners 17 to 26 put the window centres at 20 to 29,
  // which are the columns of the selection.
  for (int i = 0; i < 500; ++i) {
    TNNSampleDraw d;
    ASSERT_TRUE(DrawTrainingPosition(job, d));
    ASSERT_GE(d.X, 17);
    ASSERT_LT(d.X, 27);
  }
  // x2 training: a region in full-size coordinates of a result twice as large.
  job.HalfScaleRegion = true;
  job.ResultWidth = 80;
  job.ResultHeight = 60;
  job.Region1 = TImageRect{40, 20, 60, 40};
  // The region 40 to 60 of the doubled result is 20 to 30 in the image itself, so the same bounds
  // must hold as before.
  for (int i = 0; i < 500; ++i) {
    TNNSampleDraw d;
    ASSERT_TRUE(DrawTrainingPosition(job, d));
    ASSERT_GE(d.X, 17);
    ASSERT_LT(d.X, 27);
  }
  // A region outside the image ends, drawing over the whole image.
  job.HalfScaleRegion = false;
  job.Region1 = TImageRect{500, 500, 600, 600};
  TNNSampleDraw d;
  // The call has to return with a usable position instead of searching for one that the region can
  // never give.
  EXPECT_TRUE(DrawTrainingPosition(job, d));
  EXPECT_LT(d.X, 34);
}

TEST_F(NeuralTrainingTest, AugmentationDrawsFollowTheBoxes) {
  TNNTrainingJob job;
  TrainingControls &c = NNTraining.Controls;
  c.AugmentEnabled = true;
  struct Case {
    bool rotations, mirrors;
    int maxR, maxM;
    double factor;
  };
  // With both boxes on, the mirror stops at 1: a top-bottom mirror is a left-right one plus a half
  // turn, so four turns and two mirror states already give all eight orientations.
  const Case cases[] = {{false, false, 0, 0, 300000},
                        {true, false, 3, 0, 700000},
                        {false, true, 0, 2, 700000},
                        {true, true, 3, 1, 1200000}};
  SeedNNRandom(1);
  for (const Case &k : cases) {
    c.Rotations = k.rotations;
    c.Mirrors = k.mirrors;
    int maxR = 0, maxM = 0;
    // 200 seeded draws are enough to meet the largest turn and mirror of each case, and the seed
    // makes the outcome repeatable.
    for (int i = 0; i < 200; ++i) {
      TNNSampleDraw d;
      DrawAugmentation(job, d);
      maxR = std::max(maxR, d.Rotation);
      maxM = std::max(maxM, d.Mirror);
    }
    EXPECT_EQ(maxR, k.maxR);
    EXPECT_EQ(maxM, k.maxM);
    EXPECT_EQ(AugmentationFactor(c, job), k.factor);
  }
  job.AugmentScale = 2.2;
  // The job's scale multiplies the factor of the last case: 2.2 * 1200000 = 2640000.
  EXPECT_DOUBLE_EQ(AugmentationFactor(c, job), 2640000);
}

// ---- Begin, schedule, phases ----

TEST_F(NeuralTrainingTest, BeginRefusesUnusableImages) {
  ASSERT_TRUE(InitNetworkWeights(36, 30, 36, false, 1));
  Network.NNLearningRate = 0.5;
  int menuCalls = 0;
  TrainingHooks().enableNNMenuItems = [&](bool) { ++menuCalls; };
  // Three reasons to refuse: too few pixels, a range of zero, and a range that is not a number.
  // NaN needs its own case because ordinary comparisons with it are false.
  EXPECT_FALSE(BeginNNTraining(30, 36, 36, 10, 10, 100.0));
  EXPECT_FALSE(BeginNNTraining(30, 36, 36, 64, 64, 0.0));
  EXPECT_FALSE(BeginNNTraining(30, 36, 36, 64, 64, std::nan("")));
  // A refusal must come before the menu is locked or the panel shown, as nothing would undo that
  // afterwards.
  EXPECT_EQ(menuCalls, 0);
  EXPECT_FALSE(NNTraining.Controls.PanelVisible);

  Network.NNTrainingPhase = 3;
  NNTraining.EpochBase = 1000;
  EXPECT_TRUE(BeginNNTraining(30, 36, 36, 16, 16, 1.0));
  EXPECT_EQ(Network.NNTrainingPhase, 1) << "a growing network trains its weights";
  EXPECT_EQ(NNTraining.EpochLength, 1000);
  // The rate of 0.5 is cut to sqrt(0.9 / (30 + 10)) = 0.15, with 30 being the active neurons.
  EXPECT_DOUBLE_EQ(Network.NNLearningRate, std::sqrt(0.9 / 40));
  EXPECT_FALSE(NNTraining.Controls.Phase2Enabled);
  EXPECT_TRUE(NNTraining.Controls.AugmentEnabled);

  // A one-layer network in phase 3 goes to phase 2; the epoch is doubled.
  ASSERT_TRUE(InitNetworkWeights(20, 20, 2, true, 1));
  Network.NNTrainingPhase = 3;
  EXPECT_TRUE(BeginNNTraining(20, 20, 2, 32, 32, 1.0));
  EXPECT_EQ(Network.NNTrainingPhase, 2);
  EXPECT_EQ(NNTraining.EpochLength, 2000);
  EXPECT_FALSE(NNTraining.Controls.AugmentEnabled);
  EXPECT_FALSE(NNTraining.Controls.Phase3Visible);

  // With the user interface it waits for "Start".
  int waits = 0;
  // The wait hook stands in for the message loop. Clearing StartVisible on the third call is the
  // "Start" click; without it the wait would not end.
  Hooks().waitProcessingMessages = [&](int ms) {
    EXPECT_EQ(ms, 200);
    if (++waits == 3)
      NNTraining.Controls.StartVisible = false;
  };
  EXPECT_TRUE(BeginNNTraining(20, 20, 2, 32, 32, 1.0));
  EXPECT_EQ(waits, 3);
}

TEST_F(NeuralTrainingTest, ScheduleHoldsOffThenDecreases) {
  ASSERT_TRUE(InitNetworkWeights(36, 30, 36, false, 1));
  Network.NNLearningRate = 0.1;
  NNTraining.EpochBase = NNTraining.EpochLength = 20000;
  NNTraining.HoldOff = 10;
  // The rounds are indexed by phase, so entry 0 is only a filler.
  NNTraining.Controls.PhaseRounds = {0, 1, 1, 1};
  std::vector<int> progress;
  TrainingHooks().showTrainingProgress = [&](int a, int n) {
    progress.push_back(a);
    EXPECT_EQ(n, 36);
  };
  // The job carries no callbacks: the schedule must work without rendering or an RMSE.
  TNNTrainingJob job;
  std::vector<double> rates;
  for (int e = 0; e < 12; ++e) {
    NNEpochEnd(job);
    rates.push_back(Network.NNLearningRate);
  }
  EXPECT_EQ(progress.front(), 36) << "all neurons active after the first epoch";
  EXPECT_TRUE(NNTraining.Controls.Phase2Enabled);
  for (int e = 0; e < 11; ++e)
    EXPECT_EQ(rates[e], 0.1) << "epoch end " << e + 1;
  // The 12th: rate / (sqrt(20000 / ((6 + 5) * 300000)) * 0.2 + 1.0002), then the square-root step.
  double r = 0.1 / (std::sqrt(20000.0 / (11 * 300000.0)) * 0.2f + 1.0002);
  // In numbers: sqrt(20000 / 3300000) is 0.07785, the divisor 1.01577 and the rate 0.09845. The
  // square-root step then gives 0.157 + 0.9, which is limited to 1 and changes nothing; it lowers
  // the rate further only below 0.04.
  r = std::min(0.5 * std::sqrt(r) + 0.9, 1.0) * r;
  EXPECT_DOUBLE_EQ(rates[11], r);

  // Without "Autom. verringern" the rate stays.
  NNTraining.Controls.AutoDecrease = false;
  for (int e = 0; e < 5; ++e)
    NNEpochEnd(job);
  EXPECT_EQ(Network.NNLearningRate, rates[11]);
}

TEST_F(NeuralTrainingTest, CrossingTheThresholdAdvancesThePhase) {
  ASSERT_TRUE(InitNetworkWeights(9, 9, 36, false, 1));
  NNTraining.EpochBase = NNTraining.EpochLength = 20000;
  // Both buttons have to be enabled, since a crossing with "Phase2" disabled would be treated as a
  // network that is still growing.
  NNTraining.Controls.Phase2Enabled = NNTraining.Controls.Phase3Enabled = true;
  TNNTrainingJob job;
  // The rate falls just below the phase-1 threshold at this epoch end: "Its:" 1 means the
  // first crossing enters phase 2 with the rate back at 0.1.
  Network.NNLearningRate = 0.00102;
  NNEpochEnd(job);
  EXPECT_EQ(Network.NNTrainingPhase, 2);
  EXPECT_EQ(Network.NNLearningRate, 0.1);
  EXPECT_EQ(NNTraining.HoldOff, 20);
  EXPECT_EQ(NNTraining.EpochLength, 30000);
  EXPECT_EQ(NNTraining.Controls.PressedPhase, 2);
  EXPECT_EQ(SmoothingKernelRadius, 20);

  // With "Its:" 2 for phase 2 the first crossing starts a new round at 0.1.
  NNTraining.Controls.PhaseRounds[2] = 2;
  // Entering phase 2 set the hold-off to 20. It is cleared before each further crossing, or the
  // epoch end would leave the rate where it is.
  NNTraining.HoldOff = 0;
  Network.NNLearningRate = 0.00102;
  NNEpochEnd(job);
  EXPECT_EQ(Network.NNTrainingPhase, 2);
  EXPECT_EQ(Network.NNLearningRate, 0.1);
  // C2 is now at its second round, which gives the factor 0.13 * 1.4142 + 0.17 = 0.354. As two
  // rounds were asked for, the next crossing goes on to phase 3.
  EXPECT_EQ(NNTraining.C2, 2);
  EXPECT_EQ(NNTraining.HoldOff, 20);
  // The schedule factor of phase 2 grows with the rounds; the radius follows the rate.
  EXPECT_FLOAT_EQ(NNTraining.ScheduleK, static_cast<float>(0.13 * std::sqrt(2.0) + 0.17));
  EXPECT_EQ(SmoothingKernelRadius, 20);
  NNTraining.HoldOff = 0;
  Network.NNLearningRate = 0.00102;
  NNEpochEnd(job);
  EXPECT_EQ(Network.NNTrainingPhase, 3);
  // The last round of phase 3 ends the training.
  NNTraining.HoldOff = 0;
  Network.NNLearningRate = 0.00102;
  NNEpochEnd(job);
  EXPECT_TRUE(StopRequested);
}

TEST_F(NeuralTrainingTest, PhaseButtonsAndSteps) {
  // A one-layer network never enters phase 3: it stops.
  ASSERT_TRUE(InitNetworkWeights(9, 9, 36, true, 1));
  EnterTrainingPhase3();
  EXPECT_TRUE(StopRequested);
  EXPECT_EQ(Network.NNTrainingPhase, 1);
  StopRequested = false;

  // A growing network in phase 1: "Phase2" only lowers the threshold.
  ASSERT_TRUE(InitNetworkWeights(9, 9, 36, false, 1));
  // "Phase2" being disabled is what marks the network as growing here; its active neurons are
  // already complete.
  Network.NNLearningRate = 0.03;
  NNTraining.Controls.Phase2Enabled = false;
  EnterTrainingPhase2();
  EXPECT_EQ(Network.NNTrainingPhase, 1);
  EXPECT_DOUBLE_EQ(NNTraining.PhaseThreshold[1], 0.02);

  // Phase 1 -> 2 -> 3 -> back to 1 keeps the rates and the offsets of each phase.
  NNTraining.Controls.Phase2Enabled = true;
  Network.Offsets.Layer1.assign(10, 0.5f);
  Network.Layer1Table(3)[100] = 9.0f;
  // The offsets hold ten values for a count of 9, and 0.5, 0.7 and 0.9 mark the phase they belong
  // to. The table entry 9.0 is a value tanh cannot have, so it shows whether entering phase 2
  // rebuilds the tables.
  EnterTrainingPhase2();
  EXPECT_EQ(Network.SavedPhase1Rate, 0.03);
  EXPECT_EQ(Network.Layer1Table(3)[100], -TanhTable[1900]) << "tables start from tanh";
  Network.NNLearningRate = 0.04;
  Network.Offsets.Layer1.assign(10, 0.7f);
  EnterTrainingPhase3();
  EXPECT_EQ(Network.Phase2Rate, 0.04);
  EXPECT_EQ(Network.NNLearningRate, 0.1);
  Network.Offsets.Layer1.assign(10, 0.9f);
  // Going back from phase 3 restores phase 2 as it was left, rate 0.04 and offsets 0.7, and drops
  // the 0.9 written in phase 3.
  EnterTrainingPhase2();
  EXPECT_EQ(Network.NNLearningRate, 0.04);
  EXPECT_EQ(Network.Offsets.Layer1[0], 0.7f) << "copy B";
  ReturnToTrainingPhase1();
  EXPECT_EQ(Network.NNTrainingPhase, 1);
  EXPECT_EQ(Network.NNLearningRate, 0.03);
  EXPECT_EQ(Network.Phase2Rate, 0.05);
  EXPECT_EQ(Network.Offsets.Layer1[0], 0.5f) << "copy A";
  Network.NNLearningRate = 0.07;
  ReturnToTrainingPhase1();
  EXPECT_EQ(Network.NNLearningRate, 0.07) << "Phase1 in phase 1 does nothing";

  // The up-downs stop at their ends.
  struct Step {
    double rate;
    bool up;
    double expected;
  };
  // One step is a factor of 1.2: 0.1 becomes 0.12, while 0.19 would become 0.228 and stops at 0.2.
  // The lower end is 0.0001.
  for (const Step &s : {Step{0.19, true, 0.2}, Step{0.0001, false, 0.0001}, Step{0.1, true, 0.12}}) {
    Network.NNLearningRate = s.rate;
    StepLearningRate(s.up);
    EXPECT_DOUBLE_EQ(Network.NNLearningRate, s.expected);
  }
  // Here 0.001 / 1.2 is rounded to six decimals, 0.000833. The new threshold must also reach
  // PhaseThreshold, which the schedule reads.
  for (const Step &s : {Step{0.03, true, 0.03}, Step{0.00001, false, 0.00001}, Step{0.001, false, 0.000833}}) {
    NNTraining.Controls.SwitchThreshold = s.rate;
    StepSwitchThreshold(s.up);
    EXPECT_DOUBLE_EQ(NNTraining.Controls.SwitchThreshold, s.expected);
    EXPECT_EQ(NNTraining.PhaseThreshold[3], s.expected);
  }
  // The base is the pixel count over the divisor, 120000 / 4 = 30000, but at least 20000: 10000 /
  // 3 would be far below that.
  EXPECT_EQ(TrainingEpochBase(400, 300, 4), 30000);
  EXPECT_EQ(TrainingEpochBase(100, 100, 3), 20000);
  // Counts are stored one lower than they are shown, so 30 of 36 reads as 31 of 37.
  EXPECT_EQ(NeuronCountText(30, 36), "31 (von 37)");
  EXPECT_EQ(LearningRateText(0.1), "0.10000");
}

// ---- Whole trainings ----

// A small universal-filter training: the engine's loop, a sample step that learns the
// target's 2 x 2 block from the 7 x 7 neighbourhood, and a rendering of output 0 per pixel.
struct TFilterTraining {
  int W = 48, H = 40;
  std::vector<float> input, target, result;
  std::vector<std::uint8_t> activity;
  double mid = 0, S = 1;
  long samples = 0, limit = 0;
  std::vector<double> rmse;

  // The result starts as a copy of the input, so the border that is never rendered holds sensible
  // values.
  TFilterTraining(const std::vector<float> &in, const std::vector<float> &t, int w, int h)
      : W(w), H(h), input(in), target(t), result(in) {
    const auto [lo, hi] = std::minmax_element(input.begin(), input.end());
    mid = (*hi + *lo) / 2;
    S = (*hi - *lo) / 2;
    // The activity is measured against the full range, 2 * S, while the network's values are
    // scaled by the half range S.
    activity = BuildActivityMap(input.data(), W, H, 2 * S, false);
  }
  TNNPlanes Planes() const {
    TNNPlanes p;
    p.Plane[0] = input.data();
    p.Width = W;
    p.Height = H;
    return p;
  }
  // The callbacks capture this, and the job points at the activity map. The object must therefore
  // stay in place until the loop that uses the job has ended.
  TNNTrainingJob Job() {
    TNNTrainingJob job;
    job.Width = W;
    job.Height = H;
    job.ResultWidth = W;
    job.ResultHeight = H;
    job.Activity = &activity;
    job.KPhase1 = 0.25f;
    job.Sample = [this](const TNNSampleDraw &d) {
      // A draw names the top-left corner of the 7 x 7 window, so its centre is 3 further right and
      // down.
      const int cx = d.X + 3, cy = d.Y + 3;
      const float c = input[cy * W + cx];
      GatherNNInputs(Planes(), 1, cx, cy, 36, c, S, false, 0.0f, NNState.NNInputs.data());
      PermuteInputs(NNState.NNInputs.data(), 36, d.Rotation, d.Mirror);
      NNForward(36, Network.ActiveNeurons, false, true);
      // Bit 0 of k moves right and bit 1 moves down, so k = 3 is the pixel at (cx + 1, cy + 1).
      // This is the order in which PermuteBlock expects the four values.
      for (int k = 0; k < 4; ++k)
        NNState.NNTargets[k] = static_cast<float>((target[(cy + (k >> 1)) * W + cx + (k & 1)] - c) / S);
      // The targets take the same turn and mirror as the inputs; otherwise the network would learn
      // blocks that do not belong to its neighbourhood. The backward pass must come after this.
      PermuteBlock(NNState.NNTargets.data(), d.Rotation, d.Mirror);
      NNBackprop(36, Network.ActiveNeurons, true);
      // The limit ends the training by raising the same flag as a user's stop, after the sample
      // has been learnt.
      if (++samples >= limit)
        StopRequested = true;
      return true;
    };
    job.Render = [this] {
      return RenderNetworkRows(Network, 3, H - 4, [this](TNNWorkspace &ws, int y) {
        // Each row is computed in the workspace handed in and writes only its own part of the
        // result, so several threads can render rows at once without changing the outcome.
        for (int x = 3; x < W - 4; ++x) {
          const float c = input[y * W + x];
          GatherNNInputs(Planes(), 1, x, y, 36, c, S, false, 0.0f, ws.NNInputs.data());
          NNForward(Network, ws, 36, Network.ActiveNeurons, false, true);
          result[y * W + x] = static_cast<float>(ws.NNOutputs[0] * S + c);
        }
      });
    };
    job.Rmse = [this] {
      double sum = 0;
      long n = 0;
      // The margins match the rendered columns, so pixels that kept their input value do not
      // count. In a 48 x 40 image these are 41 * 33 = 1353 pixels.
      for (int y = 3; y < H - 4; ++y)
        for (int x = 3; x < W - 4; ++x) {
          sum += std::pow(static_cast<double>(result[y * W + x]) - target[y * W + x], 2);
          ++n;
        }
      rmse.push_back(std::sqrt(sum / n));
      return rmse.back();
    };
    return job;
  }
};

// Waves, a pattern of 6 x 5 blocks with steps of 50, and noise of deviation 2: smooth parts, edges
// and fine grain in one image. The seed changes only the noise.
std::vector<float> TestScene(int W, int H, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<float> v(static_cast<size_t>(W * H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      v[y * W + x] =
          100.0f + 60.0f * std::sin(0.4f * x) * std::cos(0.3f * y) + ((x / 6 + y / 5) % 2 ? 50.0f : 0.0f) + noise(rng);
  return v;
}

// Trains a fresh filter with a seed; returns the written .nnf bytes.
std::string TrainOnce(const std::string &file, int threads, long samples) {
  SetParallelWorkerCount(threads);
  // Both trainings of the comparison must start alike, so the counters, rounds and boxes left by
  // the first run are wiped here.
  NNTraining = TNNTrainingState{};
  StopRequested = false;
  const int W = 48, H = 40;
  std::vector<float> in = TestScene(W, H, 3), t(in.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      t[y * W + x] = in[y * W + std::max(0, x - 1)]; // a one-pixel shift
  TFilterTraining tr(in, t, W, H);
  tr.limit = samples;
  // Nine of 20 active means the network also grows during the run. The checks here are EXPECT
  // because an ASSERT needs a function that returns void.
  EXPECT_TRUE(InitNetworkWeights(20, 9, 36, false, 4242));
  Network.NNLearningRate = 0.1;
  NNTraining.EpochBase = 500;
  // 6000 samples in epochs of 500 outlast a hold-off of 2, so the falling rate is part of what
  // must repeat.
  NNTraining.HoldOff = 2;
  NNTraining.Controls.RenderEveryEpoch = true;
  NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
  EXPECT_TRUE(BeginNNTraining(Network.ActiveNeurons, 20, 36, W, H, 2 * tr.S));
  EXPECT_TRUE(RunNNTrainingLoop(tr.Job()));
  EndNNTraining();
  EXPECT_TRUE(WriteNNFilterFile(file, Network, false));
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(NeuralTrainingTest, SameSeedGivesTheSameFileOnOneAndFourThreads) {
  const std::string a = TrainOnce((dir / "a.nnf").string(), 1, 6000);
  const std::string b = TrainOnce((dir / "b.nnf").string(), 4, 6000);
  // Two empty strings would be equal too, so a failure to write or read the files has to be ruled
  // out first.
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Network.ActiveNeurons, 20) << "grown by 30 per epoch up to n";
}

TEST_F(NeuralTrainingTest, FilterLearnsAGaussianBlur) {
  const int W = 64, H = 56;
  const std::vector<float> in = TestScene(W, H, 9);
  // The matrix uses the vector's memory without copying it. The cast is needed because the
  // constructor takes a non-const pointer; the blur only reads its source.
  cv::Mat src(H, W, CV_32F, const_cast<float *>(in.data())), dst;
  cv::GaussianBlur(src, dst, cv::Size(5, 5), 1.2, 1.2, cv::BORDER_REFLECT);
  std::vector<float> target(dst.begin<float>(), dst.end<float>());
  TFilterTraining tr(in, target, W, H);
  tr.limit = 60000;
  SetParallelWorkerCount(2);
  ASSERT_TRUE(InitNetworkWeights(30, 30, 36, false, 7));
  Network.NNLearningRate = 0.1;
  NNTraining.EpochBase = 4000;
  NNTraining.Controls.RenderEveryEpoch = true;
  std::vector<std::string> panels;
  TrainingHooks().statusPanel = [&](int panel, const std::string &text) {
    if (panel == 3)
      panels.push_back(text);
  };
  ASSERT_TRUE(BeginNNTraining(30, 30, 36, W, H, 2 * tr.S));
  const TNNTrainingJob job = tr.Job();
  // Rendering once before training makes the start value the error of the untrained network. Until
  // then the result is still a copy of the input.
  ASSERT_TRUE(job.Render());
  const double start = job.Rmse();
  ASSERT_TRUE(RunNNTrainingLoop(job));
  EndNNTraining();
  // 60000 samples in epochs of 4000 leave room for about 15 values, and the one measured before
  // the training is in the list as well.
  ASSERT_GE(tr.rmse.size(), 10u);
  EXPECT_LT(tr.rmse.back(), 0.3 * start);
  ASSERT_FALSE(panels.empty());
  EXPECT_EQ(panels.back().rfind(" RMSE= ", 0), 0u);
}

TEST_F(NeuralTrainingTest, ContinuedNetworkFirstRendersOnly) {
  const int W = 32, H = 32;
  const std::vector<float> in = TestScene(W, H, 2);
  TFilterTraining tr(in, in, W, H);
  // One sample is enough to stop the loop, so the single RMSE expected below can only stem from
  // the first pass.
  tr.limit = 1;
  ASSERT_TRUE(InitNetworkWeights(9, 9, 36, false, 1));
  NNTraining.FirstPass = true;
  NNTraining.EpochBase = NNTraining.EpochLength = 1000;
  const double rate = Network.NNLearningRate;
  ASSERT_TRUE(RunNNTrainingLoop(tr.Job()));
  EXPECT_EQ(tr.rmse.size(), 1u) << "the first pass renders even without the box";
  EXPECT_FALSE(NNTraining.FirstPass);
  EXPECT_EQ(Network.NNLearningRate, rate);
  EXPECT_EQ(Network.ActiveNeurons, 9);
}

TEST_F(NeuralTrainingTest, ExceptionInAStepEndsTheLoop) {
  TNNTrainingJob job;
  job.Width = job.Height = job.ResultWidth = job.ResultHeight = 32;
  ASSERT_TRUE(InitNetworkWeights(9, 9, 36, false, 1));
  // The return type is written out because the body only throws; it would otherwise be deduced as
  // void and not fit the callback. The loop has to turn the exception into a false result.
  job.Sample = [](const TNNSampleDraw &) -> bool { throw std::runtime_error("step"); };
  EXPECT_FALSE(RunNNTrainingLoop(job));
}

} // namespace
