#pragma once
// The engine side of the three training commands: the x2 network (.nnw), the universal
// filter (.nnf) and the demosaicing network (.nnb). It reads the answers of the
// new-network boxes, refuses unusable images before anything is created, builds the
// universal filter's training pairs (its sample step, rendering and RMSE for the training
// loop) and writes the trained network.
//
// A training may run for hours, so its result is never lost: the file is replaced only
// when the new one is complete (a stopped or failed write leaves the previous file as it
// was), and a write that fails leaves the network in memory, so the command can offer
// another name.
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlith {

enum class TTrainedNetworkKind { X2, Filter, Demosaic };

// ---- The new-network boxes ----
// "Filter zum Verkleinern: Bikubisch(0), Lancszos(1), Box(2), eigenes verkleinertes
// Bild(3)?": "1", "2", "3" select their method, anything else the bicubic kernel (0).
int X2HalvingMethodAnswer(const std::string &answer);
// "Anzahl der Eingänge: (37 oder 61)": above 37 gives the 61-input layout (InputCount 60),
// anything else (a non-number too) 36.
int InputCountAnswer(const std::string &answer);
// "1 or 2 hidden layer?" and "1 oder 2 Layer (neuronale Schichten)?": "1" is one layer.
bool OneLayerAnswer(const std::string &answer);
// "Neuronenanzahl eingeben: (21-200)" of the x2 network: n = value - 1; n under 9 or above
// 999 (or a non-number) gives 0, so that nothing is trained or written.
int X2NeuronCountAnswer(const std::string &answer);
// The same box of the universal and demosaic filters: n = value - 1 limited to 9..1000;
// a non-number gives 0 (no network).
int FilterNeuronCountAnswer(const std::string &answer);
// The first-layer neurons a new network starts with.
inline int NewNetworkActiveNeurons(int neuronCount) {
  return neuronCount < 30 ? neuronCount : 30;
}

// What the new-network boxes of a command settled: no network (NeuronCount 0) when a box
// was cancelled or the x2 count is out of its range.
struct TNewNetworkPlan {
  int NeuronCount = 0;
  int InputCount = 36;
  bool OneLayer = false;
};
inline constexpr const char *NewNetworkCaption = "Neues Netzwerk";
// The x2 network: inputs (37 or 61), one or two hidden layers, neurons (21-200).
TNewNetworkPlan AskNewX2Network();
// The universal filter: for a colour input first whether colours are to be changed
// (Yes/No/Cancel; yes gives the colour inputs, 40 or the 2 of an RGB network), then the
// inputs, the layers (a 2-input network has one without asking) and the neurons (10-200).
TNewNetworkPlan AskNewUniversalFilter(bool colourInput);
// The demosaicing network: the neurons (21-200).
TNewNetworkPlan AskNewDemosaicNetwork();
// Creates the planned network with the rate; two-layer networks skip the automatic decrease
// for their first holdOff epochs. False when the plan holds no network.
bool CreatePlannedNetwork(const TNewNetworkPlan &plan, double rate, int holdOff,
                          std::optional<std::uint64_t> seed = std::nullopt);

// ---- Refusals (empty: the images can be trained on) ----
// An image the sampling cannot use: narrower or lower than the training window needs, or
// flat (no range). The x2 training samples the halved source, so its source needs twice
// the size.
std::string TrainingImageRefusal(int width, int height, double range, bool halved);
// The universal filter: the target image must exist and be at least the input's size.
std::string UniversalTargetRefusal(bool haveTarget, int width, int height, int targetWidth, int targetHeight);
// The demosaic training needs a colour image.
std::string DemosaicSourceRefusal(bool isColour);
// A network file the x2 training cannot continue: one that does not load as a .nnw, and
// one whose count word declares the layout explicitly (a positive count), which the x2
// enlargement reads with another input layout than the training would. Empty when it can.
std::string X2ContinueRefusal(const std::string &bytes, const std::string &fileName);

// ---- Writing ----
// Writes the network in memory as the kind's file, replacing the file only when the new
// one is complete. Empty on success, else the message naming the file; the network in
// memory is never changed, so another name can be tried.
std::string SaveTrainedNetwork(TTrainedNetworkKind kind, const std::string &fileName,
                               const NeuralNetwork &net = Network);

// Writes the trained network, and as long as that fails: the message naming the file and
// the question whether to save it under another name; yes asks askNewName for one (an
// empty answer asks the question again), no gives the network up. Returns the file
// written, empty when the user gave up. The network in memory is never changed.
std::string SaveTrainedNetworkAsking(TTrainedNetworkKind kind, const std::string &fileName,
                                     const std::function<std::string(const std::string &failed)> &askNewName);
inline constexpr const char *SaveElsewhereQuestion = "Unter einem anderen Namen speichern?";

// ---- The universal filter ----
// The training pairs of an input and a target image (at least the input's size). Grey
// networks (types 3, 4, 13, 14) learn on grey images: per drawn position the 7 x 7
// neighbourhood of the input around its centre and the 2 x 2 block of the target, both in
// the drawn rotated or mirrored frame. The colour types learn on colour images: types 6
// and 16 one drawn plane at a time (the pixel's three colours among the inputs, all four
// targets the target's pixel in that plane), types 7 and 17 the three colours of one pixel
// at once (no rotation, no activity weighting). The result planes (the input's size) get
// the sample's outputs while "Bild gut berechnen" is off, and the whole image at an epoch
// end that renders, written as the filter command writes them.
class TUniversalFilterTrainer {
public:
  // Grey input, target and result planes.
  TUniversalFilterTrainer(const TNNPlanes &input, const float *target, int targetWidth, float *result);
  // Colour (or grey) input and target; result holds one plane per input plane.
  // brightnessPlane (1..3) is the plane the activity of a colour input is measured in.
  TUniversalFilterTrainer(const TNNPlanes &input, const TNNPlanes &target, float *const result[3],
                          int brightnessPlane = 1);
  TNNTrainingJob Job();
  bool Sample(const TNNSampleDraw &draw);
  bool Render();
  double Rmse() const;
  double Mid() const { return mid_; }
  double Scale() const { return scale_; }
  // max - min of the input (0 for a flat one; the scale then counts as 1).
  double Range() const { return range_; }
  bool ColourInput() const { return colour_; }

private:
  double Centre(int x, int y) const;
  double PixelCentre(int plane, int x, int y, int type) const;
  void WritePixel(int plane, std::size_t i, const float *outputs, double centre, int type);
  int RenderedPlanes(const NeuralNetwork &net) const;
  TNNPlanes input_, target_;
  int targetWidth_;
  float *result_[3] = {nullptr, nullptr, nullptr};
  bool colour_ = false;
  double mid_ = 0.0, scale_ = 1.0, range_ = 0.0;
  std::vector<std::uint8_t> activity_;
};
// The universal filter types that learn on colour images (no grey conversion).
inline bool IsColourFilterType(int type) {
  return type == 6 || type == 7 || type == 16 || type == 17;
}

// A new filter network: InitNetworkWeights (n, NewNetworkActiveNeurons(n), inputCount,
// oneLayer), rate 0.1; two-layer networks skip the automatic decrease for their first
// epochs (holdOff). False (nothing created) for n outside 1..1000.
bool CreateTrainingNetwork(int neuronCount, int inputCount, bool oneLayer, double rate, int holdOff,
                           std::optional<std::uint64_t> seed = std::nullopt);

// ---- The x2 network ----
// The training pairs of the x2 network: per drawn position of the halved input I the 7 x 7
// neighbourhood around its centre, and the 2 x 2 block of the grey source G at twice the
// position. The result R (G's size) gets the sample's blocks while "Bild gut berechnen" is
// off, and at a rendering epoch end the enlargement of every inner pixel of I; the RMSE
// is taken against G.
class TX2NetworkTrainer {
public:
  TX2NetworkTrainer(const TNNPlanes &halved, const TNNPlanes &source, float *result);
  TNNTrainingJob Job();
  bool Sample(const TNNSampleDraw &draw);
  bool Render();
  double Rmse() const;
  double Range() const { return range_; }
  // The source's size (the epoch length counts its pixels).
  int SourceWidth() const { return source_.Width; }
  int SourceHeight() const { return source_.Height; }

private:
  void WriteBlock(int x, int y, const float *outputs, double centre);
  TNNPlanes input_, source_;
  float *result_;
  double scale_ = 1.0, range_ = 0.0;
  std::vector<std::uint8_t> activity_;
};

// ---- The demosaicing network ----
// The training pairs of the demosaicing network from a colour image: the mosaic a colour
// sensor would have seen around a red (or, with the layout exchanged, blue) site, and the
// true green there and the site's colour at its right, lower and lower-right neighbours.
// Every epoch end renders the three planes of R (the source's size) and takes the RMSE
// against the source with a border of 4.
class TDemosaicTrainer {
public:
  TDemosaicTrainer(const TNNPlanes &colour, float *const result[3]);
  TNNTrainingJob Job();
  bool Sample(const TNNSampleDraw &draw);
  bool Render();
  double Rmse() const;
  double Range() const { return range_; }
  // The mosaic inputs around (x, y) for the layout s (1: red centre, 0: blue centre) into
  // inputs[0..36] (the positions of NNDemosaicLayout); means[p] gets the mean of plane p + 1
  // over its window positions.
  void MosaicInputs(int x, int y, int s, float *inputs, double means[3]) const;

private:
  TNNPlanes source_;
  float *result_[3];
  double scale_ = 1.0, range_ = 0.0;
};

// Runs a training with the network in memory: BeginNNTraining (false, nothing changed, for
// an unusable image), the loop (a continued network first only renders and shows its
// RMSE), EndNNTraining and " Training beendet" (the phases ended it) or " Training
// unterbrochen" (a stop) in the third status panel. The caller
// writes the network afterwards with SaveTrainedNetwork. showResult, when given, runs at
// every epoch end once the result is complete (the command shows it there).
bool RunUniversalFilterTraining(TUniversalFilterTrainer &trainer, bool continued,
                                const std::function<void()> &showResult = {});
bool RunX2NetworkTraining(TX2NetworkTrainer &trainer, bool continued, const std::function<void()> &showResult = {});
bool RunDemosaicTraining(TDemosaicTrainer &trainer, bool continued, const std::function<void()> &showResult = {});

} // namespace quenlith
