// Trains the built-in x2 enlargement network and prints its weight tables as
// src/colour/NeuralX2Weights.inc.
//
//   cmake --build build --target neural_x2_weights
//   build/neural_x2_weights > src/colour/NeuralX2Weights.inc
//
// The network is the x2 command's own shape: type 3, 36 inputs of the 7 x 7 layout with the
// limited outer ring, 37 first-layer neurons, 21 second-layer neurons, phase 1 (the tanh
// table, no learned tables), outputs as a residual on the bilinear quarter-pixel estimate.
// It is trained with the engine's own gathering, forward pass, learning step, activity
// weighting and rotations/mirrors, on images the tool synthesises: star fields, planetary
// discs, soft-edged shapes, band-limited waves and multi-scale blobs, each rendered with
// 4 x 4 supersampling at full size and halved by 2 x 2 box averaging (a binned sensor).
// Held-out images of the same kinds give the PSNR of the network beside bilinear and
// bicubic enlargement, printed on stderr. A fixed seed makes the table repeatable; the run
// takes about a minute.
#include "colour/NeuralNetwork.h"
#include "colour/NeuralTraining.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/TanhTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

struct TImage {
  int W = 0, H = 0;
  std::vector<float> V;
  float &At(int x, int y) { return V[static_cast<std::size_t>(y) * W + x]; }
  float At(int x, int y) const { return V[static_cast<std::size_t>(y) * W + x]; }
};

struct TPair {
  TImage Full, Half;
  double S = 1.0; // (max - min) / 2 of the half image
};

// A continuous test scene, point-sampled with 4 x 4 supersampling per full-size pixel.
struct TScene {
  struct Term {
    int Kind;
    double A, B, C, D, E;
  };
  std::vector<Term> Terms;
  double Base = 0.0;

  double Value(double x, double y) const {
    double v = Base;
    for (const Term &t : Terms) {
      switch (t.Kind) {
      case 0: { // star or blob: amplitude, centre, sigma
        const double dx = x - t.B, dy = y - t.C, r2 = (dx * dx + dy * dy) / (2 * t.D * t.D);
        if (r2 < 40.0)
          v += t.A * std::exp(-r2);
        break;
      }
      case 1: // wave: amplitude, kx, ky, phase
        v += t.A * std::sin(t.B * x + t.C * y + t.D);
        break;
      case 2: { // soft-edged disc: amplitude, centre, radius, edge width
        const double r = std::hypot(x - t.B, y - t.C);
        v += t.A / (1.0 + std::exp((r - t.D) / t.E));
        break;
      }
      case 3: { // straight soft edge: amplitude, direction angle, offset, width
        const double s = std::cos(t.B) * x + std::sin(t.B) * y - t.C;
        v += t.A / (1.0 + std::exp(-s / t.D));
        break;
      }
      }
    }
    return v;
  }
};

TScene MakeScene(std::mt19937_64 &rng, int kind, int size) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto logU = [&](double a, double b) { return std::exp(std::log(a) + u(rng) * (std::log(b) - std::log(a))); };
  TScene s;
  s.Base = 1000.0 * u(rng);
  const double L = size;
  switch (kind) {
  case 0: // star field over a gradient
    s.Terms.push_back({3, 300.0 * u(rng), 6.28 * u(rng), L / 2, L / 3, 0});
    for (int i = 0; i < 220; ++i)
      s.Terms.push_back({0, logU(50.0, 30000.0), L * u(rng), L * u(rng), logU(0.6, 3.5), 0});
    break;
  case 1: { // planetary disc with bands and spots
    const double r = L * (0.25 + 0.15 * u(rng));
    s.Terms.push_back({2, 20000.0, L / 2, L / 2, r, logU(0.4, 2.0)});
    for (int i = 0; i < 12; ++i)
      s.Terms.push_back({1, 800.0 * u(rng), 0.0, logU(0.05, 0.9), 6.28 * u(rng), 0});
    for (int i = 0; i < 25; ++i)
      s.Terms.push_back(
          {0, 3000.0 * (u(rng) - 0.5), L / 2 + r * (u(rng) - 0.5), L / 2 + r * (u(rng) - 0.5), logU(0.7, 6.0), 0});
    break;
  }
  case 2: // soft-edged shapes
    for (int i = 0; i < 40; ++i) {
      if (u(rng) < 0.5)
        s.Terms.push_back({2, 8000.0 * (u(rng) - 0.3), L * u(rng), L * u(rng), logU(3.0, L / 4), logU(0.2, 1.5)});
      else
        s.Terms.push_back({3, 4000.0 * (u(rng) - 0.5), 6.28 * u(rng), L * u(rng), logU(0.2, 1.5), 0});
    }
    break;
  case 3: // band-limited waves (below the half image's Nyquist frequency)
    for (int i = 0; i < 10; ++i) {
      const double k = logU(0.03, 1.3), phi = 6.28 * u(rng);
      s.Terms.push_back({1, 2000.0 * u(rng), k * std::cos(phi), k * std::sin(phi), 6.28 * u(rng), 0});
    }
    break;
  default: // multi-scale blobs
    for (int i = 0; i < 400; ++i) {
      const double sigma = logU(0.7, L / 6);
      s.Terms.push_back({0, 600.0 * sigma / (1 + sigma) * (u(rng) - 0.5) * 4, L * u(rng), L * u(rng), sigma, 0});
    }
    break;
  }
  return s;
}

TPair MakePair(std::mt19937_64 &rng, int kind, int size) {
  const TScene scene = MakeScene(rng, kind, size);
  TPair p;
  p.Full.W = p.Full.H = size;
  p.Full.V.resize(static_cast<std::size_t>(size) * size);
  ParallelRows(0, size, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < size; ++x) {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i)
            sum += scene.Value(x + 0.125 + 0.25 * i, y + 0.125 + 0.25 * j);
        p.Full.At(x, y) = static_cast<float>(sum / 16.0);
      }
  });
  std::normal_distribution<double> noise(0.0, 1.0);
  const double sigma = 3.0 + 20.0 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  for (float &v : p.Full.V)
    v = static_cast<float>(v + sigma * noise(rng));
  const int h = size / 2;
  p.Half.W = p.Half.H = h;
  p.Half.V.resize(static_cast<std::size_t>(h) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < h; ++x)
      p.Half.At(x, y) = 0.25f * (p.Full.At(2 * x, 2 * y) + p.Full.At(2 * x + 1, 2 * y) + p.Full.At(2 * x, 2 * y + 1) +
                                 p.Full.At(2 * x + 1, 2 * y + 1));
  const auto [lo, hi] = std::minmax_element(p.Half.V.begin(), p.Half.V.end());
  p.S = std::max(1e-6, (*hi - *lo) / 2.0);
  return p;
}

TNNPlanes PlanesOf(const TImage &img) {
  TNNPlanes p;
  p.Plane[0] = img.V.data();
  p.Width = img.W;
  p.Height = img.H;
  return p;
}

// The x2 enlargement as the command runs it (without the floor at the minimum, which the
// PSNR would only flatter).
TImage EnlargeNetwork(const NeuralNetwork &net, const TPair &p) {
  TImage out;
  out.W = 2 * p.Half.W;
  out.H = 2 * p.Half.H;
  out.V.resize(static_cast<std::size_t>(out.W) * out.H);
  const TNNPlanes planes = PlanesOf(p.Half);
  RenderNetworkRows(net, 0, p.Half.H, [&](TNNWorkspace &ws, int y) {
    for (int x = 0; x < p.Half.W; ++x) {
      const float v = p.Half.At(x, y);
      GatherNNInputs(planes, 1, x, y, 36, v, p.S, true, 0.0f, ws.NNInputs.data());
      NNForward(net, ws, 36, 36, true, false);
      for (int k = 0; k < 4; ++k)
        out.At(2 * x + (k & 1), 2 * y + (k >> 1)) = static_cast<float>(ws.NNOutputs[k] * p.S + v);
    }
  });
  return out;
}

double Clamped(const TImage &img, int x, int y) {
  return img.At(std::clamp(x, 0, img.W - 1), std::clamp(y, 0, img.H - 1));
}

// Bilinear (a = 0 unused) or Catmull-Rom bicubic enlargement: the full-size pixel 2x + i
// lies at x - 0.25 + 0.5 i of the half image.
TImage EnlargeClassic(const TImage &half, bool cubic) {
  TImage out;
  out.W = 2 * half.W;
  out.H = 2 * half.H;
  out.V.resize(static_cast<std::size_t>(out.W) * out.H);
  auto weights = [&](double t, double w[4]) { // taps at -1, 0, 1, 2 for a fraction t in [0, 1)
    if (!cubic) {
      w[0] = w[3] = 0;
      w[1] = 1 - t;
      w[2] = t;
      return;
    }
    auto k = [](double d) {
      d = std::fabs(d);
      return d < 1 ? 1.5 * d * d * d - 2.5 * d * d + 1 : d < 2 ? -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2 : 0.0;
    };
    for (int i = 0; i < 4; ++i)
      w[i] = k(t - (i - 1));
  };
  for (int Y = 0; Y < out.H; ++Y)
    for (int X = 0; X < out.W; ++X) {
      const double sx = X / 2.0 - 0.25, sy = Y / 2.0 - 0.25;
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      double wx[4], wy[4];
      weights(sx - x0, wx);
      weights(sy - y0, wy);
      double v = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          v += wx[i] * wy[j] * Clamped(half, x0 + i - 1, y0 + j - 1);
      out.At(X, Y) = static_cast<float>(v);
    }
  return out;
}

// PSNR over the inner part (8 pixels from each edge), peak = the full image's range.
double Psnr(const TImage &a, const TImage &ref) {
  const auto [lo, hi] = std::minmax_element(ref.V.begin(), ref.V.end());
  double sum = 0;
  long count = 0;
  for (int y = 8; y < ref.H - 8; ++y)
    for (int x = 8; x < ref.W - 8; ++x) {
      const double d = a.At(x, y) - ref.At(x, y);
      sum += d * d;
      ++count;
    }
  const double peak = *hi - *lo;
  return 10.0 * std::log10(peak * peak / (sum / count));
}

void PrintTable(const char *name, const float *v, int rows, int cols, int stride) {
  std::printf("const float %s[%d][%d] = {\n", name, rows, cols);
  for (int r = 0; r < rows; ++r) {
    std::printf("    {");
    for (int c = 0; c < cols; ++c)
      std::printf("%s%.9gf", c ? ", " : "", v[static_cast<std::size_t>(r) * stride + c]);
    std::printf("},\n");
  }
  std::printf("};\n");
}

} // namespace

int main() {
  BuildTanhTable();
  SetParallelWorkerCount(3);
  NetInitRandom = 0.5;
  std::mt19937_64 rng(62);
  constexpr int Kinds = 5, TrainPerKind = 2, TestPerKind = 1, Size = 320;
  std::vector<TPair> train, test;
  for (int k = 0; k < Kinds; ++k) {
    for (int i = 0; i < TrainPerKind; ++i)
      train.push_back(MakePair(rng, k, Size));
    for (int i = 0; i < TestPerKind; ++i)
      test.push_back(MakePair(rng, k, Size));
  }
  std::vector<std::vector<std::uint8_t>> activity;
  for (const TPair &p : train)
    activity.push_back(BuildActivityMap(p.Half.V.data(), p.Half.W, p.Half.H, 2 * p.S, true));

  InitNetworkWeights(36, 36, 36, false, 6205u);
  NeuralNetwork &net = Network;
  TNNWorkspace &ws = NNState;
  NNTraining.Controls.AugmentEnabled = NNTraining.Controls.Rotations = NNTraining.Controls.Mirrors = true;
  constexpr long Samples = 12'000'000;
  const double rate0 = 0.03, rate1 = 0.0005;
  for (long s = 0; s < Samples; ++s) {
    net.NNLearningRate = rate0 * std::pow(rate1 / rate0, double(s) / Samples);
    const std::size_t which = static_cast<std::size_t>(NNRandom(static_cast<int>(train.size())));
    const TPair &p = train[which];
    TNNTrainingJob job;
    job.Width = p.Half.W;
    job.Height = p.Half.H;
    job.ResultWidth = p.Full.W;
    job.ResultHeight = p.Full.H;
    job.HalfScaleRegion = true;
    job.Activity = &activity[which];
    TNNSampleDraw d;
    while (!DrawTrainingPosition(job, d)) {
    }
    DrawAugmentation(job, d);
    const int cx = d.X + 3, cy = d.Y + 3;
    const float c = p.Half.At(cx, cy);
    GatherNNInputs(PlanesOf(p.Half), 1, cx, cy, 36, c, p.S, true, 0.0f, ws.NNInputs.data());
    PermuteInputs(ws.NNInputs.data(), 36, d.Rotation, d.Mirror);
    NNForward(net, ws, 36, 36, true, false);
    for (int k = 0; k < 4; ++k)
      ws.NNTargets[k] = static_cast<float>((p.Full.At(2 * cx + (k & 1), 2 * cy + (k >> 1)) - c) / p.S);
    PermuteBlock(ws.NNTargets.data(), d.Rotation, d.Mirror);
    NNBackprop(net, ws, 36, 36, false);
    if ((s + 1) % 2'000'000 == 0)
      std::fprintf(stderr, "%ld samples, rate %.5f\n", s + 1, net.NNLearningRate);
  }

  double pn = 0, pl = 0, pc = 0;
  for (const TPair &p : test) {
    const double n = Psnr(EnlargeNetwork(net, p), p.Full);
    const double l = Psnr(EnlargeClassic(p.Half, false), p.Full);
    const double c = Psnr(EnlargeClassic(p.Half, true), p.Full);
    std::fprintf(stderr, "held-out image: network %.2f dB, bilinear %.2f dB, bicubic %.2f dB\n", n, l, c);
    pn += n;
    pl += l;
    pc += c;
  }
  const double count = static_cast<double>(test.size());
  std::fprintf(stderr, "mean PSNR: network %.2f dB, bilinear %.2f dB, bicubic %.2f dB\n", pn / count, pl / count,
               pc / count);

  std::printf("// The built-in x2 enlargement network (type 3, 36 inputs, 37 + 21 neurons), made by\n"
              "// tools/neural_x2_weights.cpp; held-out mean PSNR: network %.2f dB, bilinear %.2f dB,\n"
              "// bicubic %.2f dB.\n",
              pn / count, pl / count, pc / count);
  PrintTable("NeuralX2InputWeights", net.InputWeights.data(), 37, 37, net.RowWidth);
  PrintTable("NeuralX2HiddenWeights", net.HiddenWeights.data(), 37, NNSecondLayerSize, NNSecondLayerSize);
  PrintTable("NeuralX2OutputWeights", net.OutputWeights.data(), NNSecondLayerSize, 4, 4);
  return 0;
}
