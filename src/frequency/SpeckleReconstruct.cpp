// Speckle reconstruction: accumulators to amplitude and phase, power from vector triples,
// phases along vector paths, the transfer correction and the result image.
#include "frequency/SpeckleReconstruct.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/PlanePoison.h"
#include "core/ProfileFit.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "frequency/FFT.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace quenlith {

// Rounded halves and the clamp give whole numbers from 2 to 6. A plane of 65536 samples with 5
// path vectors and one plane gives x = 16.4, log2 about 4.03, so 3.98 rounds to 4. Fourfold work
// costs one step.
int SpeckleStepLimit(std::int64_t planeLength, int ellipseVectors, int planes) {
  const double x = static_cast<double>(planeLength) * 1e-5 * static_cast<double>(ellipseVectors) *
                   static_cast<double>(ellipseVectors) * static_cast<double>(planes);
  // A zero product would send log2 to minus infinity, so it takes the upper limit directly.
  const double l = x > 0 ? std::nearbyint(6.0 - 0.5 * std::log2(x)) : 6.0;
  return static_cast<int>(std::clamp(l, 2.0, 6.0));
}

namespace {

// Vector numbers that satisfy v_K = v_I + v_J. They are 1-based and stored in one byte, so a
// vector number must not exceed 255.
struct TTriple {
  std::uint8_t I, K, J;
};

// The working data of one reconstruction.
struct TReconstruction {
  // Borrowed, not owned: the conversion writes back into this state, so it must outlive the
  // reconstruction.
  SpeckleState &S;
  int W = 0, H = 0, HalfW = 0, H2 = 0;
  int N = 0;       // all vectors
  int Ellipse = 0; // the path vectors
  int MaxX = 1, MaxY = 1;
  int MaxSteps = 0;
  int Plane = 1;
  // Entry 0 is padding, which lets vector numbers index these arrays directly.
  std::vector<std::int16_t> Vx, Vy; // 1-based
  // Points into the spectrum's plane p, amplitude in columns 0..HalfW-1 and phase HalfW columns
  // further right. It is set again for each plane.
  float *Result = nullptr;          // the result plane: amplitude | phase
  // Marks samples whose phase in Result is final. A path may end only on such a sample.
  std::vector<std::uint8_t> Known;  // W x H
  // A vector may be a path step only while its entry is set, because its phase in Phi is otherwise
  // not yet known.
  std::vector<std::uint8_t> Usable; // per vector
  std::vector<double> Phi;          // per vector
  std::int64_t Done = 0;
  // The path in progress.
  int Steps = 0;
  // Weighted phasors of the paths that reached a known sample. Adding phasors instead of angles
  // keeps the average correct across the jump at plus or minus pi.
  std::complex<double> Sum;

  explicit TReconstruction(SpeckleState &s) : S(s) {}

  // Valid for amplitude and phase only after ConvertAccumulators has run for this plane; before
  // that the same halves hold real and imaginary parts.
  const float *Acc(int v) const {
    return S.VectorSpectra[static_cast<std::size_t>(v)][static_cast<std::size_t>(Plane)].data();
  }
  std::size_t At(int row, int col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(W) + static_cast<std::size_t>(col);
  }

  // Depth-first: every continuation of a path standing at (px, py) after `level` steps.
  void NextPhasePathStep(int level, int px, int py, double weight, double phase) {
    // Steps is the length of the paths being walked, so level Steps - 1 is the step that has to
    // land on a known phase.
    const bool last = level == Steps - 1;
    for (int w = Ellipse; w >= 1; --w) {
      if (!Usable[static_cast<std::size_t>(w)])
        continue;
      // Paths run backwards: the sample at p is reached from p - v, and the accumulator of v is
      // read at that earlier sample.
      const int nx = px - Vx[static_cast<std::size_t>(w)], ny = py - Vy[static_cast<std::size_t>(w)];
      if (nx < 0 || ny < 0 || ny >= H)
        continue;
      // Intermediate samples may still be unknown, since just the accumulator is read there. The
      // last one must be known, because its phase is added below.
      if (last && !Known[At(ny, nx)])
        continue;
      const float *acc = Acc(w);
      const double amp = acc[At(ny, nx)];
      const double arg = acc[At(ny, nx) + static_cast<std::size_t>(HalfW)];
      // Costs add up along the path and the contribution is their reciprocal, so one weak step
      // makes the whole path count little. Two steps with level factor 1, amplitude 4 and noise
      // floor 1 cost 0.2 each and give a weight of 1 / 0.4 = 2.5.
      const double wgt =
          weight + VectorLevelFactor[static_cast<std::size_t>(w)] / (amp + S.MinNoise[static_cast<std::size_t>(Plane)]);
      // The phase at p is the phase at p - v plus the vector's own phase minus the accumulated
      // one, so these differences sum up until the known end phase closes the path.
      double ph = phase + Phi[static_cast<std::size_t>(w)] - arg;
      if (last) {
        ph += Result[At(ny, nx) + static_cast<std::size_t>(HalfW)];
        // The cap keeps a vanishing or negative cost from producing an infinite or inverted
        // weight.
        const double g = wgt <= 1e-8 ? 1e8 : 1.0 / wgt;
        Sum += std::polar(g, ph);
      } else {
        NextPhasePathStep(level + 1, nx, ny, wgt, ph);
      }
    }
  }

  void ReconstructPhasePoint(int x, int row) {
    double phase = 0;
    if (MaxSteps == 0) {
      // Multiples of pi give a checkerboard of signs, which by the shift theorem moves the origin
      // of the transformed autocorrelation by half the image size.
      phase = std::numbers::pi * ((row - H2) - x);
    } else {
      // If this sample coincides with a path vector that has no phase yet, the phase found here is
      // also that vector's phase. Vectors 1 to 3 are seeded before the walk, so the search starts
      // at 4.
      int target = 0;
      if (x <= MaxX && std::abs(row - H2) <= MaxY && Ellipse > 3)
        for (int v = 4; v <= Ellipse; ++v)
          if (Vx[static_cast<std::size_t>(v)] == x && Vy[static_cast<std::size_t>(v)] == row - H2) {
            if (!Usable[static_cast<std::size_t>(v)])
              target = v;
            break;
          }
      // Paths of every length from MaxSteps down to 1 go into the same sum, so shorter and longer
      // routes are averaged by weight.
      Sum = 0;
      for (int d = MaxSteps - 1; d >= 0; --d) {
        Steps = d + 1;
        NextPhasePathStep(0, x, row, 0.0, 0.0);
      }
      phase = SafeArcTan2(Sum.imag(), Sum.real());
      // From here on the vector can serve as a step for samples further out, which is why the
      // samples have to be visited from the centre outwards.
      if (target > 0) {
        Usable[static_cast<std::size_t>(target)] = 1;
        Phi[static_cast<std::size_t>(target)] = phase;
      }
    }
    Result[At(row, x) + static_cast<std::size_t>(HalfW)] = static_cast<float>(phase);
    // Set after the phase is stored, since later paths read Result wherever this flag is set.
    Known[At(row, x)] = 1;
    ++Done;
  }
};

void Report(const TSpeckleReconstructParams &params, const std::string &text) {
  // The callback is optional, but pending events are processed either way so that an abort request
  // can arrive.
  if (params.Status)
    params.Status(text);
  ProcessPendingEvents();
}

// The region of vector (x, y) in an accumulator: rows r0..r1-1, columns 0..halfW-x-1.
struct TRegion {
  int R0 = 0, R1 = 0, Cols = 0;
};
// Both n and n + v must lie in the half plane. With H = 256, halfW = 128 and v = (3, -2) this
// gives rows 2..255 and 125 columns; v = (3, 2) gives rows 0..253. A vector wider than the half
// plane leaves no columns.
TRegion RegionOf(int x, int y, int H, int halfW) {
  return {std::max(0, -y), std::min(H, H - y), std::max(halfW - x, 0)};
}

// The accumulators of plane p to amplitude and phase, noise floor and levels (first
// reconstruction after a run).
void ConvertAccumulators(TReconstruction &rc, int p) {
  SpeckleState &s = rc.S;
  const std::size_t ps = static_cast<std::size_t>(p);
  const int halfW = rc.HalfW, H = rc.H, H2 = std::max(rc.H2, 1);
  for (int v = 1; v <= rc.N; ++v) {
    ProcessPendingEvents();
    float *acc = s.VectorSpectra[static_cast<std::size_t>(v)][ps].data();
    const int x = rc.Vx[static_cast<std::size_t>(v)], y = rc.Vy[static_cast<std::size_t>(v)];
    const TRegion g = RegionOf(x, y, H, halfW);
    double regionSum = 0, outerSum = 0;
    std::int64_t regionCount = 0, outerCount = 0;
    for (int r = g.R0; r < g.R1; ++r) {
      // For either sign of y this is the 1-based row of the pair's lower member: r + y + 1 for y
      // >= 0, r + 1 otherwise. Together with k it places the pair relative to the centre.
      const int m = r - g.R0 + std::abs(y) + 1;
      float *re = acc + rc.At(r, 0), *im = re + halfW;
      for (int c = 0; c < g.Cols; ++c) {
        const int k = c + x + 1;
        const float phase = static_cast<float>(SafeArcTan2(im[c], re[c]));
        const float amp = std::sqrt(re[c] * re[c] + im[c] * im[c]);
        // The conversion overwrites its own input, so it must run exactly once per accumulator; a
        // rerun has to skip it.
        re[c] = amp;
        im[c] = phase;
        regionSum += amp;
        ++regionCount;
        const double fx = static_cast<double>(k) / halfW, fy = static_cast<double>(m - H2) / H2;
        // Samples outside the ellipse inscribed in the spectrum serve as the noise estimate. With
        // halfW = H2 = 128, k = 64 and m = 3 the sum is 0.25 + 0.95 = 1.20, so the amplitude
        // counts as noise.
        if (fx * fx + fy * fy > 1.0) {
          outerSum += amp;
          ++outerCount;
        }
      }
    }
    const double noise = outerCount > 0 ? outerSum / static_cast<double>(outerCount) : 0.0;
    // Kept for PowerRow, where it keeps the divisor away from zero.
    s.VectorNoise[ps][static_cast<std::size_t>(v)] = 0.1 * noise;
    // For now this holds the vector's mean amplitude above its noise; the levelling below replaces
    // it with a scale factor.
    VectorLevelFactor[static_cast<std::size_t>(v)] =
        (regionCount > 0 ? regionSum / static_cast<double>(regionCount) : 0.0) - noise;
    // The first vector overwrites whatever an earlier run left here. The minimum later steadies
    // the path weights.
    if (v == 1 || noise < s.MinNoise[ps])
      s.MinNoise[ps] = noise;
    const float half = static_cast<float>(noise / 2);
    // Half the noise is removed in a second pass because the mean is known only after the whole
    // region has been read. Amplitudes stop at zero.
    for (int r = g.R0; r < g.R1; ++r) {
      float *re = acc + rc.At(r, 0);
      for (int c = 0; c < g.Cols; ++c)
        re[c] = std::max(re[c] - half, 0.0f);
    }
  }

  // Level the vectors against the mean level of the shortest ones.
  const auto lengthOf = [&](int v) {
    return std::hypot(static_cast<double>(rc.Vx[static_cast<std::size_t>(v)]),
                      static_cast<double>(rc.Vy[static_cast<std::size_t>(v)]));
  };
  int bins = 1;
  for (int v = 1; v <= rc.N; ++v)
    bins = std::max(bins, static_cast<int>(std::nearbyint(lengthOf(v))));
  std::vector<double> sum(static_cast<std::size_t>(bins), 0.0);
  std::vector<int> count(static_cast<std::size_t>(bins), 0);
  for (int v = 1; v <= rc.N; ++v) {
    // Length 1 falls into bin 0, and the clamp keeps a zero-length vector there too.
    const int b = std::clamp(static_cast<int>(std::nearbyint(lengthOf(v))) - 1, 0, bins - 1);
    sum[static_cast<std::size_t>(b)] += VectorLevelFactor[static_cast<std::size_t>(v)];
    ++count[static_cast<std::size_t>(b)];
  }
  // Bins without vectors are left to the fit to bridge.
  std::vector<float> mean(static_cast<std::size_t>(bins), NoData);
  for (int b = 0; b < bins; ++b)
    if (count[static_cast<std::size_t>(b)] > 0)
      mean[static_cast<std::size_t>(b)] =
          static_cast<float>(sum[static_cast<std::size_t>(b)] / count[static_cast<std::size_t>(b)]);
  // Bin 0 is the reference level. If it is not positive, the factors below become 1 and the
  // amplitudes stay as they are.
  const float ref = mean[0];
  std::vector<float> reference(static_cast<std::size_t>(bins), ref);
  std::array<float, 3> c{};
  FitProfileDifference(bins, reference.data(), mean.data(), c);
  for (int v = 1; v <= rc.N; ++v) {
    ProcessPendingEvents();
    const double rho = std::max(lengthOf(v) - 1.0, 0.0);
    // The fitted quadratic is evaluated at length - 1, which matches the bin numbering. With ref =
    // 200 and coefficients 0, -10, 0 a vector of length 4 has rho = 3 and gets 170 / 200 = 0.85.
    const double factor = ref > 0 ? (ref + c[0] + c[1] * rho + c[2] * rho * rho) / ref : 1.0;
    // NextPhasePathStep reads this factor as the cost of a step, so levelling has to precede the
    // phases.
    VectorLevelFactor[static_cast<std::size_t>(v)] = factor;
    float *acc = s.VectorSpectra[static_cast<std::size_t>(v)][ps].data();
    const TRegion g = RegionOf(rc.Vx[static_cast<std::size_t>(v)], rc.Vy[static_cast<std::size_t>(v)], H, halfW);
    for (int r = g.R0; r < g.R1; ++r) {
      float *re = acc + rc.At(r, 0);
      for (int col = 0; col < g.Cols; ++col)
        re[col] = static_cast<float>(re[col] * factor);
    }
  }
}

// Power of row `row` from the triples into the result plane's amplitude columns.
void PowerRow(const TReconstruction &rc, const std::vector<TTriple> &triples, bool subtractNoise, int row,
              std::vector<float> &values) {
  const SpeckleState &s = rc.S;
  const std::size_t ps = static_cast<std::size_t>(rc.Plane);
  for (int c = 0; c < rc.HalfW; ++c) {
    values.clear();
    for (const TTriple &t : triples) {
      const int xi = rc.Vx[t.I], yi = rc.Vy[t.I], xk = rc.Vx[t.K], yk = rc.Vy[t.K];
      if (c + xk >= rc.HalfW || c + xi >= rc.HalfW || row + std::min(yi, yk) < 0 || row + std::max(yi, yk) >= rc.H)
        continue;
      // With v_k = v_i + v_j the unwanted amplitudes cancel: |F(n)F(n+i)| times |F(n)F(n+k)| over
      // |F(n+i)F(n+k)| leaves |F(n)| squared. Amplitudes 2, 3 and 5 give 6 * 10 / 15 = 4, whose
      // root is 2.
      const float a = rc.Acc(t.J)[rc.At(row + yi, c + xi)];
      if (a > 0)
        values.push_back(
            static_cast<float>(rc.Acc(t.I)[rc.At(row, c)] * rc.Acc(t.K)[rc.At(row, c)] / (a + s.VectorNoise[ps][t.J])));
    }
    float m = 0;
    if (!values.empty()) {
      float variance = 0;
      m = SigmaClippedMean(static_cast<int>(values.size()), values.data(), &variance);
      // A failed or non-finite mean becomes zero so that it cannot spread over the image in the
      // inverse transform.
      if (!IsValid(m) || !std::isfinite(m))
        m = 0;
      // The threshold protects the division by m squared. The scatter of the triples then lowers
      // the mean, but never below one percent: at f = 0.0001 both branches give m * 0.01, so there
      // is no jump.
      if (subtractNoise && m > 1e-15f) {
        const double f = 1.0 - 3.6597923663 * variance / (static_cast<double>(m) * m);
        m = f <= 0.0001 ? m * 0.01f : static_cast<float>(m * std::sqrt(f));
      }
    }
    rc.Result[rc.At(row, c)] = std::sqrt(std::max(m, 0.0f));
  }
}

// Phases in square shells around the zero frequency; false when aborted.
bool RebuildPhases(TReconstruction &rc, const TSpeckleReconstructParams &params, int planes) {
  // Done counts samples of the half plane while total counts the full plane, so the quotient ends
  // near one half. That is why a single plane runs from 50 to 100 percent here, after the power
  // pass took the first 50.
  const std::int64_t total = std::max<std::int64_t>(std::int64_t{rc.W} * rc.H - 1, 1);
  const int refresh = rc.MaxSteps < 2 ? 100 : 10;
  std::int64_t nextReport = 0;
  const auto progress = [&] {
    if (rc.Done < nextReport)
      return;
    nextReport = rc.Done + refresh;
    const std::int64_t pct = planes == 1 ? rc.Done * 100 / total + 50 : rc.Done * 32 / total + 16 + (rc.Plane - 1) * 33;
    Report(params, "Reconstruct Phases " + std::to_string(pct) + "%");
  };
  // t is the next column and s the last finished row distance. The first pass does column 1 on the
  // centre row, then the rows one off centre for columns 0 and 1; the next does column 2 and then
  // the rows two off centre.
  int t = 1, s = 0;
  do {
    if (t < rc.HalfW)
      for (int o = 0; o <= std::min(rc.H2, s); ++o) {
        rc.ReconstructPhasePoint(t, rc.H2 - o);
        // Distance 0 would repeat the centre row, and distance H2 would fall outside an even
        // height.
        if (o > 0 && o < rc.H2)
          rc.ReconstructPhasePoint(t, rc.H2 + o);
        progress();
      }
    // The rows are taken after s grows but before t does, so they include the corner of the column
    // just finished.
    ++s;
    if (s <= rc.H2)
      for (int c = 0; c <= std::min(t, rc.HalfW - 1); ++c) {
        rc.ReconstructPhasePoint(c, rc.H2 - s);
        if (rc.H2 + s < rc.H)
          rc.ReconstructPhasePoint(c, rc.H2 + s);
        progress();
      }
    ++t;
    if (AbortRequested)
      return false;
  } while (!(t >= rc.HalfW && s >= rc.H2));
  return true;
}

// The sample loops index without bounds checks, so an exact size match here is their precondition.
bool AccumulatorsFit(const SpeckleState &s, std::size_t length) {
  for (int p = 1; p <= s.AccumulatedPlanes; ++p)
    for (int v = 1; v <= s.VectorCount; ++v)
      if (s.VectorSpectra[static_cast<std::size_t>(v)][static_cast<std::size_t>(p)].size() != length)
        return false;
  return true;
}

} // namespace

TSpeckleReconstructResult ReconstructSpeckleImage(SpeckleState &s, bool newImage,
                                                  const TSpeckleReconstructParams &params) {
  TSpeckleReconstructResult result;
  // The inputs are echoed first, so an early return still hands back usable values with Ran false.
  result.MaxSteps = params.MaxSteps;
  result.NoiseRadius = params.NoiseRadius;
  result.MaxResolution = params.MaxResolution;
  result.DR0 = params.DR0;
  // Three vectors are needed because the first three seed the phases. Running blocks re-entry,
  // which could happen while events are being processed.
  if (!s.SpectraReady || s.ResultSpectrumSlot < 1 || !IsUsedSlot(s.ResultSpectrumSlot) || s.VectorCount < 3 ||
      s.EllipseVectorCount < 1 || s.AccumulatedPlanes < 1 || s.Running)
    return result;
  FIT &spec = SlotImage[static_cast<std::size_t>(s.ResultSpectrumSlot)];
  TReconstruction rc(s);
  rc.W = spec.Width;
  rc.H = spec.Height;
  rc.HalfW = rc.W / 2;
  rc.H2 = rc.H / 2;
  const std::size_t length = static_cast<std::size_t>(rc.W) * static_cast<std::size_t>(rc.H);
  if (rc.W < 2 || rc.H < 2 || !AccumulatorsFit(s, length) || spec.PlaneCount < 1)
    return result;
  // Further planes go unchecked when a new image is about to drop them for want of accumulators.
  for (int p = 1; p <= std::min(s.AccumulatedPlanes, 3); ++p)
    if (p == 1 || !newImage || s.AccumulatedPlanes >= spec.PlaneCount)
      if (spec.Planes[static_cast<std::size_t>(p)].size() != length)
        return result;

  // The destructor clears the flag on each way out, exceptions included.
  struct RunningFlag {
    SpeckleState &S;
    explicit RunningFlag(SpeckleState &st) : S(st) { S.Running = true; }
    ~RunningFlag() { S.Running = false; }
  } running(s);
  result.Ran = true;
  AbortRequested = false;
  rc.N = s.VectorCount;
  rc.Ellipse = std::min(s.EllipseVectorCount, rc.N);
  const int limit = SpeckleStepLimit(static_cast<std::int64_t>(length), rc.Ellipse, s.ChannelPlanes);
  rc.MaxSteps = std::clamp(params.MaxSteps, 0, limit);
  result.MaxSteps = rc.MaxSteps;
  if (params.Status)
    params.Status("Reconstruction");

  rc.Vx.assign(static_cast<std::size_t>(rc.N) + 1, 0);
  rc.Vy.assign(static_cast<std::size_t>(rc.N) + 1, 0);
  for (int v = 1; v <= rc.N; ++v) {
    rc.Vx[static_cast<std::size_t>(v)] = s.VectorX[static_cast<std::size_t>(v)];
    rc.Vy[static_cast<std::size_t>(v)] = s.VectorY[static_cast<std::size_t>(v)];
  }
  rc.MaxX = rc.MaxY = 0;
  for (int v = 1; v <= rc.Ellipse; ++v) {
    rc.MaxX = std::max<int>(rc.MaxX, rc.Vx[static_cast<std::size_t>(v)]);
    rc.MaxY = std::max<int>(rc.MaxY, rc.Vy[static_cast<std::size_t>(v)]);
  }
  // Both extents become divisors below, so they must be at least 1.
  rc.MaxX = std::max(rc.MaxX, 1);
  rc.MaxY = std::max(rc.MaxY, 1);

  // The noise radius and the ellipse of the triples.
  float r = params.NoiseRadius;
  const float rMax = 7.0f * static_cast<float>(std::min(rc.MaxX, rc.MaxY));
  // The negated comparison also catches NaN, which becomes 2. With extents 4 and 3 the upper bound
  // is 21, so a radius of 30 turns into 21 and one of 1 into 2.
  if (!(r <= rMax))
    r = std::isnan(r) ? 2.0f : rMax;
  else if (r < 2)
    r = 2;
  result.NoiseRadius = r;
  const double g = std::sqrt(static_cast<double>(rc.MaxX) * rc.MaxY);
  // The semi-axes follow the shape of the vector field while their product stays r squared.
  // Extents 4 and 1 with r = 3 give semi-axes 6 and 1.5.
  const double ex = g / (rc.MaxX * r), ey = g / (rc.MaxY * r);
  const auto inEllipse = [&](int x, int y) { return (x * ex) * (x * ex) + (y * ey) * (y * ey) <= 1.0; };
  int used = rc.N;
  // The list is cut at the first vector outside the ellipse, so later ones inside it are dropped
  // too and the vector order matters.
  for (int v = 1; v <= rc.N; ++v)
    if (!inEllipse(rc.Vx[static_cast<std::size_t>(v)], rc.Vy[static_cast<std::size_t>(v)])) {
      used = v - 1;
      break;
    }
  std::vector<TTriple> triples;
  for (int i = 1; i <= used; ++i)
    for (int j = 1; j <= used; ++j) {
      const int xj = rc.Vx[static_cast<std::size_t>(j)], yj = rc.Vy[static_cast<std::size_t>(j)];
      if (!(yj >= 0 || xj > 0))
        continue;
      const int sx = rc.Vx[static_cast<std::size_t>(i)] + xj, sy = rc.Vy[static_cast<std::size_t>(i)] + yj;
      if (!inEllipse(sx, sy))
        continue;
      for (int k = 1; k <= used; ++k)
        if (rc.Vx[static_cast<std::size_t>(k)] == sx && rc.Vy[static_cast<std::size_t>(k)] == sy) {
          // Triples past the limit are dropped, which hits the highest i first because i is the
          // outer loop.
          if (static_cast<int>(triples.size()) < SpeckleTripleLimit)
            triples.push_back(
                {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(j)});
          break;
        }
    }

  const int planes = s.AccumulatedPlanes;
  for (int p = 1; p <= planes; ++p) {
    rc.Plane = p;
    rc.Known.assign(length, 0);
    if (newImage) {
      if (planes < spec.PlaneCount) {
        spec.IsColor = false;
        spec.PlaneCount = 1;
        Plane().swap(spec.Planes[2]);
        Plane().swap(spec.Planes[3]);
        MakeHeader2D(s.ResultSpectrumSlot);
        DisplaySettings[static_cast<std::size_t>(s.ResultSpectrumSlot)].PaletteMode = PaletteGrey;
      }
      // This comes before the abort test on purpose of order: after an abort the loop still
      // converts the remaining planes, so a rerun without newImage finds all accumulators in the
      // same form.
      ConvertAccumulators(rc, p);
    }
    if (AbortRequested)
      continue;
    rc.Result = spec.Planes[static_cast<std::size_t>(p)].data();
    rc.Usable.assign(static_cast<std::size_t>(rc.N) + 1, 0);
    rc.Phi.assign(static_cast<std::size_t>(rc.N) + 1, 0.0);
    // Measured sums give the first three vectors their phases. In KTMode the vector phases stay 0.
    if (!s.KTMode)
      for (int v = 1; v <= std::min(3, rc.N); ++v)
        rc.Phi[static_cast<std::size_t>(v)] =
            SafeArcTan2(s.VectorSumIm[static_cast<std::size_t>(p)][static_cast<std::size_t>(v)],
                        s.VectorSumRe[static_cast<std::size_t>(p)][static_cast<std::size_t>(v)]);

    // Power, in groups of rows on the pool.
    constexpr int group = 8;
    // Amplitudes for the whole plane are finished before any phase is computed, and an abort takes
    // effect between groups.
    for (int row0 = 0; row0 < rc.H && !AbortRequested; row0 += group) {
      const int row1 = std::min(row0 + group, rc.H);
      ParallelRows(row0, row1, [&](int first, int end) {
        std::vector<float> values;
        values.reserve(triples.size());
        for (int row = first; row < end; ++row)
          PowerRow(rc, triples, params.SubtractNoise, row, values);
      });
      const int pct = planes == 1 ? row0 * 50 / rc.H : row0 * 16 / rc.H + (p - 1) * 33;
      Report(params, "Reconstruct Power " + std::to_string(pct) + "%");
    }
    if (AbortRequested)
      continue;

    // The zero frequency has phase 0 and is the first known sample; without it no path could end
    // and the walk could not start.
    rc.Result[rc.At(rc.H2, 0) + static_cast<std::size_t>(rc.HalfW)] = 0;
    rc.Known[rc.At(rc.H2, 0)] = 1;
    // Outside KTMode the vectors from 4 on become usable during the walk, once their own sample
    // has been solved.
    for (int v = 1; v <= rc.Ellipse; ++v)
      rc.Usable[static_cast<std::size_t>(v)] = v <= 3 ? 1 : (s.KTMode ? 1 : 0);
    rc.Done = 0;
    if (!RebuildPhases(rc, params, planes))
      continue;

    float &dc = rc.Result[rc.At(rc.H2, 0)];
    // The zero frequency is rescaled separately: an amplitude of 8 with a norm of 300 over 100
    // counts becomes 24.
    if (s.DcNormCount[static_cast<std::size_t>(p)] > 0)
      dc = static_cast<float>(dc * s.DcNorm[static_cast<std::size_t>(p)] / s.DcNormCount[static_cast<std::size_t>(p)]);
    for (int row = 0; row < rc.H; ++row) {
      float *re = rc.Result + rc.At(row, 0), *im = re + rc.HalfW;
      for (int c = 0; c < rc.HalfW; ++c) {
        // Both values are read before either is overwritten, since the conversion to real and
        // imaginary parts is done in place.
        const float a = re[c], ph = im[c];
        re[c] = a * std::cos(ph);
        im[c] = a * std::sin(ph);
      }
    }
  }

  result.Aborted = AbortRequested;
  if (!result.Aborted) {
    // The uncorrected spectrum is kept in its own slot, because the correction needs a source
    // different from its destination. Without a free slot the result is shown uncorrected.
    if (s.RawSpectrumSlot < 1 || !IsUsedSlot(s.RawSpectrumSlot))
      s.RawSpectrumSlot = FindFreeSlot();
    if (s.RawSpectrumSlot < 1 || !CopySlot(s.ResultSpectrumSlot, s.RawSpectrumSlot))
      s.RawSpectrumSlot = -1;
    else
      ApplyTransferCorrection(s.RawSpectrumSlot, s.ResultSpectrumSlot, result.MaxResolution, result.DR0);
    if (newImage)
      s.ResultImageSlot = -1;
    ShowReconstructionResult(s, newImage, params.Caption);
  }
  if (params.Status)
    params.Status("");
  return result;
}

bool ClampTransferParams(double &maxResolution, double &dr0) {
  const double r = std::isnan(maxResolution) ? 0.1 : std::clamp(maxResolution, 0.1, 15.0);
  const double d = std::isnan(dr0) ? 0.1 : std::clamp(dr0, 0.1, 255.0);
  // The inputs are compared after clamping; NaN equals nothing, so a replaced NaN counts as a
  // change.
  const bool changed = !(r == maxResolution && d == dr0);
  maxResolution = r;
  dr0 = d;
  return changed;
}

void BuildTransferTable(double maxResolution, double dr0, std::array<double, TransferTableSize + 1> &table) {
  double R = maxResolution, d = dr0;
  ClampTransferParams(R, d);
  const double q = 1.0 / d;
  // This constant limits the gain to (F + 1) / F. For D/r0 = 2 it is 0.5 * 2.65 = 1.325, so the
  // gain stays below about 1.76.
  const double F = q * (3.3 * q + 1.0);
  for (int i = 0; i < TransferTableSize; ++i) {
    // Entry 1023 corresponds to nu = R. With R = 1.1 the entries from about 930 on reach nu = 1
    // and are zero; with R below 1 the table has no zero tail.
    const double nu = i * R / (TransferTableSize - 1);
    if (nu >= 1.0) {
      table[static_cast<std::size_t>(i)] = 0;
      continue;
    }
    const double A0 = std::exp(-3.44 * std::pow(nu * (d + 1.0) / 2.0, 5.0 / 3.0));
    const double A = A0 * A0;
    const double E = std::exp(-2.5 * d * (1.0 - nu / 2.0));
    // At nu = 0 A is 1 and E is small, so the gain starts near 1 and the mean brightness is kept.
    // The exponential in the numerator pulls the gain smoothly to 0 towards nu = 1.
    table[static_cast<std::size_t>(i)] =
        (F + 1.0) * (1.0 - std::exp(50.0 * (nu - 1.0) / R)) / (F + std::sqrt(A * A + E * E));
  }
  table[TransferTableSize] = table[TransferTableSize - 1];
}

bool ApplyTransferCorrection(int srcSlot, int dstSlot, double &maxResolution, double &dr0) {
  // Done before the slot checks, so the caller gets the clamped values back even when the call
  // fails.
  ClampTransferParams(maxResolution, dr0);
  if (!IsUsedSlot(srcSlot) || dstSlot < 1 || dstSlot == srcSlot || !IsSlotNumber(dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int W = src.Width, H = src.Height, halfW = W / 2, h2 = std::max(H / 2, 1);
  const std::size_t length = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  for (int p = 1; p <= src.PlaneCount; ++p)
    if (src.Planes[static_cast<std::size_t>(p)].size() != length)
      return false;
  std::array<double, TransferTableSize + 1> T{};
  BuildTransferTable(maxResolution, dr0, T);
  // A destination of another size or plane count is replaced by a copy; a matching one is reused
  // and its samples overwritten.
  if (!IsUsedSlot(dstSlot) || SlotImage[static_cast<std::size_t>(dstSlot)].Width != W ||
      SlotImage[static_cast<std::size_t>(dstSlot)].Height != H ||
      SlotImage[static_cast<std::size_t>(dstSlot)].PlaneCount != src.PlaneCount)
    if (!CopySlot(srcSlot, dstSlot))
      return false;
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  for (int p = 1; p <= src.PlaneCount; ++p) {
    const float *in = src.Planes[static_cast<std::size_t>(p)].data();
    Plane &outPlane = dst.Planes[static_cast<std::size_t>(p)];
    outPlane.resize(length);
    PoisonReusedPlane(outPlane);
    float *out = outPlane.data();
    ParallelRows(0, H, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        // An odd width's last column is no part of either half: it keeps the source's value.
        for (int x = 2 * halfW; x < W; ++x) {
          const std::size_t at =
              static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
          out[at] = in[at];
        }
        const double fy = static_cast<double>(y - H / 2) / h2;
        for (int c = 0; c < halfW; ++c) {
          const double fx = static_cast<double>(c) / std::max(halfW, 1);
          const double rho2 = fx * fx + fy * fy;
          // Corners beyond radius 1 take the table's end value, which is 0 only if the resolution
          // reaches 1.
          double gain = T[TransferTableSize - 1];
          if (rho2 < 1.0) {
            // Linear interpolation: radius 0.5 gives z = 511.5, the mean of entries 511 and 512.
            // The extra last entry covers a root that rounds up to 1.
            const double z = std::sqrt(rho2) * (TransferTableSize - 1);
            const int i = static_cast<int>(z);
            gain = T[static_cast<std::size_t>(i)] +
                   (T[static_cast<std::size_t>(i) + 1] - T[static_cast<std::size_t>(i)]) * (z - i);
          }
          const std::size_t at =
              static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(c);
          // One real gain for both parts changes the amplitude and leaves the phase alone.
          out[at] = static_cast<float>(in[at] * gain);
          out[at + static_cast<std::size_t>(halfW)] =
              static_cast<float>(in[at + static_cast<std::size_t>(halfW)] * gain);
        }
      }
    });
  }
  return true;
}

bool ShowReconstructionResult(SpeckleState &s, bool newImage, const std::string &caption) {
  if (!IsUsedSlot(s.ResultSpectrumSlot))
    return false;
  // A result image that was closed meanwhile counts as none.
  if (s.ResultImageSlot >= 1 && !IsUsedSlot(s.ResultImageSlot))
    s.ResultImageSlot = -1;
  if (s.ResultImageSlot < 1) {
    s.ResultImageSlot = FindFreeSlot();
    // A freshly taken slot is treated as a new image even on a rerun, so it gets a name and a
    // history entry.
    newImage = true;
    if (s.ResultImageSlot < 1) {
      s.ResultImageSlot = -1;
      MessageDialog("Es sind zu viele Bilder geöffnet");
      return false;
    }
  } else if (SlotHasWindow[static_cast<std::size_t>(s.ResultImageSlot)] && !newImage) {
    CopyDisplaySettings(s.ResultImageSlot, s.ResultSpectrumSlot);
    // The image's file name is parked on the spectrum slot before the transform writes to the
    // image slot, and is copied back after it.
    SlotFileName[static_cast<std::size_t>(s.ResultSpectrumSlot)] =
        SlotFileName[static_cast<std::size_t>(s.ResultImageSlot)];
  }
  const int slot = s.ResultImageSlot;
  const bool hadWindow = SlotHasWindow[static_cast<std::size_t>(slot)];
  if (FFT2DInverse(s.ResultSpectrumSlot, slot, 0) != slot) {
    // A slot without a window is forgotten on failure, so the next call looks for a free one.
    if (!hadWindow)
      s.ResultImageSlot = -1;
    return false;
  }
  if (!hadWindow || newImage) {
    ResetDisplaySettings(slot, 0);
    ComputeHistogram(slot, true, false);
    SlotFileName[static_cast<std::size_t>(slot)] = s.SeriesFolder + "/IF_Result_0" + FitsExtension;
    SlotImage[static_cast<std::size_t>(slot)].Derived = true;
    SlotImage[static_cast<std::size_t>(slot)].EditFlag = false;
    MakeDerivedFileName(slot, slot);
    if (newImage)
      AddHistory(slot, caption, 1);
    if (!hadWindow)
      ShowImageWindow(slot);
    else
      RedrawImage(slot);
  } else {
    ComputeHistogram(slot, false, true);
    SlotFileName[static_cast<std::size_t>(slot)] = SlotFileName[static_cast<std::size_t>(s.ResultSpectrumSlot)];
    RedrawImage(slot);
  }
  RefreshHistogramWindow();
  return true;
}

} // namespace quenlith
