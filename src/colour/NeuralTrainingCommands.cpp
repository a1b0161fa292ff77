/*
 * Asks the questions for a new network, refuses unsuitable images and files, trains the x2,
 * universal filter and demosaicing networks, and saves the result. Each trainer wraps image planes
 * it does not own, and its Job() hands Sample, Render and Rmse to RunTraining, which runs the loop
 * between BeginNNTraining and EndNNTraining. All of them work on the shared Network; samples use
 * the shared workspace NNState, while rendering uses one workspace per band. Pixels go in as
 * (value - centre) / scale and come back as output * scale + centre, so both directions must use
 * the same centre and scale.
 */
#include "colour/NeuralTrainingCommands.h"

#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quenlith {

namespace {

// The integer of a box answer (surrounding blanks allowed); nothing for other text.
std::optional<long long> AnswerNumber(const std::string &answer) {
  // " 37 " gives 37. "37a" gives nothing, because stoll stops after two of the three characters.
  // Text without digits and numbers too large for long long make stoll throw, which also ends as
  // nothing.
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
  // The limits start crossed (lo above hi), so an image without a single valid pixel is recognised
  // by lo > hi and gets range 0, mid 0 and scale 1. Values from 20 to 220 give range 200, mid 120
  // and scale 100, which puts (v - mid) / scale within -1..1.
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
  // Every caller divides by the scale, so it must not become 0 or infinite.
  scale = range > 0.0 && std::isfinite(range) ? range / 2.0 : 1.0;
}

float ValidOr(float v, float fallback) {
  return IsValid(v) ? v : fallback;
}

} // namespace

// ---- The new-network boxes ----

int X2HalvingMethodAnswer(const std::string &answer) {
  // 0 stands for an unusable answer: blank, not a number, or outside 1..3.
  const auto v = AnswerNumber(answer);
  return v && *v >= 1 && *v <= 3 ? static_cast<int>(*v) : 0;
}

// The question counts one input more than InputCount stores: 37 becomes 36 and 61 becomes 60.
// Other answers are not refused: 38 already gives 60, and unreadable text gives 36.
int InputCountAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  return v && *v > 37 ? 60 : 36;
}

// Only the number 1 selects one layer; unreadable text therefore means two.
bool OneLayerAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  return v && *v == 1;
}

// The box counts one neuron more than the network stores, so "37" gives 36. Answers outside
// 10..1000 give 0, which means no usable count; they are not pulled into the range as
// FilterNeuronCountAnswer does.
int X2NeuronCountAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  if (!v)
    return 0;
  const long long n = *v - 1;
  return n < 9 || n > 999 ? 0 : static_cast<int>(n);
}

// Here a number outside the range is clamped: "5" gives 9. Only an answer that is no number gives
// 0.
int FilterNeuronCountAnswer(const std::string &answer) {
  const auto v = AnswerNumber(answer);
  if (!v)
    return 0;
  return static_cast<int>(std::clamp<long long>(*v - 1, 9, NNMaxNeuronCount));
}

namespace {

// An input box of the new-network questions; false when cancelled.
bool AskBox(const std::string &prompt, std::string &value) {
  return InputBoxAnswer(NewNetworkCaption, prompt, value);
}

} // namespace

// The boxes are chained with ||, so the first cancel skips the remaining ones and returns the plan
// just as it was constructed.
TNewNetworkPlan AskNewX2Network() {
  TNewNetworkPlan plan;
  std::string inputs = "37", layers = "2", neurons = "37";
  if (!AskBox("Anzahl der Eingänge: (37 oder 61)", inputs) || !AskBox("1 or 2 hidden layer?", layers) ||
      !AskBox("Neuronenanzahl eingeben: (21-200)", neurons))
    return plan;
  plan.InputCount = InputCountAnswer(inputs);
  plan.OneLayer = OneLayerAnswer(layers);
  plan.NeuronCount = X2NeuronCountAnswer(neurons);
  return plan;
}

// Every cancel returns the untouched none, so the caller cannot receive a plan that is only half
// filled in.
TNewNetworkPlan AskNewUniversalFilter(bool colourInput) {
  TNewNetworkPlan none, plan;
  bool colours = false;
  if (colourInput) {
    const DialogAnswer a =
        YesNoCancelBox(NewNetworkCaption, "Sollen Farbmanipulationen erfolgen? (maximal 37 Eingänge möglich)");
    if (a == DialogAnswer::Cancel)
      return none;
    colours = a == DialogAnswer::Yes;
  }
  if (colours) {
    std::string inputs = "37";
    if (!AskBox("Anzahl der Eingänge: (3 oder 37)\n(3=RGB: nur Helligkeit+Farbveränderung)", inputs))
      return none;
    const auto v = AnswerNumber(inputs);
    // An answer of 3 gives 2 inputs and 37 gives 40, the layout that carries colour inputs beside
    // the window. Unreadable text also ends at 40.
    plan.InputCount = v && *v < 36 ? 2 : 40;
  } else {
    std::string inputs = "37";
    if (!AskBox("Anzahl der Eingänge: (37 oder 61)", inputs))
      return none;
    plan.InputCount = InputCountAnswer(inputs);
  }
  // The 2-input network always has one layer, so that question is left out, and its suggested
  // neuron count is 10 instead of 37.
  if (plan.InputCount == 2) {
    plan.OneLayer = true;
  } else {
    std::string layers = "1";
    if (!AskBox("1 oder 2 Layer (neuronale Schichten)?", layers))
      return none;
    plan.OneLayer = OneLayerAnswer(layers);
  }
  std::string neurons = plan.InputCount == 2 ? "10" : "37";
  if (!AskBox("Neuronenanzahl eingeben: (10-200)", neurons))
    return none;
  plan.NeuronCount = FilterNeuronCountAnswer(neurons);
  return plan;
}

TNewNetworkPlan AskNewDemosaicNetwork() {
  TNewNetworkPlan plan;
  std::string neurons = "37";
  if (AskBox("Neuronenanzahl eingeben: (21-200)", neurons))
    plan.NeuronCount = FilterNeuronCountAnswer(neurons);
  return plan;
}

// The count is tested first, so a plan below the minimum does not reach CreateTrainingNetwork and
// the current network stays as it is.
bool CreatePlannedNetwork(const TNewNetworkPlan &plan, double rate, int holdOff, std::optional<std::uint64_t> seed) {
  return plan.NeuronCount >= NNMinNeuronCount &&
         CreateTrainingNetwork(plan.NeuronCount, plan.InputCount, plan.OneLayer, rate, holdOff, seed);
}

// ---- Refusals ----

std::string TrainingImageRefusal(int width, int height, double range, bool halved) {
  // The x2 training samples the halved image, so its limit applies after halving: a width of 31
  // becomes 15 and is refused, which is why the message then names twice the minimum.
  const int w = halved ? width / 2 : width, h = halved ? height / 2 : height;
  if (w < MinTrainingImageSize || h < MinTrainingImageSize)
    return "Das Bild ist zu klein für das Training (mindestens " +
           std::to_string(halved ? 2 * MinTrainingImageSize : MinTrainingImageSize) + " x " +
           std::to_string(halved ? 2 * MinTrainingImageSize : MinTrainingImageSize) + " Pixel).";
  // Written as a negated comparison so that a NaN range is refused together with 0 and negative
  // ones.
  if (!(range > 0.0) || !std::isfinite(range))
    return "Das Bild hat keinen Kontrast und kann nicht zum Training verwendet werden.";
  return {};
}

// A larger target is accepted: the trainer reads it from the top left with the target's own row
// stride and ignores the surplus on the right and below.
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

// Parses into a network of its own, so a refused file does not disturb the one in Network. An
// empty string means that training may continue.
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
  // Tested before a file is opened for writing, so an existing file is not replaced by an empty
  // network.
  if (net.NeuronCount < NNMinNeuronCount)
    return "Es ist kein Netzwerk zum Speichern vorhanden.";
  const bool ok = kind == TTrainedNetworkKind::X2
                      ? WriteNNWFile(fileName, net)
                      : WriteNNFilterFile(fileName, net, kind == TTrainedNetworkKind::Demosaic);
  return ok ? std::string() : "Die Datei " + fileName + "\n konnte nicht gespeichert werden.";
}

// Returns the name under which the network was finally written, which may differ from fileName, or
// an empty string when the user gave up.
std::string SaveTrainedNetworkAsking(TTrainedNetworkKind kind, const std::string &fileName,
                                     const std::function<std::string(const std::string &failed)> &askNewName) {
  std::string name = fileName;
  for (;;) {
    const std::string error = SaveTrainedNetwork(kind, name);
    if (error.empty())
      return name;
    // Hours of training must not vanish with a folder that cannot be written: ask until the
    // network is written or the user gives it up.
    std::string next;
    // An empty name, such as from a cancelled file dialog, leads back to the question and does not
    // end the saving. Only an answer other than Yes, or a missing askNewName, gives the network
    // up.
    while (next.empty()) {
      if (MessageDialog(error + "\n" + SaveElsewhereQuestion, DialogKind::Warning, DialogButtons::YesNo) !=
          DialogAnswer::Yes)
        return {};
      next = askNewName ? askNewName(name) : std::string();
      if (!askNewName)
        return {};
    }
    name = next;
  }
}

// ---- The universal filter ----

namespace {

// Planes a grey image lacks read its first plane, so every plane index is safe.
TNNPlanes CompletePlanes(TNNPlanes p) {
  for (int k = 1; k < 3; ++k)
    if (!p.IsColor || !p.Plane[k])
      p.Plane[k] = p.Plane[0];
  return p;
}

TNNPlanes OnePlane(const float *plane, int width, int height) {
  TNNPlanes p;
  p.Plane[0] = plane;
  p.Width = width;
  p.Height = height;
  return p;
}

bool IsColourNetworkType(int type) {
  return type == 7 || type == 17;
}

} // namespace

// The single-plane form: only the first input plane is used, so colour_ becomes false. The target
// is taken to be as high as the input. The temporary pointer array lives until the delegated
// constructor returns, which is enough because that one copies the pointers.
TUniversalFilterTrainer::TUniversalFilterTrainer(const TNNPlanes &input, const float *target, int targetWidth,
                                                 float *result)
    : TUniversalFilterTrainer(OnePlane(input.Plane[0], input.Width, input.Height),
                              OnePlane(target, targetWidth, input.Height),
                              std::array<float *, 3>{result, nullptr, nullptr}.data()) {}

TUniversalFilterTrainer::TUniversalFilterTrainer(const TNNPlanes &input, const TNNPlanes &target,
                                                 float *const result[3], int brightnessPlane)
    : input_(input), target_(CompletePlanes(target)), targetWidth_(target.Width) {
  // An image flagged as colour but lacking a plane is treated as grey. The flag must be corrected
  // before CompletePlanes runs, since that decides by it whether planes 1 and 2 are replaced by
  // plane 0.
  colour_ = input.IsColor && input.Plane[1] != nullptr && input.Plane[2] != nullptr;
  input_.IsColor = colour_;
  input_ = CompletePlanes(input_);
  // On grey input, or where a result plane is missing, the entry points to the first result plane,
  // so writing through any index reaches real memory as long as result[0] is set.
  for (int k = 0; k < 3; ++k)
    result_[k] = result[k] != nullptr && colour_ ? result[k] : result[0];
  // One range, scale and mid serve all three colours, so the planes keep their brightness relative
  // to each other.
  RangeOf(input_, colour_ ? 3 : 1, range_, scale_, &mid_);
  // brightnessPlane counts from 1 and is clamped, so 0 means red and 9 means blue. On grey input
  // it is ignored.
  const int b = colour_ ? std::clamp(brightnessPlane, 1, 3) - 1 : 0;
  activity_ = BuildActivityMap(input_.Plane[b], input_.Width, input_.Height, range_, false);
}

// The centre of position (x, y) of a grey input: a tenth of the image's mid and the rest
// from the 2 x 2 block whose first pixel it is (an invalid pixel counts as the position's
// own value).
double TUniversalFilterTrainer::Centre(int x, int y) const {
  const int w = input_.Width, h = input_.Height;
  const float *p = input_.Plane[0];
  const float e = ValidOr(p[static_cast<std::size_t>(y) * w + x], static_cast<float>(mid_));
  const auto nb = [&](int xx, int yy) {
    return xx >= w || yy >= h ? e : ValidOr(p[static_cast<std::size_t>(yy) * w + xx], e);
  };
  // The weights add up to 1 (0.1 + 4 * 0.225), so adding a constant to the whole image moves the
  // centre by the same amount and cancels out in the inputs. With mid 100 and four pixels of 140
  // the centre is 10 + 126 = 136.
  return 0.1 * mid_ + 0.225 * (static_cast<double>(e) + nb(x + 1, y) + nb(x, y + 1) + nb(x + 1, y + 1));
}

// The centre the filter command takes for the per-pixel types: the image's mid for colour
// networks, else nine tenths of the pixel and a tenth of the mid.
double TUniversalFilterTrainer::PixelCentre(int plane, int x, int y, int type) const {
  if (IsColourNetworkType(type))
    return mid_;
  const float e =
      ValidOr(input_.Plane[plane][static_cast<std::size_t>(y) * input_.Width + x], static_cast<float>(mid_));
  // The pixel thus differs from its centre by a tenth of its distance from the mid: with mid 100
  // and pixel 140 the centre is 136 and 4 remains. A trace of the absolute brightness stays
  // visible to the network this way.
  return 0.1 * mid_ + 0.9 * e;
}

// A pixel's result as the filter command writes it: the outputs' mean in the plane for
// types 6 and 16; red, the mean of the two greens and blue for colour networks (their
// green alone on a grey image).
void TUniversalFilterTrainer::WritePixel(int plane, std::size_t i, const float *o, double c, int type) {
  // Must mirror how Sample sets the targets. Types other than the colour networks learn the same
  // value on all four outputs, so their mean is the estimate; colour networks learn red, green,
  // green, blue. With c = 136, scale 100 and a mean output of 0.15 the pixel becomes 151.
  if (!IsColourNetworkType(type)) {
    result_[plane][i] = static_cast<float>(c + scale_ * ((o[0] + o[1] + o[2] + o[3]) / 4.0));
  } else if (colour_) {
    result_[0][i] = static_cast<float>(o[0] * scale_ + c);
    result_[1][i] = static_cast<float>((o[1] + o[2]) / 2.0 * scale_ + c);
    result_[2][i] = static_cast<float>(o[3] * scale_ + c);
  } else {
    result_[0][i] = static_cast<float>(c + scale_ * ((o[1] + o[2]) / 2.0));
  }
}

// Shared by Render and Rmse, so that the error is not measured on planes that were not rendered.
int TUniversalFilterTrainer::RenderedPlanes(const NeuralNetwork &net) const {
  return colour_ && (IsColourNetworkType(net.NNNetworkType) || net.InputCount > 4) ? 3 : 1;
}

bool TUniversalFilterTrainer::Sample(const TNNSampleDraw &draw) {
  NeuralNetwork &net = Network;
  const int inputs = net.InputCount, type = net.NNNetworkType;
  const bool colourNet = IsColourNetworkType(type);
  const int w = input_.Width;
  // The draw names the top-left corner of the 7 x 7 window; its centre lies 3 further in both
  // directions.
  const int cx = draw.X + 3, cy = draw.Y + 3;
  const std::size_t i = static_cast<std::size_t>(cy) * w + cx;
  // The target may be wider than the input, so it needs an index with its own stride.
  const std::size_t ti = static_cast<std::size_t>(cy) * targetWidth_ + cx;
  float *in = NNState.NNInputs.data();
  std::array<float, NNOutputCount> &t = NNState.NNTargets;
  // A colour network comes here on a grey image too, where planes 1 and 2 repeat plane 0. The
  // plane is drawn only for colour input; an added or moved draw would change the network that a
  // fixed seed gives.
  if (colour_ || colourNet) {
    // One plane of a colour image (its three colours among the inputs), or the three colours
    // of the pixel at once.
    const int k = colour_ ? NNRandom(3) : 0;
    double c = 0.0;
    if (colourNet) {
      // The negated comparisons also catch NaN. The sample is dropped before the forward pass, so
      // it changes no weights and does not count towards the epoch.
      if (!(input_.Plane[0][i] > -1e10f) || !(target_.Plane[0][ti] > -1e10f))
        return false;
      c = mid_;
    } else {
      c = PixelCentre(k, cx, cy, type);
    }
    GatherNNInputs(input_, k + 1, cx, cy, inputs, c, scale_, false, 0.0f, in);
    if (!colourNet)
      PermuteInputs(in, inputs, draw.Rotation, draw.Mirror);
    NNForward(inputs, net.ActiveNeurons, type < 3, true);
    // An invalid target becomes 0, which teaches the network to answer with the centre itself.
    const auto norm = [&](int plane) {
      const float v = target_.Plane[plane][ti];
      return IsValid(v) ? static_cast<float>((v - c) / scale_) : 0.0f;
    };
    if (colourNet) {
      t[0] = norm(0);
      t[1] = t[2] = norm(1);
      t[3] = norm(2);
    } else {
      t.fill(norm(k));
    }
    // Copied before the learning step, so the pixel written below shows the prediction made before
    // this sample was learned, whatever NNBackprop leaves in the workspace.
    const std::array<float, NNOutputCount> out = NNState.NNOutputs;
    NNBackprop(inputs, net.ActiveNeurons, true);
    // Unless the image is rendered at each epoch end, the result builds up from these single
    // predictions during the training.
    if (!NNTraining.Controls.RenderEveryEpoch)
      WritePixel(k, i, out.data(), c, type);
    return true;
  }
  const double c = Centre(cx, cy);
  GatherNNInputs(input_, 1, cx, cy, inputs, c, scale_, false, 0.0f, in);
  PermuteInputs(in, inputs, draw.Rotation, draw.Mirror);
  NNForward(inputs, net.ActiveNeurons, type < 3, true);
  // k runs through the 2 x 2 block row by row: k & 1 is the column and k >> 1 the row, so k = 3 is
  // the pixel at (cx + 1, cy + 1).
  for (int k = 0; k < 4; ++k) {
    const float v = target_.Plane[0][static_cast<std::size_t>(cy + (k >> 1)) * targetWidth_ + cx + (k & 1)];
    t[static_cast<std::size_t>(k)] = IsValid(v) ? static_cast<float>((v - c) / scale_) : 0.0f;
  }
  // The targets must turn together with the inputs. After one clockwise turn the top-left target
  // belongs to output 1; UnpermuteBlock below brings that output back to index 0 before it is
  // written into the unturned image.
  PermuteBlock(t.data(), draw.Rotation, draw.Mirror);
  std::array<float, NNOutputCount> out = NNState.NNOutputs;
  NNBackprop(inputs, net.ActiveNeurons, true);
  if (!NNTraining.Controls.RenderEveryEpoch) {
    UnpermuteBlock(out.data(), draw.Rotation, draw.Mirror);
    for (int k = 0; k < 4; ++k)
      result_[0][static_cast<std::size_t>(cy + (k >> 1)) * w + cx + (k & 1)] =
          static_cast<float>(out[static_cast<std::size_t>(k)] * scale_ + c);
  }
  return true;
}

bool TUniversalFilterTrainer::Render() {
  const NeuralNetwork &net = Network;
  const int w = input_.Width, h = input_.Height;
  const int type = net.NNNetworkType;
  if (colour_ || IsColourFilterType(type)) {
    // One pass of a colour network writes all the colours of a pixel, so it needs no loop over the
    // planes; the other types run once for each rendered plane.
    const int planes = IsColourNetworkType(type) ? 1 : RenderedPlanes(net);
    for (int p = 0; p < planes; ++p) {
      // The end row is exclusive, so rows 3..h - 5 and columns 3..w - 5 are filled, the same area
      // Rmse compares. Rows run in parallel, which works because each one writes only its own
      // pixels.
      const bool ran = RenderNetworkRows(net, 3, h - 4, [&](TNNWorkspace &ws, int y) {
        for (int x = 3; x <= w - 5; ++x) {
          const double c = PixelCentre(p, x, y, type);
          const std::size_t i = static_cast<std::size_t>(y) * w + x;
          const float e = ValidOr(input_.Plane[p][i], static_cast<float>(mid_));
          GatherNNInputs(input_, p + 1, x, y, net.InputCount, c, scale_, false, static_cast<float>((e - c) / scale_),
                         ws.NNInputs.data());
          NNForward(net, ws, net.InputCount, net.ActiveNeurons, type < 3, true);
          WritePixel(p, i, ws.NNOutputs.data(), c, type);
        }
      });
      // A stop leaves the later planes with their previous content.
      if (!ran)
        return false;
    }
    return true;
  }
  return RenderNetworkRows(net, 3, h - 4, [&](TNNWorkspace &ws, int y) {
    for (int x = 3; x <= w - 5; ++x) {
      const double c = Centre(x, y);
      const float e = ValidOr(input_.Plane[0][static_cast<std::size_t>(y) * w + x], static_cast<float>(mid_));
      GatherNNInputs(input_, 1, x, y, net.InputCount, c, scale_, false, static_cast<float>((e - c) / scale_),
                     ws.NNInputs.data());
      NNForward(net, ws, net.InputCount, net.ActiveNeurons, type < 3, true);
      // Only output 0, the pixel at (x, y), is used. Every neighbour gets a pass of its own with
      // its own centre, so the other three outputs are not needed here.
      result_[0][static_cast<std::size_t>(y) * w + x] = static_cast<float>(ws.NNOutputs[0] * scale_ + c);
    }
  });
}

double TUniversalFilterTrainer::Rmse() const {
  const int w = input_.Width, h = input_.Height;
  const int planes = RenderedPlanes(Network);
  double sum = 0.0;
  long long count = 0;
  for (int p = 0; p < planes; ++p)
    for (int y = 3; y <= h - 5; ++y)
      for (int x = 3; x <= w - 5; ++x) {
        const float r = result_[p][static_cast<std::size_t>(y) * w + x];
        const float t = target_.Plane[p][static_cast<std::size_t>(y) * targetWidth_ + x];
        // Pairs with an invalid side are left out of both the sum and the count, so they do not
        // dilute the mean. If no pair remains, the result is 0.
        if (!IsValid(r) || !IsValid(t))
          continue;
        const double d = static_cast<double>(r) - t;
        sum += d * d;
        ++count;
      }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// Reads the type of Network, so the network must be created or loaded before the job is made.
TNNTrainingJob TUniversalFilterTrainer::Job() {
  TNNTrainingJob job;
  job.Width = job.ResultWidth = input_.Width;
  job.Height = job.ResultHeight = input_.Height;
  // Colour networks learn every pixel alike; a colour input's planes count towards the
  // augmentation.
  job.Activity = IsColourNetworkType(Network.NNNetworkType) ? nullptr : &activity_;
  job.AugmentScale = colour_ ? 2.2 : 1.0;
  job.KPhase1 = 0.25f;
  // The three functions hold a pointer to this trainer, so it must outlive the job and stay at the
  // same address.
  job.Sample = [this](const TNNSampleDraw &d) { return Sample(d); };
  job.Render = [this] { return Render(); };
  job.Rmse = [this] { return Rmse(); };
  return job;
}

bool CreateTrainingNetwork(int neuronCount, int inputCount, bool oneLayer, double rate, int holdOff,
                           std::optional<std::uint64_t> seed) {
  // On failure the learning rate and the hold-off keep their old values.
  if (!InitNetworkWeights(neuronCount, NewNetworkActiveNeurons(neuronCount), inputCount, oneLayer, seed))
    return false;
  Network.NNLearningRate = rate;
  NNTraining.HoldOff = oneLayer ? 0 : holdOff;
  return true;
}

namespace {

bool RunTraining(TNNTrainingJob job, double range, int epochBase, int beginInputs, bool continued, bool augmentation,
                 const std::function<void()> &showResult) {
  // Wraps the RMSE so that the caller's display is refreshed just before each measurement. The
  // capture copies the old function before the assignment replaces it; calling job.Rmse inside the
  // lambda would call itself. The job is passed by value, so the caller's copy is unaffected.
  if (showResult && job.Rmse)
    job.Rmse = [rmse = job.Rmse, showResult] {
      showResult();
      return rmse();
    };
  NeuralNetwork &net = Network;
  // Set before BeginNNTraining, which fixes the epoch length and shows the panel.
  NNTraining.EpochBase = epochBase;
  // "Bild gut berechnen" belongs to the x2 and universal trainings; the demosaic training
  // renders at every epoch end anyway.
  NNTraining.Controls.RenderBoxVisible = augmentation;
  // After a refusal no run has begun, so EndNNTraining is not called either.
  if (!BeginNNTraining(net.ActiveNeurons, net.NeuronCount, beginInputs, job.Width, job.Height, range))
    return false;
  // Comes after BeginNNTraining so that it overrides what was set up there. Clearing the two
  // options matters as well as hiding the boxes, since they outlive a run and may still be ticked
  // from an earlier training.
  if (!augmentation) {
    TrainingControls &c = NNTraining.Controls;
    c.AugmentVisible = c.Rotations = c.Mirrors = false;
    if (TrainingHooks().controlsChanged)
      TrainingHooks().controlsChanged();
  }
  NNTraining.FirstPass = continued;
  const bool ran = RunNNTrainingLoop(job);
  // Also reached when an exception in a sample ended the loop, so the panel is hidden and the
  // menus are enabled again in that case too.
  EndNNTraining();
  if (net.NeuronCount > 0 && TrainingHooks().statusPanel)
    TrainingHooks().statusPanel(3, TrainingEndText());
  return ran;
}

} // namespace

// A third of the pixels makes one epoch, but at least 20000 samples: 600 x 400 gives 80000, while
// 200 x 200 would give 13333 and is raised.
bool RunUniversalFilterTraining(TUniversalFilterTrainer &trainer, bool continued,
                                const std::function<void()> &showResult) {
  const TNNTrainingJob job = trainer.Job();
  return RunTraining(job, trainer.Range(), TrainingEpochBase(job.Width, job.Height, 3), Network.InputCount, continued,
                     true, showResult);
}

// ---- The x2 network ----

TX2NetworkTrainer::TX2NetworkTrainer(const TNNPlanes &halved, const TNNPlanes &source, float *result)
    : input_(halved), source_(source), result_(result) {
  // Range and scale come from the halved image, the one the network sees; the source supplies only
  // the targets.
  RangeOf(input_, 1, range_, scale_);
  activity_ = BuildActivityMap(input_.Plane[0], input_.Width, input_.Height, range_, true);
}

void TX2NetworkTrainer::WriteBlock(int x, int y, const float *outputs, double centre) {
  // A halved pixel covers four source pixels: (5, 3) with k = 3 lands on (11, 7). Positions
  // outside the source are skipped.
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
  // The pixel itself is the centre that inputs and targets are measured from, so without a valid
  // value there is nothing to learn.
  if (!IsValid(c))
    return false;
  float *in = NNState.NNInputs.data();
  GatherNNInputs(input_, 1, cx, cy, inputs, c, scale_, !oneLayer, 0.0f, in);
  PermuteInputs(in, inputs, draw.Rotation, draw.Mirror);
  NNForward(inputs, net.ActiveNeurons, true, oneLayer);
  for (int k = 0; k < 4; ++k) {
    const int X = 2 * cx + (k & 1), Y = 2 * cy + (k >> 1);
    // Block pixels outside the source count as missing and get target 0, the centre's own value.
    const float t = X < source_.Width && Y < source_.Height
                        ? source_.Plane[0][static_cast<std::size_t>(Y) * source_.Width + X]
                        : NoData;
    NNState.NNTargets[static_cast<std::size_t>(k)] = IsValid(t) ? static_cast<float>((t - c) / scale_) : 0.0f;
  }
  PermuteBlock(NNState.NNTargets.data(), draw.Rotation, draw.Mirror);
  std::array<float, NNOutputCount> out = NNState.NNOutputs;
  // Only one-layer networks learn offsets here. The same flag goes to the forward pass and,
  // negated, to GatherNNInputs; Render has to pass these the same way or it would show a different
  // network from the one trained.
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
  // Each halved row y fills the source rows 2y and 2y + 1, so parallel bands do not write into
  // each other's rows.
  return RenderNetworkRows(net, 3, h - 3, [&](TNNWorkspace &ws, int y) {
    for (int x = 3; x <= w - 4; ++x) {
      const float v = input_.Plane[0][static_cast<std::size_t>(y) * w + x];
      // The four result pixels of an invalid input pixel keep what they held before.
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
  // Covers exactly the blocks Render writes. With a halved height of 20 the rows 3..16 are
  // rendered, which are the source rows 6..33.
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
  // Selections are made in the result, which has twice the input's size, while positions are drawn
  // in the halved image.
  job.HalfScaleRegion = true;
  job.Activity = &activity_;
  job.Sample = [this](const TNNSampleDraw &d) { return Sample(d); };
  job.Render = [this] { return Render(); };
  job.Rmse = [this] { return Rmse(); };
  return job;
}

// A quarter of the source pixels corresponds to one sample for each pixel of the halved image: 800
// x 600 gives an epoch of 120000.
bool RunX2NetworkTraining(TX2NetworkTrainer &trainer, bool continued, const std::function<void()> &showResult) {
  const TNNTrainingJob job = trainer.Job();
  return RunTraining(job, trainer.Range(), TrainingEpochBase(trainer.SourceWidth(), trainer.SourceHeight(), 4),
                     Network.InputCount, continued, true, showResult);
}

// ---- The demosaicing network ----

namespace {

// The colour (plane 0 red, 1 green, 2 blue) a colour sensor has at the window offset
// (dx, dy) from a red centre (s = 1) or a blue one (s = 0).
int MosaicPlaneAt(int dx, int dy, int s) {
  // The added 3 turns offsets from -3 into non-negative ones and makes the centre's row and column
  // odd. From a red centre (s = 1), (0, 0) gives red, (1, 0) gives green and (1, 1) gives blue.
  const bool oddRow = ((dy + 3) & 1) != 0, oddColumn = ((dx + 3) & 1) != 0;
  if (oddRow != oddColumn)
    return 1;
  const int red = s == 1 ? 0 : 2, blue = 2 - red;
  return oddRow ? red : blue;
}

} // namespace

TDemosaicTrainer::TDemosaicTrainer(const TNNPlanes &colour, float *const result[3]) : source_(colour) {
  std::copy_n(result, 3, result_);
  // Reads planes 0 to 2 without a check, so the image must really have three planes;
  // DemosaicSourceRefusal turns grey ones away beforehand.
  RangeOf(source_, 3, range_, scale_);
}

// Simulates the sensor by taking only one colour from each pixel of the full-colour image. Each
// colour is then reduced by its own mean in the window, and the caller must add the mean of the
// same colour to an output to get a pixel value back.
void TDemosaicTrainer::MosaicInputs(int x, int y, int s, float *inputs, double means[3]) const {
  const int w = source_.Width;
  double sum[3] = {}, count[3] = {};
  float value[37];
  int plane[37];
  for (int k = 0; k < 37; ++k) {
    const TNNOffset o = NNDemosaicLayout[static_cast<std::size_t>(k)];
    plane[k] = MosaicPlaneAt(o.Dx, o.Dy, s);
    value[k] = source_.Plane[plane[k]][static_cast<std::size_t>(y + o.Dy) * w + x + o.Dx];
    sum[plane[k]] += value[k];
    count[plane[k]] += 1;
  }
  for (int p = 0; p < 3; ++p)
    means[p] = count[p] > 0 ? sum[p] / count[p] : 0.0;
  // Needs a second pass, because the means are known only once all 37 values have been read.
  for (int k = 0; k < 37; ++k)
    inputs[k] = static_cast<float>((value[k] - means[plane[k]]) / scale_);
}

bool TDemosaicTrainer::Sample(const TNNSampleDraw &draw) {
  NeuralNetwork &net = Network;
  const int w = source_.Width;
  int x = draw.X + 3;
  const int y = draw.Y + 3;
  // Moves the centre so that x + y is even, the positions Render uses: X = 4, Y = 5 gives x = 7,
  // then 8, with y = 8. The window then reaches one column further right, which the narrower
  // drawing range allows for.
  if (((draw.X ^ draw.Y) & 1) != 0)
    ++x;
  // The source has all colours everywhere, so the same position can serve as a red or a blue
  // centre; drawing it trains both cases.
  const int s = NNRandom(2);
  const int c = s == 1 ? 0 : 2;
  double means[3];
  MosaicInputs(x, y, s, NNState.NNInputs.data(), means);
  NNForward(36, net.ActiveNeurons, false, true);
  const auto at = [&](int p, int xx, int yy) { return source_.Plane[p][static_cast<std::size_t>(yy) * w + xx]; };
  // Output 0 is the green missing at the centre; outputs 1 to 3 are the centre's colour at the
  // right, lower and diagonal neighbours, where the sensor does not have it. Each uses the mean of
  // its own plane.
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
  // Only the missing colours are written; the ones the sensor has at a pixel stay as the result
  // planes already hold them. A row also writes into the row below, but neighbouring rows use
  // different planes for that (red for even y, blue for odd), so parallel bands do not collide.
  return RenderNetworkRows(net, 3, h - 3, [&](TNNWorkspace &ws, int y) {
    const int s = (y & 1) == 0 ? 1 : 0;
    const int c = s == 1 ? 0 : 2;
    // Centres lie where x + y is even: red at (4, 4), (6, 4) and so on, blue at (3, 3), (5, 3).
    // The red centre (4, 4) supplies green there and red at (5, 4), (4, 5) and (5, 5).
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
  // Starts at 4 because row 3 and column 3 are only partly filled: red centres begin at (4, 4), so
  // no red is computed there.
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
  // Sample writes no pixels in this training, so without a rendering the RMSE would measure an old
  // result.
  job.AlwaysRender = true;
  job.Sample = [this](const TNNSampleDraw &d) { return Sample(d); };
  job.Render = [this] { return Render(); };
  job.Rmse = [this] { return Rmse(); };
  return job;
}

// The augmentation flag is false, so RunTraining hides and clears the rotation and mirror options;
// turning the window would shift the fixed colour pattern of the sensor.
bool RunDemosaicTraining(TDemosaicTrainer &trainer, bool continued, const std::function<void()> &showResult) {
  const TNNTrainingJob job = trainer.Job();
  return RunTraining(job, trainer.Range(), TrainingEpochBase(job.Width, job.Height, 3), 30, continued, false,
                     showResult);
}

} // namespace quenlith
