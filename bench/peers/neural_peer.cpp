// The network passes beside OpenBLAS. Forward: the built-in x2 network over a 2048 x 2048
// image, against the same layers as one SGEMM per row of positions (inputs gathered by the
// same routine, the same table activation and residual completion), one core (OpenBLAS on
// one thread), four workers and all cores (our rows on the workers; the peer gathers its
// rows on them too and runs one SGEMM per block of 32 rows on as many OpenBLAS threads). Learning step:
// our NNBackprop beside the same step made of two sgemv and three sger calls, one core.
// Before timing, the outputs of each pair are compared.
#include "../BenchSupport.h"
#include "../NeuralBenchData.h"
#include "NeuralBlasPass.h"

#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Args: {workers: 1 one core, 4 four workers (our rows and OpenBLAS's threads), 0 all cores}.
void BM_NeuralX2ForwardBesideOpenBlas(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const bool all = state.range(0) != 1;
  Workers workers(state.range(0));
  if (state.range(0) > 1)
    SetParallelWorkerCount(static_cast<int>(state.range(0)));
  openblas_set_num_threads(state.range(0) > 1 ? static_cast<int>(state.range(0)) : all ? ProcessorCount() : 1);
  LoadBuiltinX2Network();
  const double scale = NeuralSceneScale();
  const std::size_t n = 4 * static_cast<std::size_t>(NeuralSide) * NeuralSide;
  auto ours = NewPeerFloats(n), peer = NewPeerFloats(n);
  const int block = all ? 32 : 1;
  TBlasPass pass(Network, scale, block);
  auto runPeer = [&] {
    for (int y = 0; y < NeuralSide; y += block)
      pass.Rows(y, std::min(NeuralSide, y + block), peer.get(), all);
    return true;
  };
  auto runOurs = [&] {
    NeuralX2All(Network, scale, ours.get());
    return true;
  };
  runOurs();
  runPeer();
  if (!Agree(ours.get(), peer.get(), n, scale)) {
    state.SkipWithError("outputs differ");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  state.SetItemsProcessed(state.iterations() * NeuralSide * NeuralSide);
}
BENCHMARK(BM_NeuralX2ForwardBesideOpenBlas)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

// One learning step (phase 1, two hidden layers, n = 36 and 200) after its forward pass.
void BM_NeuralBackpropBesideOpenBlas(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  openblas_set_num_threads(1);
  const int n = static_cast<int>(state.range(0));
  const int neurons = n + 1;
  InitNetworkWeights(n, n, 36, false, 5);
  Network.NNLearningRate = 0.0005;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (int k = 0; k <= 36; ++k)
    NNState.NNInputs[k] = u(rng);
  NNState.NNTargets = {0.1f, -0.2f, 0.3f, 0.0f};
  NNForward(36, n, false, false);
  const TNNWorkspace forward = NNState;
  NeuralNetwork peerNet = Network;
  std::vector<float> d(4), e2(Hidden2), d2(Hidden2), e1(static_cast<std::size_t>(neurons)),
      d1(static_cast<std::size_t>(neurons));
  const float rate = static_cast<float>(Network.NNLearningRate);
  auto peerStep = [&] {
    const TNNWorkspace &w = forward;
    for (int k = 0; k < 4; ++k)
      d[k] = (w.NNTargets[k] - w.NNOutputs[k]) * 0.5f;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, Hidden2, 4, 1.0f, peerNet.OutputWeights.data(), 4, d.data(), 1, 0.0f,
                e2.data(), 1);
    for (int j = 0; j < Hidden2; ++j)
      d2[j] = (1.0f - w.Layer2Outputs[j] * w.Layer2Outputs[j]) * std::clamp(e2[j], -10.0f, 10.0f);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, neurons, Hidden2, 1.0f, peerNet.HiddenWeights.data(), Hidden2, d2.data(),
                1, 0.0f, e1.data(), 1);
    for (int i = 0; i < neurons; ++i)
      d1[i] = (1.0f - w.Layer1Outputs[i] * w.Layer1Outputs[i]) * std::clamp(e1[i], -10.0f, 10.0f);
    cblas_sger(CblasRowMajor, Hidden2, 4, rate, w.Layer2Outputs.data(), 1, d.data(), 1, peerNet.OutputWeights.data(),
               4);
    cblas_sger(CblasRowMajor, neurons, Hidden2, rate, w.Layer1Outputs.data(), 1, d2.data(), 1,
               peerNet.HiddenWeights.data(), Hidden2);
    cblas_sger(CblasRowMajor, neurons, Inputs, rate, d1.data(), 1, w.NNInputs.data(), 1, peerNet.InputWeights.data(),
               peerNet.RowWidth);
    return true;
  };
  auto ourStep = [&] {
    NNState = forward;
    NNBackprop(36, n, false);
    return true;
  };
  // One step each from the same start gives the same weights (no weight reaches the clip).
  ourStep();
  peerStep();
  double worst = 0;
  for (std::size_t i = 0; i < Network.InputWeights.size(); ++i)
    worst = std::max(worst, std::fabs(double(Network.InputWeights[i]) - peerNet.InputWeights[i]));
  for (std::size_t i = 0; i < Network.HiddenWeights.size(); ++i)
    worst = std::max(worst, std::fabs(double(Network.HiddenWeights[i]) - peerNet.HiddenWeights[i]));
  if (worst > 1e-6) {
    state.SkipWithError("learning steps differ");
    return;
  }
  RunBesidePeer(state, ourStep, peerStep);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NeuralBackpropBesideOpenBlas)->Arg(36)->Arg(200)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
