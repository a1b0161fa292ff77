// The training of a universal filter (n = 36, two hidden layers, all 37 first-layer neurons
// active), offscreen with the main window and its training panel: one epoch of samples
// with the panel shown and the events pumped every 10 ms, beside
//   peer 0: the same samples as OpenBLAS calls (three sgemv forward, two sgemv and three
//           sger for the learning step, one thread), inputs gathered by the same routine;
//   peer 1: the engine alone (no panel, no event pumping).
// The counter samples_per_s is ours. Second: the epoch-end rendering of a 1024 x 1024
// image beside the universal filter command's forward pass over the same image with the
// same network (one core and all cores); for the per-pixel type 16 the two outputs are
// compared first, the grey type 3 command blends 2 x 2 blocks and is timed only.
#include "BenchSupport.h"

#include "colour/NeuralFilters.h"
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "colour/NeuralTrainingCommands.h"
#include "core/Cpu.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/colour/TrainingPanel.h"
#include "ui/common/FileCommands.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"

#include <QApplication>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

extern "C" void openblas_set_num_threads(int);

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int TrainSide = 256, RenderSide = 1024;
constexpr int Neurons = 37, Hidden2 = 21, Inputs = 37;

std::vector<float> Scene(int side, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  std::vector<float> v(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      v[static_cast<std::size_t>(y) * side + x] =
          100.0f + 60.0f * std::sin(0.4f * x) * std::cos(0.3f * y) + ((x / 6 + y / 5) % 2 ? 50.0f : 0.0f) + noise(rng);
  return v;
}

std::vector<float> BoxBlur(const std::vector<float> &in, int side) {
  std::vector<float> out = in;
  for (int y = 1; y < side - 1; ++y)
    for (int x = 1; x < side - 1; ++x) {
      float s = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          s += in[static_cast<std::size_t>(y + dy) * side + x + dx];
      out[static_cast<std::size_t>(y) * side + x] = s / 9.0f;
    }
  return out;
}

TNNPlanes Grey(const std::vector<float> &v, int side) {
  TNNPlanes p;
  p.Plane[0] = v.data();
  p.Width = p.Height = side;
  return p;
}

// The main window with the network commands and the training panel, made once.
struct Program {
  std::unique_ptr<TMainForm> form;
  Program() {
    InstallQtShellHooks();
    ResetAllSlots();
    form = std::make_unique<TMainForm>();
    InstallFileCommands(*form);
    InstallShellCommands(*form);
    CreateStartupForms(form.get());
    InstallNeuralCommands(*form);
    InstallTrainingPanel(*form);
    form->show();
    // No waiting for "Start".
    Hooks().waitProcessingMessages = nullptr;
  }
};
// Made on first use, ended before the application object.
std::unique_ptr<Program> g_program;
Program &App() {
  if (!g_program)
    g_program = std::make_unique<Program>();
  return *g_program;
}

// A new n = 36 two-layer filter with every neuron active and the automatic changes off,
// so that every epoch does the same work.
void NewTrainingNetwork() {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  BuildTanhTable();
  NetInitRandom = 0.5;
  NNTraining = TNNTrainingState{};
  CreateTrainingNetwork(36, 36, false, 0.01, 0, 11);
  Network.ActiveNeurons = 36;
  NNTraining.Controls.AutoDecrease = false;
  NNTraining.Controls.AutoPhaseAdvance = false;
}

// The peer's sample: forward and learning step as OpenBLAS calls on the network's arrays.
struct TBlasTrainer {
  NeuralNetwork &net;
  std::vector<float> h1 = std::vector<float>(Neurons), e1 = std::vector<float>(Neurons),
                     d1 = std::vector<float>(Neurons);
  float h2[Hidden2] = {}, e2[Hidden2] = {}, d2[Hidden2] = {}, o[4] = {}, d[4] = {};
  void Forward(const float *x) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, Neurons, Inputs, 1.0f, net.InputWeights.data(), net.RowWidth, x, 1, 0.0f,
                h1.data(), 1);
    for (float &v : h1)
      v = NNActivation(v);
    cblas_sgemv(CblasRowMajor, CblasTrans, Neurons, Hidden2, 1.0f, net.HiddenWeights.data(), Hidden2, h1.data(), 1,
                0.0f, h2, 1);
    for (float &v : h2)
      v = NNActivation(v);
    cblas_sgemv(CblasRowMajor, CblasTrans, Hidden2, 4, 1.0f, net.OutputWeights.data(), 4, h2, 1, 0.0f, o, 1);
  }
  void Step(const float *x, const float *t, float rate) {
    for (int k = 0; k < 4; ++k)
      d[k] = (t[k] - o[k]) * 0.5f;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, Hidden2, 4, 1.0f, net.OutputWeights.data(), 4, d, 1, 0.0f, e2, 1);
    for (int j = 0; j < Hidden2; ++j)
      d2[j] = (1.0f - h2[j] * h2[j]) * std::clamp(e2[j], -10.0f, 10.0f);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, Neurons, Hidden2, 1.0f, net.HiddenWeights.data(), Hidden2, d2, 1, 0.0f,
                e1.data(), 1);
    for (int i = 0; i < Neurons; ++i)
      d1[static_cast<std::size_t>(i)] = (1.0f - h1[static_cast<std::size_t>(i)] * h1[static_cast<std::size_t>(i)]) *
                                        std::clamp(e1[static_cast<std::size_t>(i)], -10.0f, 10.0f);
    cblas_sger(CblasRowMajor, Hidden2, 4, rate, h2, 1, d, 1, net.OutputWeights.data(), 4);
    cblas_sger(CblasRowMajor, Neurons, Hidden2, rate, h1.data(), 1, d2, 1, net.HiddenWeights.data(), Hidden2);
    cblas_sger(CblasRowMajor, Neurons, Inputs, rate, d1.data(), 1, x, 1, net.InputWeights.data(), net.RowWidth);
  }
};

// Args: {peer: 0 OpenBLAS, 1 the engine alone}.
void BM_TrainingEpochWithPanel(benchmark::State &state) {
  Program &app = App();
  (void)app;
  openblas_set_num_threads(1);
  Workers workers(1);
  const std::vector<float> in = Scene(TrainSide, 3), target = BoxBlur(in, TrainSide);
  std::vector<float> result = in;
  NewTrainingNetwork();
  TUniversalFilterTrainer trainer(Grey(in, TrainSide), target.data(), TrainSide, result.data());
  const int samples = TrainingEpochBase(TrainSide, TrainSide, 3);
  const ShellHooks withUi = Hooks();
  const NNTrainingHooks trainingWithUi = TrainingHooks();
  const auto stopAtEpochEnd = [](int panel, const std::string &text) {
    if (panel == 3 && text.rfind(" RMSE", 0) == 0)
      StopRequested = true;
  };
  TrainingHooks().statusPanel = stopAtEpochEnd;
  // The panel shows for the whole run, as in a training; each iteration is one epoch of
  // the sampling loop.
  const TNNTrainingJob job = trainer.Job();
  NNTraining.EpochBase = samples;
  if (!BeginNNTraining(Network.ActiveNeurons, Network.NeuronCount, 36, TrainSide, TrainSide, trainer.Range())) {
    state.SkipWithError("training refused");
    return;
  }
  const auto epoch = [&job] {
    StopRequested = false;
    NNTraining.EpochCounter = 0;
    return RunNNTrainingLoop(job) && NNTraining.Controls.PanelVisible;
  };
  const auto ours = [&] {
    Hooks() = withUi;
    TrainingHooks() = trainingWithUi;
    TrainingHooks().statusPanel = stopAtEpochEnd;
    return epoch();
  };
  const auto alone = [&] {
    ResetShellHooks();
    ResetTrainingHooks();
    TrainingHooks().statusPanel = stopAtEpochEnd;
    const bool ok = epoch();
    Hooks() = withUi;
    TrainingHooks() = trainingWithUi;
    return ok;
  };
  // The OpenBLAS peer trains a copy on the same kind of samples.
  NeuralNetwork peerNet = Network;
  TBlasTrainer blas{peerNet};
  std::mt19937 rng(5);
  const double mid = trainer.Mid(), scale = trainer.Scale();
  const auto peer = [&] {
    float x[NNMaxInputs], t[4];
    const float rate = static_cast<float>(peerNet.NNLearningRate);
    for (int s = 0; s < samples; ++s) {
      const int cx = 3 + static_cast<int>(rng() % (TrainSide - 7)), cy = 3 + static_cast<int>(rng() % (TrainSide - 7));
      const double c = 0.1 * mid + 0.9 * in[static_cast<std::size_t>(cy) * TrainSide + cx];
      GatherNNInputs(Grey(in, TrainSide), 1, cx, cy, 36, c, scale, false, 0.0f, x);
      blas.Forward(x);
      for (int k = 0; k < 4; ++k)
        t[k] = static_cast<float>((target[static_cast<std::size_t>(cy + (k >> 1)) * TrainSide + cx + (k & 1)] - c) /
                                  scale);
      blas.Step(x, t, rate);
    }
    benchmark::DoNotOptimize(peerNet.InputWeights.data());
    return true;
  };
  // The peer's forward pass is the network's own on the same inputs.
  {
    float x[NNMaxInputs] = {};
    GatherNNInputs(Grey(in, TrainSide), 1, 40, 50, 36, mid, scale, false, 0.0f, x);
    std::copy_n(x, NNMaxInputs, NNState.NNInputs.data());
    NNForward(36, 36, false, false);
    blas.Forward(x);
    for (int k = 0; k < 4; ++k)
      if (std::fabs(blas.o[k] - NNState.NNOutputs[static_cast<std::size_t>(k)]) > 1e-4f) {
        state.SkipWithError("forward passes differ");
        return;
      }
  }
  if (state.range(0) == 0)
    RunBesidePeer(state, ours, peer);
  else
    RunBesidePeer(state, ours, alone);
  Hooks() = withUi;
  TrainingHooks() = trainingWithUi;
  EndNNTraining();
  ResetTrainingHooks();
  state.counters["samples_per_s"] = benchmark::Counter(
      static_cast<double>(samples) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrainingEpochWithPanel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Args: {network type: 3 or 16; cores: 1 one, 0 all}.
void BM_EpochEndRendering(benchmark::State &state) {
  Program &app = App();
  (void)app;
  const int type = static_cast<int>(state.range(0));
  Workers workers(state.range(1));
  NewTrainingNetwork();
  const int inputs = type == 16 ? 40 : 36;
  CreateTrainingNetwork(36, inputs, type >= 10, 0.01, 0, 12);
  const std::string file = BenchFile("render" + std::to_string(type) + ".nnf");
  WriteNNFilterFile(file, Network, false);
  const std::vector<float> in = Scene(RenderSide, 7);
  std::vector<float> result = in;
  TUniversalFilterTrainer trainer(Grey(in, RenderSide), in.data(), RenderSide, result.data());
  for (int slot : {1, 2}) {
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img = FIT{};
    img.Width = img.Height = RenderSide;
    img.PlaneCount = 1;
    img.Planes[1] = in;
    SlotUsed[static_cast<std::size_t>(slot)] = true;
    UpdateMinMax(slot);
  }
  ResetTrainingHooks();
  StopRequested = false;
  const auto ours = [&] { return trainer.Render(); };
  const auto command = [&] { return ApplyNNFilter(1, 2, file, false, 1.0); };
  ours();
  command();
  if (type == 16) {
    const Plane &out = SlotImage[2].Planes[1];
    for (int y = 3; y <= RenderSide - 5; ++y)
      for (int x = 3; x <= RenderSide - 5; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * RenderSide + x;
        if (std::fabs(out[i] - result[i]) > 1e-3f * std::fabs(out[i]) + 1e-3f) {
          state.SkipWithError("renderings differ");
          return;
        }
      }
  }
  RunBesidePeer(state, ours, command);
  state.SetItemsProcessed(state.iterations() * RenderSide * RenderSide);
}
BENCHMARK(BM_EpochEndRendering)
    ->Args({3, 1})
    ->Args({3, 0})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_program.reset();
  return 0;
}
