#pragma once
// The program's one multilayer perceptron: its arrays, the activation (the tanh table or
// learned per-neuron tables), the gathering of a pixel neighbourhood into the input vector,
// the forward pass, and the readers and writers of the network files .nnw (x2 enlargement),
// .nnf (universal filters) and .nnb (demosaicing).
//
// There is exactly one network in memory, `Network`; a load builds a complete network in a
// temporary object and installs it whole only when every part was read, so a failed load
// leaves the previous network as it was and a partly read network is never run.
//
// The forward pass keeps its per-position values (inputs, layer outputs, the table indices
// the back-propagation needs) in a TNNWorkspace, so whole-image loops can run one workspace
// per band on every core while the network itself is only read. `NNState` is the workspace
// of the user-interface thread (the commands' and the training's current sample).
#include "core/Slots.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr int NNMaxNeuronCount = 1000; // n: the first layer has neurons 0..n
inline constexpr int NNMinNeuronCount = 1;    // smallest n a file may declare
inline constexpr int NNMaxInputs = 61;        // inputs 0..60
inline constexpr int NNSecondLayerSize = 21;  // second-layer neurons 0..20
inline constexpr int NNOutputCount = 4;
inline constexpr int NNTableSize = 4001; // entry k: activation at (k - 2000) / 1000
inline constexpr int NNTableCentre = 2000;
inline constexpr int NNNoTableIndex = 3000; // index store of a sum outside +-2
inline constexpr float NNLinearTail = 0.8240275836f;
inline constexpr double NNReservedDouble = 100000.0;

// Neuron offsets of all three layers; the network keeps the live set and two saved copies.
struct TNNOffsets {
  std::vector<float> Layer1; // n + 1 values
  std::array<float, NNSecondLayerSize> Layer2{};
  std::array<float, NNOutputCount> Output{};
};

struct NeuralNetwork {
  // Shape. Type: 1, 2, 3, 4, 6, 7 two hidden layers; +10 one hidden layer (see NNTypeInputs).
  std::int32_t NNNetworkType = 3;
  int InputCount = 36;   // index of the last input
  int NeuronCount = 0;   // n; 0 = no network
  int ActiveNeurons = 0; // last first-layer neuron that takes part
  int HiddenCount2 = 20; // index of the last second-layer neuron
  int RowWidth = 37;     // stride of an input-weight row: 37 for InputCount <= 36, else 61

  std::vector<float> InputWeights;  // (n + 1) rows of RowWidth
  std::vector<float> HiddenWeights; // (n + 1) rows of 21: [i * 21 + j] neuron i to j
  std::vector<float> OutputWeights; // 21 rows of 4: [j * 4 + k]

  TNNOffsets Offsets;
  TNNOffsets OffsetCopyA;
  TNNOffsets OffsetCopyB;

  std::vector<float> Layer1Tables; // (n + 1) tables of 4001
  std::vector<float> Layer2Tables; // 21 tables of 4001

  double NNLearningRate = 0.1;
  int NNTrainingPhase = 1; // 1 weights, 2 first-layer tables, 3 second-layer tables
  double SavedPhase1Rate = 0.1;
  double Phase2Rate = 0.1;

  bool OneHiddenLayer() const { return NNNetworkType >= 10; }
  bool UsesTables() const { return NNTrainingPhase > 1; }
  float *InputRow(int i) { return InputWeights.data() + static_cast<std::size_t>(i) * RowWidth; }
  const float *InputRow(int i) const { return InputWeights.data() + static_cast<std::size_t>(i) * RowWidth; }
  float *Layer1Table(int i) { return Layer1Tables.data() + static_cast<std::size_t>(i) * NNTableSize; }
  const float *Layer1Table(int i) const { return Layer1Tables.data() + static_cast<std::size_t>(i) * NNTableSize; }
  float *Layer2Table(int j) { return Layer2Tables.data() + static_cast<std::size_t>(j) * NNTableSize; }
  const float *Layer2Table(int j) const { return Layer2Tables.data() + static_cast<std::size_t>(j) * NNTableSize; }
};

// The per-position state of a forward pass and of a learning step.
struct TNNWorkspace {
  std::array<float, NNMaxInputs> NNInputs{};
  std::vector<float> Layer1Outputs; // n + 1
  std::array<float, NNSecondLayerSize> Layer2Outputs{};
  std::array<float, NNOutputCount> NNOutputs{};
  std::array<float, NNOutputCount> NNTargets{};
  std::vector<int> Layer1Index; // table index of the last pass that used tables, or 3000
  std::array<int, NNSecondLayerSize> Layer2Index{};
  // Deltas of the learning step.
  std::array<float, NNOutputCount> OutputDeltas{};
  std::array<float, NNSecondLayerSize> Layer2Deltas{};
  std::vector<float> Layer1Deltas;
  // Sizes the per-neuron arrays for a network (no-op when they fit).
  void Fit(const NeuralNetwork &net);
};

extern NeuralNetwork Network;
extern TNNWorkspace NNState;

// ---- Shape ----
// The input count (index of the last input) a network type reads: 4, 14 -> 60; 6, 16 -> 40;
// 7, 17 -> 2; every other type 36. False for a type no file may hold (allowed: 1, 2, 3, 4,
// 6, 7, 13, 14, 16, 17).
bool NNTypeKnown(int type);
int NNTypeInputs(int type);
inline int NNRowWidthFor(int inputCount) {
  return inputCount <= 36 ? 37 : 61;
}

// ---- Random numbers ----
// The one generator of the networks: initial weights and every draw of the training.
// Seeded from the clock by the program and from a fixed seed by tests, so a fixed seed
// gives the same network and the same training.
void SeedNNRandom(std::uint64_t seed);
void SeedNNRandomFromClock();
// Uniform integer 0..n-1 (0 for n <= 0).
int NNRandom(int n);
// Uniform in [0, 1).
double NNRandomUnit();

// ---- Activation ----
// f(s): linear tails 0.07 s -+ 0.8240275836 beyond +-2; inside, TanhTable at round(1000 s)
// with halves to even, odd-symmetric. A NaN sum gives NaN and never indexes a table.
float NNActivation(float s);
// The same with a neuron's learned table; *index gets round(1000 s) inside +-2 (both ends
// included), else 3000.
float NNActivationTable(float s, const float *table, int *index);

// ---- Building ----
// InitNetworkWeights: a new random network of n + 1 first-layer neurons (rows 37 wide for
// inputCount < 37, else 61): tables tanh, offsets 0, every weight uniform in
// [-W/2, W/2) with W = NetInitRandom ("Netzwerkini"), phase 1, HiddenCount2 20 (2 for
// 2-input colour networks), SavedPhase1Rate and Phase2Rate 0.1. The generator is seeded
// from seed, or from the clock without one. The type is set from the input count and
// oneLayer (3/4/6/7, +10); callers that need type 1 or 2 set it afterwards. The learning
// rate is left as the caller sets it. False (network unchanged) for n outside 1..1000.
bool InitNetworkWeights(int neuronCount, int activeNeurons, int inputCount, bool oneLayer = false,
                        std::optional<std::uint64_t> seed = std::nullopt);
// The built-in x2 network: type 3, 36 inputs, n = 36, phase 1, all 37 neurons active.
void LoadBuiltinX2Network();
void ResetLayer1Activations(NeuralNetwork &net);
void ResetLayer2Activations(NeuralNetwork &net);
inline void ResetLayer1Activations() {
  ResetLayer1Activations(Network);
}
inline void ResetLayer2Activations() {
  ResetLayer2Activations(Network);
}
// Offsets: clear, save to / restore from copy A or B (a save grows the copy to the live
// length, a restore grows the live first-layer offsets to the copy's length).
void ClearNeuronOffsets(NeuralNetwork &net);
void SaveOffsets(NeuralNetwork &net, TNNOffsets &copy);
void RestoreOffsets(NeuralNetwork &net, const TNNOffsets &copy);

// ---- Forward pass ----
// NNForward: the network on ws.NNInputs (first-layer neurons 0..lastNeuron) into
// ws.NNOutputs; tables when the phase is above 1; offsets added when withOffsets; the
// residual completion for 20 inputs always and for the 7 x 7 layouts when residual is set.
// The sums run four products at a time when UseSSE is on; the plain twin adds in the same
// order, so both give the same bits. lastNeuron is clamped to 0..n.
void NNForward(const NeuralNetwork &net, TNNWorkspace &ws, int inputCount, int lastNeuron, bool residual,
               bool withOffsets);
inline void NNForward(int inputCount, int lastNeuron, bool residual, bool withOffsets) {
  NNForward(Network, NNState, inputCount, lastNeuron, residual, withOffsets);
}
// The 20-input one-hidden-layer pass of the self-training x2 command: inputs made relative
// to the centre, no tables, no offsets, residual completion around the centre value.
void NNForwardSingleLayer(const NeuralNetwork &net, TNNWorkspace &ws, int lastNeuron);
inline void NNForwardSingleLayer(int lastNeuron) {
  NNForwardSingleLayer(Network, NNState, lastNeuron);
}

// Dot product of count floats: four lanes over the first 4 * (count / 4) products, the
// lanes added as (l0 + l1) + (l2 + l3), then the rest one by one. Both twins, same bits.
float NNDotPlain(const float *a, const float *b, int count);
float NNDotSse(const float *a, const float *b, int count);
// acc[j] += h * row[j] for j = 0..count-1 (each lane in the order of the calls).
void NNAxpyPlain(float *acc, const float *row, float h, int count);
void NNAxpySse(float *acc, const float *row, float h, int count);
// The layer kernels. NNDotRows: sums[i] = NNDot(rows + i * stride, x, count) for
// i < rowCount (the SSE twin runs four rows side by side). NNSumRows: acc[j] = the sum of
// h[i] * rows[i * stride + j] from 0, for i = 0..rowCount-1 in order, j < width (the SSE
// twin keeps the columns in registers).
void NNDotRowsPlain(const float *rows, int stride, int rowCount, const float *x, int count, float *sums);
void NNDotRowsSse(const float *rows, int stride, int rowCount, const float *x, int count, float *sums);
void NNSumRowsPlain(const float *rows, int stride, const float *h, int rowCount, float *acc, int width);
void NNSumRowsSse(const float *rows, int stride, const float *h, int rowCount, float *acc, int width);
// The learning step's weight update: w[k] := clip(w[k] + step * x[k]) to -1..1 (NaN stays).
void NNUpdateRowPlain(float *w, const float *x, float step, int count);
void NNUpdateRowSse(float *w, const float *x, float step, int count);
// The activation of a row of sums in place (no tables): v[i] = NNActivation(v[i]).
void NNActivateRowPlain(float *v, int count);
void NNActivateRowSse(float *v, int count);
// TanhTable on both sides of 0: entry 2000 + i = tanh(i / 1000), 2000 - i its negative.
const float *NNSignedTanhTable();
// True when the network sums take their SSE twins (UseSSE, not forced plain).
bool NNUseSse();

// ---- Inputs ----
// One to three planes of an image as the gathering reads them.
struct TNNPlanes {
  const float *Plane[3] = {nullptr, nullptr, nullptr};
  int Width = 0;
  int Height = 0;
  bool IsColor = false;
};
TNNPlanes NNPlanesOfSlot(int slot);
// GatherNNInputs: fills inputs 0..inputCount from the neighbourhood of (x, y) of plane
// channel (1..3): the 5 x 5 layout for 20 inputs (groups zeroed at the borders, values
// taken as they are), the 7 x 7 layout otherwise (outside or invalid positions keep fill;
// with limit, outer values are limited to 1.8 times the largest inner deviation), the
// colour inputs for 40 and 2 inputs, the 24 region means for 60 inputs. A normalised value
// is (v - centre) / scale; a scale of 0 (a flat image) or not finite counts as 1, so the
// inputs stay finite.
void GatherNNInputs(const TNNPlanes &img, int channel, int x, int y, int inputCount, double centre, double scale,
                    bool limit, float fill, float *inputs);
inline void GatherNNInputs(int slot, int channel, int x, int y, int inputCount, double centre, double scale, bool limit,
                           float fill) {
  GatherNNInputs(NNPlanesOfSlot(slot), channel, x, y, inputCount, centre, scale, limit, fill, NNState.NNInputs.data());
}
// (column, row) offsets of the positions 0..36 of the 7 x 7 layout and 0..20 of the 5 x 5.
struct TNNOffset {
  int Dx, Dy;
};
extern const std::array<TNNOffset, 37> NNLayout7;
extern const std::array<TNNOffset, 21> NNLayout5;
// The 37 positions the neural demosaicing and its training read around a red or blue site
// (.nnb networks and demosaicing .nnf networks are made to it). Positions 0..20 are those of
// NNLayout7; the outer ones differ: rows -3 and +3 at columns -2, 0, +2, and columns -3 and
// +3 at rows -2, 0, +2.
extern const std::array<TNNOffset, 37> NNDemosaicLayout;
// The region (37..60) of the position (dx, dy), -1 for none (|dx|, |dy| <= 6).
int NNRegionAt(int dx, int dy);

// ---- Files ----
// The message of a network file that cannot be read: "<file>" line break
// "konnte nicht geöffnet werden!".
std::string NNFileErrorText(const std::string &fileName);
// Parsers: build the network from bytes, never touching `Network`. False for an unknown
// type, a count outside 1..1000, or bytes that end inside a required part.
bool ParseNNFilterBytes(const std::string &bytes, NeuralNetwork &net);
// The .nnw: on success *activeFieldPresent tells whether the active-neuron field was there.
bool ParseNNWBytes(const std::string &bytes, NeuralNetwork &net, bool *activeFieldPresent = nullptr);
std::string NNFilterBytes(const NeuralNetwork &net, bool demosaic);
std::string NNWBytes(const NeuralNetwork &net);

// LoadNNFilterFile: reads a .nnf or .nnb (and their older forms) and installs it; on
// failure shows the message and leaves the previous network in place.
bool LoadNNFilterFile(const std::string &fileName, int &neuronCount, int &activeNeurons, int &inputCount);
// Reads a .nnw and installs it. A missing active-neuron field, or one outside 10..n, gives
// n. On failure the message and false; the previous network stays.
bool LoadNNWFile(const std::string &fileName);
// Writers (through a temporary file renamed over the target): false when it fails, and for
// a .nnw of other than 20, 36 or 60 inputs (its count word cannot tell them).
bool WriteNNFilterFile(const std::string &fileName, const NeuralNetwork &net, bool demosaic);
bool WriteNNWFile(const std::string &fileName, const NeuralNetwork &net);

} // namespace quenlith
