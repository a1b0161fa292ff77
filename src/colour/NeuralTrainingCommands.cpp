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

std::string SaveTrainedNetwork(TNNFileKind kind, const std::string &fileName, const NeuralNetwork &net) {
  if (net.NeuronCount < NNMinNeuronCount)
    return "Es ist kein Netzwerk zum Speichern vorhanden.";
  const bool ok = kind == TNNFileKind::X2 ? WriteNNWFile(fileName, net)
                                          : WriteNNFilterFile(fileName, net, kind == TNNFileKind::Demosaic);
  return ok ? std::string() : "Die Datei " + fileName + "\n konnte nicht gespeichert werden.";
}

// ---- The universal filter on grey images ----

TUniversalFilterTrainer::TUniversalFilterTrainer(const TNNPlanes &input, const float *target, int targetWidth,
                                                 float *result)
    : input_(input), target_(target), targetWidth_(targetWidth), result_(result) {
  const float *p = input_.Plane[0];
  const std::size_t count = static_cast<std::size_t>(input_.Width) * input_.Height;
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < count; ++i)
    if (IsValid(p[i])) {
      lo = std::min(lo, p[i]);
      hi = std::max(hi, p[i]);
    }
  if (lo <= hi) {
    mid_ = (static_cast<double>(hi) + lo) / 2.0;
    range_ = static_cast<double>(hi) - lo;
    scale_ = range_ / 2.0;
  }
  activity_ = BuildActivityMap(p, input_.Width, input_.Height, 2.0 * scale_, false);
  if (!(scale_ > 0.0) || !std::isfinite(scale_))
    scale_ = 1.0;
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

bool RunUniversalFilterTraining(TUniversalFilterTrainer &trainer, bool continued) {
  NeuralNetwork &net = Network;
  const TNNTrainingJob job = trainer.Job();
  NNTraining.EpochBase = TrainingEpochBase(job.Width, job.Height, 3);
  if (!BeginNNTraining(net.ActiveNeurons, net.NeuronCount, net.InputCount, job.Width, job.Height, trainer.Range()))
    return false;
  NNTraining.FirstPass = continued;
  const bool ran = RunNNTrainingLoop(job);
  EndNNTraining();
  if (net.NeuronCount > 0 && TrainingHooks().statusPanel)
    TrainingHooks().statusPanel(3, " Training unterbrochen");
  return ran;
}

} // namespace quenlith
