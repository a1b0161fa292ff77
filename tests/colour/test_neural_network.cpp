// The network model: activation, forward pass against a double reference, SSE and plain
// sums, the gathering of inputs, the three network files (forms, round trips, bad input)
// and the built-in x2 network.
#include "colour/NeuralNetwork.h"
#include "core/Cpu.h"
#include "core/Settings.h"
#include "core/TanhTable.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::FileTest;
using testing_support::MakeImage;

namespace {

// Tests share process-wide state (the installed Network, NNState, the path switches,
// NetInitRandom), so SetUp puts the switches and the random range back to known values before
// every test. The tanh table is built here because both the table activation and the reference
// pass read it.
class NeuralNetworkTest : public FileTest {
protected:
  NeuralNetworkTest() : FileTest("qn_neural_") {}
  void SetUp() override {
    FileTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    BuildTanhTable();
    // Reset for every test because InitIsSeededAndRanged raises it to 0.8. The value is the full
    // width of the weight range, so 0.5 means weights of about -0.25 to 0.25.
    NetInitRandom = 0.5;
  }
  void TearDown() override {
    // The bit-for-bit test switches the plain paths on. Clearing the switch here keeps a test that
    // ends early from leaving later tests on the plain code.
    ForcePlainPaths(false);
    FileTest::TearDown();
  }
  std::string Path(const std::string &name) const { return (dir / name).string(); }
  static void Save(const std::string &path, const std::string &bytes) {
    // Binary mode keeps bytes that look like line ends unchanged. The temporary stream closes at
    // the end of the statement, so the file is complete before a loader opens it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

// A random network of a type and phase, with offsets and tables disturbed so that a lost
// part shows in the outputs.
NeuralNetwork MakeNetwork(int type, int n, int phase, unsigned seed, int inputCount = -1) {
  // -1 takes the input count belonging to the type. An explicit count is needed where a type
  // occurs with several, such as type 3 with 20 or 36 inputs.
  const int inputs = inputCount >= 0 ? inputCount : NNTypeInputs(type);
  // Initialisation writes to the global Network, so building a test network replaces whatever was
  // installed. The caller gets a copy that later loads cannot change. All n neurons start out
  // active, and types from 10 up get one hidden layer.
  EXPECT_TRUE(InitNetworkWeights(n, n, inputs, type >= 10, seed));
  NeuralNetwork net = Network;
  // Initialisation is told the input count and the number of layers but not the type, so the type
  // wanted by the test is set afterwards.
  net.NNNetworkType = type;
  net.NNTrainingPhase = phase;
  net.NNLearningRate = 0.0123;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.05f, 0.05f);
  // Types 1 and 2 keep their initial offsets. The round-trip test evaluates these two without
  // offsets, so a disturbance there would not show.
  if (type > 2) {
    for (float &v : net.Offsets.Layer1)
      v = u(rng);
    for (float &v : net.Offsets.Layer2)
      v = u(rng);
    for (float &v : net.Offsets.Output)
      v = u(rng);
  }
  // A table has 4001 entries, which is a multiple of neither 7 nor 5. The disturbed positions
  // therefore shift from one neuron's table to the next, and swapped or misplaced tables give
  // different outputs.
  if (phase > 1) {
    for (std::size_t i = 0; i < net.Layer1Tables.size(); i += 7)
      net.Layer1Tables[i] += u(rng);
    for (std::size_t i = 0; i < net.Layer2Tables.size(); i += 5)
      net.Layer2Tables[i] += u(rng);
  }
  return net;
}

// Fills every slot up to NNMaxInputs, also those beyond the network's input count, so a pass that
// reads too far picks up nonzero values. The same seed gives the same vectors, which lets two runs
// be compared.
std::vector<std::array<float, NNMaxInputs>> RandomInputs(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::array<float, NNMaxInputs>> v(static_cast<std::size_t>(count));
  for (auto &a : v)
    for (float &x : a)
      x = u(rng);
  return v;
}

// Runs 20 fixed random input vectors through the network and strings their four outputs together,
// 80 floats in all. Two networks or two code paths can then be compared with one memcmp. The
// workspace is reused between passes, so left-over state would show as well.
std::vector<float> Outputs(const NeuralNetwork &net, bool residual, bool offsets, unsigned seed = 7) {
  TNNWorkspace ws;
  std::vector<float> out;
  for (const auto &in : RandomInputs(20, seed)) {
    ws.NNInputs = in;
    NNForward(net, ws, net.InputCount, net.ActiveNeurons, residual, offsets);
    out.insert(out.end(), ws.NNOutputs.begin(), ws.NNOutputs.end());
  }
  return out;
}

// ---- Activation ----

TEST_F(NeuralNetworkTest, ActivationPointsAndTails) {
  struct Case {
    const char *name;
    float s;
    double expected;
  };
  // Within -2 to 2 the sum is rounded to a step of 0.001 and looked up; outside, a line of slope
  // 0.07 takes over. The two meet at the ends: 0.07 * 2 + 0.8240275836 = 0.9640275836, which is
  // tanh(2) to the digits given. 0.0625 and 0.1875 are exact in binary, so they are true half
  // steps.
  const Case cases[] = {
      {"zero", 0.0f, 0.0},
      {"plus two from the table", 2.0f, 0.96402758},
      {"minus two from the table", -2.0f, -0.96402758},
      {"just beyond two", 2.0001f, 0.07 * 2.0001 + 0.8240275836},
      {"just below minus two", -2.0001f, -0.07 * 2.0001 - 0.8240275836},
      {"far tail", 50.0f, 0.07 * 50 + 0.8240275836},
      {"half step rounds to even (62.5 -> 62)", 0.0625f, std::tanh(0.062)},
      {"half step rounds to even (187.5 -> 188)", 0.1875f, std::tanh(0.188)},
      {"negative half step (-62.5 -> -62)", -0.0625f, -std::tanh(0.062)},
      {"inside", 0.7004f, std::tanh(0.700)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(NNActivation(c.s), c.expected, 2e-7);
    // A neuron's own table covers -2 to 2 with the zero at entry 2000. The sum 0.7004 becomes
    // index 700 and reads entry 2700, which holds tanh(0.700).
    std::vector<float> table(NNTableSize);
    for (int k = 0; k < NNTableSize; ++k)
      table[static_cast<std::size_t>(k)] = static_cast<float>(std::tanh((k - 2000) / 1000.0));
    int index = -1;
    EXPECT_NEAR(NNActivationTable(c.s, table.data(), &index), c.expected, 2e-7);
    // The comparison is strict because exactly 2 and -2 still belong to the table, at entries 4000
    // and 0. The reported index is signed and counted from the zero, not from the start of the
    // table.
    if (std::fabs(c.s) > 2.0f)
      EXPECT_EQ(index, NNNoTableIndex);
    else
      EXPECT_EQ(index, static_cast<int>(std::nearbyint(1000.0 * c.s)));
  }
  // A NaN sum never indexes a table.
  int index = 0;
  // Both range comparisons are false for a NaN, so without a rule of its own it would reach the
  // index conversion. The all-zero table makes a lookup visible: it would return 0 instead of NaN.
  std::vector<float> table(NNTableSize, 0.0f);
  EXPECT_TRUE(std::isnan(NNActivationTable(std::nanf(""), table.data(), &index)));
  EXPECT_EQ(index, NNNoTableIndex);
  EXPECT_TRUE(std::isnan(NNActivation(std::nanf(""))));
}

// ---- Forward pass ----

// The forward pass of the definition in double: sums in double, the table rule on them,
// the residual completion written out.
std::array<double, 4> ReferenceForward(const NeuralNetwork &net, const float *in, int inputCount, int last,
                                       bool residual, bool offsets) {
  // Takes the table of the neuron, or the shared TanhTable if there is none. The shared one holds
  // just the non-negative half, so negative indices use the odd symmetry: s = -1.5 gives i = -1500
  // and reads table[500] or -TanhTable[1500].
  auto act = [&](double s, const float *table) {
    if (s < -2)
      return 0.07 * s - 0.8240275836;
    if (s > 2)
      return 0.07 * s + 0.8240275836;
    const long i = std::lrint(1000 * s);
    if (table)
      return static_cast<double>(table[2000 + i]);
    return i >= 0 ? static_cast<double>(TanhTable[static_cast<size_t>(i)])
                  : -static_cast<double>(TanhTable[static_cast<size_t>(-i)]);
  };
  const bool tables = net.NNTrainingPhase > 1;
  // last is the index of the last neuron, not a count: neurons 0 to last take part, last + 1 in
  // all. The input loop is inclusive in the same way, with input 0 being the centre pixel.
  std::vector<double> h1(static_cast<size_t>(last) + 1);
  for (int i = 0; i <= last; ++i) {
    double s = 0;
    for (int k = 0; k <= inputCount; ++k)
      s += static_cast<double>(net.InputRow(i)[k]) * in[k];
    // The offset is added to the activated value, not to the sum, so it does not move the table
    // index.
    h1[static_cast<size_t>(i)] = act(s, tables ? net.Layer1Table(i) : nullptr) + (offsets ? net.Offsets.Layer1[i] : 0);
  }
  std::array<double, 4> o{};
  if (net.OneHiddenLayer()) {
    // With one hidden layer the weight rows keep their width of 21, but just the first four
    // columns are used, one for each output.
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i <= last; ++i)
        o[k] += h1[i] * net.HiddenWeights[static_cast<size_t>(i * 21 + k)];
      o[k] += offsets ? net.Offsets.Output[k] : 0;
    }
  } else {
    std::vector<double> h2(21);
    // HiddenCount2 is the last index too: 20 for most types, giving 21 neurons, and 2 for the
    // colour network, giving 3.
    for (int j = 0; j <= net.HiddenCount2; ++j) {
      double s = 0;
      for (int i = 0; i <= last; ++i)
        s += h1[i] * net.HiddenWeights[static_cast<size_t>(i * 21 + j)];
      h2[j] = act(s, tables ? net.Layer2Table(j) : nullptr) + (offsets ? net.Offsets.Layer2[j] : 0);
    }
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j <= net.HiddenCount2; ++j)
        o[k] += h2[j] * net.OutputWeights[static_cast<size_t>(j * 4 + k)];
      o[k] += offsets ? net.Offsets.Output[k] : 0;
    }
  }
  // With 20 inputs the completion is applied whatever the residual flag says. Subtracting m leaves
  // a ninth of the raw outputs' mean: four outputs of 0.9 give m = 3.6 / 4.5 = 0.8 and keep 0.1
  // each. The neighbours enter with bilinear weights of 1/16 and 3/16; there is no centre term in
  // this branch.
  if (inputCount == 20) {
    const double m = (o[0] + o[1] + o[2] + o[3]) / 4.5;
    o[0] += -m + in[4] / 16.0 + 3 * (in[5] + in[9]) / 16.0;
    o[1] += -m + in[6] / 16.0 + 3 * (in[5] + in[11]) / 16.0;
    o[2] += -m + in[14] / 16.0 + 3 * (in[9] + in[15]) / 16.0;
    o[3] += -m + in[16] / 16.0 + 3 * (in[15] + in[11]) / 16.0;
  } else if (residual) {
    // The centre's bilinear weight 9/16 = 0.5625 is hidden in m and comes back with a plus sign
    // through -m. Together with 1/16 and twice 3/16 the weights add up to 1, so a constant input
    // is passed on unchanged by the base. The input numbers differ from the branch above because
    // the larger layouts order the neighbours differently.
    const double m = (o[0] + o[1] + o[2] + o[3]) / 4.5 - 0.5625 * in[0];
    o[0] += -m + in[1] / 16.0 + 3 * (in[2] + in[4]) / 16.0;
    o[1] += -m + in[3] / 16.0 + 3 * (in[2] + in[5]) / 16.0;
    o[2] += -m + in[6] / 16.0 + 3 * (in[4] + in[7]) / 16.0;
    o[3] += -m + in[8] / 16.0 + 3 * (in[7] + in[5]) / 16.0;
  }
  return o;
}

TEST_F(NeuralNetworkTest, ForwardAgreesWithDoubleReference) {
  struct Case {
    const char *name;
    int type, n, phase, inputCount, last;
    bool residual, offsets;
  };
  // The second case stops at neuron 12 of 40, which shows a pass that ignores the active count.
  // The 20-input case has residual off and must still come out completed.
  const Case cases[] = {
      {"two layers, 36 inputs, residual", 3, 36, 1, 36, 36, true, false},
      {"two layers, part of the neurons", 3, 40, 1, 36, 12, false, true},
      {"two layers with tables", 3, 20, 3, 36, 20, true, true},
      {"one layer, 60 inputs, offsets", 14, 30, 1, 60, 30, true, true},
      {"one layer with tables", 13, 15, 2, 36, 15, false, true},
      {"20 inputs always completed", 3, 10, 1, 20, 10, false, false},
      {"colour network, 3 second-layer neurons", 7, 9, 1, 2, 9, false, true},
      {"40 inputs", 6, 25, 1, 40, 25, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const NeuralNetwork net = MakeNetwork(c.type, c.n, c.phase, 11, c.inputCount);
    TNNWorkspace ws;
    for (const auto &in : RandomInputs(30, 3)) {
      ws.NNInputs = in;
      NNForward(net, ws, c.inputCount, c.last, c.residual, c.offsets);
      const auto ref = ReferenceForward(net, in.data(), c.inputCount, c.last, c.residual, c.offsets);
      // The sums are float in the one pass and double in the other, so a sum close to a half step
      // may land on neighbouring table entries. These differ by up to 0.001, which is why the
      // tolerance is far wider than float rounding.
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(ws.NNOutputs[k], ref[k], 2e-3) << "output " << k;
    }
  }
}

// The vector and plain paths must agree in every bit, not just closely, so that results do not
// depend on the processor. The kernels are compared first, then whole passes, so a failure points
// to the kernel at fault.
TEST_F(NeuralNetworkTest, SseAndPlainSumsGiveTheSameBits) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> a(80), b(80);
  for (float &v : a)
    v = u(rng);
  for (float &v : b)
    v = u(rng);
  // Beside a product of this size the small terms are rounded away, so the result depends on the
  // order of the additions. Equal bits need the plain code to add in the same order as the vector
  // lanes.
  b[9] = 1e30f; // a huge product in a lane
  // Besides counts around the four-lane width, 21, 37, 41 and 61 are the row lengths of 20, 36, 40
  // and 60 inputs plus the centre.
  for (int count : {0, 1, 3, 4, 5, 11, 21, 37, 41, 61}) {
    // A shift by one float guarantees that at least one of the two runs starts off a 16-byte
    // boundary.
    for (int offset : {0, 1}) {
      SCOPED_TRACE(count);
      const float p = NNDotPlain(a.data() + offset, b.data() + offset, count);
      const float s = NNDotSse(a.data() + offset, b.data() + offset, count);
      EXPECT_EQ(std::memcmp(&p, &s, 4), 0);
      // One element more than count, so a kernel that writes past its end makes the two vectors
      // differ.
      std::vector<float> accP(count + 1, 0.5f), accS(count + 1, 0.5f);
      NNAxpyPlain(accP.data(), a.data() + offset, 1.7f, count);
      NNAxpySse(accS.data(), a.data() + offset, 1.7f, count);
      EXPECT_EQ(accP, accS);
    }
  }
  // The layer kernels over rows of a matrix: row counts around the four-row blocks, widths
  // around the four- and eight-column blocks; updates that cross the clip and keep NaN.
  std::vector<float> m(17 * 23);
  for (float &v : m)
    v = u(rng);
  for (int rows : {0, 1, 3, 4, 5, 8, 9, 13, 17}) {
    for (int width : {1, 4, 5, 8, 12, 21, 23}) {
      SCOPED_TRACE(rows * 100 + width);
      std::vector<float> sp(17), ss(17);
      NNDotRowsPlain(m.data(), 23, rows, b.data() + 1, width, sp.data());
      NNDotRowsSse(m.data(), 23, rows, b.data() + 1, width, ss.data());
      // Compares all 17 results, not just those of the requested rows, so entries beyond the row
      // count have to stay as they were.
      EXPECT_EQ(std::memcmp(sp.data(), ss.data(), sizeof(float) * 17), 0);
      // The targets start with different contents on purpose: equal results show that the kernel
      // sets its output instead of adding to it, also for zero rows. Beyond width the contents
      // still differ, so the comparison stops there.
      std::vector<float> ap(23, 0.25f), as(23, 0.75f);
      NNSumRowsPlain(m.data(), 23, a.data(), rows, ap.data(), width);
      NNSumRowsSse(m.data(), 23, a.data(), rows, as.data(), width);
      EXPECT_EQ(std::memcmp(ap.data(), as.data(), sizeof(float) * static_cast<size_t>(width)), 0);
    }
  }
  // Activations of rows: inside, on the ends, half steps, tails and NaN in every lane.
  std::vector<float> sums = {0.0f,     2.0f, -2.0f, 2.0001f, -2.0001f, 0.0625f, 0.1875f, -0.0625f, 1.9995f,
                             -1.9995f, 5.0f, 0.3f,  -0.7f,   1e30f,    -1e30f,  0.001f,  0.0005f};
  sums.push_back(std::nanf(""));
  // Steps across both ends of the table range in about 365 values, so the full-length run mixes
  // lookups and tails within a group of four.
  for (float s = -2.5f; s < 2.5f; s += 0.0137f)
    sums.push_back(s);
  for (int count : {0, 1, 3, 4, 5, 9, static_cast<int>(sums.size())}) {
    for (int offset : {0, 1, 2, 3}) {
      // The full length fits at offset 0 alone; the shorter counts run at all four offsets.
      if (offset + count > static_cast<int>(sums.size()))
        continue;
      SCOPED_TRACE(count * 10 + offset);
      std::vector<float> p(sums), q(sums);
      NNActivateRowPlain(p.data() + offset, count);
      NNActivateRowSse(q.data() + offset, count);
      // The whole vector is compared, so values before the offset and after the count must be left
      // alone. memcmp is used because a NaN never compares equal to itself.
      EXPECT_EQ(std::memcmp(p.data(), q.data(), sizeof(float) * p.size()), 0);
    }
  }
  for (int count : {0, 1, 3, 4, 7, 21, 37, 61}) {
    SCOPED_TRACE(count);
    std::vector<float> wp(a.begin(), a.begin() + 64), ws(wp), x(b.begin(), b.begin() + 64);
    // A NaN weight must survive the update with the same bits in both versions and not be turned
    // into a limit by the clip.
    wp[2] = ws[2] = std::nanf("");
    NNUpdateRowPlain(wp.data(), x.data(), 0.6f, count);
    NNUpdateRowSse(ws.data(), x.data(), 0.6f, count);
    EXPECT_EQ(std::memcmp(wp.data(), ws.data(), sizeof(float) * 64), 0);
    // The weights start between -3 and 3, so many lie outside the limits before the update and the
    // bound of 1 really tests the clip. Element 2 is left out because a comparison with NaN is
    // false and would fail the assertion.
    for (int k = 0; k < count; ++k) {
      if (k != 2) {
        ASSERT_LE(std::fabs(wp[k]), 1.0f);
      }
    }
  }
  // Whole passes of every shape.
  for (int type : {3, 4, 6, 7, 13, 14}) {
    for (int phase : {1, 3}) {
      SCOPED_TRACE(type * 10 + phase);
      const NeuralNetwork net = MakeNetwork(type, 33, phase, 2);
      ForcePlainPaths(true);
      const auto plain = Outputs(net, true, true);
      ForcePlainPaths(false);
      const auto sse = Outputs(net, true, true);
      ASSERT_EQ(plain.size(), sse.size());
      EXPECT_EQ(std::memcmp(plain.data(), sse.data(), plain.size() * 4), 0);
    }
  }
}

TEST_F(NeuralNetworkTest, SingleLayerPassWorksRelativeToTheCentre) {
  ASSERT_TRUE(InitNetworkWeights(12, 12, 20, true, 4));
  TNNWorkspace ws;
  // Writes all 21 inputs anew for each run and returns the outputs by value, so the second run
  // cannot overwrite the first result.
  auto run = [&](float shift) {
    for (int k = 0; k <= 20; ++k)
      ws.NNInputs[k] = 0.1f * k + shift;
    NNForwardSingleLayer(Network, ws, 12);
    return ws.NNOutputs;
  };
  // The inputs enter relative to the centre, so a common shift of all inputs moves every
  // output of the completed block by that shift, through the centre term of m.
  const auto a = run(0.0f), b = run(0.25f);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(b[k] - a[k], 0.25f, 1e-5f);
}

// ---- Gathering ----

float Ramp(int x, int y, int p) {
  // Within a plane the value identifies the pixel as long as x is below 100, so a wrong offset
  // cannot pass unnoticed. It is also linear in x and y, which makes the mean over a region equal
  // to the ramp at the region's mean position. Pixel (15, 15) has 1515, 2515 and 3515 in the three
  // planes.
  return static_cast<float>(100 * y + x + 1000 * (p - 1));
}

TEST_F(NeuralNetworkTest, GatherFollowsTheLayoutsAndBorders) {
  MakeImage(1, 20, 16, 1, Ramp);
  const double centre = 500, scale = 10;
  auto norm = [&](int x, int y) { return static_cast<float>((Ramp(x, y, 1) - centre) / scale); };
  struct Case {
    const char *name;
    int x, y;
  };
  const Case cases[] = {
      {"inside", 10, 8}, {"top left corner", 0, 0}, {"one from the right", 18, 7}, {"bottom row", 5, 15}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fill -7 cannot come from a pixel: it would need the value 430, that is x = 30 in an
    // image 20 wide. A match therefore proves that the position was treated as outside.
    GatherNNInputs(1, 1, c.x, c.y, 36, centre, scale, false, -7.0f);
    for (int k = 0; k <= 36; ++k) {
      const int px = c.x + NNLayout7[k].Dx, py = c.y + NNLayout7[k].Dy;
      const bool in = px >= 0 && px < 20 && py >= 0 && py < 16;
      EXPECT_EQ(NNState.NNInputs[k], in ? norm(px, py) : -7.0f) << "input " << k;
    }
    // Overwrites the results of the 36-input gathering, so that a slot the next call fails to
    // write is noticed.
    std::fill(NNState.NNInputs.begin(), NNState.NNInputs.end(), 99.0f);
    GatherNNInputs(1, 1, c.x, c.y, 20, centre, scale, false, -7.0f);
    for (int k = 0; k <= 20; ++k) {
      const int px = c.x + NNLayout5[k].Dx, py = c.y + NNLayout5[k].Dy;
      const bool in = px >= 0 && px < 20 && py >= 0 && py < 16;
      // The 20-input layout puts 0 at positions outside the image and does not use the fill passed
      // in, unlike the 36-input layout above.
      EXPECT_EQ(NNState.NNInputs[k], in ? norm(px, py) : 0.0f) << "input " << k;
    }
  }
  // The 7 x 7 layout's table rows: input 22 is straight above by 3, 29 right by 3.
  EXPECT_EQ(NNLayout7[22].Dx, 0);
  EXPECT_EQ(NNLayout7[22].Dy, -3);
  EXPECT_EQ(NNLayout7[29].Dx, 3);
  EXPECT_EQ(NNLayout7[29].Dy, 0);
}

TEST_F(NeuralNetworkTest, GatherLimitsOuterValuesAndSkipsNoData) {
  // Three pixels differ from the flat 10 around the centre (4, 4). The diagonal 12 is the one
  // inner neighbour that deviates, and it sets the limit for the outer values.
  MakeImage(1, 9, 9, 1, [](int x, int y, int) {
    if (x == 4 && y == 1)
      return 1000.0f; // outer position 10 (0, -3)... (0,-3) is input 22
    if (x == 2 && y == 2)
      return NoData; // (-2, -2) input 24
    if (x == 3 && y == 3)
      return 12.0f; // diagonal (-1, -1) input 1
    return 10.0f;
  });
  GatherNNInputs(1, 1, 4, 4, 36, 10.0, 2.0, true, 0.5f);
  // L = 1.8 * 1.41 * |12 - 10| = 5.076; the bright pixel is cut to +L / scale.
  EXPECT_FLOAT_EQ(NNState.NNInputs[1], 1.0f);
  // 5.076 / 2 = 2.538. Without the limit the bright pixel would enter as (1000 - 10) / 2 = 495.
  EXPECT_FLOAT_EQ(NNState.NNInputs[22], static_cast<float>(1.8 * 1.41 * 2.0 / 2.0));
  EXPECT_EQ(NNState.NNInputs[24], 0.5f) << "no data keeps the fill";
  EXPECT_EQ(NNState.NNInputs[0], 0.0f);
  // A flat image's scale of 0 gives zeros, not NaN.
  MakeImage(2, 9, 9, 1, [](int, int, int) { return 3.0f; });
  // Value minus centre is 0 here and the scale is 0 as well, so a plain division would give 0 / 0
  // = NaN, which would spread to every output. All three pixel layouts are checked.
  for (int inputs : {20, 36, 60}) {
    GatherNNInputs(2, 1, 4, 4, inputs, 3.0, 0.0, true, 0.0f);
    for (int k = 0; k <= inputs; ++k)
      ASSERT_EQ(NNState.NNInputs[k], 0.0f) << inputs << " inputs, input " << k;
  }
}

TEST_F(NeuralNetworkTest, GatherColourAndRegionInputs) {
  MakeImage(1, 30, 30, 3, Ramp);
  // Inputs 37 to 39 carry the same pixel from the three planes, whichever plane is being
  // processed: 1515, 2515 and 3515 become 5.15, 15.15 and 25.15. Input 40 tells which plane that
  // is, with 1 for the third.
  GatherNNInputs(1, 3, 15, 15, 40, 1000.0, 100.0, false, 0.0f);
  EXPECT_FLOAT_EQ(NNState.NNInputs[37], (Ramp(15, 15, 1) - 1000.0f) / 100.0f);
  EXPECT_FLOAT_EQ(NNState.NNInputs[38], (Ramp(15, 15, 2) - 1000.0f) / 100.0f);
  EXPECT_FLOAT_EQ(NNState.NNInputs[39], (Ramp(15, 15, 3) - 1000.0f) / 100.0f);
  EXPECT_EQ(NNState.NNInputs[40], 1.0f) << "third plane";
  GatherNNInputs(1, 1, 15, 15, 2, 0.0, 1.0, false, 0.0f);
  EXPECT_EQ(NNState.NNInputs[2], Ramp(15, 15, 3));

  // Regions: sizes from the layout table, and the means of their pixels.
  struct Region {
    int index, pixels;
    double meanDx, meanDy; // mean offset of the region's pixels
  };
  const Region regions[] = {{57, 5, 0, -6}, {59, 5, 0, 6}, {60, 5, 6, 0},  {37, 3, -8.0 / 3, -8.0 / 3},
                            {45, 3, 0, -4}, {48, 3, 4, 0}, {58, 5, -6, 0}, {49, 5, -21.0 / 5, -21.0 / 5}};
  // Centre 0 and scale 1 leave the region means in pixel units. Region 57 lies 6 rows up, so its
  // input is 1515 - 600 = 915; region 48 lies 4 columns to the right and gives 1519.
  GatherNNInputs(1, 1, 15, 15, 60, 0.0, 1.0, false, 0.0f);
  for (const Region &r : regions) {
    SCOPED_TRACE(r.index);
    int count = 0;
    // Scans the 13 x 13 surroundings that hold the regions and counts the positions assigned to
    // this index, which ties the region map to the sizes listed above.
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx)
        count += NNRegionAt(dx, dy) == r.index;
    EXPECT_EQ(count, r.pixels);
    // On a ramp the mean of a region is the ramp at its mean offset.
    EXPECT_NEAR(NNState.NNInputs[r.index], Ramp(15, 15, 1) + 100 * r.meanDy + r.meanDx, 1e-3);
  }
  // Near the border, a region without pixels keeps the fill.
  GatherNNInputs(1, 1, 2, 15, 60, 0.0, 1.0, false, -3.0f);
  EXPECT_EQ(NNState.NNInputs[58], -3.0f);
  EXPECT_NE(NNState.NNInputs[60], -3.0f);
}

// ---- Building ----

TEST_F(NeuralNetworkTest, InitIsSeededAndRanged) {
  NetInitRandom = 0.8;
  ASSERT_TRUE(InitNetworkWeights(20, 9, 60, false, 99));
  // A copy, because the next initialisation writes over the global Network.
  const NeuralNetwork a = Network;
  ASSERT_TRUE(InitNetworkWeights(20, 9, 60, false, 99));
  EXPECT_EQ(a.InputWeights, Network.InputWeights);
  EXPECT_EQ(a.HiddenWeights, Network.HiddenWeights);
  EXPECT_EQ(a.OutputWeights, Network.OutputWeights);
  // 60 inputs plus input 0, the centre.
  EXPECT_EQ(a.RowWidth, 61);
  EXPECT_EQ(a.NNNetworkType, 4);
  EXPECT_EQ(a.ActiveNeurons, 9);
  // A range of 0.8 is centred on zero and gives weights from -0.4 up to, but not including, 0.4.
  for (float v : a.InputWeights) {
    ASSERT_GE(v, -0.4f);
    ASSERT_LT(v, 0.4f);
  }
  // Neuron 20 is the last of the 21 first-layer neurons, so this also checks that the tables reach
  // the end. The entry for +0.7 is 2000 + 700; in the next line -1.5 is 2000 - 1500 and has the
  // negative sign.
  EXPECT_EQ(a.Layer1Table(20)[2000 + 700], TanhTable[700]);
  EXPECT_EQ(a.Layer2Table(3)[2000 - 1500], -TanhTable[1500]);
  ASSERT_TRUE(InitNetworkWeights(20, 9, 60, false, 100));
  EXPECT_NE(a.InputWeights, Network.InputWeights);
  // Counts outside 1..1000 change nothing.
  EXPECT_FALSE(InitNetworkWeights(0, 0, 36));
  EXPECT_FALSE(InitNetworkWeights(1001, 30, 36));
  // Still the count of the last successful call: the refused ones must not touch the installed
  // network.
  EXPECT_EQ(Network.NeuronCount, 20);
}

TEST_F(NeuralNetworkTest, OffsetCopiesGrowAndRestore) {
  ASSERT_TRUE(InitNetworkWeights(5, 5, 36, false, 1));
  NeuralNetwork &net = Network;
  net.Offsets.Layer1.assign(6, 0.25f);
  net.Offsets.Output = {1, 2, 3, 4};
  SaveOffsets(net, net.OffsetCopyA);
  // The live set now has 3 entries and the copy 6, so the restore has to change the size and not
  // just copy values into what is there.
  net.Offsets.Layer1.assign(3, 0.0f); // a shorter live set
  RestoreOffsets(net, net.OffsetCopyA);
  EXPECT_EQ(net.Offsets.Layer1, std::vector<float>(6, 0.25f));
  EXPECT_EQ(net.Offsets.Output[3], 4.0f);
  // Clearing sets the live offsets to zero but keeps their number, and it leaves the saved copy
  // alone, so a restore remains possible afterwards.
  ClearNeuronOffsets(net);
  EXPECT_EQ(net.Offsets.Layer1, std::vector<float>(6, 0.0f));
  EXPECT_EQ(net.OffsetCopyA.Layer1[0], 0.25f);
}

// ---- Files ----

TEST_F(NeuralNetworkTest, EveryTypeAndPhaseRoundTripsBitForBit) {
  struct Case {
    const char *name;
    int type, phase, inputCount;
    bool nnw, demosaic;
  };
  const Case cases[] = {
      {".nnf type 1", 1, 1, 36, false, false},
      {".nnf type 3", 3, 1, 36, false, false},
      {".nnf type 3 tables", 3, 3, 36, false, false},
      {".nnf type 4 tables", 4, 3, 60, false, false},
      {".nnf type 6", 6, 1, 40, false, false},
      {".nnf type 7 tables", 7, 3, 2, false, false},
      {".nnf type 13", 13, 1, 36, false, false},
      {".nnf type 14 tables", 14, 3, 60, false, false},
      {".nnf type 16", 16, 1, 40, false, false},
      {".nnf type 17", 17, 1, 2, false, false},
      {".nnb", 2, 1, 36, false, true},
      {".nnb tables", 2, 3, 36, false, true},
      {".nnw 20 inputs", 3, 1, 20, true, false},
      {".nnw 36 inputs", 3, 1, 36, true, false},
      {".nnw 36 tables", 3, 3, 36, true, false},
      {".nnw 60 inputs", 4, 1, 60, true, false},
      {".nnw 60 tables", 4, 3, 60, true, false},
      {".nnw one layer 36", 13, 1, 36, true, false},
      {".nnw one layer 60 tables", 14, 2, 60, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NeuralNetwork net = MakeNetwork(c.type, 24, c.phase, 17, c.inputCount);
    // Fewer than the 24 neurons, so that the active field is seen to travel through the file, and
    // not below 10, which a .nnw would read as all neurons.
    net.ActiveNeurons = 20;
    // Offsets are compared just where the file holds them. A two-layer .nnw has none, and since
    // MakeNetwork disturbs them, using them there would make the outputs differ after loading.
    const bool offsets = c.nnw ? c.type > 10 : c.type > 2;
    const auto before = Outputs(net, c.nnw, offsets);
    const std::string file = Path(std::string("net") + (c.nnw ? ".nnw" : c.demosaic ? ".nnb" : ".nnf"));
    ASSERT_TRUE(c.nnw ? WriteNNWFile(file, net) : WriteNNFilterFile(file, net, c.demosaic));
    int n = 0, active = 0, inputs = 0;
    // The loaders install into the global Network, while net is a separate local copy, so the two
    // can be compared afterwards.
    ASSERT_TRUE(c.nnw ? LoadNNWFile(file) : LoadNNFilterFile(file, n, active, inputs));
    EXPECT_TRUE(messages.empty());
    const NeuralNetwork &back = Network;
    EXPECT_EQ(back.NNNetworkType, c.type);
    EXPECT_EQ(back.InputCount, c.inputCount);
    EXPECT_EQ(back.NeuronCount, 24);
    EXPECT_EQ(back.ActiveNeurons, 20);
    // Compares whether tables are in use, not the phase number: one case is written in phase 2,
    // and a file with tables is read as phase 3.
    EXPECT_EQ(back.UsesTables(), c.phase > 1);
    EXPECT_EQ(back.NNLearningRate, 0.0123);
    const auto after = Outputs(back, c.nnw, offsets);
    EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * 4), 0);
    // Written again, the same bytes.
    EXPECT_EQ(c.nnw ? NNWBytes(back) : NNFilterBytes(back, c.demosaic),
              c.nnw ? NNWBytes(net) : NNFilterBytes(net, c.demosaic));
  }
  // A .nnw cannot hold a colour-input network: its count word has no form for 40 inputs.
  const std::string wrong = Path("colour.nnw");
  // The refusal has to come before the file is opened for writing, so no empty or partial file may
  // be left behind.
  EXPECT_FALSE(WriteNNWFile(wrong, MakeNetwork(6, 12, 1, 3)));
  EXPECT_FALSE(std::filesystem::exists(wrong));
}

// A file of the given header words followed by zeros for the weight block of n neurons
// (row width w), a Double (or two for the .nnw), the active field, and extra bytes.
std::string HandMade(std::vector<std::int32_t> header, int n, int rowWidth, bool nnw, int active, std::size_t extra) {
  std::string s;
  for (std::int32_t v : header)
    s.append(reinterpret_cast<const char *>(&v), 4);
  // n + 1 input rows, n + 1 hidden rows of 21 and 21 output rows of 4, at four bytes a value. For
  // n = 36 and a row width of 37 that is 37 * 58 * 4 + 336 = 8920 bytes.
  s.append(static_cast<std::size_t>(n + 1) * (rowWidth + 21) * 4 + 21 * 4 * 4, '\0');
  const double rate = 0.05, reserved = 100000.0;
  if (nnw)
    s.append(reinterpret_cast<const char *>(&reserved), 8);
  s.append(reinterpret_cast<const char *>(&rate), 8);
  // A negative value leaves the field out altogether, which is the form of a .nnw that ends after
  // the learning rate.
  if (active >= 0)
    s.append(reinterpret_cast<const char *>(&active), 4);
  s.append(extra, '\0');
  return s;
}

TEST_F(NeuralNetworkTest, CountWordsAndTypesAsRead) {
  struct Case {
    const char *name;
    std::string bytes;
    bool nnw;
    int type, inputCount, n, active, phase;
  };
  // First layer, second layer and outputs: 37 + 21 + 4 floats, 248 bytes. One-layer networks in a
  // .nnw have no second-layer part and use 37 + 4 instead.
  const std::size_t offsets36 = (37 + 21 + 4) * 4;
  const std::size_t tables36 = (21 + 37) * 4001 * 4;
  // In a .nnw the sign and the thousands of the count word choose the form and the rest is the
  // neuron count: 36 means 20 inputs, -36 means 36 inputs, 1036 means 60, and -1036 means 36 with
  // tables. In a .nnf a leading 8 announces a third word with the real type. The row width in the
  // file need not match the inputs: type 7 has 2 inputs in rows of 37, type 16 has 40 in rows of
  // 61.
  const Case cases[] = {
      {".nnw positive 36: 20 inputs", HandMade({36}, 36, 21, true, 36, 0), true, 3, 20, 36, 36, 1},
      {".nnw -36: 36 inputs", HandMade({-36}, 36, 37, true, 30, 0), true, 3, 36, 36, 30, 1},
      {".nnw 1036: 60 inputs", HandMade({1036}, 36, 61, true, 36, 0), true, 4, 60, 36, 36, 1},
      {".nnw -1036: tables", HandMade({-1036}, 36, 37, true, 36, tables36), true, 3, 36, 36, 36, 3},
      {".nnw -4036: one layer 60 with offsets", HandMade({-4036}, 36, 61, true, 36, (37 + 4) * 4), true, 14, 60, 36, 36,
       1},
      {".nnw -3036: one layer 36", HandMade({-3036}, 36, 37, true, 36, (37 + 4) * 4), true, 13, 36, 36, 36, 1},
      {".nnw without active field", HandMade({-36}, 36, 37, true, -1, 0), true, 3, 36, 36, 36, 1},
      {".nnw active 9 below 10", HandMade({-36}, 36, 37, true, 9, 0), true, 3, 36, 36, 36, 1},
      {".nnw active above n", HandMade({-36}, 36, 37, true, 80, 0), true, 3, 36, 36, 36, 1},
      {".nnf 3, 36", HandMade({3, 36}, 36, 37, false, 36, offsets36), false, 3, 36, 36, 36, 1},
      {".nnf old form -36", HandMade({-36}, 36, 37, false, 36, offsets36), false, 3, 36, 36, 36, 1},
      {".nnf 8, 36, 13 short tail: no tables", HandMade({8, 36, 13}, 36, 37, false, 36, offsets36), false, 13, 36, 36,
       36, 1},
      {".nnf 8, 36, 13 with tables", HandMade({8, 36, 13}, 36, 37, false, 36, offsets36 + tables36), false, 13, 36, 36,
       36, 3},
      {".nnf type 1 without offsets", HandMade({1, 36}, 36, 37, false, 36, 0), false, 1, 36, 36, 36, 1},
      {".nnf count word alone: type 1", HandMade({36}, 36, 37, false, 36, 0), false, 1, 36, 36, 36, 1},
      {".nnf active 5 runs all", HandMade({3, 36}, 36, 37, false, 5, offsets36), false, 3, 36, 36, 36, 1},
      {".nnf type 7: 2 inputs", HandMade({7, 12}, 12, 37, false, 12, (13 + 25) * 4), false, 7, 2, 12, 12, 1},
      {".nnf type 16: 61 wide", HandMade({8, 12, 16}, 12, 61, false, 12, (13 + 25) * 4), false, 16, 40, 12, 12, 1},
      {".nnb", HandMade({2, 20}, 20, 37, false, 20, (21 + 25) * 4), false, 2, 36, 20, 20, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh network for each case, so no field can keep a value from the file before.
    NeuralNetwork net;
    ASSERT_TRUE(c.nnw ? ParseNNWBytes(c.bytes, net) : ParseNNFilterBytes(c.bytes, net));
    EXPECT_EQ(net.NNNetworkType, c.type);
    EXPECT_EQ(net.InputCount, c.inputCount);
    EXPECT_EQ(net.NeuronCount, c.n);
    EXPECT_EQ(net.ActiveNeurons, c.active);
    EXPECT_EQ(net.NNTrainingPhase, c.phase);
    EXPECT_EQ(net.HiddenCount2, c.inputCount == 2 ? 2 : 20);
  }
}

TEST_F(NeuralNetworkTest, BadFilesAreRefusedAndThePreviousNetworkStays) {
  // Type 3 in phase 3 has offsets and both table sets, so the cuts further down pass through every
  // section a .nnf can have.
  const NeuralNetwork good = MakeNetwork(3, 9, 3, 5);
  const std::string full = NNFilterBytes(good, false);
  const NeuralNetwork goodW = MakeNetwork(14, 9, 1, 6);
  const std::string fullW = NNWBytes(goodW);
  struct Case {
    std::string name;
    std::string bytes;
    bool nnw;
  };
  // The extreme count words come with hardly any data, so they have to be refused before a size is
  // computed from them. INT_MIN has no positive counterpart in 32 bits, and negating it would
  // overflow.
  std::vector<Case> cases = {
      {"empty", "", false},
      {"empty .nnw", "", true},
      {"count 2^31 - 1", HandMade({INT_MAX}, 0, 37, false, 0, 0), false},
      {"count word INT_MIN", HandMade({INT_MIN}, 0, 37, false, 0, 0), false},
      {".nnw count word INT_MIN", HandMade({INT_MIN}, 0, 37, true, 0, 0), true},
      {".nnw count word -5001", HandMade({-5001}, 1, 61, true, 1, 0), true},
      {".nnw count 2^31 - 1", HandMade({INT_MAX}, 0, 61, true, 0, 0), true},
      {".nnw count 0", HandMade({0}, 0, 21, true, 0, 0), true},
      {"type 5", HandMade({5, 20}, 20, 37, false, 20, 0), false},
      {"type 0", HandMade({0, 20}, 20, 37, false, 20, 0), false},
      {"type 8 announcing 8", HandMade({8, 20, 8}, 20, 37, false, 20, 0), false},
      {"type 8 announcing 12", HandMade({8, 20, 12}, 20, 37, false, 20, 0), false},
      {"count 1001", HandMade({3, 1001}, 0, 37, false, 0, 0), false},
      {"count 0", HandMade({3, 0}, 0, 37, false, 0, 0), false},
      {"negative count after the type", HandMade({3, -20}, 0, 37, false, 0, 0), false},
  };
  // Numbers no network can compute with: one NaN or infinity makes every output NaN.
  const auto spoiled = [&good, &goodW](const char *name, bool nnw, const std::function<void(NeuralNetwork &)> &spoil) {
    // Works on a copy, so every spoiled file has exactly one bad value and the good networks stay
    // usable for the next case.
    NeuralNetwork net = nnw ? goodW : good;
    spoil(net);
    return Case{name, nnw ? NNWBytes(net) : NNFilterBytes(net, false), nnw};
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  cases.push_back(spoiled("a NaN input weight", false, [&](NeuralNetwork &n) { n.InputWeights[0] = nan; }));
  cases.push_back(spoiled("an infinite hidden weight", false, [&](NeuralNetwork &n) { n.HiddenWeights[3] = inf; }));
  cases.push_back(spoiled("a NaN output weight", true, [&](NeuralNetwork &n) { n.OutputWeights.back() = nan; }));
  cases.push_back(spoiled("a NaN learning rate", false, [](NeuralNetwork &n) { n.NNLearningRate = std::nan(""); }));
  cases.push_back(spoiled(".nnw infinite learning rate", true, [](NeuralNetwork &n) { n.NNLearningRate = -HUGE_VAL; }));
  cases.push_back(spoiled("an infinite offset", false, [&](NeuralNetwork &n) { n.Offsets.Output[1] = -inf; }));
  cases.push_back(spoiled(".nnw NaN offset", true, [&](NeuralNetwork &n) { n.Offsets.Layer1[2] = nan; }));
  cases.push_back(spoiled("a NaN table value", false, [&](NeuralNetwork &n) { n.Layer2Tables[4000] = nan; }));
  cases.push_back(
      spoiled("an infinite first-layer table value", false, [&](NeuralNetwork &n) { n.Layer1Tables.back() = inf; }));
  // Cut at every 4 bytes of a network with offsets and tables, and of a one-layer .nnw.
  // The only legal ends: after the second-layer tables (the first-layer set may be left out).
  const std::size_t secondTablesEnd = full.size() - static_cast<std::size_t>(10) * 4001 * 4;
  // Header, weights and offsets take under 4000 bytes, so there every 4-byte boundary is tried.
  // The tables add almost 500 KB; the odd step of 4001 keeps the number of cases small and also
  // cuts in the middle of a value.
  for (std::size_t cut = 0; cut < full.size(); cut += (cut < 4000 ? 4 : 4001)) {
    if (cut != secondTablesEnd)
      cases.push_back({"cut at " + std::to_string(cut), full.substr(0, cut), false});
  }
  // A two-layer .nnw may end before its active field, but this one-layer network needs its offsets
  // after it, so no shorter length is legal.
  for (std::size_t cut = 0; cut < fullW.size(); cut += 4)
    cases.push_back({".nnw cut at " + std::to_string(cut), fullW.substr(0, cut), true});

  // Must come after the MakeNetwork calls, which overwrite the global Network. The bytes taken
  // here are the reference for the check that a failed load changes nothing.
  ASSERT_TRUE(InitNetworkWeights(12, 12, 36, false, 77));
  const std::string installed = NNFilterBytes(Network, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The space, brackets and umlaut check that such a path reaches the message unaltered.
    const std::string file = Path("bad [ü] net" + std::string(c.nnw ? ".nnw" : ".nnf"));
    Save(file, c.bytes);
    messages.clear();
    // Start values that no load would return, to show that a refused file leaves the caller's
    // variables alone.
    int n = -1, active = -1, inputs = -1;
    EXPECT_FALSE(c.nnw ? LoadNNWFile(file) : LoadNNFilterFile(file, n, active, inputs));
    // One message per failure; with none or several, the text comparison below would say little.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], file + "\nkonnte nicht geöffnet werden!");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(NNFilterBytes(Network, false), installed);
  }
  // A missing file too.
  messages.clear();
  int n = 0, a = 0, i = 0;
  EXPECT_FALSE(LoadNNFilterFile(Path("missing.nnf"), n, a, i));
  EXPECT_EQ(messages.size(), 1u);
  // The cut after the second-layer tables is a complete file of the older form.
  NeuralNetwork net;
  EXPECT_TRUE(ParseNNFilterBytes(full.substr(0, secondTablesEnd), net));
}

// ---- Built-in network ----

TEST_F(NeuralNetworkTest, BuiltinX2NetworkBeatsBilinear) {
  LoadBuiltinX2Network();
  EXPECT_EQ(Network.NNNetworkType, 3);
  EXPECT_EQ(Network.NeuronCount, 36);
  EXPECT_EQ(Network.ActiveNeurons, 36);
  EXPECT_EQ(Network.NNTrainingPhase, 1);
  // A smooth scene with soft blobs, binned 2 x 2: the network's enlargement comes closer
  // to the full image than the bilinear estimate (the network's own residual base).
  const int W = 96;
  auto scene = [](double x, double y) {
    return 1000 + 800 * std::exp(-((x - 30) * (x - 30) + (y - 40) * (y - 40)) / 18.0) +
           500 * std::exp(-((x - 60) * (x - 60) + (y - 55) * (y - 55)) / 6.0) + 300 * std::sin(0.15 * x + 0.1 * y) +
           600 / (1 + std::exp(-(x - 0.4 * y - 40) / 0.8));
  };
  // The full image is sampled at pixel centres, and the half-size image then takes the mean of
  // each 2 x 2 block, so every enlarged pixel has a known true value.
  std::vector<float> full(W * W);
  for (int y = 0; y < W; ++y)
    for (int x = 0; x < W; ++x)
      full[y * W + x] = static_cast<float>(scene(x + 0.5, y + 0.5));
  MakeImage(1, W / 2, W / 2, 1, [&](int x, int y, int) {
    return 0.25f * (full[2 * y * W + 2 * x] + full[2 * y * W + 2 * x + 1] + full[(2 * y + 1) * W + 2 * x] +
                    full[(2 * y + 1) * W + 2 * x + 1]);
  });
  const FIT &half = SlotImage[1];
  float lo = 1e30f, hi = -1e30f;
  for (float v : half.Planes[1]) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Half the value range serves as the scale for the whole image, while the centre is taken from
  // each pixel.
  const double S = (hi - lo) / 2;
  double errNet = 0, errLin = 0;
  // The 7 x 7 layout reaches 3 pixels out, so a margin of 4 keeps border fills out of the
  // comparison.
  for (int y = 4; y < W / 2 - 4; ++y)
    for (int x = 4; x < W / 2 - 4; ++x) {
      const float v = GetPixelValue(1, 1, x, y);
      // The pixel itself is the centre, so input 0 is 0 and the network sees differences from it.
      // Its outputs have to be turned back with * S + v.
      GatherNNInputs(1, 1, x, y, 36, v, S, true, 0.0f);
      NNForward(36, 36, true, false);
      // A copy, since the shared outputs are overwritten just below. With the residual flag on,
      // the values already contain the bilinear base.
      const std::array<float, 4> net = NNState.NNOutputs;
      // The bilinear base alone: a zero residual.
      std::fill(NNState.NNOutputs.begin(), NNState.NNOutputs.end(), 0.0f);
      const float *in = NNState.NNInputs.data();
      // The same weights as in the residual completion: 9/16 for the centre, 1/16 for the diagonal
      // neighbour and 3/16 for each of the two sides, one line per quarter of the pixel.
      const float lin[4] = {in[0] * 9 / 16 + in[1] / 16 + 3 * (in[2] + in[4]) / 16,
                            in[0] * 9 / 16 + in[3] / 16 + 3 * (in[2] + in[5]) / 16,
                            in[0] * 9 / 16 + in[6] / 16 + 3 * (in[4] + in[7]) / 16,
                            in[0] * 9 / 16 + in[8] / 16 + 3 * (in[7] + in[5]) / 16};
      for (int k = 0; k < 4; ++k) {
        // The upper bit of k is the row and the lower bit the column within the 2 x 2 block, so k
        // = 2 is the lower left pixel.
        const double truth = full[(2 * y + (k >> 1)) * W + 2 * x + (k & 1)];
        errNet += std::pow(net[k] * S + v - truth, 2);
        errLin += std::pow(lin[k] * S + v - truth, 2);
      }
    }
  // Beating the bilinear estimate by a hair is not enough: the summed squared error has to be at
  // least a fifth smaller.
  EXPECT_LT(errNet, 0.8 * errLin);
}

} // namespace
