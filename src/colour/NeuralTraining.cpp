/*
 * Trains the shared Network one sample at a time. BeginNNTraining resets counters and controls,
 * RunNNTrainingLoop draws positions and orientations for the job's Sample callback, and NNEpochEnd
 * runs after every EpochLength accepted samples to render, measure, lower the learning rate and
 * change phase. In NNBackprop, phase 1 moves the weights, phase 2 the activation tables of the
 * first layer and phase 3 those of the second. Network, NNTraining and the hooks carry the shared
 * state. StopRequested ends the loop; BeginNNTraining clears it, so it has to run before the loop,
 * and EndNNTraining closes the panel afterwards.
 */
#include "colour/NeuralTraining.h"

#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "measure/SmoothingKernel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace quenlith {

TNNTrainingState NNTraining;

namespace {

// A hook may be empty, so it is tested before the call.
NNTrainingHooks g_hooks;

// NaN fails both comparisons and passes through unchanged.
float Clip(float v) {
  return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
}

// Bounds a back-propagated error, so that one extreme sample cannot move weights or tables by an
// arbitrary amount.
float Limit10(float v) {
  return v < -10.0f ? -10.0f : v > 10.0f ? 10.0f : v;
}

void ControlsChanged() {
  if (g_hooks.controlsChanged)
    g_hooks.controlsChanged();
}

void StatusPanel(int panel, const std::string &text) {
  if (g_hooks.statusPanel)
    g_hooks.statusPanel(panel, text);
}

} // namespace

NNTrainingHooks &TrainingHooks() {
  return g_hooks;
}

void ResetTrainingHooks() {
  g_hooks = NNTrainingHooks{};
}

void ShowTrainingProgress(int activeNeurons, int neuronCount) {
  if (g_hooks.showTrainingProgress)
    g_hooks.showTrainingProgress(activeNeurons, neuronCount);
}

// Both arguments are highest indices, hence the + 1: 29 and 99 with the word "of" give "30 (of
// 100)".
std::string NeuronCountText(int activeNeurons, int neuronCount, const std::string &ofWord) {
  return std::to_string(activeNeurons + 1) + " (" + ofWord + " " + std::to_string(neuronCount + 1) + ")";
}

std::string LearningRateText(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", rate);
  return text;
}

// ---- Learning steps ----

namespace {

// Raises the table entries m - r .. m + r of a neuron by the smoothing kernel times step.
void RaiseTable(float *table, int index, float step) {
  // With the largest radius set in this code, 20, an index of 1980 reaches entry 2000 at most.
  // Indices further out are skipped, so the kernel never runs past that range.
  if (index < -1980 || index > 1980)
    return;
  const int r = SmoothingKernelRadius;
  for (int d = -r; d <= r; ++d)
    table[NNTableCentre + index + d] += SmoothingWeight(d) * step;
}

} // namespace

// Expects ws to hold the inputs, layer outputs, table indices and outputs of a forward pass over
// the same neurons, plus the targets. inputCount and lastNeuron are highest indices, not counts.
// All deltas are finished before a weight changes, so they belong to the weights that gave the
// outputs.
void NNBackprop(NeuralNetwork &net, TNNWorkspace &ws, int inputCount, int lastNeuron, bool withOffsets) {
  // Fit comes before the raw pointers below are taken; a buffer resized later would leave them
  // dangling.
  ws.Fit(net);
  const int last = std::clamp(lastNeuron, 0, std::max(net.NeuronCount, 0));
  const int phase = net.NNTrainingPhase;
  double rateD = net.NNLearningRate;
  // With few inputs the table phases learn at a fifth of the rate: 0.1 becomes 0.02.
  if (inputCount < 5 && phase > 1)
    rateD *= 0.2;
  const float rate = static_cast<float>(rateD);
  const bool twoLayer = !net.OneHiddenLayer();
  const int count2 = std::clamp(net.HiddenCount2, 0, NNSecondLayerSize - 1) + 1;
  const int inputs = std::clamp(inputCount + 1, 1, net.RowWidth);
  // The offsets of the hidden layers learn in phase 1 alone, while the output offsets below learn
  // in every phase.
  const bool offsets = withOffsets && phase == 1;
  const float *h1 = ws.Layer1Outputs.data();
  const float *h2 = ws.Layer2Outputs.data();
  const float *in = ws.NNInputs.data();
  float *d = ws.OutputDeltas.data();
  float *d2 = ws.Layer2Deltas.data();
  float *d1 = ws.Layer1Deltas.data();

  for (int k = 0; k < NNOutputCount; ++k) {
    d[k] = (ws.NNTargets[static_cast<std::size_t>(k)] - ws.NNOutputs[static_cast<std::size_t>(k)]) * 0.5f;
    if (withOffsets) {
      float &o = net.Offsets.Output[static_cast<std::size_t>(k)];
      // The factor 1 - o * o shrinks the step as the offset nears +-1, and the maximum stops it
      // from changing sign beyond that. With o = 0.5, rate 0.1 and d = 0.3 the step is 0.1 * 0.75
      // * 0.04 * 0.3 = 0.0009.
      o += rate * std::max(0.0f, 1.0f - o * o) * 0.04f * d[k];
    }
  }

  // Deltas of the second layer (phase 3 uses only these) and of the first.
  if (twoLayer) {
    for (int j = 0; j < count2; ++j) {
      float e = 0.0f;
      for (int k = 0; k < NNOutputCount; ++k)
        e += d[k] * net.OutputWeights[static_cast<std::size_t>(j * NNOutputCount + k)];
      e = Limit10(e);
      // 1 - h * h is the slope of tanh, 0.64 for h = 0.6; an added offset can push h past 1, hence
      // the maximum. Phases 2 and 3 reshape the tables, so the tanh slope no longer fits and a
      // flat 0.3 is used.
      d2[j] = (phase == 1 ? std::max(0.0f, 1.0f - h2[j] * h2[j]) : 0.3f) * e;
      if (offsets) {
        float &o = net.Offsets.Layer2[static_cast<std::size_t>(j)];
        o += rate * std::max(0.0f, 1.0f - o * o) * e * 0.01f;
      }
    }
  }
  // Phase 3 leaves before the first-layer deltas, which it does not need. With one hidden layer
  // there is no table to raise here.
  if (phase == 3) {
    if (twoLayer)
      for (int j = 0; j < count2; ++j)
        RaiseTable(net.Layer2Table(j), ws.Layer2Index[static_cast<std::size_t>(j)], rate * d2[j]);
    return;
  }
  const float flatDerivative = twoLayer ? 0.3f : 0.15f;
  // Both variants give the same bits, so the choice affects speed alone.
  const bool sse = NNUseSse();
  // The back-propagated sums of all first-layer neurons at once, then their deltas.
  if (sse)
    NNDotRowsSse(net.HiddenWeights.data(), NNSecondLayerSize, last + 1, twoLayer ? d2 : d,
                 twoLayer ? count2 : NNOutputCount, d1);
  else
    NNDotRowsPlain(net.HiddenWeights.data(), NNSecondLayerSize, last + 1, twoLayer ? d2 : d,
                   twoLayer ? count2 : NNOutputCount, d1);
  for (int i = 0; i <= last; ++i) {
    // d1[i] holds the raw back-propagated sum up to here and the finished delta afterwards.
    const float e = Limit10(d1[i]);
    d1[i] = (phase == 1 ? std::max(0.0f, 1.0f - h1[i] * h1[i]) : flatDerivative) * e;
    if (offsets && static_cast<std::size_t>(i) < net.Offsets.Layer1.size()) {
      float &o = net.Offsets.Layer1[static_cast<std::size_t>(i)];
      o += rate * std::max(0.0f, 1.0f - o * o) * e * 0.005f;
    }
  }
  if (phase == 2) {
    for (int i = 0; i <= last; ++i)
      RaiseTable(net.Layer1Table(i), ws.Layer1Index[static_cast<std::size_t>(i)], rate * d1[i]);
    return;
  }

  // The deltas are complete, so the order of the weight updates below does not matter. Both update
  // routines take a row, its inputs and a step; the row then stays within +-1.
  auto update = sse ? NNUpdateRowSse : NNUpdateRowPlain;
  if (twoLayer) {
    for (int j = 0; j < count2; ++j)
      update(net.OutputWeights.data() + static_cast<std::size_t>(j) * NNOutputCount, d, rate * h2[j], NNOutputCount);
    for (int i = 0; i <= last; ++i)
      update(net.HiddenWeights.data() + static_cast<std::size_t>(i) * NNSecondLayerSize, d2, rate * h1[i], count2);
  } else {
    for (int i = 0; i <= last; ++i)
      update(net.HiddenWeights.data() + static_cast<std::size_t>(i) * NNSecondLayerSize, d, rate * h1[i],
             NNOutputCount);
  }
  // The first layer moves last, each neuron's input row by its own delta times the inputs.
  for (int i = 0; i <= last; ++i)
    update(net.InputRow(i), in, rate * d1[i], inputs);
}

// A reduced step for a network with one hidden layer: no offsets, no tables, no regard to the
// phase, and at most 21 inputs per neuron.
void NNBackpropSingleLayer(NeuralNetwork &net, TNNWorkspace &ws, int lastNeuron) {
  ws.Fit(net);
  const int last = std::clamp(lastNeuron, 0, std::max(net.NeuronCount, 0));
  const float rate = static_cast<float>(net.NNLearningRate);
  float d[NNOutputCount];
  for (int k = 0; k < NNOutputCount; ++k)
    d[k] = (ws.NNTargets[static_cast<std::size_t>(k)] - ws.NNOutputs[static_cast<std::size_t>(k)]) * 0.5f;
  const int inputs = std::min(21, net.RowWidth);
  for (int i = 0; i <= last; ++i) {
    const float h = ws.Layer1Outputs[static_cast<std::size_t>(i)];
    float *hw = net.HiddenWeights.data() + static_cast<std::size_t>(i) * NNSecondLayerSize;
    // The error is summed before the loop below changes hw, so it uses the weights of the forward
    // pass.
    float e = 0.0f;
    for (int k = 0; k < NNOutputCount; ++k)
      e += d[k] * hw[k];
    const float d1 = std::max(0.0f, 1.0f - h * h) * e;
    for (int k = 0; k < NNOutputCount; ++k)
      hw[k] += rate * h * d[k];
    float *w = net.InputRow(i);
    for (int k = 0; k < inputs; ++k)
      w[k] = Clip(w[k] + rate * d1 * ws.NNInputs[static_cast<std::size_t>(k)]);
  }
}

// ---- Training data ----

std::vector<std::uint8_t> BuildActivityMap(const float *plane, int width, int height, double range, bool all49) {
  // The map has one byte for each position of a 7 x 7 window, (width - 6) * (height - 6) in all,
  // and stays empty when no window fits.
  std::vector<std::uint8_t> map;
  if (!plane || width < 7 || height < 7)
    return map;
  const int mw = width - 6, mh = height - 6;
  // 40 is the floor, so flat areas are still drawn now and then. Without a usable range the whole
  // map keeps it and all positions count alike.
  map.assign(static_cast<std::size_t>(mw) * static_cast<std::size_t>(mh), 40);
  if (!(range > 0.0) || !std::isfinite(range))
    return map;
  // The strongest difference maps to 215, which with the floor of 40 just fills a byte. For range
  // 1000, a difference of 200 gives 43 + 40 = 83.
  const double factor = 215.0 / range;
  // Each worker writes only its own rows of the map, so no lock is needed.
  ParallelRows(0, mh, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      for (int x = 0; x < mw; ++x) {
        // Map coordinates name the window's top left corner; its centre lies three pixels further
        // in both directions. An invalid centre leaves m at 0, and thus the floor value.
        const float c = plane[static_cast<std::size_t>(y + 3) * width + x + 3];
        double m = 0.0;
        if (IsValid(c)) {
          for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
              if (!all49 && std::abs(dx) + std::abs(dy) > 4)
                continue; // the four corner triples of the 37-position layout
              const float p = plane[static_cast<std::size_t>(y + 3 + dy) * width + x + 3 + dx];
              if (IsValid(p))
                m = std::max(m, std::fabs(static_cast<double>(p) - c));
            }
        }
        const double a = std::nearbyint(std::min(m * factor, 215.0)) + 40.0;
        map[static_cast<std::size_t>(y) * mw + x] = static_cast<std::uint8_t>(a);
      }
  });
  return map;
}

namespace {

// Where each position of the 7 x 7 layout goes under a quarter turn and the two mirrors.
struct TPermutations {
  // Entries 0 to 36 follow from the offsets in NNLayout7, entries 37 to 60 from the lists below.
  // All start as identity, so positions a mirror leaves in place, such as 45 and 47 under MirrorX,
  // need no entry.
  std::array<int, 61> Turn{}, MirrorX{}, MirrorY{};
  TPermutations() {
    for (int k = 0; k < 61; ++k)
      Turn[k] = MirrorX[k] = MirrorY[k] = k;
    auto find = [](int dx, int dy) {
      for (int k = 0; k < 37; ++k)
        if (NNLayout7[static_cast<std::size_t>(k)].Dx == dx && NNLayout7[static_cast<std::size_t>(k)].Dy == dy)
          return k;
      // The first 37 layout positions must be closed under turns and mirrors; a -1 in a table
      // would make Move write outside its array.
      return -1;
    };
    for (int k = 0; k < 37; ++k) {
      const TNNOffset o = NNLayout7[static_cast<std::size_t>(k)];
      // A turn takes (dx, dy) to (-dy, dx): (1, 0) goes to (0, 1), (-1, 0), (0, -1) and back after
      // four turns.
      Turn[k] = find(-o.Dy, o.Dx);
      MirrorX[k] = find(-o.Dx, o.Dy);
      MirrorY[k] = find(o.Dx, -o.Dy);
    }
    static const int cycles[6][4] = {{57, 60, 59, 58}, {53, 56, 55, 54}, {49, 50, 52, 51},
                                     {45, 48, 47, 46}, {41, 42, 44, 43}, {37, 38, 40, 39}};
    // Each value moves to the next position in its cycle: 57 to 60, 60 to 59, 59 to 58, and 58
    // back to 57.
    for (const auto &c : cycles)
      for (int i = 0; i < 4; ++i)
        Turn[c[i]] = c[(i + 1) % 4];
    static const int swapX[9][2] = {{37, 38}, {39, 40}, {41, 42}, {43, 44}, {46, 48},
                                    {49, 50}, {51, 52}, {54, 56}, {58, 60}};
    static const int swapY[9][2] = {{37, 39}, {38, 40}, {41, 43}, {42, 44}, {45, 47},
                                    {49, 51}, {50, 52}, {53, 55}, {57, 59}};
    for (const auto &s : swapX) {
      MirrorX[s[0]] = s[1];
      MirrorX[s[1]] = s[0];
    }
    for (const auto &s : swapY) {
      MirrorY[s[0]] = s[1];
      MirrorY[s[1]] = s[0];
    }
  }
};

// Built at the first call; C++ makes this initialisation happen once even when threads arrive
// together.
const TPermutations &Permutations() {
  static const TPermutations p;
  return p;
}

// The value of position k moves to to[k], for the inputs 0..count-1 that take part.
void Move(float *v, const std::array<int, 61> &to, int count, bool inverse, bool regions) {
  // The copy is needed because a target may still hold a value that has not moved yet. The
  // permutation must map 0..count-1 onto itself, or values would land outside the inputs taking
  // part.
  float old[61];
  std::copy(v, v + count, old);
  for (int k = 0; k < count; ++k) {
    if (k > 36 && !regions)
      continue;
    // The forward move puts old[k] at to[k], so the inverse fetches it from there.
    if (inverse)
      v[k] = old[to[static_cast<std::size_t>(k)]];
    else
      v[to[static_cast<std::size_t>(k)]] = old[k];
  }
}

// inputCount is the highest index: 24 gives 25 inputs, 48 gives just the 37 of the layout, and 60
// adds the regions.
int PermutedCount(int inputCount) {
  return inputCount == 60 ? 61 : std::min(inputCount + 1, 37);
}

} // namespace

// Turns come first, then the mirror: m = 1 left to right, m = 2 top to bottom, other values none.
// r counts modulo 4, and networks with inputCount below 8 are left unchanged.
void PermuteInputs(float *inputs, int inputCount, int r, int m) {
  if (inputCount < 8)
    return;
  const TPermutations &p = Permutations();
  const int count = PermutedCount(inputCount);
  const bool regions = inputCount == 60;
  for (int i = 0; i < (r & 3); ++i)
    Move(inputs, p.Turn, count, false, regions);
  if (m == 1)
    Move(inputs, p.MirrorX, count, false, regions);
  else if (m == 2)
    Move(inputs, p.MirrorY, count, false, regions);
}

// Undoes the steps in reverse order, as turns and mirrors do not commute: (1, 0) turned then
// mirrored by MirrorX ends at (0, 1), but mirrored then turned at (0, -1).
void UnpermuteInputs(float *inputs, int inputCount, int r, int m) {
  if (inputCount < 8)
    return;
  const TPermutations &p = Permutations();
  const int count = PermutedCount(inputCount);
  const bool regions = inputCount == 60;
  if (m == 1)
    Move(inputs, p.MirrorX, count, true, regions);
  else if (m == 2)
    Move(inputs, p.MirrorY, count, true, regions);
  for (int i = 0; i < (r & 3); ++i)
    Move(inputs, p.Turn, count, true, regions);
}

namespace {
// Block positions under a quarter turn: top left -> top right -> bottom right -> bottom left.
constexpr int BlockTurn[4] = {1, 3, 0, 2};
// The block is stored row by row, so MirrorX swaps within each row and MirrorY swaps the rows.
constexpr int BlockMirrorX[4] = {1, 0, 3, 2};
constexpr int BlockMirrorY[4] = {2, 3, 0, 1};

void MoveBlock(float *b, const int *to, bool inverse) {
  const float old[4] = {b[0], b[1], b[2], b[3]};
  for (int k = 0; k < 4; ++k) {
    if (inverse)
      b[k] = old[to[k]];
    else
      b[to[k]] = old[k];
  }
}
} // namespace

// Uses the order and meaning of r and m in PermuteInputs, so equal arguments keep a block aligned
// with its inputs.
void PermuteBlock(float *block, int r, int m) {
  for (int i = 0; i < (r & 3); ++i)
    MoveBlock(block, BlockTurn, false);
  if (m == 1)
    MoveBlock(block, BlockMirrorX, false);
  else if (m == 2)
    MoveBlock(block, BlockMirrorY, false);
}

// The mirror is undone before the turns, as in UnpermuteInputs.
void UnpermuteBlock(float *block, int r, int m) {
  if (m == 1)
    MoveBlock(block, BlockMirrorX, true);
  else if (m == 2)
    MoveBlock(block, BlockMirrorY, true);
  for (int i = 0; i < (r & 3); ++i)
    MoveBlock(block, BlockTurn, true);
}

// ---- Sampling ----

double AugmentationFactor(const TrainingControls &c, const TNNTrainingJob &job) {
  if (job.DemosaicSampling)
    return 300000.0;
  const bool rot = c.AugmentEnabled && c.Rotations, mir = c.AugmentEnabled && c.Mirrors;
  // A larger factor makes NNEpochEnd lower the rate more slowly, so more variants of a sample mean
  // longer training.
  const double x = rot && mir ? 1200000.0 : rot || mir ? 700000.0 : 300000.0;
  return x * job.AugmentScale;
}

namespace {

// One coordinate: a narrow region draws over the whole image, a wide one around the region
// (half its coordinates for the x2 training) until the window lies inside the image.
int DrawCoordinate(int r0, int r1, int size, bool half, bool demosaic) {
  // The number of window positions along one axis: a size of 100 has 94, from 0 to 93.
  const int span = size - 6;
  if (r1 - r0 < 6)
    return NNRandom(demosaic ? size - 7 : span);
  // The shift by 3 puts the window's centre, not its corner, into the region: for r0 = 50 the
  // corner starts at 47.
  const int base = (half ? r0 / 2 : r0) - 3;
  const int width = half ? (r1 - r0) / 2 : r1 - r0;
  // A region that lies outside the image would never give a position: after enough
  // draws fall back to the whole image.
  for (int tries = 0; tries < 1000; ++tries) {
    const int v = base + NNRandom(width);
    // Positions outside are drawn again instead of clamped, which would pile samples up at the
    // border.
    if (v >= 0 && v < span)
      return v;
  }
  return NNRandom(span);
}

} // namespace

// Returns whether the drawn position should be trained. With an activity map, values add up over
// successive draws until they pass 135: a busy position of 255 is taken at once, while floor
// values of 40 need four draws to reach 160.
bool DrawTrainingPosition(const TNNTrainingJob &job, TNNSampleDraw &draw) {
  int x0 = 0, x1 = job.ResultWidth, y0 = 0, y1 = job.ResultHeight;
  if (job.Region1) {
    TImageRect rect = *job.Region1;
    if (job.Region2) {
      const double a1 = double(job.Region1->Right - job.Region1->Left) * (job.Region1->Bottom - job.Region1->Top);
      const double a2 = double(job.Region2->Right - job.Region2->Left) * (job.Region2->Bottom - job.Region2->Top);
      // Picks a region in proportion to its area: with 300 and 100 pixels the second comes up
      // about once in four. The 0.001 avoids a division by zero when both are empty.
      if (NNRandomUnit() < a2 / (a1 + a2 + 0.001))
        rect = *job.Region2;
    }
    x0 = rect.Left;
    x1 = rect.Right;
    y0 = rect.Top;
    y1 = rect.Bottom;
  }
  draw.X = DrawCoordinate(x0, x1, job.Width, job.HalfScaleRegion, job.DemosaicSampling);
  draw.Y = DrawCoordinate(y0, y1, job.Height, job.HalfScaleRegion, job.DemosaicSampling);
  if (job.DemosaicSampling || !job.Activity || job.Activity->empty())
    return true;
  // The row length must match the one in BuildActivityMap, width - 6.
  const std::size_t at = static_cast<std::size_t>(draw.Y) * static_cast<std::size_t>(job.Width - 6) + draw.X;
  if (at >= job.Activity->size())
    return false;
  NNTraining.Accumulator += (*job.Activity)[at];
  if (NNTraining.Accumulator <= 135.0)
    return false;
  NNTraining.Accumulator = 0.0;
  return true;
}

void DrawAugmentation(const TNNTrainingJob &job, TNNSampleDraw &draw) {
  draw.Rotation = draw.Mirror = 0;
  const TrainingControls &c = NNTraining.Controls;
  if (job.DemosaicSampling || !c.AugmentEnabled)
    return;
  // Turns with one mirror already give all eight orientations, since the other mirror is the first
  // plus a half turn. Without turns both mirrors have to be drawn.
  if (c.Rotations) {
    draw.Rotation = NNRandom(4);
    if (c.Mirrors)
      draw.Mirror = NNRandom(2);
  } else if (c.Mirrors) {
    draw.Mirror = NNRandom(3);
  }
}

// ---- Begin, end, loop ----

int TrainingEpochBase(int width, int height, int divisor) {
  // The product is formed in 64 bits, as large images could overflow an int. With divisor 10, 1000
  // x 1000 gives 100000; 200 x 200 gives 4000, raised to 20000.
  const long long base = static_cast<long long>(std::max(width, 0)) * std::max(height, 0) / std::max(divisor, 1);
  return static_cast<int>(std::clamp<long long>(base, 20000, 1LL << 30));
}

bool TrainingImageAcceptable(int width, int height, double range) {
  return width >= MinTrainingImageSize && height >= MinTrainingImageSize && range > 0.0 && std::isfinite(range);
}

// A rejected image returns false before any state changes. Otherwise the call returns true even if
// a stop arrived during the wait for the start, so the caller has to look at StopRequested as
// well.
bool BeginNNTraining(int activeNeurons, int neuronCount, int inputCount, int imageWidth, int imageHeight,
                     double imageRange) {
  if (!TrainingImageAcceptable(imageWidth, imageHeight, imageRange))
    return false;
  NeuralNetwork &net = Network;
  TrainingControls &c = NNTraining.Controls;
  StopRequested = false;
  if (g_hooks.enableNNMenuItems)
    g_hooks.enableNNMenuItems(false);
  c.PanelVisible = true;
  c.AugmentVisible = true;
  c.AugmentEnabled = inputCount > 3;
  // The table phases need all neurons active; until then training is held in phase 1.
  c.Phase2Enabled = c.Phase3Enabled = activeNeurons == neuronCount;
  c.Phase3Visible = net.NNNetworkType < 10;
  // One hidden layer has no second-layer tables, so phase 3 falls back to 2.
  if (net.OneHiddenLayer() && net.NNTrainingPhase == 3)
    net.NNTrainingPhase = 2;
  if (activeNeurons < neuronCount)
    net.NNTrainingPhase = 1;
  c.PressedPhase = net.NNTrainingPhase;
  NNTraining.EpochLength = net.NNTrainingPhase == 1 ? NNTraining.EpochBase : 2 * NNTraining.EpochBase;
  NNTraining.EpochCounter = 0;
  NNTraining.Accumulator = 0.0;
  // Caps the rate by network size but never raises it: 80 active neurons allow sqrt(0.9 / 90) =
  // 0.1.
  net.NNLearningRate = std::min(std::sqrt(0.9 / (activeNeurons + 10)), net.NNLearningRate);
  NNTraining.StatusText.clear();
  NNTraining.Finished = false;
  ShowTrainingProgress(activeNeurons, neuronCount);
  c.StartVisible = true;
  ControlsChanged();
  // Messages handled during the wait can clear StartVisible or request a stop. Without the hook
  // nothing could, so the wait is skipped.
  if (Hooks().waitProcessingMessages)
    while (c.StartVisible && !StopRequested)
      WaitProcessingMessages(200);
  c.StartVisible = false;
  ControlsChanged();
  return true;
}

namespace {

// The training ends itself: a stop the user asked for first stays an interruption.
void FinishTraining() {
  // The test has to precede the assignment below, which would otherwise make every ending look
  // like an interruption.
  if (!StopRequested)
    NNTraining.Finished = true;
  StopRequested = true;
}

} // namespace

std::string TrainingEndText() {
  return NNTraining.Finished ? " Training beendet" : " Training unterbrochen";
}

void EndNNTraining() {
  std::string text = NNTraining.StatusText;
  const auto first = text.find_first_not_of(' ');
  // Trims spaces at both ends; a text of spaces alone becomes empty.
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  StatusPanel(2, text);
  NNTraining.Controls.PanelVisible = false;
  ControlsChanged();
  if (g_hooks.enableNNMenuItems)
    g_hooks.enableNNMenuItems(true);
}

// Returns false only for a caught exception. Completion and interruption both return true and are
// told apart by NNTraining.Finished.
bool RunNNTrainingLoop(const TNNTrainingJob &job) {
  using Clock = std::chrono::steady_clock;
  auto lastPump = Clock::now();
  try {
    // The first pass renders and measures the starting state before learning; NNEpochEnd then
    // returns without touching rate or neurons.
    if (NNTraining.FirstPass)
      NNEpochEnd(job);
    while (!StopRequested) {
      if (Network.NeuronCount <= 0)
        break;
      TNNSampleDraw draw;
      if (DrawTrainingPosition(job, draw)) {
        DrawAugmentation(job, draw);
        // Only samples the callback accepts advance the epoch, as the short circuit skips the
        // increment otherwise.
        if (job.Sample && job.Sample(draw) && ++NNTraining.EpochCounter >= NNTraining.EpochLength) {
          NNTraining.EpochCounter = 0;
          NNEpochEnd(job);
        }
      }
      const auto now = Clock::now();
      // Events are handled at most every 10 ms, which keeps the stop button responsive without
      // slowing each sample.
      if (now - lastPump >= std::chrono::milliseconds(10)) {
        lastPump = now;
        ProcessPendingEvents();
      }
    }
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

// Rendering comes before measuring. If it fails, the rest is skipped: no measurement, no rate
// change, no new neurons, and FirstPass stays set.
void NNEpochEnd(const TNNTrainingJob &job) {
  NeuralNetwork &net = Network;
  TNNTrainingState &t = NNTraining;
  const TrainingControls &c = t.Controls;
  if (job.Render && (job.AlwaysRender || c.RenderEveryEpoch || t.FirstPass))
    if (!job.Render())
      return;
  if (job.Rmse) {
    t.LastRmse = job.Rmse();
    char value[64];
    std::snprintf(value, sizeof value, "%.4f", t.LastRmse);
    t.StatusText = job.RmseCaption + value;
    StatusPanel(3, t.StatusText);
  }
  if (t.FirstPass) {
    t.FirstPass = false;
    return;
  }
  const int n = net.NeuronCount;
  // The rate starts to fall once all neurons are active. HoldOff then keeps it steady for that
  // many more epochs.
  if (c.AutoDecrease && net.ActiveNeurons == n) {
    if (t.HoldOff > 0) {
      --t.HoldOff;
    } else {
      const double r0 = net.NNLearningRate;
      const double x = AugmentationFactor(c, job);
      // The divisor exceeds 1 for a non-negative ScheduleK, so the rate falls. With EpochLength
      // and x both 300000, n = 100 and ScheduleK = 0.1, it is sqrt(1 / 15) * 0.1 + 1.0002, about
      // 1.026, and 0.1 becomes about 0.0975.
      double rate = r0 / (std::sqrt(t.EpochLength / ((std::sqrt(double(n)) + 5.0) * x)) * t.ScheduleK + 1.0002);
      // Below 0.04 the rate falls faster: at 0.01 the extra factor is 0.5 * 0.1 + 0.9 = 0.95. The
      // floor keeps it above zero.
      rate = std::max(std::min(0.5 * std::sqrt(rate) + 0.9, 1.0) * rate, 0.000001);
      net.NNLearningRate = rate;
      const int phase = net.NNTrainingPhase;
      // Counters of the phases not running go back to 1, so rounds count only within the current
      // phase.
      if (phase != 1)
        t.C1 = 1;
      if (phase != 2)
        t.C2 = 1;
      if (phase != 3)
        t.C3 = 1;
      const double threshold = t.PhaseThreshold[static_cast<std::size_t>(std::clamp(phase, 1, 3))];
      // Fires just in the epoch in which the rate crosses the threshold, for example from 0.0102
      // to 0.0099 with a threshold of 0.01.
      if (c.AutoPhaseAdvance && r0 > threshold && threshold >= rate)
        AdvanceTrainingPhase(t.HoldOff, t.C1, t.C2, !net.OneHiddenLayer(), t.C3);
      // The phase is read again because the call above may have changed it.
      switch (net.NNTrainingPhase) {
      case 1:
        t.ScheduleK = job.KPhase1;
        break;
      case 2:
        // Each further round of phase 2 falls faster: with one hidden layer the value is 0.22 for
        // C2 = 1 and 0.32 for C2 = 4.
        t.ScheduleK = static_cast<float>(net.OneHiddenLayer() ? 0.1 * std::sqrt(double(t.C2)) + 0.12
                                                              : 0.13 * std::sqrt(double(t.C2)) + job.KPhase2Base);
        break;
      default:
        break;
      }
      if (net.NNTrainingPhase > 1) {
        // The kernel narrows as the rate falls: 0.1 gives the limit of 20, 0.02 gives 10, 0.001
        // gives 0. The limit matches the margin RaiseTable keeps.
        SmoothingKernelRadius =
            static_cast<int>(std::clamp(std::nearbyint(net.NNLearningRate * 515 - 0.25), 0.0, 20.0));
        BuildSmoothingKernel();
      }
    }
  }
  // Neurons join in steps of 30 per epoch. As this follows the rate block, the rate first falls in
  // the epoch after the last have joined.
  net.ActiveNeurons = std::min(n, net.ActiveNeurons + 30);
  if (net.ActiveNeurons == n && !t.Controls.Phase2Enabled) {
    t.Controls.Phase2Enabled = t.Controls.Phase3Enabled = true;
    ControlsChanged();
  }
  ShowTrainingProgress(net.ActiveNeurons, n);
}

// ---- Phases ----

void AdvanceTrainingPhase(int &holdOff, int &c1, int &c2, bool twoLayer, int &c3) {
  // Called when the rate has reached the threshold: either starts another descent from 0.1 or
  // enters the next phase. Counters start at 1, so a limit of 3 gives three descents: the counter
  // reaches 2, 3 and then 4, which exceeds the limit.
  NeuralNetwork &net = Network;
  const auto &rounds = NNTraining.Controls.PhaseRounds;
  int next = 10;
  switch (net.NNTrainingPhase) {
  case 1:
    ++c1;
    if (rounds[1] < c1) {
      if (twoLayer)
        holdOff = 20;
      EnterTrainingPhase2();
      return;
    }
    next = 10;
    break;
  case 2:
    ++c2;
    if (rounds[2] < c2) {
      if (twoLayer)
        holdOff = 10;
      EnterTrainingPhase3();
      return;
    }
    next = 20;
    break;
  default:
    ++c3;
    if (rounds[3] < c3) {
      FinishTraining();
      return;
    }
    next = 10;
    break;
  }
  // Reached only when the phase goes on for another round.
  net.NNLearningRate = 0.1;
  if (twoLayer)
    holdOff = next;
}

void EnterTrainingPhase2() {
  NeuralNetwork &net = Network;
  TNNTrainingState &t = NNTraining;
  if (net.NNTrainingPhase == 2)
    return;
  // While phase 2 is locked, the request lowers the phase 1 threshold instead: a rate of 0.03 sets
  // it to 0.02.
  if (net.NNTrainingPhase == 1 && !t.Controls.Phase2Enabled) {
    t.PhaseThreshold[1] = net.NNLearningRate / 1.5;
    return;
  }
  SmoothingKernelRadius = 20;
  BuildSmoothingKernel();
  // Second-layer tables start afresh from either side. The first layer's are reset only when
  // coming from phase 1, so a return from phase 3 keeps what phase 2 learned.
  ResetLayer2Activations(net);
  if (net.NNTrainingPhase == 1) {
    net.SavedPhase1Rate = net.NNLearningRate;
    net.NNLearningRate = 0.1;
    ResetLayer1Activations(net);
    SaveOffsets(net, net.OffsetCopyA);
  } else {
    // Coming back from phase 3 resumes the rate and offsets that EnterTrainingPhase3 stored.
    net.NNLearningRate = net.Phase2Rate;
    RestoreOffsets(net, net.OffsetCopyB);
  }
  net.NNTrainingPhase = 2;
  t.EpochLength = 3 * t.EpochBase / 2;
  t.Controls.PressedPhase = 2;
  ControlsChanged();
  ShowTrainingProgress(net.ActiveNeurons, net.NeuronCount);
}

void EnterTrainingPhase3() {
  NeuralNetwork &net = Network;
  TNNTrainingState &t = NNTraining;
  // These network types have no phase 3, so the end of phase 2 ends the training.
  if (net.NNNetworkType > 9) {
    FinishTraining();
    return;
  }
  if (net.NNTrainingPhase == 3)
    return;
  // A jump straight from phase 1 also does the resets and saves that phase 2 would have done.
  if (net.NNTrainingPhase == 1) {
    ResetLayer1Activations(net);
    ResetLayer2Activations(net);
    net.SavedPhase1Rate = net.NNLearningRate;
    SaveOffsets(net, net.OffsetCopyA);
  } else {
    net.Phase2Rate = net.NNLearningRate;
  }
  // Copy B lets EnterTrainingPhase2 go back, copy A lets ReturnToTrainingPhase1 do so.
  SaveOffsets(net, net.OffsetCopyB);
  SmoothingKernelRadius = 20;
  BuildSmoothingKernel();
  net.NNLearningRate = 0.1;
  net.NNTrainingPhase = 3;
  t.EpochLength = 2 * t.EpochBase;
  t.Controls.PressedPhase = 3;
  ControlsChanged();
  ShowTrainingProgress(net.ActiveNeurons, net.NeuronCount);
}

// Restores the rate and offsets saved on leaving phase 1. The weights need no copy, since
// NNBackprop changes them in phase 1 alone; the tables are reset on the next way into phase 2 or
// 3.
void ReturnToTrainingPhase1() {
  NeuralNetwork &net = Network;
  if (net.NNTrainingPhase <= 1)
    return;
  net.Phase2Rate = 0.05;
  net.NNLearningRate = net.SavedPhase1Rate;
  RestoreOffsets(net, net.OffsetCopyA);
  net.NNTrainingPhase = 1;
  NNTraining.EpochLength = NNTraining.EpochBase;
  NNTraining.Controls.PressedPhase = 1;
  ControlsChanged();
  ShowTrainingProgress(net.ActiveNeurons, net.NeuronCount);
}

void StepLearningRate(bool up) {
  double &rate = Network.NNLearningRate;
  // Up and down use the same factor, so opposite steps cancel unless a limit was hit.
  rate = up ? std::min(LearningRateMax, rate * 1.2) : std::max(LearningRateMin, rate / 1.2);
  ShowTrainingProgress(Network.ActiveNeurons, Network.NeuronCount);
}

void StepSwitchThreshold(bool up) {
  double &s = NNTraining.Controls.SwitchThreshold;
  s = up ? std::min(SwitchThresholdMax, s * 1.2) : std::max(SwitchThresholdMin, s * 0.833);
  // Sets one threshold for all three phases, replacing a value EnterTrainingPhase2 may have
  // stored. Slot 0 belongs to no phase.
  NNTraining.PhaseThreshold = {0.0, s, s, s};
  ControlsChanged();
}

// ---- Rendering ----

bool RenderNetworkRows(const NeuralNetwork &net, int y0, int y1,
                       const std::function<void(TNNWorkspace &ws, int y)> &row) {
  // Rows run in parallel within a chunk of 32; between chunks the calling thread reports progress,
  // handles events and checks for a stop. False means that later rows may be unrendered.
  constexpr int Chunk = 32;
  for (int y = y0; y < y1; y += Chunk) {
    const int end = std::min(y1, y + Chunk);
    ParallelRows(y, end, [&](int first, int last) {
      // Each worker has its own workspace, so rows running at the same time do not share buffers.
      TNNWorkspace ws;
      ws.Fit(net);
      for (int r = first; r < last; ++r)
        row(ws, r);
    });
    // For rows 0 to 200, the second chunk ends at 64 and reports 32 percent.
    if (g_hooks.renderProgress)
      g_hooks.renderProgress(static_cast<int>(100LL * (end - y0) / std::max(1, y1 - y0)));
    ProcessPendingEvents();
    if (StopRequested)
      return false;
  }
  return true;
}

} // namespace quenlith
