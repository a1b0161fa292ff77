// Fits the free hidden rows (1..10) of the neural interpolation kernel and prints the
// weight tables as src/core/NeuralKernelWeights.inc.
//
//   g++ -O2 -std=c++20 -o /tmp/nkw tools/neural_kernel_weights.cpp -lpthread
//   /tmp/nkw > src/core/NeuralKernelWeights.inc
//
// The kernel's fixed part stays as it is: hidden row 0 and the 11 output weights. The
// kernel predicts the difference between the true value at (fx, fy) and the bilinear
// value of the central 2 x 2, from the 16 neighbourhood residuals (scaled by their rms)
// and the two fractions. Training patches are point samples of continuous functions
// (blobs, band-limited waves, soft edges, planes, flat areas, mixtures, some noise) at
// scales from 0.1 to 10^4, because the rms carries the central weight sum as an absolute
// floor. The model is trained in floating point with the kernel's own scaling and its
// saturation beyond the table; the result is then rounded to 16 bits and checked with the
// exact fixed-point forward pass. A fixed seed makes the table repeatable.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

// Generates synthetic 4 x 4 patches, trains an 11 x 18 matrix of hidden weights on them and prints
// the best result as C++ tables. Patch makes the samples and Prepare turns them into scaled
// inputs; Train then lowers the error of the floating-point Forward with Adam. Round converts the
// weights to integers, and Evaluate scores those with ExactPredict on separate samples. main keeps
// the best of four random starts. It must fill the global Tanh16 first, since ExactPredict reads
// it. Scores go to stderr, so redirected stdout holds just the tables.
constexpr int H = 11;
constexpr int K = 18;

const int Row0[K] = {235,  -133,  -62,  546, 498, -338, 649,   1002, -315,
                     1191, 15457, -337, 594, 222, -864, -6238, 625,  33};
// Output weights in units of 1/8192, so 889 stands for about 0.109. Training uses them but does
// not change them.
const int Out[H] = {889, 902, -1317, -1132, -1048, -927, 755, 1190, -1470, 955, -1674};
// The value a neuron takes for |z| above 2. As tanh(2) is 0.964 and this is 0.824, the output
// jumps back there; it must match the 13501 in ExactPredict.
constexpr double Saturated = 13501.0 / 16384.0;

struct Sample {
  // Row by row, index r * 4 + c, with the base pixel (0, 0) at index 5 and the central four at 5,
  // 6, 9 and 10.
  float px[16]; // -1e11 where the image ends
  float fx, fy;
  double target;
  // Makes patches of different brightness count alike: an error of 10 at scale 1000 and one of
  // 0.001 at scale 0.1 both give 1e-4.
  double norm; // 1 / scale^2
};

// ---- training patches ----
struct Patch {
  // One generator serves all draws, so adding, removing or reordering a draw changes every later
  // sample. The C++ standard fixes this engine's numbers but not the distributions' algorithms, so
  // another library may give another table.
  std::mt19937_64 &rng;
  double U(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  double N() { return std::normal_distribution<double>(0.0, 1.0)(rng); }

  // A random continuous function around the base pixel (0, 0).
  struct Term {
    int kind;
    // Their meaning depends on kind: a is the height of a blob, wave or edge, but the x slope of a
    // plane. Random and Eval must agree on the rest.
    double a, b, c, d, e, f;
  };
  std::vector<Term> terms;

  Term Random(int kind, double scale) {
    Term t{kind, 0, 0, 0, 0, 0, 0};
    switch (kind) {
    case 0: // blob
      t.a = scale * U(-1, 1);
      // Uniform in the logarithm, so narrow blobs are as frequent as wide ones: half have a width
      // below sqrt(0.5 * 4) = 1.41 pixels.
      t.b = std::exp(U(std::log(0.5), std::log(4.0)));
      // The neighbourhood covers -1 to 2, so a centre may lie up to one pixel outside it and leave
      // just a flank visible.
      t.c = U(-2, 3);
      t.d = U(-2, 3);
      break;
    case 1: { // wave below the Nyquist frequency
      // Radians per pixel; the upper end 0.85 * pi means a period of at least 2 / 0.85 = 2.35
      // pixels.
      const double k = U(0.05, 0.85) * M_PI;
      const double phi = U(0, 2 * M_PI);
      t.a = scale * U(-1, 1);
      t.b = k * std::cos(phi);
      t.c = k * std::sin(phi);
      t.d = U(0, 2 * M_PI);
      break;
    }
    case 2: { // soft edge
      const double phi = U(0, 2 * M_PI);
      t.a = scale * U(-1, 1);
      t.b = std::cos(phi);
      t.c = std::sin(phi);
      t.d = U(-1.5, 1.5);
      t.e = std::exp(U(std::log(0.3), std::log(2.0)));
      break;
    }
    default: // plane
      t.a = scale * U(-0.5, 0.5);
      t.b = scale * U(-0.5, 0.5);
      break;
    }
    return t;
  }

  double Eval(double x, double y) const {
    double v = 0;
    for (const Term &t : terms) {
      switch (t.kind) {
      case 0:
        v += t.a * std::exp(-((x - t.c) * (x - t.c) + (y - t.d) * (y - t.d)) / (2 * t.b * t.b));
        break;
      case 1:
        v += t.a * std::cos(t.b * x + t.c * y + t.d);
        break;
      case 2:
        // Distances are taken from (0.5, 0.5), the middle of the central four pixels. Half of 1 +
        // tanh runs from 0 to 1, so t.a is the full height of the edge.
        v += t.a * 0.5 * (1 + std::tanh((t.b * (x - 0.5) + t.c * (y - 0.5) - t.d) / t.e));
        break;
      default:
        v += t.a * x + t.b * y;
        break;
      }
    }
    return v;
  }

  Sample Make() {
    terms.clear();
    const double scale = std::pow(10.0, U(-1, 4));
    // Shares by the limits below: 22 % blobs, 22 % waves, 18 % edges, 5 % planes, 3 % flat and 30
    // % mixtures of two or three terms.
    const double pick = U(0, 1);
    if (pick < 0.22)
      terms.push_back(Random(0, scale));
    else if (pick < 0.44)
      terms.push_back(Random(1, scale));
    else if (pick < 0.62)
      terms.push_back(Random(2, scale));
    else if (pick < 0.67)
      terms.push_back(Random(3, scale));
    else if (pick < 0.70) {
      // flat
    } else {
      const int n = 2 + static_cast<int>(U(0, 2));
      for (int i = 0; i < n; ++i)
        terms.push_back(Random(static_cast<int>(U(0, 4)), scale));
    }
    const double offset = scale * U(-1, 2);
    // About 30 % of the patches get noise of up to 2 % of the scale. The target is computed
    // without it, so weights that amplify noise cost error.
    const double noise = U(0, 1) < 0.3 ? scale * U(0, 0.02) : 0.0;
    Sample s;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        s.px[r * 4 + c] = static_cast<float>(offset + Eval(c - 1, r - 1) + noise * N());
    // Image borders: rows or columns of the neighbourhood missing.
    const double border = U(0, 1);
    // With row true it blanks a row, otherwise a column. Callers pass 0 or 3 alone, so the central
    // four pixels stay present and the bilinear base exists for every sample.
    const auto drop = [&](bool row, int index) {
      for (int i = 0; i < 4; ++i)
        s.px[row ? index * 4 + i : i * 4 + index] = -1e11f;
    };
    if (border < 0.06)
      drop(false, 0);
    else if (border < 0.12)
      drop(true, 0);
    else if (border < 0.18)
      drop(false, 3);
    else if (border < 0.24)
      drop(true, 3);
    else if (border < 0.27) {
      // A corner loses a row and a column, 7 of the 16 pixels, because one is shared.
      drop(false, 0);
      drop(true, 0);
    } else if (border < 0.30) {
      drop(false, 3);
      drop(true, 3);
    }
    s.fx = static_cast<float>(U(0, 1));
    s.fy = static_cast<float>(U(0, 1));
    // Whole positions must come back as the pixel.
    const double whole = U(0, 1);
    if (whole < 0.04)
      s.fx = 0.0f;
    else if (whole < 0.08)
      s.fy = 0.0f;
    else if (whole < 0.10)
      s.fx = s.fy = 0.0f;
    s.target = offset + Eval(s.fx, s.fy);
    s.norm = 1.0 / (scale * scale);
    return s;
  }
};

// ---- the kernel's preprocessing, as in the engine ----
struct Prepared {
  // Training uses these unrounded values, while q holds the same inputs rounded for the integer
  // pass; both come from one Prepare call.
  double x[K]; // inputs in units of the table: q / 16384
  double base;
  double rms;
  bool valid; // central weight above 0.1
  std::int16_t q[K];
};

Prepared Prepare(const Sample &s) {
  Prepared p;
  const float fx = s.fx, fy = s.fy;
  const auto ok = [&](int i) { return s.px[i] > -1e9f; };
  float top = 0, topWeight = 0, bottom = 0, bottomWeight = 0;
  if (ok(5)) {
    top += (1.0f - fx) * s.px[5];
    topWeight += 1.0f - fx;
  }
  if (ok(6)) {
    top += fx * s.px[6];
    topWeight += fx;
  }
  if (ok(9)) {
    bottom += (1.0f - fx) * s.px[9];
    bottomWeight += 1.0f - fx;
  }
  if (ok(10)) {
    bottom += fx * s.px[10];
    bottomWeight += fx;
  }
  const float weight = topWeight * (1.0f - fy) + bottomWeight * fy;
  p.valid = weight > 0.1f;
  // Dividing by the weight present makes up for missing pixels. With pixel 6 missing, fx 0.25 and
  // fy 0, top is 0.75 * px[5] and weight 0.75, so base is px[5].
  const float base = p.valid ? (top * (1.0f - fy) + bottom * fy) / weight : 0.0f;
  float partial[4] = {0, 0, 0, 0};
  float r[16];
  int count = 0;
  for (int i = 0; i < 16; ++i) {
    r[i] = ok(i) ? s.px[i] - base : 0.0f;
    // Float sums depend on their order, so the four partial sums and the way they are joined below
    // belong to the result; a plain running sum may differ in the last bits.
    partial[i & 3] += r[i] * r[i];
    count += ok(i) ? 1 : 0;
  }
  // The added weight keeps the root above zero on flat patches: with 16 equal pixels it is sqrt(1
  // / 16) = 0.25, and the division below stays finite.
  const float rms =
      std::sqrt((weight + ((partial[0] + partial[2]) + (partial[1] + partial[3]))) / static_cast<float>(count));
  const float scale = 1638.4f / rms;
  for (int i = 0; i < 16; ++i) {
    // A residual equal to the rms becomes 1638.4, or 0.1 in x. One residual is at most sqrt(16) =
    // 4 times the rms, thus 6553.6, which fits 16 bits.
    const float t = std::clamp(r[i] * scale, -16384.0f, 16384.0f);
    p.q[i] = static_cast<std::int16_t>(std::nearbyint(t));
    p.x[i] = t / 16384.0;
  }
  p.q[16] = static_cast<std::int16_t>(std::nearbyint(1638.4f * fx));
  p.q[17] = static_cast<std::int16_t>(std::nearbyint(1638.4f * fy));
  p.x[16] = 1638.4 * fx / 16384.0;
  p.x[17] = 1638.4 * fy / 16384.0;
  p.base = base;
  p.rms = rms;
  return p;
}

// ---- exact fixed-point forward pass ----
std::array<std::int16_t, 2001> Tanh16;

double ExactPredict(const Prepared &p, const int W[H][K]) {
  std::int64_t out = 0;
  for (int j = 0; j < H; ++j) {
    std::int64_t acc = 0;
    for (int k = 0; k < K; ++k)
      acc += static_cast<std::int64_t>(p.q[k]) * W[j][k];
    std::int32_t h;
    // acc / 16384 is z in thousandths and the table index: 8192000 gives 500, and tanh(0.5) is
    // stored as 7571. The limit 32768000 gives 2000, the last index. Negative sums are negated
    // first, which keeps the function odd.
    if (acc >= 0)
      h = acc <= 32768000 ? Tanh16[static_cast<size_t>(acc / 16384)] : 13501;
    else
      h = acc >= -32768000 ? -Tanh16[static_cast<size_t>(-acc / 16384)] : -13501;
    out += static_cast<std::int64_t>(h) * Out[j];
  }
  // 134217728 is 16384 * 8192 and removes the scales of the tanh table and of Out together.
  const float c = static_cast<float>(out) * (1.0f / 134217728.0f);
  return static_cast<float>(p.base) + c * static_cast<float>(p.rms);
}

// ---- float model ----
struct Model {
  double W[H][K];
};

// Also hands z and h back to the caller, which needs them for the gradient.
double Forward(const Prepared &p, const Model &m, double z[H], double h[H]) {
  double c = 0;
  for (int j = 0; j < H; ++j) {
    double acc = 0;
    for (int k = 0; k < K; ++k)
      acc += p.x[k] * m.W[j][k];
    // The weights count in thousandths, as in the integer pass: an input of 0.1 with weight 5000
    // gives 500 and z = 0.5.
    z[j] = acc / 1000.0;
    h[j] = std::fabs(z[j]) <= 2.0 ? std::tanh(z[j]) : (z[j] > 0 ? Saturated : -Saturated);
    c += h[j] * Out[j] / 8192.0;
  }
  return p.base + c * p.rms;
}

struct Data {
  // Entry i here and entry i of prepared belong to the same patch; loss and scores read both by
  // one index.
  std::vector<Sample> samples;
  std::vector<Prepared> prepared;
};

Data MakeData(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  Patch gen{rng, {}};
  Data d;
  d.samples.reserve(static_cast<size_t>(count));
  d.prepared.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    d.samples.push_back(gen.Make());
    d.prepared.push_back(Prepare(d.samples.back()));
  }
  return d;
}

// Mean normalised squared error over a range, with gradient for rows 1..10.
double LossAndGradient(const Data &d, const Model &m, size_t from, size_t to, double g[H][K]) {
  // A plain sum over the range; Train divides by the batch size after adding up the threads.
  double loss = 0;
  // The caller's arrays arrive uninitialised, and row 0 must read as zero because the loop below
  // starts at row 1.
  for (int j = 0; j < H; ++j)
    for (int k = 0; k < K; ++k)
      g[j][k] = 0;
  for (size_t i = from; i < to; ++i) {
    const Prepared &p = d.prepared[i];
    if (!p.valid)
      continue;
    double z[H], h[H];
    const double pred = Forward(p, m, z, h);
    const double err = pred - d.samples[i].target;
    const double nrm = d.samples[i].norm;
    loss += err * err * nrm;
    const double dpred = 2 * err * nrm;
    for (int j = 1; j < H; ++j) {
      double dz = 0;
      if (std::fabs(z[j]) <= 2.0)
        dz = dpred * p.rms * Out[j] / 8192.0 * (1 - h[j] * h[j]) / 1000.0;
      // Keep the free neurons off the saturation step beyond the table.
      const double over = std::fabs(z[j]) - 1.8;
      // Gradient of a penalty 0.02 * over * over, which the returned loss leaves out. It begins at
      // 1.8, before the jump at 2, and still pulls a neuron back where the error gives no slope.
      if (over > 0)
        dz += 0.02 * 2 * over * (z[j] > 0 ? 1 : -1) / 1000.0;
      for (int k = 0; k < K; ++k)
        g[j][k] += dz * p.x[k];
    }
  }
  return loss;
}

double Train(const Data &d, Model &m, int steps, std::uint64_t seed) {
  const size_t batch = 8192;
  const int threads = 4;
  std::mt19937_64 rng(seed);
  double mW[H][K] = {}, vW[H][K] = {};
  const double b1 = 0.9, b2 = 0.999;
  double last = 0;
  for (int step = 1; step <= steps; ++step) {
    // Samples are drawn independently, so a consecutive stretch serves as a random batch. The data
    // must hold at least 8192 samples, or the unsigned subtraction wraps.
    const size_t start = std::uniform_int_distribution<size_t>(0, d.samples.size() - batch)(rng);
    double gs[threads][H][K];
    double losses[threads];
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Each thread takes 2048 consecutive samples and writes to its own gs[t] and losses[t], so
        // no lock is needed.
        const size_t a = start + batch * t / threads, b = start + batch * (t + 1) / threads;
        losses[t] = LossAndGradient(d, m, a, b, gs[t]);
      });
    // All threads must finish before the sums are read and before m, which they share by
    // reference, is changed.
    for (auto &th : pool)
      th.join();
    // The step size falls from nearly 40 to 40 * 0.02 = 0.8 at the last step, and is about 5.7
    // halfway.
    const double lr = 40.0 * std::pow(0.02, static_cast<double>(step) / steps);
    double loss = 0;
    for (int t = 0; t < threads; ++t)
      loss += losses[t];
    last = loss / batch;
    for (int j = 1; j < H; ++j)
      for (int k = 0; k < K; ++k) {
        double g = 0;
        for (int t = 0; t < threads; ++t)
          g += gs[t][j][k];
        g /= batch;
        mW[j][k] = b1 * mW[j][k] + (1 - b1) * g;
        vW[j][k] = b2 * vW[j][k] + (1 - b2) * g * g;
        // Corrects the averages for their start at zero: at step 1 mW is 0.1 * g, and dividing by
        // 1 - 0.9 gives g again. Steps count from 1, since step 0 would divide by zero.
        const double mh = mW[j][k] / (1 - std::pow(b1, step));
        const double vh = vW[j][k] / (1 - std::pow(b2, step));
        m.W[j][k] -= lr * mh / (std::sqrt(vh) + 1e-12);
        // Keeps the weights within the 16-bit type of the printed table.
        m.W[j][k] = std::clamp(m.W[j][k], -32767.0, 32767.0);
      }
  }
  return last;
}

struct Scores {
  double bilinear, cubic, exact;
};

// Mean normalised squared errors of bilinear, Catmull-Rom cubic and the exact kernel.
Scores Evaluate(const Data &d, const int W[H][K]) {
  Scores s{0, 0, 0};
  const auto cubic = [](double t) {
    const double a = -0.5;
    t = std::fabs(t);
    if (t <= 1)
      return (a + 2) * t * t * t - (a + 3) * t * t + 1;
    if (t < 2)
      return a * t * t * t - 5 * a * t * t + 8 * a * t - 4 * a;
    return 0.0;
  };
  for (size_t i = 0; i < d.samples.size(); ++i) {
    const Sample &smp = d.samples[i];
    const Prepared &p = d.prepared[i];
    if (!p.valid)
      continue;
    double cv = 0, cw = 0;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (smp.px[r * 4 + c] > -1e9f) {
          cv += smp.px[r * 4 + c] * cubic(c - 1 - smp.fx) * cubic(r - 1 - smp.fy);
          // The weights of the pixels present are summed too, because with a border missing they
          // no longer add up to 1 and cv must be divided by their sum.
          cw += cubic(c - 1 - smp.fx) * cubic(r - 1 - smp.fy);
        }
    cv /= cw;
    const double e0 = p.base - smp.target, e1 = cv - smp.target, e2 = ExactPredict(p, W) - smp.target;
    s.bilinear += e0 * e0 * smp.norm;
    s.cubic += e1 * e1 * smp.norm;
    s.exact += e2 * e2 * smp.norm;
  }
  const double n = static_cast<double>(d.samples.size());
  return {s.bilinear / n, s.cubic / n, s.exact / n};
}

void Round(const Model &m, int W[H][K]) {
  for (int k = 0; k < K; ++k)
    W[0][k] = Row0[k];
  for (int j = 1; j < H; ++j) {
    // Keep every accumulator inside 32 bits: sum |w| x 16384 < 2^31.
    double total = 0;
    for (int k = 0; k < K; ++k)
      total += std::fabs(m.W[j][k]);
    // Shrinks a whole row alike, so its weights keep their proportions. 130000 * 16384 is
    // 2129920000, below 2^31 = 2147483648, and the margin also covers rounding 18 weights by up to
    // 0.5.
    const double shrink = total > 130000 ? 130000 / total : 1.0;
    for (int k = 0; k < K; ++k)
      W[j][k] = static_cast<int>(std::lrint(m.W[j][k] * shrink));
  }
}

} // namespace

int main() {
  for (int i = 0; i <= 2000; ++i)
    Tanh16[static_cast<size_t>(i)] = static_cast<std::int16_t>(std::nearbyint(std::tanh(i / 1000.0) * 16384));

  const Data train = MakeData(20240611, 400000);
  // A different seed gives samples the training has not used, so the scores show how the weights
  // do on new patches.
  const Data test = MakeData(777, 100000);

  int best[H][K] = {};
  double bestScore = 1e300;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::mt19937_64 rng(1000 + attempt);
    Model m{};
    // Row 0 takes part in every prediction, so the free rows learn to add to it.
    for (int k = 0; k < K; ++k)
      m.W[0][k] = Row0[k];
    for (int j = 1; j < H; ++j)
      for (int k = 0; k < K; ++k)
        m.W[j][k] = 1500.0 * std::normal_distribution<double>(0, 1)(rng);
    // Changes m in place; the returned loss is that of the last batch and is just printed.
    const double loss = Train(train, m, 6000, 50 + attempt);
    int W[H][K];
    Round(m, W);
    const Scores s = Evaluate(test, W);
    std::fprintf(stderr, "attempt %d: train %.4g  test bilinear %.4g cubic %.4g kernel %.4g\n", attempt, loss,
                 s.bilinear, s.cubic, s.exact);
    // Choosing by the integer pass takes in what rounding and shrinking cost, which the training
    // loss does not show.
    if (s.exact < bestScore) {
      bestScore = s.exact;
      std::copy(&W[0][0], &W[0][0] + H * K, &best[0][0]);
    }
  }

  std::printf("// Generated by tools/neural_kernel_weights.cpp; rebuild the table with that tool.\n");
  std::printf("// clang-format off\n");
  // The code that includes the table must already define NeuralHidden and NeuralInputs, as 11 and
  // 18 to match the rows printed here.
  std::printf("const std::int16_t NeuralKernelHiddenWeights[NeuralHidden][NeuralInputs] = {\n");
  for (int j = 0; j < H; ++j) {
    std::printf("    {");
    for (int k = 0; k < K; ++k)
      std::printf("%d%s", best[j][k], k + 1 < K ? ", " : "");
    std::printf("},\n");
  }
  std::printf("};\n");
  std::printf("const std::int16_t NeuralKernelOutputWeights[NeuralHidden] = {");
  for (int j = 0; j < H; ++j)
    std::printf("%d%s", Out[j], j + 1 < H ? ", " : "");
  std::printf("};\n// clang-format on\n");
  return 0;
}
