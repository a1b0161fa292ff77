/*
 * Holds the program's one feed-forward network and its workspace, and builds, reads, writes and
 * evaluates such networks. Random weights, the built-in tables and network files all fill a
 * separate object first, which replaces Network as a whole at the end, so a refused file leaves
 * the old network working. For a pixel, NNPlanesOfSlot gives the planes, GatherNNInputs turns the
 * window around it into normalised inputs, and NNForward leaves the outputs in the workspace. A
 * forward pass only reads the network, so threads can share it when each has its own workspace.
 * The random generator is shared as well and has no lock.
 */
#include "colour/NeuralNetwork.h"

#include "core/Cpu.h"
#include "core/FileReplace.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/TanhTable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace quenlith {

// Replaced as a whole by InitNetworkWeights, LoadBuiltinX2Network and Install. Pointers taken into
// its arrays, such as an InputRow, must not be kept across any of these.
NeuralNetwork Network;
TNNWorkspace NNState;

namespace {

#include "colour/NeuralX2Weights.inc"

// The fixed start value makes the draws the same in every run until one of the two seed functions
// is called.
std::mt19937_64 g_random{20240601u};

} // namespace

bool NNUseSse() {
  return UseSSE && !PlainPathsForced();
}

// ---- Random numbers ----

void SeedNNRandom(std::uint64_t seed) {
  g_random.seed(seed);
}

// Two clocks are mixed, so the seed depends on the time of day as well as on the steady clock's
// own count.
void SeedNNRandomFromClock() {
  g_random.seed(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

// Gives 0..n-1, and 0 without using up a draw when n is not positive.
int NNRandom(int n) {
  if (n <= 0)
    return 0;
  // The top 32 bits scaled to n: the same draw on every platform (the standard
  // distributions are free to differ between libraries).
  const std::uint64_t r = g_random() >> 32;
  // A fixed-point product: r is below 2^32, so the result stays below n, and n below 2^31 keeps
  // the product inside 64 bits. With n = 10 and r = 2^31 the result is 5.
  return static_cast<int>((r * static_cast<std::uint64_t>(n)) >> 32);
}

// The top 53 bits, as many as a double holds, scaled by 2^-53. The result lies in [0, 1): 0 can
// occur, 1 cannot.
double NNRandomUnit() {
  return static_cast<double>(g_random() >> 11) * 0x1.0p-53;
}

// ---- Shape ----

bool NNTypeKnown(int type) {
  // A type above 10 is the one-hidden-layer form of the type 10 below it (13 of 3, 14 of 4, 16 of
  // 6, 17 of 7). The number 8 is refused here because the filter file uses it as a header mark and
  // not as a type.
  switch (type) {
  case 1:
  case 2:
  case 3:
  case 4:
  case 6:
  case 7:
  case 13:
  case 14:
  case 16:
  case 17:
    return true;
  default:
    return false;
  }
}

// Unknown types also fall into the 36 of the default, so check with NNTypeKnown before relying on
// the result.
int NNTypeInputs(int type) {
  switch (type) {
  case 4:
  case 14:
    return 60;
  case 6:
  case 16:
    return 40;
  case 7:
  case 17:
    return 2;
  default:
    return 36;
  }
}

// Grows the first-layer arrays to NeuronCount + 1 entries and never shrinks them, so a workspace
// can move between networks of different sizes. Only the outputs' size is tested, which works as
// long as the three arrays are resized together.
void TNNWorkspace::Fit(const NeuralNetwork &net) {
  const std::size_t count = static_cast<std::size_t>(std::max(net.NeuronCount, 0)) + 1;
  if (Layer1Outputs.size() < count) {
    Layer1Outputs.resize(count);
    Layer1Index.resize(count, NNNoTableIndex);
    Layer1Deltas.resize(count);
  }
}

// ---- Activation ----

namespace {

// round(x) with halves to even for |x| <= 2000: adding and taking away 1.5 * 2^52 leaves
// the double rounded to an integer in the round-to-nearest mode, without a library call.
inline int RoundHalfEven(double x) {
  // Halves go to the even neighbour: 0.0625 * 1000 = 62.5 gives 62, while 0.1875 * 1000 = 187.5
  // gives 188. The sum must really be carried out, so an option that lets the compiler reorder
  // floating-point arithmetic would cancel the shift and break the rounding.
  constexpr double Shift = 0x1.8p52;
  return static_cast<int>((x + Shift) - Shift);
}

} // namespace

namespace {

// TanhTable on both sides of 0 (entry 2000 + i = tanh(i / 1000), 2000 - i its negative),
// made from the same formula as BuildTanhTable, so the lookup needs no sign test.
const std::array<float, NNTableSize> SignedTanh = [] {
  std::array<float, NNTableSize> t{};
  // At i = 0 both writes hit the centre entry and the second one leaves -0, which compares equal
  // to 0.
  for (int i = 0; i <= TanhTableLast; ++i) {
    const float v = static_cast<float>(std::tanh(i / 1000.0));
    t[static_cast<std::size_t>(NNTableCentre + i)] = v;
    t[static_cast<std::size_t>(NNTableCentre - i)] = -v;
  }
  return t;
}();

// The activations, inlined into the layer loops.
[[gnu::always_inline]] inline float Activate(float s) {
  // The product is exact in double, so a sum that lies on a half step rounds to even.
  if (s >= -2.0f && s <= 2.0f)
    return SignedTanh[static_cast<std::size_t>(NNTableCentre + RoundHalfEven(1000.0 * s))];
  // Outside the table the curve goes on as a straight line of slope 0.07, so large sums still give
  // different outputs instead of saturating.
  if (s < -2.0f)
    return 0.07f * s - NNLinearTail;
  if (s > 2.0f)
    return 0.07f * s + NNLinearTail;
  return s; // NaN
}

// Works like Activate, but with a table belonging to one neuron, and it reports which entry was
// used. The index counts from the table's centre (-2000..2000), so NNTableCentre must be added
// before it addresses the array. Sums on the linear tails and NaN report NNNoTableIndex, because
// no entry took part.
[[gnu::always_inline]] inline float ActivateTable(float s, const float *table, int *index) {
  if (s >= -2.0f && s <= 2.0f) {
    const int i = RoundHalfEven(1000.0 * s);
    *index = i;
    return table[NNTableCentre + i];
  }
  *index = NNNoTableIndex;
  if (s < -2.0f)
    return 0.07f * s - NNLinearTail;
  if (s > 2.0f)
    return 0.07f * s + NNLinearTail;
  return s; // NaN
}

} // namespace

float NNActivation(float s) {
  return Activate(s);
}

// Points into a constant table that lives as long as the program; the caller must not free it.
const float *NNSignedTanhTable() {
  return SignedTanh.data();
}

void NNActivateRowPlain(float *v, int count) {
  for (int i = 0; i < count; ++i)
    v[i] = Activate(v[i]);
}

float NNActivationTable(float s, const float *table, int *index) {
  return ActivateTable(s, table, index);
}

// ---- Building ----

namespace {

// Copies the shared TanhTable into each table, mirrored with changed sign below the centre.
// TanhTable must therefore hold its values before a network is allocated or reset.
void FillTanhTables(float *tables, int count) {
  for (int t = 0; t < count; ++t) {
    float *table = tables + static_cast<std::size_t>(t) * NNTableSize;
    for (int i = 0; i <= TanhTableLast; ++i) {
      table[NNTableCentre + i] = TanhTable[static_cast<std::size_t>(i)];
      table[NNTableCentre - i] = -TanhTable[static_cast<std::size_t>(i)];
    }
  }
}

// All arrays for n + 1 first-layer neurons, zeroed, tables tanh, offsets and copies 0.
void AllocateNetwork(NeuralNetwork &net, int n, int inputCount) {
  // One more than the neuron count, since neurons are numbered 0..n and both ends are in use.
  const std::size_t neurons = static_cast<std::size_t>(n) + 1;
  net.NeuronCount = n;
  net.InputCount = inputCount;
  net.RowWidth = NNRowWidthFor(inputCount);
  net.InputWeights.assign(neurons * static_cast<std::size_t>(net.RowWidth), 0.0f);
  net.HiddenWeights.assign(neurons * NNSecondLayerSize, 0.0f);
  net.OutputWeights.assign(NNSecondLayerSize * NNOutputCount, 0.0f);
  net.Layer1Tables.resize(neurons * NNTableSize);
  net.Layer2Tables.resize(static_cast<std::size_t>(NNSecondLayerSize) * NNTableSize);
  // The resets take their table counts from the array sizes, and ClearNeuronOffsets takes its
  // length from NeuronCount, so all of these must be set first. The copies come last so that they
  // start with the right length and zeros.
  ResetLayer1Activations(net);
  ResetLayer2Activations(net);
  ClearNeuronOffsets(net);
  net.OffsetCopyA = net.Offsets;
  net.OffsetCopyB = net.Offsets;
}

} // namespace

// Puts every first-layer table back to plain tanh and so discards any changed table values.
// Weights and offsets stay as they are.
void ResetLayer1Activations(NeuralNetwork &net) {
  FillTanhTables(net.Layer1Tables.data(), static_cast<int>(net.Layer1Tables.size() / NNTableSize));
}

void ResetLayer2Activations(NeuralNetwork &net) {
  FillTanhTables(net.Layer2Tables.data(), static_cast<int>(net.Layer2Tables.size() / NNTableSize));
}

void ClearNeuronOffsets(NeuralNetwork &net) {
  net.Offsets.Layer1.assign(static_cast<std::size_t>(std::max(net.NeuronCount, 0)) + 1, 0.0f);
  net.Offsets.Layer2.fill(0.0f);
  net.Offsets.Output.fill(0.0f);
}

// Copies the current offsets into the given copy. The first-layer part of the copy grows when
// needed but is not cut, so entries beyond the network's own length keep their old values.
void SaveOffsets(NeuralNetwork &net, TNNOffsets &copy) {
  if (copy.Layer1.size() < net.Offsets.Layer1.size())
    copy.Layer1.resize(net.Offsets.Layer1.size(), 0.0f);
  std::copy(net.Offsets.Layer1.begin(), net.Offsets.Layer1.end(), copy.Layer1.begin());
  copy.Layer2 = net.Offsets.Layer2;
  copy.Output = net.Offsets.Output;
}

// The reverse of SaveOffsets. Offsets.Layer1 can end up longer than NeuronCount + 1 when the copy
// was longer, which is why WriteOffsets brings it to the exact length before writing.
void RestoreOffsets(NeuralNetwork &net, const TNNOffsets &copy) {
  if (net.Offsets.Layer1.size() < copy.Layer1.size())
    net.Offsets.Layer1.resize(copy.Layer1.size(), 0.0f);
  std::copy(copy.Layer1.begin(), copy.Layer1.end(), net.Offsets.Layer1.begin());
  net.Offsets.Layer2 = copy.Layer2;
  net.Offsets.Output = copy.Output;
}

// Builds a network with random weights and installs it as Network. A neuron count out of range or
// an input count other than the five listed returns false before anything is changed. Without a
// seed the generator is seeded from the clock, so each call gives a different network.
bool InitNetworkWeights(int neuronCount, int activeNeurons, int inputCount, bool oneLayer,
                        std::optional<std::uint64_t> seed) {
  if (neuronCount < NNMinNeuronCount || neuronCount > NNMaxNeuronCount)
    return false;
  if (inputCount != 2 && inputCount != 20 && inputCount != 36 && inputCount != 40 && inputCount != 60)
    return false;
  NeuralNetwork net;
  AllocateNetwork(net, neuronCount, inputCount);
  // 20 inputs have no type of their own and share type 3 with 36 inputs, so InputCount and not the
  // type tells the two apart.
  int type = inputCount == 60 ? 4 : inputCount == 40 ? 6 : inputCount == 2 ? 7 : 3;
  net.NNNetworkType = oneLayer ? type + 10 : type;
  net.HiddenCount2 = inputCount == 2 ? 2 : 20;
  net.ActiveNeurons = std::clamp(activeNeurons, 0, neuronCount);
  if (seed)
    SeedNNRandom(*seed);
  else
    SeedNNRandomFromClock();
  // Each weight is drawn evenly from -w/2 up to, but not including, w/2 (before rounding to
  // float), so the weights scatter around 0.
  const double w = NetInitRandom;
  // Fixed order: input rows, second layer, output weights, so a seed gives one network.
  for (float &v : net.InputWeights)
    v = static_cast<float>(NNRandomUnit() * w - w / 2);
  for (float &v : net.HiddenWeights)
    v = static_cast<float>(NNRandomUnit() * w - w / 2);
  for (float &v : net.OutputWeights)
    v = static_cast<float>(NNRandomUnit() * w - w / 2);
  net.NNTrainingPhase = 1;
  net.SavedPhase1Rate = 0.1;
  net.Phase2Rate = 0.1;
  // The learning rate of the current network is carried over, so it has to be read before the move
  // in the next line replaces that network.
  net.NNLearningRate = Network.NNLearningRate;
  Network = std::move(net);
  NNState.Fit(Network);
  return true;
}

// Fills a new network from the compiled-in weight tables and installs it. It needs no file and has
// no failure result; activations are plain tanh and the offsets are zero.
void LoadBuiltinX2Network() {
  NeuralNetwork net;
  AllocateNetwork(net, 36, 36);
  net.NNNetworkType = 3;
  net.HiddenCount2 = 20;
  net.ActiveNeurons = 36;
  // Rows 0..36 make 37 neurons for a count of 36. Each input row is copied alone because RowWidth,
  // the distance between rows in memory, need not be 37.
  for (int i = 0; i < 37; ++i) {
    std::copy_n(NeuralX2InputWeights[i], 37, net.InputRow(i));
    std::copy_n(NeuralX2HiddenWeights[i], NNSecondLayerSize, net.HiddenWeights.data() + i * NNSecondLayerSize);
  }
  for (int j = 0; j < NNSecondLayerSize; ++j)
    std::copy_n(NeuralX2OutputWeights[j], NNOutputCount, net.OutputWeights.data() + j * NNOutputCount);
  net.NNTrainingPhase = 1;
  net.NNLearningRate = Network.NNLearningRate;
  Network = std::move(net);
  NNState.Fit(Network);
}

// ---- Forward pass ----

float NNDotPlain(const float *a, const float *b, int count) {
  // Four partial sums are kept and added in pairs at the end. Float addition depends on its order,
  // so regrouping them would change the last bits of the results. With 37 inputs the lanes take 36
  // products and the last loop adds one.
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const int whole = count & ~3;
  for (int k = 0; k < whole; k += 4)
    for (int l = 0; l < 4; ++l)
      lane[l] += a[k + l] * b[k + l];
  float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (int k = whole; k < count; ++k)
    s += a[k] * b[k];
  return s;
}

void NNAxpyPlain(float *acc, const float *row, float h, int count) {
  for (int j = 0; j < count; ++j)
    acc[j] += h * row[j];
}

// One sum per neuron: row i of the weights times the input vector. The stride counts floats and
// may exceed count, in which case the rest of each row is skipped.
void NNDotRowsPlain(const float *rows, int stride, int rowCount, const float *x, int count, float *sums) {
  for (int i = 0; i < rowCount; ++i)
    sums[i] = NNDotPlain(rows + static_cast<std::size_t>(i) * stride, x, count);
}

// Weights each row by h[i] and adds the rows up, one column at a time. The rows are added in
// rising order, as repeated NNAxpyPlain calls into a zeroed acc would do. acc is overwritten, so
// it needs no clearing.
void NNSumRowsPlain(const float *rows, int stride, const float *h, int rowCount, float *acc, int width) {
  for (int j = 0; j < width; ++j) {
    float a = 0.0f;
    for (int i = 0; i < rowCount; ++i)
      a += h[i] * rows[static_cast<std::size_t>(i) * stride + j];
    acc[j] = a;
  }
}

// One learning step on a row of weights: w += step * x, with each weight held in -1..1. A weight
// of 0.95 with a step product of 0.1 becomes 1.
void NNUpdateRowPlain(float *w, const float *x, float step, int count) {
  for (int k = 0; k < count; ++k) {
    const float v = w[k] + step * x[k];
    // Both comparisons are false for NaN, so a NaN weight is kept and not replaced by a limit.
    w[k] = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
  }
}

namespace {

// The bilinear quarter-pixel estimate under a residual: 8/9 of the residual's mean removed.
void CompleteResidual20(float *o, const float *in, float centre) {
  // Dividing the sum of four by 4.5 gives 8/9 of their mean. Residuals 9, 0, 0, 0 with centre and
  // neighbours 0 give m = 2 and outputs 7, -2, -2, -2, whose mean is 0.25 instead of 2.25. Each
  // output then adds 1/16 of its diagonal neighbour and 3/16 of its two side neighbours. The 9/16
  // share of the centre pixel is left out, which is right only when in[10] is 0, that is, when the
  // inputs are differences from the centre.
  const float m = (o[0] + o[1] + o[2] + o[3]) / 4.5f - centre;
  o[0] += -m + in[4] / 16.0f + 3.0f * (in[5] + in[9]) / 16.0f;
  o[1] += -m + in[6] / 16.0f + 3.0f * (in[5] + in[11]) / 16.0f;
  o[2] += -m + in[14] / 16.0f + 3.0f * (in[9] + in[15]) / 16.0f;
  o[3] += -m + in[16] / 16.0f + 3.0f * (in[15] + in[11]) / 16.0f;
}

// The same completion for the NNLayout7 order, where in[0] is the centre pixel. Its 9/16 share
// (0.5625) is included here, so the inputs may be taken relative to some other value than the
// centre.
void CompleteResidual7(float *o, const float *in) {
  const float m = (o[0] + o[1] + o[2] + o[3]) / 4.5f - 0.5625f * in[0];
  o[0] += -m + in[1] / 16.0f + 3.0f * (in[2] + in[4]) / 16.0f;
  o[1] += -m + in[3] / 16.0f + 3.0f * (in[2] + in[5]) / 16.0f;
  o[2] += -m + in[6] / 16.0f + 3.0f * (in[4] + in[7]) / 16.0f;
  o[3] += -m + in[8] / 16.0f + 3.0f * (in[7] + in[5]) / 16.0f;
}

} // namespace

// Computes neurons 0..lastNeuron, then the second layer unless the network has only one, and
// leaves the results in ws.NNOutputs. ws.NNInputs must be filled before and is not changed. Layer
// outputs and, with tables, the table indices stay in the workspace afterwards. The residual flag
// has no effect with 20 inputs, whose outputs are always completed.
void NNForward(const NeuralNetwork &net, TNNWorkspace &ws, int inputCount, int lastNeuron, bool residual,
               bool withOffsets) {
  ws.Fit(net);
  const int n = net.NeuronCount;
  // A smaller lastNeuron runs only the front part of the first layer; the outputs of later neurons
  // keep whatever an earlier pass left in the workspace.
  const int last = std::clamp(lastNeuron, 0, std::max(n, 0));
  // Inputs are numbered 0..inputCount, so 36 means 37 values. The upper limit keeps the products
  // inside one weight row.
  const int inputs = std::clamp(inputCount + 1, 1, net.RowWidth);
  const bool sse = NNUseSse();
  const bool tables = net.UsesTables();
  const float *in = ws.NNInputs.data();
  float *h1 = ws.Layer1Outputs.data();
  // First-layer offsets are used only when there is one for each neuron up to last; otherwise they
  // are left out, which avoids reading past the end of the array.
  const bool offsets = withOffsets && net.Offsets.Layer1.size() > static_cast<std::size_t>(last);

  // The sums first (into the outputs), then the activation in place.
  if (sse)
    NNDotRowsSse(net.InputWeights.data(), net.RowWidth, last + 1, in, inputs, h1);
  else
    NNDotRowsPlain(net.InputWeights.data(), net.RowWidth, last + 1, in, inputs, h1);
  if (tables)
    for (int i = 0; i <= last; ++i)
      h1[i] = ActivateTable(h1[i], net.Layer1Table(i), &ws.Layer1Index[static_cast<std::size_t>(i)]);
  else if (sse)
    NNActivateRowSse(h1, last + 1);
  else
    NNActivateRowPlain(h1, last + 1);
  // Offsets are added after the activation, so they shift a neuron's output and not the place
  // where its table is read.
  if (offsets)
    for (int i = 0; i <= last; ++i)
      h1[i] += net.Offsets.Layer1[static_cast<std::size_t>(i)];

  float *o = ws.NNOutputs.data();
  const float *hw = net.HiddenWeights.data();
  // With one hidden layer the first NNOutputCount columns of HiddenWeights serve as the output
  // weights, and OutputWeights is not used. The stride stays NNSecondLayerSize, because the array
  // keeps its shape in both kinds of network.
  if (net.OneHiddenLayer()) {
    float acc[NNOutputCount];
    if (sse)
      NNSumRowsSse(hw, NNSecondLayerSize, h1, last + 1, acc, NNOutputCount);
    else
      NNSumRowsPlain(hw, NNSecondLayerSize, h1, last + 1, acc, NNOutputCount);
    for (int k = 0; k < NNOutputCount; ++k)
      o[k] = acc[k] + (withOffsets ? net.Offsets.Output[static_cast<std::size_t>(k)] : 0.0f);
  } else {
    // HiddenCount2 is the highest index, so 20 gives 21 neurons and 2 gives 3. The limit keeps acc
    // and the weight columns within their size.
    const int count2 = std::clamp(net.HiddenCount2, 0, NNSecondLayerSize - 1) + 1;
    float acc[NNSecondLayerSize];
    if (sse)
      NNSumRowsSse(hw, NNSecondLayerSize, h1, last + 1, acc, count2);
    else
      NNSumRowsPlain(hw, NNSecondLayerSize, h1, last + 1, acc, count2);
    float *h2 = ws.Layer2Outputs.data();
    if (tables)
      for (int j = 0; j < count2; ++j)
        acc[j] = ActivateTable(acc[j], net.Layer2Table(j), &ws.Layer2Index[static_cast<std::size_t>(j)]);
    else if (sse)
      NNActivateRowSse(acc, count2);
    else
      NNActivateRowPlain(acc, count2);
    for (int j = 0; j < count2; ++j)
      h2[j] = withOffsets ? acc[j] + net.Offsets.Layer2[static_cast<std::size_t>(j)] : acc[j];
    float out[NNOutputCount];
    if (sse)
      NNSumRowsSse(net.OutputWeights.data(), NNOutputCount, h2, count2, out, NNOutputCount);
    else
      NNSumRowsPlain(net.OutputWeights.data(), NNOutputCount, h2, count2, out, NNOutputCount);
    for (int k = 0; k < NNOutputCount; ++k)
      o[k] = out[k] + (withOffsets ? net.Offsets.Output[static_cast<std::size_t>(k)] : 0.0f);
  }

  // With 20 inputs the centre is passed as 0, so the outputs stay relative to the value that was
  // subtracted from the inputs. The other form reads in[0] to in[8] and therefore needs at least 8
  // inputs in the NNLayout7 order.
  if (inputCount == 20)
    CompleteResidual20(o, in, 0.0f);
  else if (residual && inputCount >= 8)
    CompleteResidual7(o, in);
}

// The short pass for 20 inputs and one hidden layer, without offsets or trained tables. It takes
// raw pixel values, subtracts the centre itself and adds it back to the outputs. The subtraction
// changes ws.NNInputs in place, so the inputs must be gathered anew before each call: on a second
// call in[10] would be 0 and the centre would be missing from the result.
void NNForwardSingleLayer(const NeuralNetwork &net, TNNWorkspace &ws, int lastNeuron) {
  ws.Fit(net);
  const int last = std::clamp(lastNeuron, 0, std::max(net.NeuronCount, 0));
  float *in = ws.NNInputs.data();
  // Copied before the loop, because in[10] itself becomes 0 during the subtraction.
  const float c = in[10];
  for (int k = 0; k <= 20; ++k)
    in[k] -= c;
  const bool sse = NNUseSse();
  const int inputs = std::min(21, net.RowWidth);
  float acc[NNOutputCount] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i <= last; ++i) {
    const float s = sse ? NNDotSse(net.InputRow(i), in, inputs) : NNDotPlain(net.InputRow(i), in, inputs);
    const float h = Activate(s);
    ws.Layer1Outputs[static_cast<std::size_t>(i)] = h;
    if (sse)
      NNAxpySse(acc, net.HiddenWeights.data() + i * NNSecondLayerSize, h, NNOutputCount);
    else
      NNAxpyPlain(acc, net.HiddenWeights.data() + i * NNSecondLayerSize, h, NNOutputCount);
  }
  std::copy_n(acc, NNOutputCount, ws.NNOutputs.data());
  CompleteResidual20(ws.NNOutputs.data(), in, c);
}

// ---- Inputs ----

const std::array<TNNOffset, 37> NNLayout7 = {{
    {0, 0},  {-1, -1}, {0, -1},  {1, -1}, {-1, 0},  {1, 0},  {-1, 1},  {0, 1},  {1, 1},  {-1, -2},
    {0, -2}, {1, -2},  {-2, -1}, {2, -1}, {-2, 0},  {2, 0},  {-2, 1},  {2, 1},  {-1, 2}, {0, 2},
    {1, 2},  {-1, -3}, {0, -3},  {1, -3}, {-2, -2}, {2, -2}, {-3, -1}, {3, -1}, {-3, 0}, {3, 0},
    {-3, 1}, {3, 1},   {-2, 2},  {2, 2},  {-1, 3},  {0, 3},  {1, 3},
}};

// The first 21 positions and the four at (±2, ±2) are those of NNLayout7; the outer ones differ,
// with (±2, ±3) and (±3, ±2) in place of (±1, ±3) and (±3, ±1). Weight k of a neuron belongs to
// position k, so the order of a layout must not change or existing networks stop fitting.
const std::array<TNNOffset, 37> NNDemosaicLayout = {{
    {0, 0},  {-1, -1}, {0, -1},  {1, -1}, {-1, 0},  {1, 0},  {-1, 1},  {0, 1},  {1, 1},  {-1, -2},
    {0, -2}, {1, -2},  {-2, -1}, {2, -1}, {-2, 0},  {2, 0},  {-2, 1},  {2, 1},  {-1, 2}, {0, 2},
    {1, 2},  {-2, -3}, {0, -3},  {2, -3}, {-2, -2}, {2, -2}, {-3, -2}, {3, -2}, {-3, 0}, {3, 0},
    {-3, 2}, {3, 2},   {-2, 2},  {2, 2},  {-2, 3},  {0, 3},  {2, 3},
}};

// Row by row through a 5 x 5 window without its corners, so the centre is number 10 and not 0. The
// border fills in GatherNNInputs and the indices in CompleteResidual20 depend on this order.
const std::array<TNNOffset, 21> NNLayout5 = {{
    {-1, -2}, {0, -2}, {1, -2}, {-2, -1}, {-1, -1}, {0, -1}, {1, -1}, {2, -1}, {-2, 0}, {-1, 0}, {0, 0},
    {1, 0},   {2, 0},  {-2, 1}, {-1, 1},  {0, 1},   {1, 1},  {2, 1},  {-1, 2}, {0, 2},  {1, 2},
}};

namespace {

// Region of every position of the 13 x 13 square around the centre, -1 for none.
struct TRegionMap {
  // The outer ring of the 60-input networks, split into 24 regions whose averages become inputs. A
  // region's number is the index of its input, 37..60. The positions that NNLayout7 already covers
  // belong to no region.
  std::array<std::array<int, 13>, 13> At{};
  // The positions of each region 37..60 as (dx, dy) lists.
  std::array<std::vector<TNNOffset>, 24> Members;

  TRegionMap() {
    for (auto &row : At)
      row.fill(-1);
    // Upper rows -6..-2, columns -5..+5.
    static const int Upper[5][11] = {
        {-1, -1, -1, 57, 57, 57, 57, 57, -1, -1, -1}, {-1, 49, 49, 53, 53, 53, 53, 53, 50, 50, -1},
        {49, 49, 41, 41, 45, 45, 45, 42, 42, 50, 50}, {49, 41, 37, 37, -1, -1, -1, 38, 38, 42, 50},
        {-1, 41, 37, -1, -1, -1, -1, -1, 38, 42, -1},
    };
    // The table holds only the upper part. Each entry is entered a second time below the centre
    // with a number 2 higher: position (-3, -3) is in region 37, and (-3, 3) in region 39.
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 11; ++c) {
        const int region = Upper[r][c];
        if (region < 0)
          continue;
        const int dy = r - 6, dx = c - 5;
        Set(dx, dy, region);
        Set(dx, -dy, region + 2); // the lower mirror image
      }
    // Side columns in rows -2..+2 (column -4 / +4 not in rows -2 and +2).
    for (int dy = -2; dy <= 2; ++dy) {
      Set(-6, dy, 58);
      Set(6, dy, 60);
      Set(-5, dy, 54);
      Set(5, dy, 56);
      // In rows -2 and +2 the columns -4 and +4 already belong to regions 41 to 44. Setting them
      // again would put the position into two Members lists, so it would count in two averages.
      if (dy != -2 && dy != 2) {
        Set(-4, dy, 46);
        Set(4, dy, 48);
      }
    }
  }
  // Writes both views of the map, so each position may be set only once. At is indexed by row
  // first, and both coordinates are shifted by 6 to start at 0.
  void Set(int dx, int dy, int region) {
    At[static_cast<std::size_t>(dy + 6)][static_cast<std::size_t>(dx + 6)] = region;
    Members[static_cast<std::size_t>(region - 37)].push_back({dx, dy});
  }
};

// Built on the first call. The language makes this initialisation of a local static safe when
// several threads arrive at once, and afterwards the map is only read.
const TRegionMap &Regions() {
  static const TRegionMap map;
  return map;
}

} // namespace

int NNRegionAt(int dx, int dy) {
  if (dx < -6 || dx > 6 || dy < -6 || dy > 6)
    return -1;
  return Regions().At[static_cast<std::size_t>(dy + 6)][static_cast<std::size_t>(dx + 6)];
}

// Gives plain pointers to the slot's planes for fast reading. They are borrowed: once the slot is
// resized, replaced or freed they must be fetched again. A slot that is not in use gives the
// default value.
TNNPlanes NNPlanesOfSlot(int slot) {
  TNNPlanes p;
  if (!IsUsedSlot(slot))
    return p;
  const FIT &f = SlotImage[static_cast<std::size_t>(slot)];
  p.Width = f.Width;
  p.Height = f.Height;
  p.IsColor = f.IsColor;
  const std::size_t need =
      static_cast<std::size_t>(std::max(f.Width, 0)) * static_cast<std::size_t>(std::max(f.Height, 0));
  // A plane counts only when it holds at least Width * Height values. Slot planes are numbered
  // from 1, the pointers here from 0.
  for (int k = 0; k < 3; ++k)
    if (f.Planes[static_cast<std::size_t>(k + 1)].size() >= need && need > 0)
      p.Plane[k] = f.Planes[static_cast<std::size_t>(k + 1)].data();
  // Without a first plane the size becomes 0, which GatherNNInputs refuses. If only the second or
  // third is missing, the image is treated as grey.
  if (!p.Plane[0])
    p.Width = p.Height = 0;
  if (!p.Plane[1] || !p.Plane[2])
    p.IsColor = false;
  return p;
}

// Writes the inputs 0..inputCount for the pixel (x, y), each as (value - centre) / scale. The
// channel is brought into the range the image has. If the plane is missing or the pixel lies
// outside the image, in is left unchanged, so values of an earlier pixel would remain. The
// 20-input form uses neither fill nor limit.
void GatherNNInputs(const TNNPlanes &img, int channel, int x, int y, int inputCount, double centre, double scale,
                    bool limit, float fill, float *in) {
  const int w = img.Width, h = img.Height;
  const int ch = std::clamp(channel, 1, img.IsColor ? 3 : 1);
  const float *plane = img.Plane[ch - 1];
  if (!plane || w <= 0 || h <= 0 || x < 0 || y < 0 || x >= w || y >= h || inputCount < 0)
    return;
  const int last = std::min(inputCount, NNMaxInputs - 1);
  if (!(scale != 0.0) || !std::isfinite(scale))
    scale = 1.0; // a flat image: every difference is 0, and 0 it stays
  auto at = [&](const float *p, int px, int py) { return p[static_cast<std::size_t>(py) * w + px]; };
  auto norm = [&](double v) { return static_cast<float>((v - centre) / scale); };

  if (inputCount == 20) {
    // Each of these fills covers every position that can fall outside at that border, along with
    // some that are inside. The loop below then writes the inside ones, so only the outside ones
    // stay 0. The fills must therefore come first.
    if (y < 2)
      std::fill(in, in + 8, 0.0f);
    if (y > h - 3)
      std::fill(in + 13, in + 21, 0.0f);
    if (x < 2)
      std::fill(in, in + 19, 0.0f);
    if (x > w - 3)
      std::fill(in + 2, in + 21, 0.0f);
    for (int k = 0; k <= 20; ++k) {
      const int px = x + NNLayout5[static_cast<std::size_t>(k)].Dx, py = y + NNLayout5[static_cast<std::size_t>(k)].Dy;
      if (px >= 0 && px < w && py >= 0 && py < h)
        in[k] = norm(at(plane, px, py));
    }
    return;
  }

  // Everything starts as fill, so positions outside the image and no-data pixels can simply be
  // skipped below.
  std::fill(in, in + last + 1, fill);
  double bound = 0.0; // L of the limited inputs
  if (inputCount > 5) {
    const int positions = std::min(last, 36);
    if (limit) {
      // The nine inner positions are taken without a limit, and they set the limit for all others.
      // This loop must finish before any outer position is read.
      for (int k = 0; k <= std::min(positions, 8); ++k) {
        const int px = x + NNLayout7[static_cast<std::size_t>(k)].Dx,
                  py = y + NNLayout7[static_cast<std::size_t>(k)].Dy;
        if (px < 0 || px >= w || py < 0 || py >= h)
          continue;
        const float v = at(plane, px, py);
        if (!IsValid(v))
          continue;
        in[k] = norm(v);
        const bool diagonal =
            NNLayout7[static_cast<std::size_t>(k)].Dx != 0 && NNLayout7[static_cast<std::size_t>(k)].Dy != 0;
        // Diagonal differences count 1.41 times, about the ratio of their distance to that of a
        // side neighbour. With centre 100, a side neighbour of 110 gives 10 and a diagonal one of
        // 110 gives 14.1.
        const double d = std::fabs(static_cast<double>(v) - centre) * (diagonal ? 1.41 : 1.0);
        bound = std::max(bound, d);
      }
      // The limit is in pixel units, not yet divided by scale. A largest difference of 14.1 gives
      // 25.38, so with centre 100 an outer pixel of 200 enters as if it were 125.38. If all inner
      // pixels equal the centre, the limit is 0 and every outer input becomes 0.
      bound *= 1.8;
    }
    for (int k = limit ? 9 : 0; k <= positions; ++k) {
      const int px = x + NNLayout7[static_cast<std::size_t>(k)].Dx, py = y + NNLayout7[static_cast<std::size_t>(k)].Dy;
      if (px < 0 || px >= w || py < 0 || py >= h)
        continue;
      const float v = at(plane, px, py);
      if (!IsValid(v))
        continue;
      const double d = static_cast<double>(v) - centre;
      if (limit && std::fabs(d) > bound)
        in[k] = static_cast<float>((d > 0 ? bound : -bound) / scale);
      else
        in[k] = norm(v);
    }
  }

  // The colour values of the pixel itself: inputs 37 to 39 of the 40-input networks, or 0 to 2 of
  // the small colour networks. A grey image repeats its one plane, so the same network can run on
  // it.
  if (inputCount == 40 || inputCount < 5) {
    const int e = inputCount == 40 ? 37 : 0;
    in[e] = norm(at(img.Plane[0], x, y));
    if (img.IsColor) {
      in[e + 1] = norm(at(img.Plane[1], x, y));
      in[e + 2] = norm(at(img.Plane[2], x, y));
    } else {
      in[e + 1] = in[e];
      in[e + 2] = in[e];
    }
    // Tells the network which plane it is working on: -1, 0 or 1 for planes 1, 2 and 3.
    if (inputCount == 40)
      in[40] = static_cast<float>(ch - 2);
  }

  if (inputCount == 60) {
    const TRegionMap &map = Regions();
    for (int r = 0; r < 24; ++r) {
      double sum = 0.0;
      int count = 0;
      for (const TNNOffset &o : map.Members[static_cast<std::size_t>(r)]) {
        const int px = x + o.Dx, py = y + o.Dy;
        if (px < 0 || px >= w || py < 0 || py >= h)
          continue;
        const float v = at(plane, px, py);
        if (!IsValid(v))
          continue;
        sum += v;
        ++count;
      }
      // A region with no usable pixel keeps the fill value, which also avoids a division by zero.
      if (count == 0)
        continue;
      // The limit applies to the region's mean and not to its single pixels, so one extreme pixel
      // still takes full part in the average.
      const double d = sum / count - centre;
      in[37 + r] = static_cast<float>((limit && std::fabs(d) > bound ? (d > 0 ? bound : -bound) : d) / scale);
    }
  }
}

// ---- Files ----

std::string NNFileErrorText(const std::string &fileName) {
  // The loaders show this text both when a file cannot be read and when its contents are refused.
  return fileName + "\n" + "konnte nicht geöffnet werden!";
}

namespace {

// A bounds-checked little-endian reader over the bytes of a file.
class TByteReader {
public:
  // Keeps a reference and not a copy, so the string must outlive the reader.
  explicit TByteReader(const std::string &bytes) : data_(bytes) {}
  std::size_t Left() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  bool Int32(std::int32_t &v) { return Raw(&v, 4); }
  bool Double(double &v) { return Raw(&v, 8); }
  bool Singles(float *dst, std::size_t count) { return Raw(dst, count * 4); }
  // Rows of `width` floats from the file into rows of `stride` floats.
  bool Rows(float *dst, std::size_t rows, std::size_t width, std::size_t stride) {
    // The whole block is checked first, so either all rows are read or none, and the results of
    // the single reads need no test.
    if (rows * width * 4 > Left())
      return false;
    for (std::size_t r = 0; r < rows; ++r)
      Raw(dst + r * stride, width * 4);
    return true;
  }

private:
  // On failure neither dst nor the position changes, so a caller's preset value survives.
  // ParseNNWBytes relies on this for the optional active count.
  bool Raw(void *dst, std::size_t count) {
    if (count > Left())
      return false;
    std::memcpy(dst, data_.data() + pos_, count);
    pos_ += count;
    return true;
  }
  const std::string &data_;
  std::size_t pos_ = 0;
};

// The counterpart of TByteReader: it collects the file in memory, so the file is written in one go
// once all its bytes are ready.
class TByteWriter {
public:
  void Int32(std::int32_t v) { Raw(&v, 4); }
  void Double(double v) { Raw(&v, 8); }
  void Singles(const float *src, std::size_t count) { Raw(src, count * 4); }
  void Rows(const float *src, std::size_t rows, std::size_t width, std::size_t stride) {
    for (std::size_t r = 0; r < rows; ++r)
      Raw(src + r * stride, width * 4);
  }
  std::string Bytes;

private:
  void Raw(const void *src, std::size_t count) { Bytes.append(static_cast<const char *>(src), count); }
};

constexpr std::size_t TableBytes(std::size_t tables) {
  return tables * NNTableSize * 4;
}

// The weight block shared by all three formats: input rows, second layer, output weights.
bool ReadWeights(TByteReader &r, NeuralNetwork &net, std::size_t fileRowWidth) {
  const std::size_t neurons = static_cast<std::size_t>(net.NeuronCount) + 1;
  return r.Rows(net.InputWeights.data(), neurons, fileRowWidth, static_cast<std::size_t>(net.RowWidth)) &&
         r.Singles(net.HiddenWeights.data(), neurons * NNSecondLayerSize) &&
         r.Singles(net.OutputWeights.data(), NNSecondLayerSize * NNOutputCount);
}

// Must write in the order in which ReadWeights reads. Only fileRowWidth floats of each input row
// go into the file, whatever the row width in memory.
void WriteWeights(TByteWriter &w, const NeuralNetwork &net, std::size_t fileRowWidth) {
  const std::size_t neurons = static_cast<std::size_t>(net.NeuronCount) + 1;
  w.Rows(net.InputWeights.data(), neurons, fileRowWidth, static_cast<std::size_t>(net.RowWidth));
  w.Singles(net.HiddenWeights.data(), neurons * NNSecondLayerSize);
  w.Singles(net.OutputWeights.data(), NNSecondLayerSize * NNOutputCount);
}

// The arrays must already have their size from AllocateNetwork. A .nnw file carries no
// second-layer offsets, and these then stay 0.
bool ReadOffsets(TByteReader &r, NeuralNetwork &net, bool secondLayer) {
  const std::size_t neurons = static_cast<std::size_t>(net.NeuronCount) + 1;
  return r.Singles(net.Offsets.Layer1.data(), neurons) &&
         (!secondLayer || r.Singles(net.Offsets.Layer2.data(), NNSecondLayerSize)) &&
         r.Singles(net.Offsets.Output.data(), NNOutputCount);
}

// The first-layer offsets are brought to exactly NeuronCount + 1 values, padded with 0 or cut,
// because the reader derives their number from the neuron count.
void WriteOffsets(TByteWriter &w, const NeuralNetwork &net, bool secondLayer) {
  const std::size_t neurons = static_cast<std::size_t>(net.NeuronCount) + 1;
  std::vector<float> first(neurons, 0.0f);
  std::copy_n(net.Offsets.Layer1.begin(), std::min(neurons, net.Offsets.Layer1.size()), first.begin());
  w.Singles(first.data(), neurons);
  if (secondLayer)
    w.Singles(net.Offsets.Layer2.data(), NNSecondLayerSize);
  w.Singles(net.Offsets.Output.data(), NNOutputCount);
}

// The tables: the 21 second-layer tables, then the first-layer tables unless the file
// ends before them. Every present set must be complete.
bool ReadTables(TByteReader &r, NeuralNetwork &net) {
  if (!r.Singles(net.Layer2Tables.data(), TableBytes(NNSecondLayerSize) / 4))
    return false;
  // Without first-layer tables in the file the network keeps the tanh tables it got from
  // AllocateNetwork.
  if (r.AtEnd())
    return true;
  return r.Singles(net.Layer1Tables.data(), TableBytes(static_cast<std::size_t>(net.NeuronCount) + 1) / 4);
}

void WriteTables(TByteWriter &w, const NeuralNetwork &net) {
  w.Singles(net.Layer2Tables.data(), TableBytes(NNSecondLayerSize) / 4);
  w.Singles(net.Layer1Tables.data(), TableBytes(static_cast<std::size_t>(net.NeuronCount) + 1) / 4);
}

// Every weight, offset, table value and the learning rate of a network read from a file
// is a finite number: one NaN or infinity would make every output of the network NaN.
bool AllFinite(const float *p, std::size_t n) {
  return std::all_of(p, p + n, [](float v) { return std::isfinite(v); });
}
bool NetworkIsFinite(const NeuralNetwork &net) {
  const auto finite = [](const auto &values) { return AllFinite(values.data(), values.size()); };
  return std::isfinite(net.NNLearningRate) && finite(net.InputWeights) && finite(net.HiddenWeights) &&
         finite(net.OutputWeights) && finite(net.Offsets.Layer1) && finite(net.Offsets.Layer2) &&
         finite(net.Offsets.Output) && finite(net.Layer1Tables) && finite(net.Layer2Tables);
}

// Checks the fixed part of the layout against the file before the arrays are allocated.
bool FitsFile(const TByteReader &r, std::int64_t n, std::size_t fileRowWidth, std::size_t tail) {
  const std::size_t neurons = static_cast<std::size_t>(n) + 1;
  const std::size_t need =
      neurons * (fileRowWidth + NNSecondLayerSize) * 4 + NNSecondLayerSize * NNOutputCount * 4 + tail;
  // The neuron count has been checked against its range before, so the sum cannot overflow. With
  // 36 neurons and rows of 37 the input weights alone need 37 * 37 * 4 = 5476 bytes.
  return need <= r.Left();
}

// Networks never come near this size (1001 neurons with tables take some 17 MB).
constexpr std::uintmax_t MaxNetworkFileBytes = 64u << 20;

// Opened at its end so that tellg gives the size before any memory is taken. An empty file is read
// successfully and is then refused by the parser at its first number.
bool ReadFileBytes(const std::string &fileName, std::string &bytes) {
  std::ifstream f(fileName, std::ios::binary | std::ios::ate);
  if (!f)
    return false;
  const std::streamoff size = f.tellg();
  if (size < 0 || static_cast<std::uintmax_t>(size) > MaxNetworkFileBytes)
    return false;
  bytes.resize(static_cast<std::size_t>(size));
  f.seekg(0);
  return static_cast<bool>(f.read(bytes.data(), size));
}

void Install(NeuralNetwork &&net) {
  Network = std::move(net);
  NNState.Fit(Network);
}

} // namespace

// Reads a filter file, whose first number decides the form: negative is an old type 3 file, 1 to 8
// a type followed by the count, and 9 or more a bare count of a type 1 network. net is reset at
// the start and may be half filled when false is returned, so it must not be used then.
bool ParseNNFilterBytes(const std::string &bytes, NeuralNetwork &net) {
  TByteReader r(bytes);
  net = NeuralNetwork{};
  net.SavedPhase1Rate = net.Phase2Rate = 0.1;
  net.NNNetworkType = 1;
  net.NNTrainingPhase = 1;
  net.HiddenCount2 = 20;
  std::int32_t first = 0;
  if (!r.Int32(first))
    return false;
  std::int64_t value = first;
  std::int64_t n = 0;
  int type = 1;
  int phase = 1;
  if (value < 0) {
    // The old form: a negated count (plus 1000 per phase step) and type 3.
    value = -value;
    type = 3;
    if (value > 5000)
      return false;
    // -2036 becomes 2036, then 1036, then 36 neurons. Exactly 1000 stays 1000, because it is a
    // valid remainder.
    while (value > 1000)
      value -= 1000;
    n = value;
  } else if (value < 9) {
    type = static_cast<int>(value);
    std::int32_t count = 0;
    if (!r.Int32(count))
      return false;
    n = count;
    // 8 is followed by the count and then by the real type, so the count has been read before the
    // type is known.
    if (type == 8) {
      std::int32_t real = 0;
      if (!r.Int32(real))
        return false;
      type = real;
      phase = 3;
    }
  } else {
    n = value;
  }
  if (!NNTypeKnown(type) || n < NNMinNeuronCount || n > NNMaxNeuronCount)
    return false;
  const int inputCount = NNTypeInputs(type);
  const std::size_t fileRowWidth = inputCount > 36 ? 61 : 37;
  if (!FitsFile(r, n, fileRowWidth, 8 + 4))
    return false;
  AllocateNetwork(net, static_cast<int>(n), inputCount);
  net.NNNetworkType = type;
  net.HiddenCount2 = inputCount == 2 ? 2 : 20;
  std::int32_t active = 0;
  if (!ReadWeights(r, net, fileRowWidth) || !r.Double(net.NNLearningRate) || !r.Int32(active))
    return false;
  // An active count below 9 or above the neuron count is not an error but means all neurons.
  net.ActiveNeurons = active > n || active < 9 ? static_cast<int>(n) : active;

  // The remaining length tells what follows, since the header has no field for it: under 5000
  // bytes is an offset block alone, over 100000 is offsets and then tables. It is taken before the
  // offsets are read, because the test for tables below needs the full length.
  const std::size_t rest = r.Left();
  if (!r.AtEnd() && (rest < 5000 || rest > 100000)) {
    if (!ReadOffsets(r, net, true))
      return false;
    SaveOffsets(net, net.OffsetCopyA);
    SaveOffsets(net, net.OffsetCopyB);
  }
  // One-hidden-layer types carry the 8 header even without tables, so for them only the length
  // shows whether tables follow. For the other types the 8 promises tables, and a file without
  // them is refused.
  if (rest > 100000 || (phase > 1 && type < 10)) {
    if (!ReadTables(r, net))
      return false;
    net.NNTrainingPhase = 3;
  } else {
    net.NNTrainingPhase = 1;
    net.SavedPhase1Rate = net.NNLearningRate;
  }
  return NetworkIsFinite(net);
}

// Writes the form that ParseNNFilterBytes reads back. With demosaic the header says type 2
// whatever type the network has. Networks with tables or one hidden layer get the 8 header with
// their real type as third number.
std::string NNFilterBytes(const NeuralNetwork &net, bool demosaic) {
  TByteWriter w;
  const int n = net.NeuronCount;
  const bool tables = net.NNTrainingPhase > 1;
  if (demosaic) {
    w.Int32(2);
    w.Int32(n);
  } else if (tables || net.OneHiddenLayer()) {
    w.Int32(8);
    w.Int32(n);
    w.Int32(net.NNNetworkType);
  } else {
    w.Int32(net.NNNetworkType);
    w.Int32(n);
  }
  WriteWeights(w, net, net.InputCount > 36 ? 61 : 37);
  w.Double(net.NNLearningRate);
  w.Int32(net.ActiveNeurons);
  // The reader expects the offset block before the tables whatever the type, so a type 1
  // or 2 network with tables writes its (zero) offsets too.
  if (demosaic || net.NNNetworkType > 2 || tables)
    WriteOffsets(w, net, true);
  if (tables)
    WriteTables(w, net);
  return std::move(w.Bytes);
}

// Reads a .nnw file, whose first number packs neuron count, input count and kind together. For 36
// neurons: 36 means 20 inputs, 1036 means 60, -36 means 36, -1036 and -2036 mean 36 and 60 inputs
// with tables, and -3036 and -4036 mean one hidden layer with 36 and 60 inputs. As in the filter
// parser, net is unusable after false.
bool ParseNNWBytes(const std::string &bytes, NeuralNetwork &net, bool *activeFieldPresent) {
  TByteReader r(bytes);
  net = NeuralNetwork{};
  std::int32_t h = 0;
  if (!r.Int32(h))
    return false;
  std::int64_t n = 0;
  int inputCount = 36, type = 3;
  bool tablesAnnounced = false; // a two-layer count word of phase 2 or 3
  if (h > 1000) {
    n = static_cast<std::int64_t>(h) - 1000;
    inputCount = 60;
    type = 4;
  } else if (h >= 0) {
    n = h;
    inputCount = 20;
  } else {
    std::int64_t m = -static_cast<std::int64_t>(h);
    if (m > 5000) // beyond the largest count word a writer makes
      return false;
    // The comparisons are strict because a count of exactly 1000 is possible: -2000 is 1000
    // neurons with tables, not 0 neurons of the next kind.
    if (m > 4000) {
      inputCount = 60;
      type = 14;
    } else if (m > 3000) {
      type = 13;
    } else if (m > 2000) {
      inputCount = 60;
      type = 4;
      tablesAnnounced = true;
    } else if (m > 1000) {
      tablesAnnounced = true;
    }
    while (m > 1000)
      m -= 1000;
    n = m;
  }
  if (n < NNMinNeuronCount || n > NNMaxNeuronCount)
    return false;
  const std::size_t fileRowWidth = inputCount == 60 ? 61 : static_cast<std::size_t>(inputCount) + 1;
  if (!FitsFile(r, n, fileRowWidth, 16))
    return false;
  AllocateNetwork(net, static_cast<int>(n), inputCount);
  net.NNNetworkType = type;
  net.HiddenCount2 = 20;
  // Read only to step over its 8 bytes; the value is not used.
  double reserved = 0.0;
  if (!ReadWeights(r, net, fileRowWidth) || !r.Double(reserved) || !r.Double(net.NNLearningRate))
    return false;
  std::int32_t active = static_cast<std::int32_t>(n);
  // The active count may be missing at the end of the file; then all neurons are active. Only the
  // one-hidden-layer types need it, since their offsets follow it.
  const bool present = r.Int32(active);
  if (activeFieldPresent)
    *activeFieldPresent = present;
  net.ActiveNeurons = !present || active < 10 || active > n ? static_cast<int>(n) : active;
  if (type > 10) {
    if (!present || !ReadOffsets(r, net, false))
      return false;
  }
  net.NNTrainingPhase = 1;
  // The count word of a one-hidden-layer network does not say whether tables follow, so there the
  // remaining length decides.
  if (r.Left() >= 100001 || tablesAnnounced) {
    if (!ReadTables(r, net))
      return false;
    net.NNTrainingPhase = type > 10 ? 2 : 3;
  }
  // These two rates are not stored in the file and start at fixed values.
  net.SavedPhase1Rate = net.Phase2Rate = 0.1;
  return NetworkIsFinite(net);
}

std::string NNWBytes(const NeuralNetwork &net) {
  TByteWriter w;
  const int n = net.NeuronCount;
  const bool wide = net.InputCount == 60;
  const bool tables = net.NNTrainingPhase > 1;
  // The offsets of 1000 to 4000 are those that ParseNNWBytes takes apart again, so both must be
  // changed together. 36 neurons with 60 inputs and tables give -2036.
  std::int32_t h;
  if (net.InputCount == 20)
    h = n;
  else if (net.OneHiddenLayer())
    h = -n - (wide ? 4000 : 3000);
  else if (tables)
    h = -n - (wide ? 2000 : 1000);
  else
    h = wide ? n + 1000 : -n;
  w.Int32(h);
  WriteWeights(w, net, wide ? 61 : static_cast<std::size_t>(net.InputCount) + 1);
  w.Double(NNReservedDouble);
  w.Double(net.NNLearningRate);
  w.Int32(net.ActiveNeurons);
  if (net.OneHiddenLayer())
    WriteOffsets(w, net, false);
  if (tables)
    WriteTables(w, net);
  return std::move(w.Bytes);
}

// Parses into a local network and installs it only when everything was read, so after a failure
// Network and the three results are unchanged and the message has been shown.
bool LoadNNFilterFile(const std::string &fileName, int &neuronCount, int &activeNeurons, int &inputCount) {
  std::string bytes;
  NeuralNetwork net;
  if (!ReadFileBytes(fileName, bytes) || !ParseNNFilterBytes(bytes, net)) {
    MessageDialog(NNFileErrorText(fileName), DialogKind::Error);
    return false;
  }
  // Taken before Install, because the move leaves net without usable contents.
  neuronCount = net.NeuronCount;
  activeNeurons = net.ActiveNeurons;
  inputCount = net.InputCount;
  Install(std::move(net));
  return true;
}

// Loads an x2 network in the same way as LoadNNFilterFile; the caller finds its sizes in Network.
bool LoadNNWFile(const std::string &fileName) {
  std::string bytes;
  NeuralNetwork net;
  if (!ReadFileBytes(fileName, bytes) || !ParseNNWBytes(bytes, net)) {
    MessageDialog(NNFileErrorText(fileName), DialogKind::Error);
    return false;
  }
  Install(std::move(net));
  return true;
}

// Refuses a network with too few neurons, such as one that was never set up, before the target
// file is touched. The learning rate and active count are stored along with the weights.
bool WriteNNFilterFile(const std::string &fileName, const NeuralNetwork &net, bool demosaic) {
  if (net.NeuronCount < NNMinNeuronCount)
    return false;
  return WriteFileReplacing(fileName, NNFilterBytes(net, demosaic));
}

bool WriteNNWFile(const std::string &fileName, const NeuralNetwork &net) {
  // The count word can only tell 20, 36 and 60 inputs apart.
  if (net.NeuronCount < NNMinNeuronCount || (net.InputCount != 20 && net.InputCount != 36 && net.InputCount != 60))
    return false;
  return WriteFileReplacing(fileName, NNWBytes(net));
}

} // namespace quenlith
