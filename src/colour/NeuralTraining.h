#pragma once
// The training engine of the networks: the learning step (weights in phase 1, the learned
// first- and second-layer activation tables in phases 2 and 3), the sampling of training
// positions weighted by local activity with rotated and mirrored samples, the epoch end
// (rendering, RMSE, automatic decrease of the learning rate, growth of the network, phase
// changes), and the state the training panel mirrors.
//
// The three training commands each supply their own sample step and rendering in a
// TNNTrainingJob and run RunNNTrainingLoop between BeginNNTraining and EndNNTraining. The
// loop is sequential and draws every random number from the network generator
// (NNRandom), so a fixed seed gives the same network; the rendering at the epoch end runs
// on every core through RenderNetworkRows, one workspace per band, with the same bytes on
// any number of threads. Events are pumped by elapsed time (about every 10 ms), so the
// panel's handlers act between two samples.
#include "colour/NeuralNetwork.h"
#include "core/Slots.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlith {

// The options and buttons of the training panel. The engine holds them; the panel shows
// them and writes the user's changes back (its handlers run between samples).
struct TrainingControls {
  bool AutoDecrease = true;      // "Autom. verringern"
  bool AutoPhaseAdvance = true;  // "Autom. Phasen Weiterschaltung"
  bool Rotations = false;        // "Gedrehte,"
  bool Mirrors = false;          // "gespiegelte  Versionen des Bildes mit trainieren."
  bool RenderEveryEpoch = false; // "Bild gut berechnen (verlangsamt das Training)"
  bool AugmentVisible = false;   // the two augmentation boxes
  bool AugmentEnabled = false;   // only for more than 3 inputs
  bool RenderBoxVisible = false;
  bool PanelVisible = false;
  bool StartVisible = false; // "Start": BeginNNTraining waits while it is shown
  bool Phase2Enabled = false;
  bool Phase3Enabled = false;
  bool Phase3Visible = true;
  int PressedPhase = 1;                       // the pressed phase button
  std::array<int, 4> PhaseRounds{0, 1, 1, 1}; // "Its:" of phases 1..3 (1..10)
  double SwitchThreshold = 0.001;
};

inline constexpr int PhaseRoundsMax = 10;
inline constexpr double LearningRateMin = 0.0001;
inline constexpr double LearningRateMax = 0.2;
inline constexpr double SwitchThresholdMin = 0.00001;
inline constexpr double SwitchThresholdMax = 0.03;
// Training images narrower or lower than this are refused (the 7 x 7 window, its 2 x 2
// target block and the 3-pixel border of the RMSE need room).
inline constexpr int MinTrainingImageSize = 16;

// The state of one training run (and the panel's, which lives for the whole program run).
struct TNNTrainingState {
  TrainingControls Controls;
  int EpochBase = 20000;
  int EpochLength = 20000;
  int EpochCounter = 0;                                           // samples used since the last epoch end
  std::array<double, 4> PhaseThreshold{0.0, 0.001, 0.001, 0.001}; // phases 1..3
  float ScheduleK = 0.2f;
  int HoldOff = 0;
  int C1 = 1, C2 = 1, C3 = 1; // rounds of the three phases
  bool FirstPass = false;     // a continued network: the first epoch end only renders
  double Accumulator = 0.0;   // activity accumulator of the sampling
  std::string StatusText;     // the last RMSE text
  double LastRmse = 0.0;
  // The run ended by itself (the last phase ran its rounds, or there is no phase 3 for a
  // one-layer network), not by "&Unterbrechen (ESC)", Esc or shutdown.
  bool Finished = false;
};
extern TNNTrainingState NNTraining;

// How the engine reaches the training panel and the main window. Empty members are no-ops.
struct NNTrainingHooks {
  // TMainForm.ShowTrainingProgress: the panel's neuron count and learning rate labels.
  std::function<void(int activeNeurons, int neuronCount)> showTrainingProgress;
  // The panel shows NNTraining.Controls again (visibility, enabled and pressed buttons).
  std::function<void()> controlsChanged;
  // EnableNNMenuItems of the main window.
  std::function<void(bool enabled)> enableNNMenuItems;
  // A text in a panel of the main status bar (1-based panel index).
  std::function<void(int panel, const std::string &text)> statusPanel;
  // Progress of the epoch-end rendering: percent of rows done, caption "Bild berechnen".
  std::function<void(int percent)> renderProgress;
};
NNTrainingHooks &TrainingHooks();
void ResetTrainingHooks();
void ShowTrainingProgress(int activeNeurons, int neuronCount);
// The panel's label texts: "31 (von 37)" for 30 active of n = 36, and the rate with 5 decimals.
std::string NeuronCountText(int activeNeurons, int neuronCount, const std::string &ofWord = "von");
std::string LearningRateText(double rate);

// ---- Learning steps ----
// NNBackprop: one learning step for the sample whose forward pass has just run in ws
// (inputs, layer outputs, table indices) with its targets in ws.NNTargets. Phase 1 changes
// weights (and offsets with withOffsets), clipped to +-1; phase 2 only first-layer table
// entries, phase 3 only second-layer ones, each around the neuron's last index by the
// smoothing kernel (sums outside +-1.98 change nothing).
void NNBackprop(NeuralNetwork &net, TNNWorkspace &ws, int inputCount, int lastNeuron, bool withOffsets);
inline void NNBackprop(int inputCount, int lastNeuron, bool withOffsets) {
  NNBackprop(Network, NNState, inputCount, lastNeuron, withOffsets);
}
// The step of the 20-input one-layer network of the self-training x2 command.
void NNBackpropSingleLayer(NeuralNetwork &net, TNNWorkspace &ws, int lastNeuron);
inline void NNBackpropSingleLayer(int lastNeuron) {
  NNBackpropSingleLayer(Network, NNState, lastNeuron);
}

// ---- Training data ----
// ActivityMap: one byte per position x = 0..w-7, y = 0..h-7 (row stride w - 6):
// round(m * 215 / range) + 40, m the largest |p - c| between the centre c of the 7 x 7
// window whose top-left corner is the position and its pixels (all 49, or the 37
// positions of the 7 x 7 layout); invalid pixels are left out. A range of 0 or less gives
// 40 everywhere. Empty for images under 7 pixels.
std::vector<std::uint8_t> BuildActivityMap(const float *plane, int width, int height, double range, bool all49);

// Augmentation: r quarter turns clockwise (0..3), then the mirror m (0 none, 1 left-right,
// 2 top-bottom). Inputs are the 7 x 7 layout (the centre stays), the colour inputs of the
// 40-input layout stay, the regions 37..60 move with them.
void PermuteInputs(float *inputs, int inputCount, int r, int m);
void UnpermuteInputs(float *inputs, int inputCount, int r, int m);
// The 2 x 2 block (0 top left, 1 top right, 2 bottom left, 3 bottom right).
void PermuteBlock(float *block, int r, int m);
void UnpermuteBlock(float *block, int r, int m);

// ---- The run ----
// One drawn sample: the top-left corner (X, Y) of its 7 x 7 input window (centre X + 3,
// Y + 3) and its augmentation.
struct TNNSampleDraw {
  int X = 0, Y = 0;
  int Rotation = 0, Mirror = 0;
};

struct TNNTrainingJob {
  int Width = 0, Height = 0; // the input image the positions are drawn in
  // The sampling region in the result window's coordinates (right and bottom included):
  // the first selection, and the second one, chosen by area. None: the whole result.
  std::optional<TImageRect> Region1, Region2;
  int ResultWidth = 0, ResultHeight = 0;
  bool HalfScaleRegion = false;                        // x2 training: the result is twice the input
  bool DemosaicSampling = false;                       // random(w - 7) in a narrow region, no activity, no augmentation
  const std::vector<std::uint8_t> *Activity = nullptr; // none: every position is used
  double AugmentScale = 1.0;                           // 2.2 for the universal filter with colour inputs
  float KPhase1 = 0.2f;                                // schedule factor in phase 1 (0.25 universal filter)
  float KPhase2Base = 0.17f;                           // phase 2 of two-layer networks: 0.13 sqrt(C2) + this
  bool AlwaysRender = false;                           // the demosaic training renders at every epoch end
  std::string RmseCaption = " RMSE= ";
  // The command's sample step: inputs, NNForward, targets, NNBackprop. False when the
  // sample was dropped (it does not count towards the epoch).
  std::function<bool(const TNNSampleDraw &)> Sample;
  // The whole image with the current network; false when StopRequested ended it.
  std::function<bool()> Render;
  // The RMSE of the current result against the reference.
  std::function<double()> Rmse;
};

// The augmentation factor X of the schedule for the current controls.
double AugmentationFactor(const TrainingControls &c, const TNNTrainingJob &job);
// Draws one position (steps region, position, activity); false when the activity
// accumulator did not yet allow it. The augmentation is drawn by DrawAugmentation.
bool DrawTrainingPosition(const TNNTrainingJob &job, TNNSampleDraw &draw);
void DrawAugmentation(const TNNTrainingJob &job, TNNSampleDraw &draw);

// EpochBase: width * height / divisor of the source (4 for the x2 network, 3 for the
// others), at least 20000.
int TrainingEpochBase(int width, int height, int divisor);
// False for images the training cannot sample: under MinTrainingImageSize or flat.
bool TrainingImageAcceptable(int width, int height, double range);
// BeginNNTraining: refuses (false, nothing changed) an unusable training image; else
// shows the panel, sets the phase buttons, the epoch length and the starting rate, and
// waits in 200 ms steps until "Start" was pressed or StopRequested is set. Without a
// waitProcessingMessages hook (no user interface) it does not wait.
bool BeginNNTraining(int activeNeurons, int neuronCount, int inputCount, int imageWidth, int imageHeight,
                     double imageRange);
// EndNNTraining: the status text in the second status panel, panel hidden, menus enabled.
void EndNNTraining();
// The end of a run in the third status panel: " Training beendet" when the phases ended
// it (NNTraining.Finished), else " Training unterbrochen".
std::string TrainingEndText();
// Runs samples until StopRequested; the epoch ends every EpochLength used samples. An
// exception of a step ends the loop (false); the caller writes the network either way.
bool RunNNTrainingLoop(const TNNTrainingJob &job);
// One epoch end (rendering, RMSE, schedule, growth, progress).
void NNEpochEnd(const TNNTrainingJob &job);

void EnterTrainingPhase2();
void EnterTrainingPhase3();
void AdvanceTrainingPhase(int &holdOff, int &c1, int &c2, bool twoLayer, int &c3);
// The panel's "Phase1" button: back to the weights (nothing in phase 1).
void ReturnToTrainingPhase1();
// The panel's up-downs: the learning rate (x 1.2 or / 1.2 within 0.0001..0.2) and the
// switching threshold (x 1.2 or x 0.833 within 0.00001..0.03, copied to all phases).
void StepLearningRate(bool up);
void StepSwitchThreshold(bool up);

// Runs row(ws, y) for the rows [y0, y1) on every core, one workspace per band (the network
// is only read). Rows go in chunks; between chunks the calling thread reports progress,
// pumps events and reads StopRequested. False when stopped.
bool RenderNetworkRows(const NeuralNetwork &net, int y0, int y1,
                       const std::function<void(TNNWorkspace &ws, int y)> &row);

} // namespace quenlith
