#include "measure/StarFit.h"

#include "core/Cpu.h"
#include "core/LeastSquares.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowOps.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/BloomColumn.h"
#include "measure/HitsAndTrails.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace quenlith {

std::array<std::uint8_t, StarBoxSize * StarBoxSize> FitMarks{};

namespace {

constexpr int N = StarBoxSize;
constexpr std::uint8_t NotVisited = 255;
constexpr double Pi = 3.14159265358979323846;
constexpr double SqrtHalf = 0.70710678118654752440;
constexpr double FwhmPerSigma = 2.35482;

enum Param { ParSA, ParSB, ParTheta, ParX0, ParY0, ParA, ParCount };

struct Params {
  double X0 = 15, Y0 = 15, A = 0, B = 0, SA = 0, SB = 0, Theta = 0;
  double Sin = 0, Cos = 1;
  void SetTheta(double t) {
    Theta = t;
    Sin = std::sin(t);
    Cos = std::cos(t);
  }
};

// SelectQuantile's value (the quantile between the two order statistics around its place),
// its order statistics selected by SelectOrderStatistic.
float SelectedQuantile(int count, float *values, float fraction) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  if (!(fraction > 0.0f))
    fraction = 0.0f;
  if (fraction > 1.0f)
    fraction = 1.0f;
  const float pos = static_cast<float>(count - 1) * fraction;
  const int i = SafeTruncToInt(pos, 0, count - 1);
  const float f = pos - static_cast<float>(i);
  const std::size_t n = static_cast<std::size_t>(count);
  if (i >= count - 1)
    return SelectOrderStatistic(values, n, n - 1);
  float next = 0;
  const float at = SelectOrderStatistic(values, n, static_cast<std::size_t>(i), &next);
  return at + (next - at) * f;
}

// One fit: the plane, its pre-computed neighbourhood means, the mask and the list of
// fitted pixels the error runs over.
class ProfileFit {
public:
  ProfileFit(const float *pixels, bool quick) : pix_(pixels), quick_(quick) {}

  void Run(int plane, TLockedpart &box, bool spiral);

private:
  static int At(int x, int y) { return y * N + x; }
  float Pix(int x, int y) const { return pix_[At(x, y)]; }

  double Ellipse(const Params &p, int x, int y) const {
    const double dx = x - p.X0, dy = y - p.Y0;
    const double u = dx * p.Cos + dy * p.Sin;
    const double v = dy * p.Cos - dx * p.Sin;
    return u * u + j_ * v * v;
  }
  void Grow(int peakX, int peakY);
  void TestCell(int x, int y);
  void MarkInner(bool rotated);
  void ClearBounds() {
    r0_ = c0_ = N - 1;
    r1_ = c1_ = 0;
  }
  void Widen(int x, int y) {
    r0_ = std::min(r0_, y);
    r1_ = std::max(r1_, y);
    c0_ = std::min(c0_, x);
    c1_ = std::max(c1_, x);
  }
  void CollectFitCells();
  double Error(const Params &p, bool elliptical) const;
  void Move(Params &t, int k, int round) const;
  void Search(int k, int round, bool elliptical);
  void RebuildWindow();
  void Orientation();
  float BackgroundQuantile(std::vector<float> &samples, double fraction) const {
    return SelectedQuantile(static_cast<int>(samples.size()), samples.data(), static_cast<float>(fraction));
  }

  const float *pix_;
  const bool quick_;
  std::uint8_t *mask_ = FitMarks.data();
  std::array<float, N * N> level_{};
  // The mean of the valid pixels of each pixel's 3 x 3 neighbourhood, worked out where the
  // region growing first asks for it (it visits the pixels near the peak only).
  bool Mean3(int x, int y, float &mean) {
    const int i = At(x, y);
    if (meanState_[i] == 0) {
      double sum = 0;
      int count = 0;
      for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, N - 1); ++yy)
        for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, N - 1); ++xx)
          if (IsValid(Pix(xx, yy))) {
            sum += Pix(xx, yy);
            ++count;
          }
      meanState_[i] = count > 0 ? 1 : 2;
      mean3_[i] = count > 0 ? static_cast<float>(sum / count) : 0.0f;
    }
    mean = mean3_[i];
    return meanState_[i] == 1;
  }
  std::array<float, N * N> mean3_{};
  std::array<std::uint8_t, N * N> meanState_{}; // 0 not yet worked out, 1 a mean, 2 no valid pixel
  int r0_ = 0, r1_ = 0, c0_ = 0, c1_ = 0;
  int peakX_ = 15, peakY_ = 15;
  double sat_ = 0, noise_ = 0, a0_ = 0, aLow_ = 0, aHigh_ = 0;
  double rOut2_ = 0, rIn2_ = 0, j_ = 1;
  double weightBase_ = 0;
  Params best_;
  double step_[ParCount] = {};
  bool haveBest_ = false;
  double bestErr_ = 0, lastErr_ = 0;
  // The fitted pixels in bounding-box order: position, value, weight; and the weights' sum.
  std::vector<std::int8_t> cellX_, cellY_;
  std::vector<double> cellXd_, cellYd_; // the same places as doubles, for the elliptical error
  std::vector<double> cellValue_, cellWeight_;
  float weightSum_ = 0;
  mutable std::array<double, N> colFactor_{}, rowFactor_{};
};

void ProfileFit::TestCell(int x, int y) {
  const int i = At(x, y);
  float m = 0;
  if (!Mean3(x, y, m)) {
    mask_[i] = 0;
    return;
  }
  const double r2 = Ellipse(best_, x, y);
  if (r2 < rIn2_) {
    mask_[i] = 1;
    level_[i] = m;
    return;
  }
  const double threshold = best_.B + (quick_ ? 3.0 : 3.0 + 0.3 * PsfBackgroundOffset) * noise_;
  if (r2 > rOut2_ || m < threshold) {
    mask_[i] = 0;
    return;
  }
  // A rise towards another object ends the star.
  float h = 0;
  for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, N - 1); ++yy)
    for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, N - 1); ++xx)
      if (mask_[At(xx, yy)] == 1)
        h = std::max(h, level_[At(xx, yy)]);
  if (m - 0.2 * noise_ > h) {
    mask_[i] = 0;
  } else {
    mask_[i] = 1;
    level_[i] = m;
  }
}

void ProfileFit::Grow(int peakX, int peakY) {
  std::fill(mask_, mask_ + N * N, NotVisited);
  level_[At(peakX, peakY)] = 1e19f;
  mask_[At(peakX, peakY)] = 1;
  TestCell(peakX, peakY);
  const double rMax = std::sqrt(rOut2_) + 1.0;
  const int rings = rMax < 25.0 ? static_cast<int>(std::nearbyint(rMax)) : 25;
  static constexpr int Dx[4] = {1, 0, -1, 0};
  static constexpr int Dy[4] = {0, 1, 0, -1};
  for (int ring = 1; ring <= rings; ++ring) {
    int x = peakX - ring, y = peakY - ring;
    for (int side = 0; side < 4; ++side)
      for (int s = 0; s < 2 * ring; ++s) {
        if (x >= 0 && y >= 0 && x < N && y < N)
          TestCell(x, y);
        x += Dx[side];
        y += Dy[side];
      }
  }
  ClearBounds();
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      std::uint8_t &m = mask_[At(x, y)];
      if (m == NotVisited)
        m = 0;
      if (m == 1)
        Widen(x, y);
    }
}

// The inner ellipse of a full fit: every valid pixel in it takes part (saturated ones as
// mask 2), whatever the region growing found; no-data pixels never do.
void ProfileFit::MarkInner(bool rotated) {
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      const float p = Pix(x, y);
      if (!IsValid(p)) {
        mask_[At(x, y)] = 0;
        continue;
      }
      const double dx = x - best_.X0, dy = y - best_.Y0;
      const double r2 = rotated ? Ellipse(best_, x, y) : dx * dx + j_ * dy * dy;
      if (r2 < rIn2_) {
        mask_[At(x, y)] = p > sat_ ? 2 : 1;
        Widen(x, y);
      }
    }
}

void ProfileFit::CollectFitCells() {
  cellX_.clear();
  cellY_.clear();
  cellXd_.clear();
  cellYd_.clear();
  cellValue_.clear();
  cellWeight_.clear();
  weightSum_ = 0;
  for (int y = r0_; y <= r1_; ++y)
    for (int x = c0_; x <= c1_; ++x) {
      const float p = Pix(x, y);
      if (mask_[At(x, y)] != 1 || !IsValid(p))
        continue;
      const double w = p - weightBase_;
      cellX_.push_back(static_cast<std::int8_t>(x));
      cellY_.push_back(static_cast<std::int8_t>(y));
      cellXd_.push_back(x);
      cellYd_.push_back(y);
      cellValue_.push_back(p);
      cellWeight_.push_back(w);
      weightSum_ = static_cast<float>(weightSum_ + w);
    }
}

// Weighted mean square of pixel - model over the fitted pixels; brighter pixels weigh more.
double ProfileFit::Error(const Params &p, bool elliptical) const {
  const std::size_t n = cellValue_.size();
  double sum = 0;
  if (!elliptical) {
    // Separable: one factor per column and one per row of the bounding box.
    const double inv = 1.0 / p.SA;
    for (int x = c0_; x <= c1_; ++x) {
      const double t = (x - p.X0) * inv;
      colFactor_[static_cast<std::size_t>(x)] = ExpNegLookup(t * t);
    }
    for (int y = r0_; y <= r1_; ++y) {
      const double t = (y - p.Y0) * inv;
      rowFactor_[static_cast<std::size_t>(y)] = ExpNegLookup(t * t);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double model =
          p.B + p.A * colFactor_[static_cast<std::size_t>(cellX_[i])] * rowFactor_[static_cast<std::size_t>(cellY_[i])];
      const double d = cellValue_[i] - model;
      sum += cellWeight_[i] * d * d;
    }
  } else {
    const double ia = 1.0 / p.SA, ib = 1.0 / p.SB;
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = cellXd_[i] - p.X0, dy = cellYd_[i] - p.Y0;
      const double u = (dx * p.Cos + dy * p.Sin) * ia;
      const double v = (dy * p.Cos - dx * p.Sin) * ib;
      const double d = cellValue_[i] - (p.B + p.A * ExpNegLookup(u * u + v * v));
      sum += cellWeight_[i] * d * d;
    }
  }
  return weightSum_ > 0 ? sum / weightSum_ : sum;
}

void ProfileFit::Move(Params &t, int k, int round) const {
  const Params &b = best_;
  const double step = step_[k];
  switch (k) {
  case ParSA:
    t.SA = std::clamp(b.SA + step, 0.1, 100.0);
    // A narrower profile of the same flux is higher: the amplitude follows a little.
    if (round >= 2 && t.SA > 1)
      t.A *= 1 + 0.2 * (b.SA / t.SA - 1);
    break;
  case ParSB:
    t.SB = std::clamp(b.SB + step, 0.1, 100.0);
    if (round >= 2 && t.SB > 1)
      t.SA = b.SA * (1 + 0.4 * (b.SB / t.SB - 1));
    break;
  case ParTheta:
    t.SetTheta(b.Theta + step);
    break;
  case ParX0:
    t.X0 = std::clamp(b.X0 + step, 1.0, 30.0);
    break;
  case ParY0:
    t.Y0 = std::clamp(b.Y0 + step, 1.0, 30.0);
    break;
  default:
    t.A = std::clamp(b.A + step, aLow_, aHigh_);
    if (round >= 2) {
      const double f = 1 + 0.4 * (b.A / t.A - 1);
      t.SA = std::max(t.SA * f, 0.1);
      t.SB = std::max(t.SB * f, 0.1);
    }
    break;
  }
}

// Line search of one parameter: keep stepping while the error falls, widen the step after
// two successes, turn round once, halve the step when it overshoots.
void ProfileFit::Search(int k, int round, bool elliptical) {
  int successes = 0;
  bool reversed = false;
  double firstBack = 0;
  for (;;) {
    Params trial = best_;
    if (haveBest_)
      Move(trial, k, round);
    const double e = Error(trial, elliptical);
    lastErr_ = e;
    if (!haveBest_) {
      bestErr_ = e;
      haveBest_ = true;
      continue;
    }
    double factor = 1;
    bool done = false;
    if (e < bestErr_) {
      ++successes;
      best_ = trial;
      bestErr_ = e;
      if (successes >= 2) {
        factor = 1.4;
        done = true;
      }
      if ((k == ParSA && step_[k] < 0 && best_.SA < 1.5) || (k == ParSB && step_[k] < 0 && best_.SB < 1.5))
        factor *= 0.7;
    } else {
      if (successes > 0) {
        factor = 0.5;
        done = true;
      } else if (!reversed) {
        firstBack = e;
        factor = -1;
        reversed = true;
      } else {
        factor = firstBack < e ? -0.5 : 0.5;
        done = true;
      }
      successes = 0;
    }
    step_[k] *= factor;
    if (done)
      return;
  }
}

void ProfileFit::RebuildWindow() {
  Params &p = best_;
  rOut2_ = (1.7 * p.SA + 1) * (1.7 * p.SA + 1);
  j_ = rOut2_ / ((1.7 * p.SB + 1) * (1.7 * p.SB + 1));
  std::vector<float> samples;
  samples.reserve(N * N);
  if (quick_) {
    std::fill(mask_, mask_ + N * N, 0);
    ClearBounds();
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const float v = Pix(x, y);
        if (!IsValid(v))
          continue;
        if (v >= sat_)
          mask_[At(x, y)] = 2;
        else if (Ellipse(p, x, y) > rOut2_)
          samples.push_back(v);
        else {
          mask_[At(x, y)] = 1;
          Widen(x, y);
        }
      }
    // The pixels outside the window are the unmarked valid ones: kept in order for the
    // second background, which takes those of them below five times the noise above the first.
    std::array<float, N * N> outside;
    std::copy(samples.begin(), samples.end(), outside.begin());
    const std::size_t outsideCount = samples.size();
    if (samples.size() > 5)
      p.B = BackgroundQuantile(samples, 0.2 + 0.0003 * static_cast<double>(samples.size()));
    const double t5 = p.B + 5 * noise_;
    samples.clear();
    for (std::size_t i = 0; i < outsideCount; ++i)
      if (outside[i] < t5)
        samples.push_back(outside[i]);
    if (samples.size() > 5)
      p.B = BackgroundQuantile(samples, 0.3 + 0.0002 * static_cast<double>(samples.size()));
  } else {
    const double t5 = p.B + 5 * noise_;
    for (int i = 0; i < N * N; ++i)
      if (IsValid(pix_[i]) && mask_[i] == 0 && pix_[i] < t5)
        samples.push_back(pix_[i]);
    if (samples.size() > 5)
      p.B =
          BackgroundQuantile(samples, 0.3 + 0.0002 * static_cast<double>(samples.size()) + 0.002 * PsfBackgroundOffset);
    rOut2_ = (1.9 * p.SA + 1) * (1.9 * p.SA + 1);
    rIn2_ = (p.SA + 1) * (p.SA + 1);
    Grow(peakX_, peakY_);
    MarkInner(true);
  }
  CollectFitCells();
  haveBest_ = false;
}

// The direction of elongation from the circular error with the centre pushed four ways.
void ProfileFit::Orientation() {
  const double d = 0.2 * best_.SA;
  const double dx[4] = {-d, -SqrtHalf * d, 0, SqrtHalf * d};
  const double dy[4] = {0, -SqrtHalf * d, -d, -SqrtHalf * d};
  double e[4];
  for (int i = 0; i < 4; ++i) {
    Params t = best_;
    t.X0 += dx[i];
    t.Y0 += dy[i];
    e[i] = Error(t, false);
  }
  int k = 0;
  for (int i = 1; i < 4; ++i)
    if (e[i] < e[k])
      k = i;
  const double a = e[(k + 1) % 4] - e[k];
  const double b = e[(k + 3) % 4] - e[k];
  double q = 0;
  if (a > b)
    q = k - 0.5 * b / a;
  else if (b > 0)
    q = k + 0.5 * a / b;
  best_.SetTheta(q * Pi / 4);
}

void ProfileFit::Run(int plane, TLockedpart &box, bool spiral) {
  // Start values.
  const float boxMin = box.Min, boxMax = box.Max;
  const float satPlane = box.PlaneSaturation[static_cast<std::size_t>(plane)];
  sat_ = std::max(static_cast<double>(boxMax) - 0.05 * (static_cast<double>(boxMax) - boxMin),
                  static_cast<double>(satPlane));
  if (!quick_)
    sat_ *= 1 + 0.01 * PsfOverexposureOffset;

  // Background from the outer frame of width 8.
  std::vector<float> samples;
  samples.reserve(N * N);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      const bool frame = y < 8 || y >= 24 || x < 8 || x >= 24;
      if (frame && IsValid(Pix(x, y)))
        samples.push_back(Pix(x, y));
    }
  if (samples.size() < 6)
    return;
  best_.B = BackgroundQuantile(samples, 0.25);
  box.Background = static_cast<float>(best_.B);

  // Noise along the rows; a no-data value after each row keeps rows apart.
  std::vector<float> rows;
  rows.reserve(N * (N + 1));
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x)
      if (IsValid(Pix(x, y)))
        rows.push_back(Pix(x, y));
    rows.push_back(NoData);
  }
  noise_ = EstimateNoise(rows.data(), static_cast<int>(rows.size()), UseSSE);

  // Peak.
  const bool central = box.DisplaySize == 16;
  const int area = central ? 8 : 0;
  int px = 0, py = 0;
  float peak = 0;
  FindBrightestBox({pix_, N, N, N}, area, area, N - 2 * area, N - 2 * area, 0, px, py, peak, spiral);
  px += area;
  py += area;
  const double snr = (peak - best_.B) / noise_;
  box.FitAux = static_cast<float>(snr);
  // Written as "not above 1.5" so that the NaN of a flat box (0 / 0) ends here too.
  if (!(peak < 1e10f) || !(snr > 1.5))
    return;

  // The brightest pixel next to the peak window.
  float peakValue = Pix(px, py);
  const int cx = px, cy = py;
  for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, N - 1); ++y)
    for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, N - 1); ++x)
      if (Pix(x, y) > peakValue) {
        peakValue = Pix(x, y);
        px = x;
        py = y;
      }
  peakX_ = px;
  peakY_ = py;
  box.CentroidX = static_cast<float>(px);
  box.CentroidY = static_cast<float>(py);
  best_.X0 = px;
  best_.Y0 = py;
  best_.A = std::max(peakValue - best_.B, 0.01);
  a0_ = best_.A;
  aLow_ = 0.7 * a0_;
  aHigh_ = 3 * a0_ + 1;
  noise_ = std::max(noise_, 0.001 * a0_);
  weightBase_ = boxMin - 0.5 * a0_;

  // Width from the run above 60 % of the peak along the peak's row and column.
  const double level = peakValue - 0.4 * (peakValue - best_.B);
  const auto above = [&](int x, int y) { return !IsValid(Pix(x, y)) || Pix(x, y) > level; };
  int left = px, right = px, top = py, bottom = py;
  while (left > 0 && above(left - 1, py))
    --left;
  while (right < N - 1 && above(right + 1, py))
    ++right;
  while (top > 0 && above(px, top - 1))
    --top;
  while (bottom < N - 1 && above(px, bottom + 1))
    ++bottom;
  best_.SA = best_.SB = (std::max((right - left) / 2.0, 0.5) + std::max((bottom - top) / 2.0, 0.5)) / 2;
  if (best_.SA + best_.SB < 2)
    sat_ *= 1.2;

  // Window and aspect.
  rOut2_ = (1.7 * best_.SA + 1) * (1.7 * best_.SA + 1);
  rIn2_ = quick_ ? rOut2_ : (best_.SA + 1) * (best_.SA + 1);
  j_ = rOut2_ / ((1.7 * best_.SB + 1) * (1.7 * best_.SB + 1));
  Grow(px, py);
  if (!quick_)
    MarkInner(false);
  CollectFitCells();

  step_[ParSA] = 0.2 * best_.SA;
  step_[ParSB] = 0.2 * best_.SB;
  step_[ParTheta] = 0.2;
  step_[ParX0] = 0.1 * best_.SA;
  step_[ParY0] = 0.1 * best_.SB;
  step_[ParA] = 0.1 * a0_;
  haveBest_ = false;

  for (int round = 1; round <= 51; ++round) {
    const bool elliptical = round >= 5;
    for (int k = 0; k < ParCount; ++k) {
      if (round <= 4 && (k == ParSB || k == ParTheta))
        continue;
      if (round > 15 && k == ParTheta)
        continue;
      Search(k, round, elliptical);
    }
    if (round == 3) {
      best_.SB = best_.SA;
      if (best_.SA < 1.5)
        sat_ *= 1.1;
      RebuildWindow();
    } else if (round == 4) {
      best_.SB = best_.SA;
      Orientation();
    } else if (round == 8) {
      if (best_.SB > best_.SA) {
        std::swap(best_.SA, best_.SB);
        std::swap(step_[ParSA], step_[ParSB]);
        best_.SetTheta(best_.Theta + Pi / 2);
      }
      RebuildWindow();
    }
    if (round >= 11) {
      bool settled = std::fabs(step_[ParX0]) < 0.006 && std::fabs(step_[ParY0]) < 0.006;
      if (!quick_)
        settled = settled && std::fabs(step_[ParSA]) < 0.002 && std::fabs(step_[ParSB]) < 0.002 &&
                  std::fabs(step_[ParA]) < 0.0005 * a0_;
      if (settled && 1.05 * bestErr_ > lastErr_)
        break;
    }
  }

  // The search may leave a round star a hair wider across than along its axis: A names the
  // major axis.
  if (best_.SB > best_.SA) {
    std::swap(best_.SA, best_.SB);
    best_.SetTheta(best_.Theta + Pi / 2);
  }
  const Params &p = best_;
  box.Background = static_cast<float>(p.B);
  box.CentroidX = static_cast<float>(p.X0);
  box.CentroidY = static_cast<float>(p.Y0);
  box.Amplitude = static_cast<float>(p.A);
  box.SigmaA = static_cast<float>(SqrtHalf * p.SA);
  box.SigmaB = static_cast<float>(SqrtHalf * p.SB);
  box.Angle = static_cast<float>(p.Theta);
  box.FwhmA = static_cast<float>(FwhmPerSigma * box.SigmaA);
  box.FwhmB = static_cast<float>(FwhmPerSigma * box.SigmaB);
  if (quick_)
    return;
  // Flux: measured signal where the fit used the pixel, the model where the star saturated.
  double flux = 0;
  for (int y = r0_; y <= r1_; ++y)
    for (int x = c0_; x <= c1_; ++x) {
      const std::uint8_t m = mask_[At(x, y)];
      const float v = Pix(x, y);
      if (m == 1 && IsValid(v)) {
        flux += v - p.B;
      } else if (m != 0) {
        const double dx = x - p.X0, dy = y - p.Y0;
        const double u = dx * p.Cos + dy * p.Sin;
        const double w = dy * p.Cos - dx * p.Sin;
        flux += p.A * std::pow(2.718281828459, -(w / p.SB) * (w / p.SB) - (u / p.SA) * (u / p.SA));
      }
    }
  box.Flux = static_cast<float>(std::max(flux, 0.0));
}

// How far the box moves to centre it on a fitted centre; the fit keeps its centre within
// 1..30, anything else (NaN) leaves the box where it is.
int BoxShift(float centre) {
  if (!(centre >= 0.0f && centre <= 31.0f))
    return 0;
  return static_cast<int>(std::nearbyint(centre)) - 15;
}

} // namespace

namespace {

bool BoxShowsMosaicPattern(const TLockedpart &box, int plane);
int BoxPlane(const TLockedpart &box);
double OuterRowNoise(const TLockedpart &box, int plane);
bool FitBloomedStar(int slot, TLockedpart &box, int plane, double noise, TWingFit &wings);

thread_local int LevelledMosaicFits = 0;

// The box's pixels of a raw mosaic levelled colour by colour (TLevelledMosaicFits): each site
// of the 2 x 2 pattern (x & 1, y & 1 of the box) has its own sky, the median of its pixels in
// the box's outer frame; that is taken off and the four sites' mean sky put back. Left as it
// is where the box does not show the pattern or a site has too few pixels there.
void LevelMosaicBox(TLockedpart &box, int plane) {
  if (!BoxShowsMosaicPattern(box, plane))
    return;
  std::array<std::vector<float>, 4> outer;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      const float v = box.At(plane, x, y);
      if ((y < 8 || y >= 24 || x < 8 || x >= 24) && IsValid(v))
        outer[static_cast<std::size_t>((x & 1) + 2 * (y & 1))].push_back(v);
    }
  std::array<double, 4> sky{};
  double mean = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (outer[k].size() < 16)
      return;
    sky[k] = SelectQuantile(static_cast<int>(outer[k].size()), outer[k].data(), 0.5f);
    mean += 0.25 * sky[k];
  }
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      float &v = box.At(plane, x, y);
      const std::size_t k = static_cast<std::size_t>((x & 1) + 2 * (y & 1));
      if (IsValid(v))
        v = static_cast<float>(mean + (v - sky[k]));
    }
  StarBoxMinMax(box);
}

// The hits inside the box passed over (PassOverBoxHits), on raw mosaic data within their own
// colour; then, while a TLevelledMosaicFits lives, the box levelled (LevelMosaicBox).
void PassOverHitsInBox(int slot, TLockedpart &box) {
  const int plane = std::clamp(box.MeasurePlane, 1, std::clamp(box.PlaneCount, 1, 3));
  PassOverBoxHits(slot, box, BoxShowsMosaicPattern(box, plane) ? 2 : 1);
  if (LevelledMosaicFits > 0)
    LevelMosaicBox(box, plane);
}

} // namespace

bool MeasureStar(int slot, int x, int y, int plane, TLockedpart &box, bool quick, bool fit, bool spiral,
                 int displaySize) {
  if (!CutStarBox(slot, x, y, box, plane, displaySize))
    return false;
  if (fit && box.Min < 1e19f) {
    PassOverHitsInBox(slot, box);
    FitStarProfile(box.MeasurePlane, box, quick, spiral);
    const int shiftX = BoxShift(box.CentroidX);
    const int shiftY = BoxShift(box.CentroidY);
    if (shiftX != 0 || shiftY != 0) {
      CutStarBox(slot, x + shiftX, y + shiftY, box, box.MeasurePlane);
      PassOverHitsInBox(slot, box);
    } else {
      // Centred already: cut again it would hold the same pixels with the same hits passed
      // over; only its view is that of a cut without a size.
      box.DisplaySize = StarViewDoubled ? 16 : 32;
    }
    if (!quick) {
      FitStarProfile(box.MeasurePlane, box, quick, spiral);
      // A bloomed star is placed by its unclipped wings around the core and beside the
      // column, as the registration places it.
      const int fitted = BoxPlane(box);
      TWingFit wings;
      FitBloomedStar(slot, box, fitted, OuterRowNoise(box, fitted), wings);
    }
    if (std::max(box.FwhmA, box.FwhmB) > 6) {
      box.DisplaySize = 32;
      if (quick)
        FitStarProfile(box.MeasurePlane, box, quick, spiral);
    } else {
      box.DisplaySize = 16;
      if (quick) {
        box.CentroidX -= static_cast<float>(shiftX);
        box.CentroidY -= static_cast<float>(shiftY);
      }
    }
  } else {
    box.FwhmA = 0;
    box.FwhmB = 0;
  }
  box.Measured = true;
  return true;
}

namespace {

// The key of a float (no NaN) whose order as an unsigned number is the float's order (-0
// below +0), and back.
std::uint32_t OrderKey(std::uint32_t bits) {
  return bits ^ ((0u - (bits >> 31)) | 0x80000000u);
}
float KeyValue(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? (key & 0x7fffffffu) : ~key;
  float v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The k-th smallest of values[0..count) and, where second, the next larger one, selected by
// their keys: the keys between the smallest and the largest counted in even bins (about a
// quarter as many as the keys, at most SelectBins),
// only the k-th's bin kept, until a few or only equal ones are left, which are ordered by
// comparison. The smallest key above the kept bin is the next larger one's candidate, that of
// the last bin that had any above it the next larger. The values are only read. False where
// they hold a NaN (no order) or a negative zero (equal to a positive zero but of other bits,
// which a comparison sort may put either way): the comparison sort decides those sets.
constexpr std::uint32_t SelectBins = 1024;
constexpr std::size_t SelectFewKeys = 64;
bool SelectByKeys(const float *values, std::size_t count, std::size_t k, bool second, float &at, float &next) {
  thread_local std::vector<std::uint32_t> keys, kept;
  keys.resize(count);
  std::uint32_t lo = 0xffffffffu, hi = 0;
  bool unordered = false;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &values[i], sizeof bits);
    unordered = unordered | ((bits & 0x7fffffffu) > 0x7f800000u) | (bits == 0x80000000u);
    const std::uint32_t key = OrderKey(bits);
    keys[i] = key;
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  if (unordered)
    return false;
  std::size_t n = count, rank = k;
  std::uint32_t above = 0;
  bool anyAbove = false;
  std::array<std::uint32_t, SelectBins> counts{};
  while (n > SelectFewKeys && lo != hi) {
    std::uint32_t bins = SelectFewKeys / 4;
    while (bins < SelectBins && 4 * bins < n)
      bins *= 2;
    int shift = 0;
    while (((hi - lo) >> shift) >= bins)
      ++shift;
    std::fill(counts.begin(), counts.begin() + bins, 0u);
    for (std::size_t i = 0; i < n; ++i)
      ++counts[(keys[i] - lo) >> shift];
    std::uint32_t bin = 0;
    while (counts[bin] <= rank) {
      rank -= counts[bin];
      ++bin;
    }
    const std::size_t inBin = counts[bin];
    // Without a branch: each key is written where the next kept one goes (one place more).
    // No key is all ones (that is a NaN's).
    kept.resize(inBin + 1);
    std::size_t m = 0;
    std::uint32_t least = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t key = keys[i], b = (key - lo) >> shift;
      kept[m] = key;
      m += b == bin ? 1 : 0;
      least = std::min(least, b > bin ? key : 0xffffffffu);
    }
    if (least != 0xffffffffu) {
      above = least;
      anyAbove = true;
    }
    keys.swap(kept);
    n = inBin;
    // The bin's keys (the next count narrows them by as many bins again).
    lo += bin << shift;
    hi = std::min(hi, lo + ((std::uint32_t{1} << shift) - 1));
  }
  const auto first = keys.begin(), rest = first + static_cast<std::ptrdiff_t>(rank) + 1,
             end = first + static_cast<std::ptrdiff_t>(n);
  if (lo != hi)
    std::nth_element(first, rest - 1, end);
  at = KeyValue(lo == hi ? lo : *(rest - 1));
  if (second)
    next = rank + 1 < n ? (lo == hi ? at : KeyValue(*std::min_element(rest, end))) : anyAbove ? KeyValue(above) : at;
  return true;
}

} // namespace

float SelectOrderStatistic(float *values, std::size_t count, std::size_t k, float *next) {
  const bool second = next != nullptr && k + 1 < count;
  // Sets of more than a few by their keys: a few passes without a branch that noise decides.
  if (count > SelectFewKeys) {
    float at = 0, after = 0;
    if (SelectByKeys(values, count, k, second, at, after)) {
      if (second)
        *next = after;
      return at;
    }
  }
  // Every SampleStep-th value sampled; the bracket reaches twice the root of the sample's
  // size in ranks around k's place in it (four times the spread of that place's rank: a
  // bracket that misses k, and the whole set ordered after all, is rare).
  constexpr std::size_t SampleStep = 16, SmallSet = 1024;
  if (count >= SmallSet) {
    std::vector<float> sample;
    sample.reserve(count / SampleStep + 1);
    for (std::size_t i = 0; i < count; i += SampleStep)
      sample.push_back(values[i]);
    const std::size_t m = sample.size();
    const std::size_t reach = 2 * static_cast<std::size_t>(std::sqrt(static_cast<double>(m))) + 2;
    const std::size_t at = k * m / count;
    const std::size_t r0 = at > reach ? at - reach : 0, r1 = std::min(m - 1, at + reach + 1);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(r0), sample.end());
    const float lo = sample[r0];
    std::nth_element(sample.begin() + static_cast<std::ptrdiff_t>(r0), sample.begin() + static_cast<std::ptrdiff_t>(r1),
                     sample.end());
    const float hi = sample[r1];
    // Those below the bracket counted, those within it gathered.
    const std::unique_ptr<float[]> within(new float[count]);
    std::size_t below = 0, n = 0;
    float *w = within.get();
    if (lo <= hi) {
      // Those up to hi less those below lo are those within (lo <= hi: a value below lo lies
      // below hi too; a NaN among the values is neither).
      for (std::size_t i = 0; i < count; ++i) {
        const float v = values[i];
        w[n] = v;
        const std::size_t under = v < lo, upTo = v <= hi;
        n += upTo - under;
        below += under;
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const float v = values[i];
        w[n] = v;
        n += (v >= lo) & (v <= hi) ? 1 : 0;
        below += v < lo ? 1 : 0;
      }
    }
    if (below <= k && k + (second ? 1 : 0) < below + n) {
      std::nth_element(w, w + (k - below), w + n);
      if (second)
        *next = *std::min_element(w + (k - below) + 1, w + n);
      return w[k - below];
    }
  }
  std::nth_element(values, values + k, values + count);
  if (second)
    *next = *std::min_element(values + k + 1, values + count);
  return values[k];
}

double NeighbourDifferenceNoise(std::vector<float> &differences) {
  if (differences.empty())
    return 0;
  // The median as SelectQuantile takes it: between the two middle values of an even count.
  const std::size_t count = differences.size();
  if (count == 1 || count >= (std::size_t{1} << 24))
    return SelectQuantile(static_cast<int>(count), differences.data(), 0.5f) / (0.6745 * std::sqrt(2.0));
  const std::size_t i = (count - 1) / 2;
  const float f = (count - 1) % 2 != 0 ? 0.5f : 0.0f;
  float next = 0;
  const float at = SelectOrderStatistic(differences.data(), count, i, &next);
  return (at + (next - at) * f) / (0.6745 * std::sqrt(2.0));
}

// Where at least half of the differences lie clearly below the median the bar stands for (or
// above it) that tells; only a median within a millionth of the bar (or a NaN or an infinity
// among them) is selected.
bool NeighbourDifferenceNoiseAbove(std::vector<float> &differences, double bar) {
  const std::size_t count = differences.size();
  if (count < 2 || count >= (std::size_t{1} << 24))
    return NeighbourDifferenceNoise(differences) > bar;
  // The median is the i-th smallest, or halfway to the next for an even count.
  const std::size_t i = (count - 1) / 2, upper = (count - 1) % 2 != 0 ? i + 1 : i;
  const double level = bar * (0.6745 * std::sqrt(2.0));
  const float low = static_cast<float>(level * (1 - 1e-6)), high = static_cast<float>(level * (1 + 1e-6));
  std::size_t below = 0, above = 0, unbounded = 0;
  for (const float d : differences) {
    below += d <= low ? 1 : 0;
    above += d >= high ? 1 : 0;
    unbounded += std::isfinite(d) ? 0 : 1;
  }
  // (A bar far below any float's precision, or none, is decided by the median itself; so is a
  // set holding a NaN or an infinity: two infinite middle values make the median NaN.)
  const bool counted = unbounded == 0 && level > 1e-30;
  if (counted && below >= upper + 1 && low < level)
    return false; // both middle values at or below low
  if (counted && above >= count - i && high > level)
    return true; // the lower middle value at or above high
  return NeighbourDifferenceNoise(differences) > bar;
}

double AreaDifferenceNoise(const Plane &p, int w, int x0, int x1, int y0, int y1, int step) {
  // Each difference is written where the next valid one goes, without a branch.
  std::vector<float> differences;
  if (x1 >= x0 && y1 >= y0)
    differences.resize(static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1));
  std::size_t n = 0;
  for (int y = y0; y <= y1; ++y) {
    const float *row = p.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (int x = x0; x + step <= x1; ++x) {
      const float a = row[x], b = row[x + step];
      differences[n] = std::fabs(b - a);
      n += IsValid(a) & IsValid(b) ? 1 : 0;
    }
  }
  differences.resize(n);
  if (differences.size() < 16)
    return -1;
  return NeighbourDifferenceNoise(differences);
}

namespace {


// Whether the rows y of the w-wide plane p (rows of both colours of the pattern) show a
// mosaic's colour pattern between columns x0 and x1; too few valid pairs show none.
template <class Rows> bool RowsShowMosaicPattern(const float *p, int w, int x0, int x1, Rows &&rows) {
  // Each difference is written where the next valid one goes, without a branch.
  std::vector<float> direct, apart;
  std::size_t directCount = 0, apartCount = 0;
  const int first = std::max(x0, 0), last = std::min(x1, w - 1) - 2;
  rows([&](int y) {
    const float *row = p + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    const std::size_t room = static_cast<std::size_t>(std::max(last - first + 1, 0));
    direct.resize(directCount + room);
    apart.resize(apartCount + room);
    for (int x = first; x <= last; ++x) {
      const float a = row[x], b = row[x + 1], c = row[x + 2];
      direct[directCount] = std::fabs(b - a);
      apart[apartCount] = std::fabs(c - a);
      directCount += IsValid(a) & IsValid(b) ? 1 : 0;
      apartCount += IsValid(a) & IsValid(c) ? 1 : 0;
    }
  });
  direct.resize(directCount);
  apart.resize(apartCount);
  if (direct.size() < 64 || apart.size() < 64)
    return false;
  const double b = NeighbourDifferenceNoise(apart);
  return b > 0 && NeighbourDifferenceNoiseAbove(direct, MosaicPatternRatio * b);
}

constexpr int MosaicTestReach = 16;

} // namespace

bool AreaShowsMosaicPattern(const Plane &p, int w, int h, int cx, int cy, int reach) {
  if (w < 3 || h < 2 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return false;
  const int y0 = std::max(cy - reach, 0), y1 = std::min(cy + reach, h - 1);
  return RowsShowMosaicPattern(p.data(), w, cx - reach, cx + reach, [&](auto &&row) {
    for (int y = y0; y <= y1; ++y)
      row(y);
  });
}

bool ShowsMosaicPattern(int slot, int plane) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.IsColor || plane < 1 || plane > 3)
    return false;
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  const int w = img.Width, h = img.Height;
  if (w < 8 || h < 2 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return false;
  // Pairs of rows (both colour rows of the pattern) spread over the frame, up to about
  // 64k pixels in all: enough for the medians, a small part of a large frame.
  constexpr int SampleLimit = 65536;
  const int rowPairs = std::clamp(SampleLimit / (2 * w), 1, h / 2);
  return RowsShowMosaicPattern(p.data(), w, 0, w - 1, [&](auto &&row) {
    for (int k = 0; k < rowPairs; ++k) {
      const int y0 = 2 * static_cast<int>(static_cast<std::int64_t>(k) * (h / 2) / rowPairs);
      row(y0);
      row(y0 + 1);
    }
  });
}

namespace {

// What SkyNoise measured while a TSkyNoiseMemo lives: the plane it measured (slot, plane, its
// buffer and size, and a fingerprint of sixteen of its rows) and the noise.
struct TMeasuredNoise {
  int Slot = 0, Plane = 0;
  const float *Data = nullptr;
  std::size_t Length = 0;
  int Width = 0, Height = 0;
  std::uint64_t Fingerprint = 0;
  float Noise = 0;
  bool operator==(const TMeasuredNoise &o) const {
    return Slot == o.Slot && Plane == o.Plane && Data == o.Data && Length == o.Length && Width == o.Width &&
           Height == o.Height && Fingerprint == o.Fingerprint;
  }
};
std::mutex MeasuredNoiseMutex;
int NoiseMemos = 0;
std::vector<TMeasuredNoise> MeasuredNoises;

// The plane SkyNoise reads for (slot, plane), with a fingerprint (FNV-1a of the bits) of
// sixteen rows spread over it.
TMeasuredNoise NoisePlaneKey(int slot, int plane) {
  TMeasuredNoise key;
  key.Slot = slot;
  key.Plane = plane;
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3)
    return key;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  key.Data = p.data();
  key.Length = p.size();
  key.Width = img.Width;
  key.Height = img.Height;
  std::uint64_t hash = 1469598103934665603ull;
  if (img.Width > 0 && img.Height > 0 && p.size() >= static_cast<std::size_t>(img.Width) * img.Height) {
    constexpr int Rows = 16;
    for (int k = 0; k < Rows; ++k) {
      const float *row = p.data() + static_cast<std::size_t>(static_cast<std::int64_t>(k) * img.Height / Rows) *
                                        static_cast<std::size_t>(img.Width);
      for (int x = 0; x < img.Width; ++x) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, row + x, sizeof bits);
        hash = (hash ^ bits) * 1099511628211ull;
      }
    }
  }
  key.Fingerprint = hash;
  return key;
}

} // namespace

TLevelledMosaicFits::TLevelledMosaicFits(bool levelled) : Levelled(levelled) {
  LevelledMosaicFits += Levelled ? 1 : 0;
}

TLevelledMosaicFits::~TLevelledMosaicFits() {
  LevelledMosaicFits -= Levelled ? 1 : 0;
}

TSkyNoiseMemo::TSkyNoiseMemo() {
  const std::lock_guard<std::mutex> lock(MeasuredNoiseMutex);
  ++NoiseMemos;
}

TSkyNoiseMemo::~TSkyNoiseMemo() {
  const std::lock_guard<std::mutex> lock(MeasuredNoiseMutex);
  if (--NoiseMemos == 0)
    MeasuredNoises.clear();
}

float SkyNoise(int slot, int plane) {
  const auto measure = [&] {
    return ShowsMosaicPattern(slot, plane) ? EstimatePlaneNoise(slot, plane) : PlaneNoise(slot, plane);
  };
  bool memo = false;
  {
    const std::lock_guard<std::mutex> lock(MeasuredNoiseMutex);
    memo = NoiseMemos > 0;
  }
  if (!memo)
    return measure();
  TMeasuredNoise key = NoisePlaneKey(slot, plane);
  if (key.Data == nullptr || key.Width <= 0 || key.Height <= 0 ||
      key.Length < static_cast<std::size_t>(key.Width) * static_cast<std::size_t>(key.Height))
    return measure(); // (a plane that falls back to another one is measured each time)
  {
    const std::lock_guard<std::mutex> lock(MeasuredNoiseMutex);
    for (const TMeasuredNoise &m : MeasuredNoises)
      if (m == key)
        return m.Noise;
  }
  key.Noise = measure();
  const std::lock_guard<std::mutex> lock(MeasuredNoiseMutex);
  if (NoiseMemos > 0)
    MeasuredNoises.push_back(key);
  return key.Noise;
}

double StarPositionError(double sigmaA, double sigmaB, double flux, double noise) {
  const double sigma2 = sigmaA * sigmaB;
  return std::sqrt(2.0) * std::sqrt(8 * Pi) * sigma2 * noise / flux;
}

double StarFluxError(double sigmaA, double sigmaB, double noise) {
  const double sigma2 = sigmaA * sigmaB;
  return std::sqrt(4 * Pi * sigma2) * noise;
}

void FitStarProfile(int plane, TLockedpart &box, bool quick, bool spiral) {
  box.Changed = true;
  box.FitAux = 0;
  box.Flux = 0;
  box.SigmaA = box.SigmaB = 0;
  box.FwhmA = box.FwhmB = 0;
  box.CentroidX = box.CentroidY = 15;
  box.Background = box.Min;
  box.Amplitude = box.Max - box.Min;
  box.Angle = 0;
  FitMarks.fill(0);
  const int planes = std::clamp(box.PlaneCount, 1, 3);
  const int p = plane >= 1 && plane <= planes ? plane : 1;
  ProfileFit fit(box.Pixels[static_cast<std::size_t>(p - 1)].data(), quick);
  fit.Run(p, box, spiral);
}

namespace {

// The plane of the box a measurement reads.
int BoxPlane(const TLockedpart &box) {
  return std::clamp(box.MeasurePlane, 1, std::clamp(box.PlaneCount, 1, 3));
}

// Whether the box's pixels show a mosaic's colour pattern (its whole area: a star in it makes
// pixels two apart differ more, never less, than direct neighbours).
// A measurement asks it of the same pixels more than once (before its hits are passed over
// and for the noise of the box's outer rows, where the box held none): the last box's pixels
// and verdict are kept (per thread), and the same pixels, bit for bit, get the same verdict.
bool BoxShowsMosaicPattern(const TLockedpart &box, int plane) {
  const float *pixels = box.Pixels[static_cast<std::size_t>(plane - 1)].data();
  constexpr std::size_t Bytes = sizeof(float) * StarBoxSize * StarBoxSize;
  thread_local std::array<float, StarBoxSize * StarBoxSize> lastPixels{};
  thread_local int lastVerdict = -1;
  if (lastVerdict >= 0 && std::memcmp(lastPixels.data(), pixels, Bytes) == 0)
    return lastVerdict == 1;
  const bool verdict = RowsShowMosaicPattern(pixels, StarBoxSize, 0, StarBoxSize - 1, [](auto &&row) {
    for (int y = 0; y < StarBoxSize; ++y)
      row(y);
  });
  std::memcpy(lastPixels.data(), pixels, Bytes);
  lastVerdict = verdict ? 1 : 0;
  return verdict;
}

// Noise from the differences of neighbours along the box's outer rows (a sloping background
// does not count as noise); -1 when too few pixels are valid there.
double OuterRowNoise(const TLockedpart &box, int plane) {
  std::vector<float> differences, sameColour;
  differences.reserve(2 * 6 * StarBoxSize);
  sameColour.reserve(2 * 6 * StarBoxSize);
  for (int y = 0; y < StarBoxSize; ++y) {
    if (y >= 6 && y < StarBoxSize - 6)
      continue;
    for (int x = 1; x < StarBoxSize; ++x) {
      const float a = box.At(plane, x - 1, y), b = box.At(plane, x, y);
      if (IsValid(a) && IsValid(b))
        differences.push_back(std::fabs(b - a));
      if (x >= 2 && IsValid(box.At(plane, x - 2, y)) && IsValid(b))
        sameColour.push_back(std::fabs(b - box.At(plane, x - 2, y)));
    }
  }
  if (differences.size() < 16)
    return -1;
  return BoxShowsMosaicPattern(box, plane) ? NeighbourDifferenceNoise(sameColour)
                                           : NeighbourDifferenceNoise(differences);
}

// The fitted profile at box pixel (x, y).
double ProfileAt(const TLockedpart &box, int x, int y) {
  const double sa = box.SigmaA / SqrtHalf, sb = box.SigmaB / SqrtHalf;
  if (!(sa > 0) || !(sb > 0))
    return box.Background;
  const double c = std::cos(box.Angle), s = std::sin(box.Angle);
  const double dx = x - box.CentroidX, dy = y - box.CentroidY;
  const double u = (dx * c + dy * s) / sa, v = (dy * c - dx * s) / sb;
  return box.Background + box.Amplitude * std::exp(-u * u - v * v);
}

// The clipped top of the fitted star of the box, when it may have one: the pixels joined to
// the brightest one near the centre that lie within ClippedTopSpread of the star's height
// below it (marked in seen). Returns the level from which pixels count as clipped, NaN when
// the top shows no such plateau of ClippedTopMinPixels or the star stands less than
// ClippedTopMinHeight times the noise above its background, or ClippedFlatTopMinHeight with a
// top of ClippedTopMinPixels exactly as high as the brightest (EightBitFlatTopMinPixels on
// 8-bit data below 255, where only such a top counts).
using TBoxMask = std::array<bool, StarBoxSize * StarBoxSize>;

// A clipped top of 8-bit data is exactly flat. Below the data's ceiling of 255 such data
// rounds the four top pixels of an unclipped star centred near a pixel corner to one value,
// three of them or all four, as often as not, and the bell fitted to a sharp star's wings
// stands a few percent above those four: there a top is taken for clipped only from this
// many pixels exactly as high as the brightest, more than an unclipped top can hold. (At 255,
// and on deeper data, ClippedTopMinPixels do: a raw mosaic's clipped star shows only the few
// pixels of its brightest colour there.)
constexpr int EightBitFlatTopMinPixels = 5;
constexpr double EightBitCeiling = 255;

// The pixels within reach of (hx, hy) exactly as high as it: the top of a star clipped in
// integer data (8 bits keep the sky only a few dozen noise steps below the clip).
int FlatTopPixels(const TLockedpart &box, int plane, int hx, int hy, int reach) {
  const float top = box.At(plane, hx, hy);
  int count = 0;
  for (int y = std::max(hy - reach, 0); y <= std::min(hy + reach, StarBoxSize - 1); ++y)
    for (int x = std::max(hx - reach, 0); x <= std::min(hx + reach, StarBoxSize - 1); ++x)
      count += box.At(plane, x, y) == top ? 1 : 0;
  return count;
}

// The brightest valid pixel within reach of the box's fitted centre, the reach growing with
// the star's width (FwhmA/FwhmB) from 3 to 12 pixels; false when the centre lies outside the
// box or no pixel there is valid.
bool BrightestNearCentre(const TLockedpart &box, int plane, int &hx, int &hy, int &reach) {
  const int cx = static_cast<int>(std::nearbyint(box.CentroidX)), cy = static_cast<int>(std::nearbyint(box.CentroidY));
  if (!(cx >= 0 && cx < StarBoxSize && cy >= 0 && cy < StarBoxSize))
    return false;
  reach = std::clamp(static_cast<int>(std::ceil(std::max(box.FwhmA, box.FwhmB))), 3, 12);
  hx = cx;
  hy = cy;
  float highest = NoData;
  for (int y = std::max(cy - reach, 0); y <= std::min(cy + reach, StarBoxSize - 1); ++y)
    for (int x = std::max(cx - reach, 0); x <= std::min(cx + reach, StarBoxSize - 1); ++x)
      if (IsValid(box.At(plane, x, y)) && box.At(plane, x, y) > highest) {
        highest = box.At(plane, x, y);
        hx = x;
        hy = y;
      }
  return IsValid(highest);
}

// The pixels at or above level joined to (hx, hy), counted and marked in seen; pixels seen
// already are neither counted nor crossed.
int JoinedPlateau(const TLockedpart &box, int plane, int hx, int hy, double level, TBoxMask &seen) {
  int plateau = 0;
  std::vector<int> stack{hy * StarBoxSize + hx};
  seen[static_cast<std::size_t>(stack.back())] = true;
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    ++plateau;
    const int x = i % StarBoxSize, y = i / StarBoxSize;
    static constexpr int Dx[4] = {1, -1, 0, 0}, Dy[4] = {0, 0, 1, -1};
    for (int k = 0; k < 4; ++k) {
      const int nx = x + Dx[k], ny = y + Dy[k];
      if (nx < 0 || ny < 0 || nx >= StarBoxSize || ny >= StarBoxSize)
        continue;
      const std::size_t j = static_cast<std::size_t>(ny * StarBoxSize + nx);
      if (!seen[j] && IsValid(box.At(plane, nx, ny)) && box.At(plane, nx, ny) >= level) {
        seen[j] = true;
        stack.push_back(ny * StarBoxSize + nx);
      }
    }
  }
  return plateau;
}

double ClippedTopLevel(const TLockedpart &box, int plane, double noise, double dataTop, int &plateau, TBoxMask &seen) {
  plateau = 0;
  seen.fill(false);
  const double none = std::numeric_limits<double>::quiet_NaN();
  int hx = 0, hy = 0, reach = 0;
  if (!BrightestNearCentre(box, plane, hx, hy, reach))
    return none;
  const float highest = box.At(plane, hx, hy);
  const double height = static_cast<double>(highest) - box.Background;
  // (dataTop, the plane's highest value, tells 8-bit data.)
  const bool belowEightBitCeiling = dataTop <= EightBitCeiling && highest < EightBitCeiling;
  const bool tall = height >= ClippedTopMinHeight * noise && !belowEightBitCeiling;
  const bool flat = height >= ClippedFlatTopMinHeight * noise &&
                    FlatTopPixels(box, plane, hx, hy, reach) >=
                        (belowEightBitCeiling ? EightBitFlatTopMinPixels : ClippedTopMinPixels);
  if (!tall && !flat)
    return none;
  const double level = highest - ClippedTopSpread * height;
  // The plateau: pixels at or above the level joined to the brightest one.
  plateau = JoinedPlateau(box, plane, hx, hy, level, seen);
  return plateau >= ClippedTopMinPixels ? level : none;
}

// How far the profile fitted to the wings stands above the pixels of the clipped top, on
// average, and the share of the centre's information (the squared slopes of the profile
// over the box) that those pixels would have carried.
void TopBelowProfile(const TLockedpart &box, int plane, const TBoxMask &top, double &excess, double &lostShare) {
  excess = 0;
  lostShare = 0;
  double sum = 0, all = 0, lost = 0;
  int n = 0;
  const double sa = box.SigmaA / SqrtHalf, sb = box.SigmaB / SqrtHalf;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      const float v = box.At(plane, x, y);
      if (!IsValid(v))
        continue;
      const double model = ProfileAt(box, x, y);
      // |grad|^2 of A exp(-u^2 - w^2) along both axes, from the profile above its background.
      const double c = std::cos(box.Angle), s = std::sin(box.Angle);
      const double dx = x - box.CentroidX, dy = y - box.CentroidY;
      const double u = (dx * c + dy * s) / sa, w = (dy * c - dx * s) / sb;
      const double a = model - box.Background;
      const double slope2 = 4 * a * a * (u * u / (sa * sa) + w * w / (sb * sb));
      all += slope2;
      if (top[static_cast<std::size_t>(y * StarBoxSize + x)]) {
        sum += model - v;
        lost += slope2;
        ++n;
      }
    }
  if (n > 0)
    excess = sum / n;
  if (all > 0)
    lostShare = std::min(lost / all, 1.0);
}

// A pixel the wing fit uses: box coordinates and its value above the background.
struct TWingPixel {
  double X, Y, V;
};

// The round profile q = (x, y, log amplitude, log width) at pixel p, and its derivatives
// by the four parameters in j.
double WingProfile(const TWingPixel &p, const std::array<double, 4> &q, std::array<double, 4> &j) {
  const double a = std::exp(q[2]), s2 = std::exp(2 * q[3]);
  const double dx = p.X - q[0], dy = p.Y - q[1], r2 = dx * dx + dy * dy;
  const double g = a * std::exp(-0.5 * r2 / s2);
  j = {g * dx / s2, g * dy / s2, g, g * r2 / s2};
  return g;
}

// The error (root mean square, both axes together) of the centre of the profile
// q = (x, y, log amplitude, log width) fitted by least squares to the pixels: the sandwich
// (J'J)^-1 (sum r^2 j j') (J'J)^-1 with each pixel's own residual r standing for its noise.
// The noise of the bright wings beside a clipped top is the star's own shot noise, many
// times the sky's: a constant noise would promise a centre several times too precise.
// Infinite when the normal matrix is singular.
double WingPositionError(const std::vector<TWingPixel> &used, const std::array<double, 4> &q) {
  std::array<std::array<double, 4>, 4> normal{}, meat{};
  for (const TWingPixel &p : used) {
    std::array<double, 4> j{};
    const double r = p.V - WingProfile(p, q, j);
    for (std::size_t u = 0; u < 4; ++u)
      for (std::size_t w = 0; w < 4; ++w) {
        normal[u][w] += j[u] * j[w];
        meat[u][w] += r * r * j[u] * j[w];
      }
  }
  const double n = static_cast<double>(used.size());
  if (!(n > 4))
    return std::numeric_limits<double>::infinity();
  double variance = 0;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    // Row axis of (J'J)^-1 (symmetric), then its quadratic form with the residuals' matrix.
    std::array<double, 16> m{};
    std::array<double, 4> row{};
    for (std::size_t u = 0; u < 4; ++u) {
      for (std::size_t w = 0; w < 4; ++w)
        m[u * 4 + w] = normal[u][w];
      row[u] = u == axis ? 1 : 0;
    }
    if (!SolveLinearSystem(m.data(), row.data(), 4) ||
        !(std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]) && std::isfinite(row[3])))
      return std::numeric_limits<double>::infinity();
    for (std::size_t u = 0; u < 4; ++u)
      for (std::size_t w = 0; w < 4; ++w)
        variance += row[u] * meat[u][w] * row[w];
  }
  // The residuals fall short of the noise by the four fitted parameters.
  return std::sqrt(std::max(variance, 0.0) * n / (n - 4));
}

// The wing fit's steps (DampedLeastSquares): at most 200 rounds, only a step that lowers the
// cost is taken, a singular system is damped further; settled once a step moves the centre
// by less than 1e-5 px and gains no more than 1e-10 of the cost.
constexpr TDampedFitRules WingFitRules{
    .Rounds = 200, .Attempts = 12, .Relax = 3, .MinLambda = 1e-9, .Stiffen = 4, .SingularStiffen = 10};

// The star of the box placed by what was not clipped: a round profile
// B + A exp(-r^2 / (2 s^2)) fitted (least squares, Levenberg-Marquardt; B the background of
// the first fit) to the pixels below level within reach of the clipped top (its radius
// plus three widths of the profile). A clipped pixel apart from the top is a hit (a
// cosmic ray as bright as the star's top): it and its neighbours, which carry its spill,
// are left out too. The box takes the fitted centre, amplitude and width; FitMarks the
// pixels used (1) and the clipped ones (2). False when the fit fails.
bool FitWings(TLockedpart &box, int plane, double level, int plateau, const TBoxMask &top, double &positionError) {
  const double background = box.Background;
  const double s0 = std::max(static_cast<double>(std::min(box.SigmaA, box.SigmaB)), 0.5);
  std::vector<TWingPixel> used;
  std::array<std::uint8_t, StarBoxSize * StarBoxSize> marks{};
  TBoxMask besideHit{};
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      const float v = box.At(plane, x, y);
      if (!IsValid(v) || !(v >= level) || top[static_cast<std::size_t>(y * StarBoxSize + x)])
        continue;
      for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, StarBoxSize - 1); ++yy)
        for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, StarBoxSize - 1); ++xx)
          besideHit[static_cast<std::size_t>(yy * StarBoxSize + xx)] = true;
    }
  // The pixels within reach of (cx, cy).
  const auto collect = [&](double cx, double cy, double reach) {
    used.clear();
    marks.fill(FitMarkUnused);
    for (int y = 0; y < StarBoxSize; ++y)
      for (int x = 0; x < StarBoxSize; ++x) {
        const float v = box.At(plane, x, y);
        if (!IsValid(v) || std::hypot(x - cx, y - cy) > reach)
          continue;
        if (v >= level || besideHit[static_cast<std::size_t>(y * StarBoxSize + x)]) {
          marks[static_cast<std::size_t>(y * StarBoxSize + x)] = FitMarkSaturated;
          continue;
        }
        marks[static_cast<std::size_t>(y * StarBoxSize + x)] = FitMarkFitted;
        used.push_back({static_cast<double>(x), static_cast<double>(y), static_cast<double>(v) - background});
      }
    return used.size() >= 12;
  };
  // Parameters: centre, log amplitude, log width.
  std::array<double, 4> q = {box.CentroidX, box.CentroidY, std::log(std::max(2 * (level - background), 1e-6)),
                             std::log(s0)};
  const auto chi2 = [&](const std::array<double, 4> &t) {
    const double a = std::exp(t[2]), k = 0.5 / std::exp(2 * t[3]);
    double sum = 0;
    for (const TWingPixel &p : used) {
      const double r = p.V - a * std::exp(-((p.X - t[0]) * (p.X - t[0]) + (p.Y - t[1]) * (p.Y - t[1])) * k);
      sum += r * r;
    }
    return sum;
  };
  const auto normal = [&](const std::array<double, 4> &t, std::array<double, 16> &a, std::array<double, 4> &g) {
    for (const TWingPixel &p : used) {
      std::array<double, 4> j{};
      const double r = p.V - WingProfile(p, t, j);
      for (std::size_t u = 0; u < 4; ++u) {
        for (std::size_t w = 0; w < 4; ++w)
          a[u * 4 + w] += j[u] * j[w];
        g[u] += j[u] * r;
      }
    }
  };
  const auto bound = [](std::array<double, 4> &t) { t[3] = std::clamp(t[3], std::log(0.3), std::log(20.0)); };
  const auto settled = [](const std::array<double, 4> &d, double gain, double cost) {
    return std::fabs(d[0]) < 1e-5 && std::fabs(d[1]) < 1e-5 && gain <= 1e-10 * cost;
  };
  // Twice: the second time around the centre and with the width the first found, so that
  // a first centre pulled aside (by a hit beside the star) leaves no lopsided window.
  for (int pass = 0; pass < 2; ++pass) {
    const double width = pass == 0 ? s0 : std::exp(q[3]);
    if (!collect(q[0], q[1], std::min(std::sqrt(plateau / Pi) + 3 * width + 1, 15.0)))
      return false;
    double cost = 0;
    DampedLeastSquares(q, WingFitRules, normal, chi2, bound, settled, cost);
  }
  const double sigma = std::exp(q[3]);
  if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !(q[0] >= 0 && q[0] <= StarBoxSize - 1) ||
      !(q[1] >= 0 && q[1] <= StarBoxSize - 1) || !std::isfinite(sigma))
    return false;
  positionError = WingPositionError(used, q);
  box.CentroidX = static_cast<float>(q[0]);
  box.CentroidY = static_cast<float>(q[1]);
  box.Amplitude = static_cast<float>(std::exp(q[2]));
  box.SigmaA = box.SigmaB = static_cast<float>(sigma);
  box.FwhmA = box.FwhmB = static_cast<float>(FwhmPerSigma * sigma);
  box.Angle = 0;
  box.Background = static_cast<float>(background);
  FitMarks = marks;
  return true;
}

// What a fitted bloomed star's wings leave above its profile: a pixel standing more than
// WingOutlierNoise times its own noise above it is a hit (a cosmic ray or hot pixel on the
// bright wing, which the hit rules pass over there), left out with its four neighbours. A
// pixel's noise is the sky's and the star's own shot noise, sqrt(noise^2 + gain profile),
// the gain read from the fit's residuals on the bright wings (their median square is 0.455
// of the variance).
constexpr double WingOutlierNoise = 5.0;

// A track on the steep wing can pull the whole wing fit (a lower, wider profile beside the
// centre) so far that every residual, and with them the gain read from them, grows with it:
// the track then stands no higher than the pulled fit's noise. The wings are fitted again
// without one wedge of WingWedgeAngle around the centre, at WingWedges starts all round (a
// track of a few pixels a few pixels out lies inside one of them); the refit that explains
// the rest of the wings best judges the pixels instead of the first fit when the gain its
// profile reads over all pixels is below WingPulledGainShare of the first fit's and still
// above none. A track's pull read gains of 30-1900 against 0.07-0.3 without it; a profile
// that is no Gaussian (a Moffat's) reads a gain many times too high in every fit, and a
// wedge taken out lowered it at most to a fiftieth there; on a clean Gaussian star a gain
// read as none is the noise of a few residuals, no sign of a pull.
constexpr int WingWedges = 8;
constexpr double WingWedgeAngle = 2 * Pi / 3;
constexpr double WingPulledGainShare = 0.01;

// The round profile of the fitted box (centre, amplitude, width) at a pixel.
double FittedWingProfile(const TLockedpart &fit, int x, int y) {
  const double dx = x - fit.CentroidX, dy = y - fit.CentroidY, sigma = fit.SigmaA;
  return fit.Amplitude * std::exp(-0.5 * (dx * dx + dy * dy) / (sigma * sigma));
}

// The gain (variance per unit of profile) the residuals of the box's valid pixels below level
// read against the profile of fit; negative when fewer than eight pixels carry the bright wing.
double WingGain(const TLockedpart &box, const TLockedpart &fit, int plane, double level, double noise) {
  std::vector<double> gains;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      const float v = box.At(plane, x, y);
      const double m = FittedWingProfile(fit, x, y);
      if (IsValid(v) && v < level && m > 10 * noise) {
        const double r = v - fit.Background - m;
        gains.push_back((r * r - noise * noise) / m);
      }
    }
  if (gains.size() < 8)
    return -1;
  std::nth_element(gains.begin(), gains.begin() + static_cast<std::ptrdiff_t>(gains.size() / 2), gains.end());
  return std::max(gains[gains.size() / 2] / 0.455, 0.0);
}

// The fit the wing outliers of the fitted box are judged against: the fit itself, or a refit
// from start (the first fit's starting point) without one wedge where the fit was pulled.
TLockedpart WingOutlierJudge(const TLockedpart &fitted, const TLockedpart &start, int plane, double level,
                             int plateau, double noise) {
  const double gain = WingGain(fitted, fitted, plane, level, noise);
  if (!(gain > 0))
    return fitted;
  TLockedpart best = fitted;
  double bestOwn = std::numeric_limits<double>::infinity();
  for (int k = 0; k < WingWedges; ++k) {
    const double from = 2 * Pi * k / WingWedges;
    TLockedpart part = start;
    for (int y = 0; y < StarBoxSize; ++y)
      for (int x = 0; x < StarBoxSize; ++x) {
        const double turn = std::remainder(std::atan2(y - fitted.CentroidY, x - fitted.CentroidX) - from, 2 * Pi);
        const double into = turn < 0 ? turn + 2 * Pi : turn;
        if (into < WingWedgeAngle)
          part.At(plane, x, y) = NoData;
      }
    double unused = 0;
    if (!FitWings(part, plane, level, plateau, TBoxMask{}, unused) || !(part.SigmaA > 0) || !(part.Amplitude > 0))
      continue;
    const double own = WingGain(part, part, plane, level, noise);
    if (own >= 0 && own < bestOwn) {
      bestOwn = own;
      best = part;
    }
  }
  if (!std::isfinite(bestOwn))
    return fitted;
  const double judged = WingGain(fitted, best, plane, level, noise);
  return judged > 0 && judged < WingPulledGainShare * gain ? best : fitted;
}

// Sets the outliers of the wing fit in the box to no data, judged against the profile of
// judge (centre, amplitude, width, background); the number set aside.
int SetAsideWingOutliers(TLockedpart &box, const TLockedpart &judge, int plane, double level, double noise) {
  if (!(judge.SigmaA > 0) || !(judge.Amplitude > 0))
    return 0;
  const double gain = std::max(WingGain(box, judge, plane, level, noise), 0.0);
  TBoxMask outlier{};
  int count = 0;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      const float v = box.At(plane, x, y);
      const double m = FittedWingProfile(judge, x, y);
      if (IsValid(v) && v < level && v - judge.Background - m > WingOutlierNoise * std::sqrt(noise * noise + gain * m)) {
        outlier[static_cast<std::size_t>(y * StarBoxSize + x)] = true;
        ++count;
      }
    }
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      if (!outlier[static_cast<std::size_t>(y * StarBoxSize + x)])
        continue;
      static constexpr int Dx[5] = {0, 1, -1, 0, 0}, Dy[5] = {0, 0, 0, 1, -1};
      for (int k = 0; k < 5; ++k) {
        const int nx = x + Dx[k], ny = y + Dy[k];
        if (nx >= 0 && ny >= 0 && nx < StarBoxSize && ny < StarBoxSize)
          box.At(plane, nx, ny) = NoData;
      }
    }
  return count;
}

// The error of a bloomed star's wing fit also from the fit itself: fitted again four times,
// each time without one quadrant around the centre found, the spread of those centres (the
// delete-a-group jackknife, (g - 1) / g times their summed squares about their mean) holds
// what the residuals alone do not: a profile that is no Gaussian, wings cut unevenly by the
// column, an 8-bit wing a step or two high. Infinite when a refit fails.
double JackknifePositionError(const TLockedpart &fitted, int plane, double level, int plateau) {
  constexpr int Groups = 4;
  double cx[Groups], cy[Groups], mx = 0, my = 0;
  for (int g = 0; g < Groups; ++g) {
    TLockedpart part = fitted;
    for (int y = 0; y < StarBoxSize; ++y)
      for (int x = 0; x < StarBoxSize; ++x) {
        const bool right = x >= fitted.CentroidX, below = y >= fitted.CentroidY;
        if ((right ? 1 : 0) + (below ? 2 : 0) == g)
          part.At(plane, x, y) = NoData;
      }
    double unused = 0;
    if (!FitWings(part, plane, level, plateau, TBoxMask{}, unused))
      return std::numeric_limits<double>::infinity();
    cx[g] = part.CentroidX;
    cy[g] = part.CentroidY;
    mx += cx[g] / Groups;
    my += cy[g] / Groups;
  }
  double sum = 0;
  for (int g = 0; g < Groups; ++g)
    sum += (cx[g] - mx) * (cx[g] - mx) + (cy[g] - my) * (cy[g] - my);
  return std::sqrt((Groups - 1.0) / Groups * sum);
}

// The wing fit's own model (a Gaussian at the pixel centres, the background held) leaves
// the centre of a bloomed star up to about a hundredth of a pixel off where the noise alone
// would promise less (measured on Gaussian and Moffat stars of 5e5-1e7 e- at 16 bits: misses
// of 0.005-0.013 px against errors of 0.001-0.004 px); no bloomed star is placed better.
constexpr double BloomMinPositionError = 0.01;

// A box whose star's core is farther than this from its centre is cut again around the core
// before the bloomed star is fitted, so that the wings on every side lie inside.
constexpr double BloomRecutDistance = 3.0;

// The bloom column through the star of the box (FindBloomColumns): the one whose core lies
// nearest (x, y); false when there is none.
bool BloomInBox(const TLockedpart &box, int plane, double noise, double x, double y, TBloomColumn &bloom) {
  const TPlaneView view{box.Pixels[static_cast<std::size_t>(plane - 1)].data(), StarBoxSize, StarBoxSize,
                        StarBoxSize};
  const std::vector<TBloomColumn> blooms =
      FindBloomColumns(view, 0, StarBoxSize - 1, 0, StarBoxSize - 1, static_cast<float>(noise));
  double nearest = 1e300;
  for (const TBloomColumn &b : blooms) {
    const double d = std::hypot(b.CoreX - x, b.CoreY - y);
    if (d < nearest) {
      nearest = d;
      bloom = b;
    }
  }
  return !blooms.empty();
}

// The wings of the box's bloomed star fitted (FitWings) on what the column (bloom) leaves,
// starting from the middle of its core, with the hits on them set aside; work takes the fit.
// Where that fit fails or leaves the core, the star is placed at the core's middle with an
// error as wide as the core, so that it is not taken for a precise point; false then.
bool FitBloomedBox(TLockedpart &work, int plane, double noise, const TBloomColumn &bloom, TWingFit &wings) {
  TLockedpart masked = work;
  TBoxMask excluded{};
  for (const std::size_t i : bloom.Pixels) {
    masked.Pixels[static_cast<std::size_t>(plane - 1)][i] = NoData;
    excluded[i] = true;
  }
  // The background from the median of the border.
  masked.Background = StarBoxBackground(masked, plane, 0.5f);
  masked.CentroidX = static_cast<float>(bloom.CoreX);
  masked.CentroidY = static_cast<float>(bloom.CoreY);
  masked.SigmaA = masked.SigmaB = static_cast<float>(std::max(0.25 * bloom.CoreWidth, 0.7));
  const double radius = 0.5 * bloom.CoreWidth;
  const int plateau = static_cast<int>(std::ceil(Pi * radius * radius));
  double positionError = 0;
  const TLockedpart start = masked;
  const bool fitted = FitWings(masked, plane, bloom.Level, plateau, TBoxMask{}, positionError) &&
                      (SetAsideWingOutliers(masked,
                                            WingOutlierJudge(masked, start, plane, bloom.Level, plateau, noise),
                                            plane, bloom.Level, noise) == 0 ||
                       FitWings(masked, plane, bloom.Level, plateau, TBoxMask{}, positionError)) &&
                      std::hypot(masked.CentroidX - bloom.CoreX, masked.CentroidY - bloom.CoreY) <= radius + 0.5 &&
                      std::isfinite(positionError);
  work.Background = masked.Background;
  if (fitted) {
    work.CentroidX = masked.CentroidX;
    work.CentroidY = masked.CentroidY;
    work.Amplitude = masked.Amplitude;
    work.SigmaA = masked.SigmaA;
    work.SigmaB = masked.SigmaB;
    work.FwhmA = masked.FwhmA;
    work.FwhmB = masked.FwhmB;
    work.Angle = 0;
    double excess = 0;
    TopBelowProfile(work, plane, excluded, excess, wings.LostShare);
    wings.PositionError = std::max({positionError, JackknifePositionError(masked, plane, bloom.Level, plateau),
                                    BloomMinPositionError});
  } else {
    work.CentroidX = static_cast<float>(bloom.CoreX);
    work.CentroidY = static_cast<float>(bloom.CoreY);
    wings.LostShare = 1;
    wings.PositionError = std::max(radius, 1.0);
  }
  for (const std::size_t i : bloom.Pixels)
    FitMarks[i] = FitMarkSaturated;
  return fitted;
}

// A star whose clipped core ran out into a bloom column: the test of a clipped top cannot
// judge it (the column stands far above any profile of the star), and neither the column nor
// its partly filled ends show the star; it is placed by its wings (FitBloomedBox). The box is
// cut again around the core when the first cut left it off-centre, and once more around the
// centre found when that lies in another pixel than the box's centre, so that the star is
// fitted in the same box wherever its search began. False, the box untouched, when no bloom
// column runs through the box's star.
bool FitBloomedStar(int slot, TLockedpart &box, int plane, double noise, TWingFit &wings) {
  TBloomColumn bloom;
  if (!(noise >= 0) || !BloomInBox(box, plane, noise, box.CentroidX, box.CentroidY, bloom))
    return false;
  TLockedpart work = box;
  if (std::hypot(bloom.CoreX - 15, bloom.CoreY - 15) > BloomRecutDistance) {
    const int x = work.BoxX + static_cast<int>(std::nearbyint(bloom.CoreX));
    const int y = work.BoxY + static_cast<int>(std::nearbyint(bloom.CoreY));
    if (!CutStarBox(slot, x, y, work, work.MeasurePlane, work.DisplaySize) ||
        !BloomInBox(work, plane, noise, 15, 15, bloom))
      return false;
  }
  if (FitBloomedBox(work, plane, noise, bloom, wings)) {
    const int dx = static_cast<int>(std::nearbyint(work.CentroidX)) - 15;
    const int dy = static_cast<int>(std::nearbyint(work.CentroidY)) - 15;
    TLockedpart again = work;
    TBloomColumn centred;
    TWingFit wingsAgain;
    const std::array<std::uint8_t, StarBoxSize * StarBoxSize> marks = FitMarks;
    if ((dx != 0 || dy != 0) && CutStarBox(slot, work.BoxX + 15 + dx, work.BoxY + 15 + dy, again, work.MeasurePlane,
                                           work.DisplaySize) &&
        BloomInBox(again, plane, noise, 15, 15, centred) && FitBloomedBox(again, plane, noise, centred, wingsAgain)) {
      work = again;
      wings = wingsAgain;
    } else {
      FitMarks = marks;
    }
  }
  box = work;
  return true;
}

// The noise draws of ResampledPositionError: enough that its figure scatters by about a
// fifth (1 / sqrt(2 (ResampledFits - 1))), few enough to keep it near 20 quick fits' time
// (about 20 ms for a star 20 px wide).
constexpr int ResampledFits = 16;

// The seed of ResampledPositionError's draws: the box's pixels hashed (FNV-1a over their bits),
// so that the same box gives the same figure and the boxes of many lights draw apart (the
// figure of one set of draws errs the same way for every box).
std::uint32_t ResampledSeed(const TLockedpart &box, int plane) {
  std::uint32_t hash = 2166136261u;
  for (const float v : box.Pixels[static_cast<std::size_t>(plane - 1)]) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 4; ++k) {
      hash ^= (bits >> (8 * k)) & 0xffu;
      hash *= 16777619u;
    }
  }
  return hash;
}

// The error (rms, both axes together) of the quick fit's centre of the box's star, from the
// fit itself: the box fitted again ResampledFits times, each time with fresh Gaussian noise of
// the given level on its pixels (drawn from ResampledSeed) clipped at top again; the
// spread of those centres about their mean. Pixels at or above flat (the clipped top) stay:
// whatever the noise, they were clipped. The pixel marks of the last fit are kept. Infinite
// when fewer than half of the fits find a star.
// A clipped top that the wing fit does not take (the star's profile is no bell) leaves the
// quick fit placing the star by the pixels below the fit's saturation bar, many of them far
// off the bell; the few that the noise moves across the bar move the centre by many times
// what the sky's noise over the profile promises (nearly twice on the brightest star of the
// Hubble deep field picture). Only refitting shows it.
double ResampledPositionError(const TLockedpart &box, int plane, double noise, double flat, double top) {
  const std::array<std::uint8_t, StarBoxSize * StarBoxSize> marks = FitMarks;
  std::mt19937 draws(ResampledSeed(box, plane));
  std::normal_distribution<double> normal(0.0, 1.0);
  double sumX = 0, sumY = 0, sumXX = 0, sumYY = 0;
  int fitted = 0;
  for (int k = 0; k < ResampledFits; ++k) {
    TLockedpart again = box;
    for (float &v : again.Pixels[static_cast<std::size_t>(plane - 1)])
      if (IsValid(v) && v < flat)
        v = static_cast<float>(std::min(v + noise * normal(draws), top));
    StarBoxMinMax(again);
    // The star stands at the box's centre: the peak is looked for there.
    again.DisplaySize = 16;
    FitStarProfile(plane, again, true, false);
    if (!(again.FwhmA > 0) || !(again.FwhmB > 0))
      continue;
    const double x = again.CentroidX, y = again.CentroidY;
    sumX += x;
    sumY += y;
    sumXX += x * x;
    sumYY += y * y;
    ++fitted;
  }
  FitMarks = marks;
  if (2 * fitted < ResampledFits)
    return std::numeric_limits<double>::infinity();
  const double n = fitted;
  return std::sqrt(std::max((sumXX - sumX * sumX / n + sumYY - sumY * sumY / n) / (n - 1), 0.0));
}

} // namespace

namespace {

// MeasureRegistrationStar, handing back the noise of the box's outer rows (OuterRowNoise) as
// the box finally stands: the fits after the cut move no pixel, a bloomed star's box may be
// cut again.
bool MeasureRegistrationStarNoise(int slot, int x, int y, TLockedpart &box, bool &clipped, TWingFit &wings,
                                  double &noise) {
  clipped = false;
  wings = {};
  noise = -1;
  if (!MeasureStar(slot, x, y, -1, box, true, true, false, 16))
    return false;
  const int plane = BoxPlane(box);
  noise = OuterRowNoise(box, plane);
  // A bloomed star is placed by its wings even where the first fit found no profile in the
  // clipped line.
  if (FitBloomedStar(slot, box, plane, noise, wings)) {
    clipped = true;
    noise = OuterRowNoise(box, BoxPlane(box));
    return true;
  }
  if (!(box.FwhmA > 0) || !(box.FwhmB > 0))
    return true;
  if (!(noise >= 0))
    return true;
  int plateau = 0;
  TBoxMask top{};
  const double dataTop = SlotImage[static_cast<std::size_t>(slot)].PlaneMax[static_cast<std::size_t>(plane)];
  const double level = ClippedTopLevel(box, plane, noise, dataTop, plateau, top);
  if (std::isnan(level))
    return true;
  // Fitted again on what lies below the top; kept when the top falls short of that profile.
  const TLockedpart first = box;
  const std::array<std::uint8_t, StarBoxSize * StarBoxSize> firstMarks = FitMarks;
  double positionError = 0;
  if (FitWings(box, plane, level, plateau, top, positionError)) {
    double excess = 0, lostShare = 0;
    TopBelowProfile(box, plane, top, excess, lostShare);
    const double moved = std::hypot(box.CentroidX - first.CentroidX, box.CentroidY - first.CentroidY);
    if (excess > ClippedTopExcess * static_cast<double>(box.Amplitude) && excess > ClippedTopExcessNoise * noise &&
        moved < std::max(0.5 * static_cast<double>(box.FwhmA), 1.5)) {
      clipped = true;
      wings.LostShare = lostShare;
      wings.PositionError = positionError;
      return true;
    }
  }
  box = first;
  FitMarks = firstMarks;
  return true;
}

} // namespace

bool MeasureRegistrationStar(int slot, int x, int y, TLockedpart &box, bool &clipped) {
  TWingFit wings;
  return MeasureRegistrationStar(slot, x, y, box, clipped, wings);
}

bool MeasureRegistrationStar(int slot, int x, int y, TLockedpart &box, bool &clipped, TWingFit &wings) {
  double noise = 0;
  return MeasureRegistrationStarNoise(slot, x, y, box, clipped, wings, noise);
}

TStarSignal MeasureStarSignal(int slot, float x, float y) {
  TStarSignal signal;
  if (!IsUsedSlot(slot) || !std::isfinite(x) || !std::isfinite(y))
    return signal;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const double cx = std::clamp(static_cast<double>(x), 0.0, std::max(img.Width - 1, 0) * 1.0);
  const double cy = std::clamp(static_cast<double>(y), 0.0, std::max(img.Height - 1, 0) * 1.0);
  TLockedpart box;
  bool clippedTop = false;
  TWingFit wings;
  double noise = 0;
  if (!MeasureRegistrationStarNoise(slot, static_cast<int>(std::nearbyint(cx)), static_cast<int>(std::nearbyint(cy)),
                                    box, clippedTop, wings, noise))
    return signal;
  const int plane = BoxPlane(box);
  if (!(noise >= 0) || !(box.FwhmA > 0) || !(box.FwhmB > 0))
    return signal;
  const double sigmaA = box.SigmaA, sigmaB = box.SigmaB;
  const double flux = 2 * Pi * static_cast<double>(box.Amplitude) * (sigmaA * sigmaB);
  signal.Noise = noise;
  signal.X = box.BoxX + static_cast<double>(box.CentroidX);
  signal.Y = box.BoxY + static_cast<double>(box.CentroidY);
  signal.Fwhm = std::sqrt(static_cast<double>(box.FwhmA) * box.FwhmB);
  signal.Flux = flux;
  if (!(flux > 0) || !std::isfinite(flux))
    return signal;
  const double fluxError = StarFluxError(sigmaA, sigmaB, noise);
  signal.RelativeError = fluxError / flux;
  signal.PositionError = StarPositionError(sigmaA, sigmaB, flux, noise);
  // A clipped top places the star by its wings alone: what the top would have told is lost,
  // and the wings' own shot noise, not the sky's, sets how well they place it. The sky's
  // noise over the wings is the least the error can be.
  if (clippedTop)
    signal.PositionError = std::max(signal.PositionError / std::sqrt(std::max(1.0 - wings.LostShare, 1e-6)),
                                    ClippedPositionErrorScale * wings.PositionError);
  signal.Found = flux >= StarDetectionLimit * fluxError;
  // An exactly flat top on uncalibrated data: three or more pixels within 0.2 % of the height
  // below the brightest. Data of 8 bits often rounds the four top pixels of a star centred on
  // a pixel corner to one value, three of them or all four: below 255 it takes five. At 255
  // three do, as on deeper data: a star clipped there, shifted and noisy again, keeps only the
  // pixels that noise lifted back to the ceiling, often three or four. (A clipped star of a
  // raw mosaic shows only the few pixels of its brightest colour at the top.)
  const double highest = box.PlaneMax[static_cast<std::size_t>(plane)];
  const double top = highest - 0.002 * std::max(0.0, highest - box.Background);
  int flat = 0;
  for (int yy = 0; yy < StarBoxSize; ++yy)
    for (int xx = 0; xx < StarBoxSize; ++xx)
      if (box.At(plane, xx, yy) >= top)
        ++flat;
  // A top clipped at the data's highest value that noise laid over afterwards (a picture
  // clipped once, then shifted and noisy again) or a JPEG's blocks left a few counts uneven:
  // ClippedNoisyTopMinPixels pixels joined together within ClippedFlatTopNoise times the
  // noise of that value near the star, which stands ClippedFlatTopMinHeight times the noise
  // above its background. Noise may leave a pixel alone at the plateau's rim: each pixel near
  // the star within the noise of the top starts a plateau, the largest counts. (On 8-bit data
  // that clip lies at 255: the broad top of an unclipped star below it holds that many.)
  const double dataTop = SlotImage[static_cast<std::size_t>(slot)].PlaneMax[static_cast<std::size_t>(plane)];
  const bool eightBits = dataTop <= EightBitCeiling;
  const bool belowEightBitCeiling = eightBits && highest < EightBitCeiling;
  const double nearTop = dataTop - ClippedFlatTopNoise * noise;
  int hx = 0, hy = 0, reach = 0;
  bool atDataTop = false;
  if ((!eightBits || dataTop >= EightBitCeiling) && BrightestNearCentre(box, plane, hx, hy, reach) &&
      box.At(plane, hx, hy) >= nearTop && dataTop - box.Background >= ClippedFlatTopMinHeight * noise) {
    TBoxMask plateau{};
    for (int y = std::max(hy - reach, 0); y <= std::min(hy + reach, StarBoxSize - 1) && !atDataTop; ++y)
      for (int x = std::max(hx - reach, 0); x <= std::min(hx + reach, StarBoxSize - 1) && !atDataTop; ++x)
        if (!plateau[static_cast<std::size_t>(y * StarBoxSize + x)] && box.At(plane, x, y) >= nearTop)
          atDataTop = JoinedPlateau(box, plane, x, y, nearTop, plateau) >= ClippedNoisyTopMinPixels;
  }
  signal.Clipped =
      clippedTop || flat >= (belowEightBitCeiling ? EightBitFlatTopMinPixels : ClippedTopMinPixels) || atDataTop;
  // A clipped top of 8-bit data the wing fit did not take (the star's own profile is no bell:
  // the bell fitted below the top does not stand above it) leaves the star placed by the quick
  // fit around its top, as it was: its error is what that fit does under noise. (Deeper data
  // clips where the wing fit takes the star.)
  if (signal.Clipped && !clippedTop && eightBits)
    signal.PositionError = std::max(signal.PositionError, ResampledPositionError(box, plane, noise, top, highest));
  return signal;
}

namespace {

// Pixel values of the ring at Chebyshev distance r around (cx, cy) (valid ones only), and
// the absolute differences of neighbours along it.
void RingValues(const Plane &p, int w, int cx, int cy, int r, std::vector<float> &values,
                std::vector<float> &differences, std::vector<float> &sameColour) {
  values.clear();
  differences.clear();
  sameColour.clear();
  float previous = NoData, beforePrevious = NoData;
  int lastX = cx, lastY = cy, firstX = cx, firstY = cy;
  const auto take = [&](int x, int y) {
    const float v = p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
    if (IsValid(v)) {
      values.push_back(v);
      if (IsValid(previous))
        differences.push_back(std::fabs(v - previous));
      // Two apart along a row or column only (not across a corner of the ring).
      if (IsValid(beforePrevious) && (firstX == x || firstY == y))
        sameColour.push_back(std::fabs(v - beforePrevious));
    }
    beforePrevious = previous;
    previous = v;
    firstX = lastX;
    firstY = lastY;
    lastX = x;
    lastY = y;
  };
  for (int d = -r; d < r; ++d)
    take(cx + d, cy - r);
  for (int d = -r; d < r; ++d)
    take(cx + r, cy + d);
  for (int d = r; d > -r; --d)
    take(cx + d, cy + r);
  for (int d = r; d > -r; --d)
    take(cx - r, cy + d);
}

float Median(std::vector<float> &v) {
  return SelectedQuantile(static_cast<int>(v.size()), v.data(), 0.5f);
}

// On mosaic data: the median of the pixels of the ring at Chebyshev distance r around
// (cx, cy) that have the colour of pixel (x, y) (the same parity of column and row); NaN
// when none is valid. The caller keeps the ring inside the plane.
double RingColourMedian(const Plane &p, int w, int cx, int cy, int r, int x, int y, std::vector<float> &values) {
  values.clear();
  for (int yy = cy - r; yy <= cy + r; ++yy)
    for (int xx = cx - r; xx <= cx + r; ++xx) {
      if (std::max(std::abs(xx - cx), std::abs(yy - cy)) != r || ((xx - x) & 1) != 0 || ((yy - y) & 1) != 0)
        continue;
      const float v = p[static_cast<std::size_t>(yy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xx)];
      if (IsValid(v))
        values.push_back(v);
    }
  return values.empty() ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(Median(values));
}

} // namespace

namespace {

// BumpHeight's measure of the window around (x, y), and on a raw mosaic (the area shows the
// pattern) each site's sky: the median of the ring's pixels of its colour, so that a pixel
// counts by its height above its own colour's sky. (The colours of an unbalanced mosaic stand
// apart by about half the sky; under a bright sky that is many times a dimmed star's height,
// and the window's highest pixel is a green one of the sky, its neighbours of the other
// colours below the ring's median: a real star there was taken for a single hot pixel.)
struct TBump {
  double Height = 0, Noise = 0;
  int PeakX = 0, PeakY = 0;
  bool Mosaic = false;
  double Sky[4] = {0, 0, 0, 0}; // by site: (x & 1) + 2 (y & 1)
  double SkyAt(int x, int y) const { return Sky[(x & 1) + 2 * (y & 1)]; }
};

bool MeasureBump(int slot, float x, float y, int radius, TBump &bump) {
  if (!IsUsedSlot(slot) || !std::isfinite(x) || !std::isfinite(y))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int plane = BrightnessPlane(slot);
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  if (img.Width < 1 || img.Height < 1 ||
      p.size() < static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height))
    return false;
  radius = std::clamp(radius, 0, 20);
  const int ring = radius + 5;
  if (!(x >= ring && y >= ring && x < img.Width - 1 - ring && y < img.Height - 1 - ring))
    return false;
  const int cx = static_cast<int>(std::nearbyint(x)), cy = static_cast<int>(std::nearbyint(y));
  std::vector<float> values, differences, sameColour;
  RingValues(p, img.Width, cx, cy, ring, values, differences, sameColour);
  if (values.size() < 8 || differences.size() < 8)
    return false;
  const double background = Median(values);
  bump.Mosaic = AreaShowsMosaicPattern(p, img.Width, img.Height, cx, cy, std::max(ring, MosaicTestReach));
  bump.Noise = bump.Mosaic ? NeighbourDifferenceNoise(sameColour) : NeighbourDifferenceNoise(differences);
  const auto at = [&](int xx, int yy) {
    return p[static_cast<std::size_t>(yy) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(xx)];
  };
  if (!bump.Mosaic) {
    float highest = NoData;
    for (int yy = cy - radius; yy <= cy + radius; ++yy)
      for (int xx = cx - radius; xx <= cx + radius; ++xx)
        if (at(xx, yy) > highest) {
          highest = at(xx, yy);
          bump.PeakX = xx;
          bump.PeakY = yy;
        }
    if (!IsValid(highest))
      return false;
    bump.Height = highest - background;
    return true;
  }
  // Each site's sky from the ring and the one outside it (a ring at an odd distance lacks the
  // centre's colour), where they lie inside the plane.
  std::array<std::vector<float>, 4> sites;
  for (int yy = cy - ring - 1; yy <= cy + ring + 1; ++yy)
    for (int xx = cx - ring - 1; xx <= cx + ring + 1; ++xx) {
      if (std::max(std::abs(xx - cx), std::abs(yy - cy)) < ring || xx < 0 || yy < 0 || xx >= img.Width ||
          yy >= img.Height || !IsValid(at(xx, yy)))
        continue;
      sites[static_cast<std::size_t>((xx & 1) + 2 * (yy & 1))].push_back(at(xx, yy));
    }
  for (std::size_t k = 0; k < 4; ++k) {
    if (sites[k].size() < 4)
      return false;
    bump.Sky[k] = Median(sites[k]);
  }
  double highest = -std::numeric_limits<double>::infinity();
  for (int yy = cy - radius; yy <= cy + radius; ++yy)
    for (int xx = cx - radius; xx <= cx + radius; ++xx)
      if (IsValid(at(xx, yy)) && at(xx, yy) - bump.SkyAt(xx, yy) > highest) {
        highest = at(xx, yy) - bump.SkyAt(xx, yy);
        bump.PeakX = xx;
        bump.PeakY = yy;
      }
  if (!std::isfinite(highest))
    return false;
  bump.Height = highest;
  return true;
}

} // namespace

bool BumpHeight(int slot, float x, float y, int radius, double &height, double &noise) {
  height = 0;
  noise = 0;
  TBump bump;
  if (!MeasureBump(slot, x, y, radius, bump))
    return false;
  height = bump.Height;
  noise = bump.Noise;
  return true;
}

std::vector<TFieldStar> FieldStarPeaks(int slot) {
  std::vector<TFieldStar> candidates;
  if (!IsUsedSlot(slot))
    return candidates;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int plane = BrightnessPlane(slot);
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  const int w = img.Width, h = img.Height;
  if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return candidates;
  // A first bar over the whole plane: the median plus ten times its noise.
  const bool mosaic = ShowsMosaicPattern(slot, plane);
  const float noise = std::max(mosaic ? EstimatePlaneNoise(slot, plane) : PlaneNoise(slot, plane), 1e-6f);
  TQuantileLevels levels;
  RegionQuantiles(slot, plane, 0, w - 1, 0, h - 1, 50, 50, levels);
  const double bar = levels.LowLevel + 10.0 * noise;
  const auto at = [&](int x, int y) {
    return p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  };
  const int margin = FieldStarSpacing;
  std::vector<float> values, differences, sameColour, colourValues;
  for (int y = margin; y < h - margin; ++y)
    for (int x = margin; x < w - margin; ++x) {
      const float v = at(x, y);
      if (!(v > bar))
        continue;
      bool peak = true;
      for (int dy = -2; dy <= 2 && peak; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          if ((dx != 0 || dy != 0) &&
              !(at(x + dx, y + dy) < v || (at(x + dx, y + dy) == v && (dy > 0 || (dy == 0 && dx > 0))))) {
            peak = false;
            break;
          }
      if (!peak)
        continue;
      RingValues(p, w, x, y, 7, values, differences, sameColour);
      if (values.size() < 16 || differences.size() < 16)
        continue;
      const double background = Median(values);
      const double localNoise =
          std::max(mosaic ? NeighbourDifferenceNoise(sameColour) : NeighbourDifferenceNoise(differences), 1e-6);
      double height = v - background;
      double shoulders =
          (static_cast<double>(at(x - 1, y)) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) / 4 - background;
      if (mosaic) {
        // Each pixel above the ring's pixels of its own colour (a ring at an even distance
        // holds every colour of the pattern): the direct neighbours have other colours, whose
        // sky may lie far apart.
        constexpr int ColourRing = 8;
        height = v - RingColourMedian(p, w, x, y, ColourRing, x, y, colourValues);
        shoulders = 0;
        for (const auto &[dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
          shoulders +=
              (at(x + dx, y + dy) - RingColourMedian(p, w, x, y, ColourRing, x + dx, y + dy, colourValues)) / 4;
      }
      if (!(height >= FieldStarMinHeight * localNoise))
        continue;
      if (!(shoulders >= 0.25 * height))
        continue;
      candidates.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(height)});
    }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TFieldStar &a, const TFieldStar &b) { return a.Height > b.Height; });
  return candidates;
}

std::vector<TFieldStar> FindSpreadFieldStars(int slot, int columns, int rows, const std::vector<TFieldStar> &avoid) {
  std::vector<TFieldStar> stars;
  if (!IsUsedSlot(slot) || columns < 1 || rows < 1)
    return stars;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const std::vector<TFieldStar> peaks = FieldStarPeaks(slot);
  // The peaks in bins of the isolation radius: a star's rivals lie in its bin or the eight
  // around it.
  const int bin = static_cast<int>(FieldIsolationRadius);
  const int binColumns = img.Width / bin + 1, binRows = img.Height / bin + 1;
  const auto binOf = [&](float v, int n) { return std::clamp(static_cast<int>(v) / bin, 0, n - 1); };
  std::vector<std::vector<std::size_t>> bins(static_cast<std::size_t>(binColumns) * static_cast<std::size_t>(binRows));
  for (std::size_t i = 0; i < peaks.size(); ++i)
    bins[static_cast<std::size_t>(binOf(peaks[i].Y, binRows) * binColumns + binOf(peaks[i].X, binColumns))].push_back(i);
  const auto alone = [&](const TFieldStar &c) {
    for (const TFieldStar &a : avoid)
      if (std::hypot(c.X - a.X, c.Y - a.Y) < FieldStarSpacing)
        return false;
    const int bx = binOf(c.X, binColumns), by = binOf(c.Y, binRows);
    for (int y = std::max(by - 1, 0); y <= std::min(by + 1, binRows - 1); ++y)
      for (int x = std::max(bx - 1, 0); x <= std::min(bx + 1, binColumns - 1); ++x)
        for (const std::size_t i : bins[static_cast<std::size_t>(y * binColumns + x)]) {
          const TFieldStar &o = peaks[i];
          if ((o.X != c.X || o.Y != c.Y) && o.Height >= FieldIsolationShare * c.Height &&
              std::hypot(c.X - o.X, c.Y - o.Y) < FieldIsolationRadius)
            return false;
        }
    return true;
  };
  // The peaks come brightest first: the first lone one of a cell is its star.
  std::vector<char> taken(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
  for (const TFieldStar &c : peaks) {
    const int gx = std::clamp(static_cast<int>(c.X * columns / std::max(img.Width, 1)), 0, columns - 1);
    const int gy = std::clamp(static_cast<int>(c.Y * rows / std::max(img.Height, 1)), 0, rows - 1);
    char &cell = taken[static_cast<std::size_t>(gy) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(gx)];
    if (cell || !alone(c))
      continue;
    cell = 1;
    stars.push_back(c);
  }
  return stars;
}

bool LocateFieldStar(int slot, float x, float y, int searchRadius, TFieldStarSample &out) {
  out = {};
  TBump bump;
  if (!MeasureBump(slot, x, y, searchRadius, bump))
    return false;
  out.Height = bump.Height;
  out.Noise = bump.Noise;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const Plane &p = img.Planes[static_cast<std::size_t>(BrightnessPlane(slot))];
  const auto at = [&](int xx, int yy) {
    return p[static_cast<std::size_t>(yy) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(xx)];
  };
  int px = bump.PeakX, py = bump.PeakY;
  // Each pixel above its own sky: on a raw mosaic its colour's (the direct neighbours have
  // other colours), else the ring's.
  const double background = bump.Mosaic ? 0.0 : at(px, py) - out.Height;
  const auto above = [&](int xx, int yy) { return at(xx, yy) - (bump.Mosaic ? bump.SkyAt(xx, yy) : background); };
  // A single hot or hit pixel: its four direct neighbours carry less than a quarter of its height.
  const auto lone = [&](int xx, int yy) {
    const double around = above(xx - 1, yy) + above(xx + 1, yy) + above(xx, yy - 1) + above(xx, yy + 1);
    return !IsValid(static_cast<float>(around)) || !(around / 4 >= 0.25 * above(xx, yy));
  };
  double left = above(px - 1, py), right = above(px + 1, py);
  double up = above(px, py - 1), down = above(px, py + 1);
  if (!IsValid(static_cast<float>(left + right + up + down)) || !((left + right + up + down) / 4 >= 0.25 * out.Height)) {
    // A single hot or hit pixel is no star; but it may outshine one in the window (an
    // uncalibrated sensor leaves hundreds of ADU to tens of thousands at 0.3 % of its pixels,
    // one or two in every window, and under cloud a star stands a few hundred ADU high): the
    // star is the highest pixel whose neighbours other than single pixels carry a quarter of
    // its height and none of which, single pixels aside, stands higher; it must stand
    // OutshoneStarNoise times the noise high (below that the window's noise offers such a
    // pixel, and the single pixel was all there was).
    constexpr double OutshoneStarNoise = 4.0;
    const int radius = std::clamp(searchRadius, 0, 20);
    const int cx = static_cast<int>(std::nearbyint(x)), cy = static_cast<int>(std::nearbyint(y));
    double best = OutshoneStarNoise * out.Noise;
    bool found = false;
    for (int yy = cy - radius; yy <= cy + radius; ++yy)
      for (int xx = cx - radius; xx <= cx + radius; ++xx) {
        const double h = above(xx, yy);
        if (!IsValid(at(xx, yy)) || !(h > best) || lone(xx, yy))
          continue;
        bool peak = true;
        double around = 0;
        int counted = 0;
        for (int dy = -1; dy <= 1 && peak; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if ((dx == 0 && dy == 0) || !IsValid(at(xx + dx, yy + dy)) || lone(xx + dx, yy + dy))
              continue;
            if (above(xx + dx, yy + dy) > h) {
              peak = false;
              break;
            }
            if (dx == 0 || dy == 0) {
              around += above(xx + dx, yy + dy);
              ++counted;
            }
          }
        if (!peak || counted == 0 || !(around / counted >= 0.25 * h))
          continue;
        best = h;
        px = xx;
        py = yy;
        found = true;
      }
    if (!found)
      return true;
    out.Height = best;
    // (A single pixel beside it is taken as the pixel across from it: no centre that way.)
    const auto beside = [&](int xx, int yy, int ox, int oy) {
      if (IsValid(at(xx, yy)) && !lone(xx, yy))
        return above(xx, yy);
      return IsValid(at(ox, oy)) && !lone(ox, oy) ? above(ox, oy) : 0.0;
    };
    left = beside(px - 1, py, px + 1, py);
    right = beside(px + 1, py, px - 1, py);
    up = beside(px, py - 1, px, py + 1);
    down = beside(px, py + 1, px, py - 1);
  }
  // The centre of the parabola through the logarithms (exact for a bell-shaped profile);
  // a flat (clipped) top falls back to the centroid of the three pixels.
  const auto centre = [&](double before, double peak, double after) {
    if (before > 0 && after > 0 && peak > 0) {
      const double lb = std::log(before), lp = std::log(peak), la = std::log(after);
      const double curve = lb - 2 * lp + la;
      if (curve < -1e-6)
        return std::clamp(0.5 * (lb - la) / curve, -0.5, 0.5);
    }
    const double sum = std::max(before, 0.0) + peak + std::max(after, 0.0);
    return sum > 0 ? (std::max(after, 0.0) - std::max(before, 0.0)) / sum : 0.0;
  };
  out.Found = true;
  out.X = static_cast<float>(px + centre(left, out.Height, right));
  out.Y = static_cast<float>(py + centre(up, out.Height, down));
  return true;
}

} // namespace quenlith
