// The network passes: the x2 forward pass of the built-in network over a 2048 x 2048 image
// (plain, SSE and AVX2 sums, one core and four workers), one learning step of a x2 network per
// sample, and reading a 1000-neuron network file with its tables. The same passes beside
// OpenBLAS are in peers/neural_peer.cpp.
#include "BenchSupport.h"
#include "NeuralBenchData.h"

#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/Cpu.h"
#include "core/FileReplace.h"
#include "core/RowParallel.h"
#include "core/TanhTable.h"

#include <cstring>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Args: {path: 0 plain, 1 SSE, 2 AVX2 (eight positions side by side); workers: 1 one core,
// 4 four workers, 0 all cores}. The path's output is compared with the plain one first.
void BM_NeuralX2Forward(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  if (state.range(0) == 2 && !UseAVX2) {
    state.SkipWithError("no AVX2");
    return;
  }
  Workers workers(state.range(1));
  if (state.range(1) > 1)
    SetParallelWorkerCount(static_cast<int>(state.range(1)));
  LoadBuiltinX2Network();
  const double scale = NeuralSceneScale();
  const std::size_t n = 4 * static_cast<std::size_t>(NeuralSide) * NeuralSide;
  auto out = NewPeerFloats(n), plain = NewPeerFloats(n);
  ForcePlainPaths(true);
  NeuralX2All(Network, scale, plain.get());
  ForcePlainPaths(state.range(0) == 0);
  if (state.range(0) == 1)
    UseAVX2 = false;
  NeuralX2All(Network, scale, out.get());
  if (std::memcmp(out.get(), plain.get(), n * sizeof(float)) != 0) {
    state.SkipWithError("the path differs from the plain pass");
    ForcePlainPaths(false);
    return;
  }
  for (auto _ : state) {
    NeuralX2All(Network, scale, out.get());
    benchmark::DoNotOptimize(out.get());
  }
  ForcePlainPaths(false);
  state.SetItemsProcessed(state.iterations() * NeuralSide * NeuralSide);
}
BENCHMARK(BM_NeuralX2Forward)
    ->ArgNames({"path", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One forward pass and one learning step of a phase-1 x2 network (n = 36 and n = 200).
void BM_NeuralBackpropSample(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const int n = static_cast<int>(state.range(0));
  InitNetworkWeights(n, n, 36, false, 5);
  Network.NNLearningRate = 0.001;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (int k = 0; k <= 36; ++k)
    NNState.NNInputs[k] = u(rng);
  NNState.NNTargets = {0.1f, -0.2f, 0.3f, 0.0f};
  for (auto _ : state) {
    NNForward(36, n, true, false);
    NNBackprop(36, n, false);
    benchmark::DoNotOptimize(Network.InputWeights.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NeuralBackpropSample)->Arg(36)->Arg(200);

// Reading a two-layer 60-input network of 1001 neurons with both table sets (some 17 MB).
void BM_NeuralReadLargeFile(benchmark::State &state) {
  InitNetworkWeights(1000, 1000, 60, false, 9);
  Network.NNTrainingPhase = 3;
  const std::string file = BenchFile("large.nnf");
  WriteNNFilterFile(file, Network, false);
  int n = 0, a = 0, inputs = 0;
  for (auto _ : state) {
    if (!LoadNNFilterFile(file, n, a, inputs) || n != 1000) {
      state.SkipWithError("read failed");
      return;
    }
  }
}
BENCHMARK(BM_NeuralReadLargeFile)->Unit(benchmark::kMillisecond);

} // namespace
