#include "colour/NeuralTrainingCommands.h"

#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/StopFlags.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlith {

namespace {

// The integer of a box answer (surrounding blanks allowed); nothing for other text.
std::optional<long long> AnswerNumber(const std::string &answer) {
  const auto first = answer.find_first_not_of(" \t");
  if (first == std::string::npos)
    return std::nullopt;
  const std::string text = answer.substr(first, answer.find_last_not_of(" \t") - first + 1);
  std::size_t used = 0;
  try {
    const long long v = std::stoll(text, &used);
    if (used == text.size())
      return v;
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

// The planes' extremes over valid pixels: (max - min), and the half range as the scale
// (1 for a flat image).
void RangeOf(const TNNPlanes &img, int planes, double &range, double &scale, double *mid = nullptr) {
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  const std::size_t count = static_cast<std::size_t>(img.Width) * img.Height;
  for (int p = 0; p < planes; ++p)
    for (std::size_t i = 0; i < count; ++i) {
      const float v = img.Plane[p][i];
      if (IsValid(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  range = lo <= hi ? static_cast<double>(hi) - lo : 0.0;
  if (mid)
    *mid = lo <= hi ? (static_cast<double>(hi) + lo) / 2.0 : 0.0;
  scale = range > 0.0 && std::isfinite(range) ? range / 2.0 : 1.0;
}

float ValidOr(float v, float fallback) {
  return IsValid(v) ? v : fallback;
}

} // namespace

// ---- The new-network boxes ----

int X2HalvingMethodAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  return v && *v >= 1 && *v <= 3 ? static_cast<int>(*v) : 0;
}

int InputCountAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  return v && *v > 37 ? 60 : 36;
}

bool OneLayerAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  return v && *v == 1;
}

int X2NeuronCountAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  if (!v)
    return 0;
  const long long n = *v - 1;
  return n < 9 || n > 999 ? 0 : static_cast<int>(n);
}

int FilterNeuronCountAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  if (!v)
    return 0;
  return static_cast<int>(std::clamp<long long>(*v - 1, 9, NNMaxNeuronCount));
}

// ---- Refusals ----

std::string TrainingImageRefusal(int width, int height, double range, bool halved) {
  const int w = halved ? width / 2 : width, h = halved ? height / 2 : height;
  if (w < MinTrainingImageSize || h < MinTrainingImageSize)
    return "Das Bild ist zu klein für das Training (mindestens " +
           std::to_string(halved ? 2 * MinTrainingImageSize : MinTrainingImageSize) + " x " +
           std::to_string(halved ? 2 * MinTrainingImageSize : MinTrainingImageSize) + " Pixel).";
  if (!(range > 0.0) || !std::isfinite(range))
    return "Das Bild hat keinen Kontrast und kann nicht zum Training verwendet werden.";
  return {};
}

std::string UniversalTargetRefusal(bool haveTarget, int width, int height, int targetWidth, int targetHeight) {
  if (!haveTarget)
    return "Es muss zusätzlich ein gleichartiges Bild vorhanden sein,\nwelches den gewünschten Filtereffekt besitzt.";
  if (targetWidth < width || targetHeight < height)
    return "Das Sollbild muss mindestens so groß wie das Eingangsbild sein.";
  return {};
}

std::string DemosaicSourceRefusal(bool isColour) {
  return isColour ? std::string() : std::string("Das Bild muss in Farbe sein.");
}

std::string X2ContinueRefusal(const std::string &bytes, const std::string &fileName) {
  NeuralNetwork net;
  // The 20-input layout of a non-negative count word is the self-training network's; the
  // x2 training draws 36 or 60 inputs and would read its weights in another order.
  if (!ParseNNWBytes(bytes, net) || net.InputCount == 20)
    return NNFileErrorText(fileName);
  return {};
}

// ---- Writing ----

std::string SaveTrainedNetwork(TTrainedNetworkKind kind, const std::string &fileName, const NeuralNetwork &net) {
  if (net.NeuronCount < NNMinNeuronCount)
    return "Es ist kein Netzwerk zum Speichern vorhanden.";
  const bool ok = kind == TTrainedNetworkKind::X2
                      ? WriteNNWFile(fileName, net)
                      : WriteNNFilterFile(fileName, net, kind == TTrainedNetworkKind::Demosaic);
  return ok ? std::string() : "Die Datei " + fileName + "\n konnte nicht gespeichert werden.";
}

// ---- The universal filter on grey images ----

TUniversalFilterTrainer::TUniversalFilterTrainer(const TNNPlanes &input, const float *target, int targetWidth,
                                                 float *result)
    : input_(input), target_(target), targetWidth_(targetWidth), result_(result) {
  RangeOf(input_, 1, range_, scale_, &mid_);
  activity_ = BuildActivityMap(input_.Plane[0], input_.Width, input_.Height, range_, false);
}

// The centre of position (x, y): a tenth of the image's mid and the rest from the 2 x 2
// block whose first pixel it is (an invalid pixel counts as the position's own value).
double TUniversalFilterTrainer::Centre(int x, int y) const {
  const int w = input_.Width, h = input_.Height;
  const float *p = input_.Plane[0];
  const float e = ValidOr(p[static_cast<std::size_t>(y) * w + x], static_cast<float>(mid_));
  const auto nb = [&](int xx, int yy) {
    return xx >= w || yy >= h ? e : ValidOr(p[static_cast<std::size_t>(yy) * w + xx], e);
  };
  return 0.1 * mid_ + 0.225 * (static_cast<double>(e) + nb(x + 1, y) + nb(x, y + 1) + nb(x + 1, y + 1));
}

bool TUniversalFilterTrainer::Sample(const TNNSampleDraw &draw) {
  NeuralNetwork &net = Network;
  const int inputs = net.InputCount;
  const int cx = draw.X + 3, cy = draw.Y + 3;
  const double c = Centre(cx, cy);
  float *in = NNState.NNInputs.data();
  GatherNNInputs(input_, 1, cx, cy, inputs, c, scale_, false, 0.0f, in);
  PermuteInputs(in, inputs, draw.Rotation, draw.Mirror);
  NNForward(inputs, net.ActiveNeurons, net.NNNetworkType < 3, true);
  for (int k = 0; k < 4; ++k) {
    const float t = target_[static_cast<std::size_t>(cy + (k >> 1)) * targetWidth_ + cx + (k & 1)];
    NNState.NNTargets[static_cast<std::size_t>(k)] = IsValid(t) ? static_cast<float>((t - c) / scale_) : 0.0f;
  }
  PermuteBlock(NNState.NNTargets.data(), draw.Rotation, draw.Mirror);
  std::array<float, NNOutputCount> out = NNState.NNOutputs;
  NNBackprop(inputs, net.ActiveNeurons, true);
  if (!NNTraining.Controls.RenderEveryEpoch) {
    UnpermuteBlock(out.data(), draw.Rotation, draw.Mirror);
    for (int k = 0; k < 4; ++k)
      result_[static_cast<std::size_t>(cy + (k >> 1)) * input_.Width + cx + (k & 1)] =
          static_cast<float>(out[static_cast<std::size_t>(k)] * scale_ + c);
  }
  return true;
}

bool TUniversalFilterTrainer::Render() {
  const NeuralNetwork &net = Network;
  const int w = input_.Width, h = input_.Height;
  return RenderNetworkRows(net, 3, h - 4, [&](TNNWorkspace &ws, int y) {
    for (int x = 3; x <= w - 5; ++x) {
      const double c = Centre(x, y);
      const float e = ValidOr(input_.Plane[0][static_cast<std::size_t>(y) * w + x], static_cast<float>(mid_));
      GatherNNInputs(input_, 1, x, y, net.InputCount, c, scale_, false, static_cast<float>((e - c) / scale_),
                     ws.NNInputs.data());
      NNForward(net, ws, net.InputCount, net.ActiveNeurons, net.NNNetworkType < 3, true);
      result_[static_cast<std::size_t>(y) * w + x] = static_cast<float>(ws.NNOutputs[0] * scale_ + c);
    }
  });
}

double TUniversalFilterTrainer::Rmse() const {
  const int w = input_.Width, h = input_.Height;
  double sum = 0.0;
  long long count = 0;
  for (int y = 3; y <= h - 5; ++y)
    for (int x = 3; x <= w - 5; ++x) {
      const float r = result_[static_cast<std::size_t>(y) * w + x];
      const float t = target_[static_cast<std::size_t>(y) * targetWidth_ + x];
      if (!IsValid(r) || !IsValid(t))
        continue;
      const double d = static_cast<double>(r) - t;
      sum += d * d;
      ++count;
    }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

TNNTrainingJob TUniversalFilterTrainer::Job() {
  TNNTrainingJob job;
  job.Width = job.ResultWidth = input_.Width;
  job.Height = job.ResultHeight = input_.Height;
  job.Activity = &activity_;
  job.KPhase1 = 0.25f;
  job.Sample = [this](const TNNSampleDraw &d) { return Sample(d); };
  job.Render = [this] { return Render(); };
  job.Rmse = [this] { return Rmse(); };
  return job;
}

bool CreateTrainingNetwork(int neuronCount, int inputCount, bool oneLayer, double rate, int holdOff,
                           std::optional<std::uint64_t> seed) {
  if (!InitNetworkWeights(neuronCount, NewNetworkActiveNeurons(neuronCount), inputCount, oneLayer, seed))
    return false;
  Network.NNLearningRate = rate;
  NNTraining.HoldOff = oneLayer ? 0 : holdOff;
  return true;
}

namespace {

bool RunTraining(const TNNTrainingJob &job, double range, int epochBase, int beginInputs, bool continued,
                 bool augmentation) {
  NeuralNetwork &net = Network;
  NNTraining.EpochBase = epochBase;
  // "Bild gut berechnen" belongs to the x2 and universal trainings; the demosaic training
  // renders at every epoch end anyway.
  NNTraining.Controls.RenderBoxVisible = augmentation;
  if (!BeginNNTraining(net.ActiveNeurons, net.NeuronCount, beginInputs, job.Width, job.Height, range))
    return false;
  if (!augmentation) {
    TrainingControls &c = NNTraining.Controls;
    c.AugmentVisible = c.Rotations = c.Mirrors = false;
    if (TrainingHooks().controlsChanged)
      TrainingHooks().controlsChanged();
  }
  NNTraining.FirstPass = continued;
  const bool ran = RunNNTrainingLoop(job);
  EndNNTraining();
  if (net.NeuronCount > 0 && TrainingHooks().statusPanel)
    TrainingHooks().statusPanel(3, " Training unterbrochen");
  return ran;
}

} // namespace

bool RunUniversalFilterTraining(TUniversalFilterTrainer &trainer, bool continued) {
  const TNNTrainingJob job = trainer.Job();
  return RunTraining(job, trainer.Range(), TrainingEpochBase(job.Width, job.Height, 3), Network.InputCount, continued,
                     true);
}

// ---- The x2 network ----

TX2NetworkTrainer::TX2NetworkTrainer(const TNNPlanes &halved, const TNNPlanes &source, float *result)
    : input_(halved), source_(source), result_(result) {
  RangeOf(input_, 1, range_, scale_);
  activity_ = BuildActivityMap(input_.Plane[0], input_.Width, input_.Height, range_, true);
}

void TX2NetworkTrainer::WriteBlock(int x, int y, const float *outputs, double centre) {
  for (int k = 0; k < 4; ++k) {
    const int X = 2 * x + (k & 1), Y = 2 * y + (k >> 1);
    if (X < source_.Width && Y < source_.Height)
      result_[static_cast<std::size_t>(Y) * source_.Width + X] = static_cast<float>(outputs[k] * scale_ + centre);
  }
}

bool TX2NetworkTrainer::Sample(const TNNSampleDraw &draw) {
  NeuralNetwork &net = Network;
  const int inputs = net.InputCount;
  const bool oneLayer = net.OneHiddenLayer();
  const int cx = draw.X + 3, cy = draw.Y + 3;
  const float c = input_.Plane[0][static_cast<std::size_t>(cy) * input_.Width + cx];
  if (!IsValid(c))
    return false;
  float *in = NNState.NNInputs.data();
  GatherNNInputs(input_, 1, cx, cy, inputs, c, scale_, !oneLayer, 0.0f, in);
  PermuteInputs(in, inputs, draw.Rotation, draw.Mirror);
  NNForward(inputs, net.ActiveNeurons, true, oneLayer);
  for (int k = 0; k < 4; ++k) {
    const int X = 2 * cx + (k & 1), Y = 2 * cy + (k >> 1);
    const float t = X < source_.Width && Y < source_.Height
                        ? source_.Plane[0][static_cast<std::size_t>(Y) * source_.Width + X]
                        : NoData;
    NNState.NNTargets[static_cast<std::size_t>(k)] = IsValid(t) ? static_cast<float>((t - c) / scale_) : 0.0f;
  }
  PermuteBlock(NNState.NNTargets.data(), draw.Rotation, draw.Mirror);
  std::array<float, NNOutputCount> out = NNState.NNOutputs;
  NNBackprop(inputs, net.ActiveNeurons, oneLayer);
  if (!NNTraining.Controls.RenderEveryEpoch) {
    UnpermuteBlock(out.data(), draw.Rotation, draw.Mirror);
    WriteBlock(cx, cy, out.data(), c);
  }
  return true;
}

bool TX2NetworkTrainer::Render() {
  const NeuralNetwork &net = Network;
  const int w = input_.Width, h = input_.Height;
  const bool oneLayer = net.OneHiddenLayer();
  return RenderNetworkRows(net, 3, h - 3, [&](TNNWorkspace &ws, int y) {
    for (int x = 3; x <= w - 4; ++x) {
      const float v = input_.Plane[0][static_cast<std::size_t>(y) * w + x];
      if (!IsValid(v))
        continue;
      GatherNNInputs(input_, 1, x, y, net.InputCount, v, scale_, !oneLayer, 0.0f, ws.NNInputs.data());
      NNForward(net, ws, net.InputCount, net.ActiveNeurons, true, oneLayer);
      WriteBlock(x, y, ws.NNOutputs.data(), v);
    }
  });
}

double TX2NetworkTrainer::Rmse() const {
  double sum = 0.0;
  long long count = 0;
  const int w = source_.Width;
  for (int y = 6; y <= std::min(2 * (input_.Height - 4) + 1, source_.Height - 1); ++y)
    for (int x = 6; x <= std::min(2 * (input_.Width - 4) + 1, w - 1); ++x) {
      const float r = result_[static_cast<std::size_t>(y) * w + x];
      const float g = source_.Plane[0][static_cast<std::size_t>(y) * w + x];
      if (!IsValid(r) || !IsValid(g))
        continue;
      sum += (static_cast<double>(r) - g) * (static_cast<double>(r) - g);
      ++count;
    }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

TNNTrainingJob TX2NetworkTrainer::Job() {
  TNNTrainingJob job;
  job.Width = input_.Width;
  job.Height = input_.Height;
  job.ResultWidth = source_.Width;
  job.ResultHeight = source_.Height;
  job.HalfScaleRegion = true;
  job.Activity = &activity_;
  job.Sample = [this](const TNNSampleDraw &d) { return Sample(d); };
  job.Render = [this] { return Render(); };
  job.Rmse = [this] { return Rmse(); };
  return job;
}

bool RunX2NetworkTraining(TX2NetworkTrainer &trainer, bool continued) {
  const TNNTrainingJob job = trainer.Job();
  return RunTraining(job, trainer.Range(), TrainingEpochBase(trainer.SourceWidth(), trainer.SourceHeight(), 4),
                     Network.InputCount, continued, true);
}

// ---- The demosaicing network ----

namespace {

// The colour (plane 0 red, 1 green, 2 blue) a colour sensor has at the window offset
// (dx, dy) from a red centre (s = 1) or a blue one (s = 0).
int MosaicPlaneAt(int dx, int dy, int s) {
  const bool oddRow = ((dy + 3) & 1) != 0, oddColumn = ((dx + 3) & 1) != 0;
  if (oddRow != oddColumn)
    return 1;
  const int red = s == 1 ? 0 : 2, blue = 2 - red;
  return oddRow ? red : blue;
}

} // namespace

TDemosaicTrainer::TDemosaicTrainer(const TNNPlanes &colour, float *const result[3]) : source_(colour) {
  std::copy_n(result, 3, result_);
  RangeOf(source_, 3, range_, scale_);
}

void TDemosaicTrainer::MosaicInputs(int x, int y, int s, float *inputs, double means[3]) const {
  const int w = source_.Width;
  double sum[3] = {}, count[3] = {};
  float value[37];
  int plane[37];
  for (int k = 0; k < 37; ++k) {
    const TNNOffset o = NNLayout7[static_cast<std::size_t>(k)];
    plane[k] = MosaicPlaneAt(o.Dx, o.Dy, s);
    value[k] = source_.Plane[plane[k]][static_cast<std::size_t>(y + o.Dy) * w + x + o.Dx];
    sum[plane[k]] += value[k];
    count[plane[k]] += 1;
  }
  for (int p = 0; p < 3; ++p)
    means[p] = count[p] > 0 ? sum[p] / count[p] : 0.0;
  for (int k = 0; k < 37; ++k)
    inputs[k] = static_cast<float>((value[k] - means[plane[k]]) / scale_);
}

bool TDemosaicTrainer::Sample(const TNNSampleDraw &draw) {
  NeuralNetwork &net = Network;
  const int w = source_.Width;
  int x = draw.X + 3;
  const int y = draw.Y + 3;
  if (((draw.X ^ draw.Y) & 1) != 0)
    ++x;
  const int s = NNRandom(2);
  const int c = s == 1 ? 0 : 2;
  double means[3];
  MosaicInputs(x, y, s, NNState.NNInputs.data(), means);
  NNForward(36, net.ActiveNeurons, false, true);
  const auto at = [&](int p, int xx, int yy) { return source_.Plane[p][static_cast<std::size_t>(yy) * w + xx]; };
  NNState.NNTargets[0] = static_cast<float>((at(1, x, y) - means[1]) / scale_);
  NNState.NNTargets[1] = static_cast<float>((at(c, x + 1, y) - means[c]) / scale_);
  NNState.NNTargets[2] = static_cast<float>((at(c, x, y + 1) - means[c]) / scale_);
  NNState.NNTargets[3] = static_cast<float>((at(c, x + 1, y + 1) - means[c]) / scale_);
  NNBackprop(36, net.ActiveNeurons, true);
  return true;
}

bool TDemosaicTrainer::Render() {
  const NeuralNetwork &net = Network;
  const int w = source_.Width, h = source_.Height;
  return RenderNetworkRows(net, 3, h - 3, [&](TNNWorkspace &ws, int y) {
    const int s = (y & 1) == 0 ? 1 : 0;
    const int c = s == 1 ? 0 : 2;
    for (int x = (y & 1) == 0 ? 4 : 3; x <= w - 4; x += 2) {
      double means[3];
      MosaicInputs(x, y, s, ws.NNInputs.data(), means);
      NNForward(net, ws, 36, net.ActiveNeurons, false, true);
      const float *o = ws.NNOutputs.data();
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      result_[1][i] = static_cast<float>(o[0] * scale_ + means[1]);
      result_[c][i + 1] = static_cast<float>(o[1] * scale_ + means[c]);
      result_[c][i + w] = static_cast<float>(o[2] * scale_ + means[c]);
      result_[c][i + w + 1] = static_cast<float>(o[3] * scale_ + means[c]);
    }
  });
}

double TDemosaicTrainer::Rmse() const {
  const int w = source_.Width, h = source_.Height;
  double sum = 0.0;
  long long count = 0;
  for (int p = 0; p < 3; ++p)
    for (int y = 4; y < h - 4; ++y)
      for (int x = 4; x < w - 4; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const double d = static_cast<double>(result_[p][i]) - source_.Plane[p][i];
        sum += d * d;
        ++count;
      }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

TNNTrainingJob TDemosaicTrainer::Job() {
  TNNTrainingJob job;
  job.Width = job.ResultWidth = source_.Width;
  job.Height = job.ResultHeight = source_.Height;
  job.DemosaicSampling = true;
  job.AlwaysRender = true;
  job.Sample = [this](const TNNSampleDraw &d) { return Sample(d); };
  job.Render = [this] { return Render(); };
  job.Rmse = [this] { return Rmse(); };
  return job;
}

bool RunDemosaicTraining(TDemosaicTrainer &trainer, bool continued) {
  const TNNTrainingJob job = trainer.Job();
  return RunTraining(job, trainer.Range(), TrainingEpochBase(job.Width, job.Height, 3), 30, continued, false);
}

} // namespace quenlith
