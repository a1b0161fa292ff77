/*
 * Plans and runs Fourier transforms of mixed-radix lengths, and separately of radix-2 tables. A
 * length is split into factors, from which PlanMixedRadixFft derives the input order and the
 * twiddles; SharedFftPlan keeps recently used plans for all threads behind a mutex. The transforms
 * reorder the input by the plan and then run the passes, choosing plain, two-lane or four-lane
 * code by UseSSE2 and the processor. A plan must have been built successfully before it is used,
 * and its contents are only read after that.
 */
#include "frequency/RadixFFT.h"

#include "core/Cpu.h"
#include "frequency/RadixKernels.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quenlith {

// Takes out the preferred radices first, then the remaining primes by trial division, and reverses
// the list. 60 gives 10, 3, 2 and is returned as 2, 3, 10; a length below 1 gives an empty list.
std::vector<int> FactorFftLength(std::int64_t n) {
  std::vector<int> f;
  if (n <= 0)
    return f;
  // Length 1 still gets one factor, so that its plan is not taken for an empty one.
  if (n == 1)
    return {1};
  static constexpr int Greedy[6] = {10, 8, 5, 4, 3, 2};
  std::int64_t rest = n;
  for (int radix : Greedy)
    while (rest % radix == 0) {
      f.push_back(radix);
      rest /= radix;
    }
  // 8 * 2 runs as 4 * 4.
  if (!f.empty() && f.back() == 2) {
    // Searches backwards for an 8 to pair with the final 2, which leaves the product unchanged: 16
    // is first split into 8, 2 and becomes 4, 4, and 48 becomes 4, 3, 4.
    for (std::size_t i = f.size() - 1; i-- > 0;)
      if (f[i] == 8) {
        f[i] = 4;
        f.back() = 4;
        break;
      }
  }
  if (rest > 1) {
    // The bound comes from the value before the loop divides it. What is left above 1 afterwards
    // has no divisor up to that bound, so it is itself prime.
    const std::int64_t bound = static_cast<std::int64_t>(std::sqrt(static_cast<double>(rest))) + 1;
    for (std::int64_t k = 2; k <= bound; ++k)
      while (rest % k == 0) {
        f.push_back(static_cast<int>(k));
        rest /= k;
      }
    // Capping keeps a huge prime from wrapping to a small or negative int that could pass for a
    // usable factor.
    if (rest > 1)
      f.push_back(rest > 0x7fffffff ? 0x7fffffff : static_cast<int>(rest));
  }
  // Primes were appended in rising order, so the reversal puts the largest one in front. The
  // callers rely on this when they compare only the first factor with MaxPrimeFactor.
  std::reverse(f.begin(), f.end());
  return f;
}

// Fixed-size form of the same list: unused places are 0, and factors beyond MaxFftFactors are cut
// off, so their product may then be less than n.
void FactorFftLength(std::int64_t n, int &count, std::array<int, MaxFftFactors> &factors) {
  const std::vector<int> f = FactorFftLength(n);
  factors.fill(0);
  count = static_cast<int>(std::min<std::size_t>(f.size(), MaxFftFactors));
  std::copy_n(f.begin(), count, factors.begin());
}

bool IsUsableFftLength(std::int64_t n) {
  if (n < 1)
    return false;
  const std::vector<int> f = FactorFftLength(n);
  return !f.empty() && f.front() <= MaxPrimeFactor && f.size() <= MaxFftFactors;
}

namespace {

// a := a * b with the engine's one operation order.
inline void Multiply(double &ar, double &ai, double br, double bi) {
  // Both parts are computed before either is stored, since the second still needs the old ar.
  const double r = ar * br - ai * bi;
  const double i = ar * bi + ai * br;
  ar = r;
  ai = i;
}

} // namespace

bool PlanMixedRadixFft(std::int64_t n, FftPlan &plan) {
  // Length stays 0 until the plan is complete, so a refused length leaves a plan that
  // MixedRadixFFT does not pass to the vector code.
  plan.Length = 0;
  plan.FactorCount = 0;
  if (n < 1 || n > 0x7fffffff)
    return false;
  const std::vector<int> f = FactorFftLength(n);
  if (f.empty() || f.front() > MaxPrimeFactor || f.size() > MaxFftFactors)
    return false;
  const int len = static_cast<int>(n);
  const int count = static_cast<int>(f.size());
  for (int p = 0; p < count; ++p) {
    const std::size_t pp = static_cast<std::size_t>(p);
    plan.Radix[pp] = f[pp];
    // Sofar is the product of the radices before a pass, Remain that of the radices after it. For
    // 60 = 2 * 3 * 10, Sofar is 1, 2, 6 and Remain is 30, 10, 1.
    plan.Sofar[pp] = p == 0 ? 1 : plan.Sofar[pp - 1] * plan.Radix[pp - 1];
    plan.Remain[pp] = p == 0 ? len / plan.Radix[0] : plan.Remain[pp - 1] / plan.Radix[pp];
  }
  // Mixed-radix digit reversal with one counter per factor.
  plan.Permutation.assign(static_cast<std::size_t>(len) + 1, 0);
  // stride[j] is the length divided by the first j factors, the step in the input for one count of
  // digit j.
  std::array<std::int64_t, MaxFftFactors + 1> stride{};
  stride[0] = len;
  for (int j = 1; j <= count; ++j)
    stride[static_cast<std::size_t>(j)] = stride[static_cast<std::size_t>(j - 1)] / f[static_cast<std::size_t>(j - 1)];
  std::array<int, MaxFftFactors + 1> counter{};
  std::int64_t k = 0;
  // Counts upwards with the first factor as the fastest digit while k follows the matching input
  // index. For length 6 = 2 * 3 the strides are 6, 3, 1 and the order becomes 0, 3, 1, 4, 2, 5.
  for (int i = 0; i + 1 < len; ++i) {
    plan.Permutation[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(k);
    int j = 1;
    k += stride[1];
    ++counter[1];
    // A full digit returns to 0, which takes its whole span stride[j - 1] back out of k, and
    // carries one into the next digit; the loop goes on while that one is full too.
    while (j <= count && counter[static_cast<std::size_t>(j)] == f[static_cast<std::size_t>(j - 1)]) {
      counter[static_cast<std::size_t>(j)] = 0;
      k -= stride[static_cast<std::size_t>(j - 1)];
      ++j;
      if (j <= count) {
        ++counter[static_cast<std::size_t>(j)];
        k += stride[static_cast<std::size_t>(j)];
      }
    }
  }
  // The last index has every digit at its maximum and so maps to itself. Setting it here also
  // covers length 1, for which the loop does not run.
  plan.Permutation[static_cast<std::size_t>(len - 1)] = static_cast<std::uint32_t>(len - 1);
  plan.Position.assign(static_cast<std::size_t>(len), 0);
  // Position is the inverse of Permutation: it tells where an input index ends up after the
  // reordering.
  for (int i = 0; i < len; ++i)
    plan.Position[plan.Permutation[static_cast<std::size_t>(i)]] = static_cast<std::uint32_t>(i);
  // Twiddles of each pass by the recurrence: data index d uses t^1..t^(r-1) with t = w^d.
  for (int p = 0; p < count; ++p) {
    const std::size_t pp = static_cast<std::size_t>(p);
    const int r = plan.Radix[pp], s = plan.Sofar[pp];
    std::vector<double> &tw = plan.Twiddles[pp];
    tw.clear();
    // In a pass with Sofar = 1 the only data index is 0, whose twiddles are all 1, so no table is
    // stored.
    if (s > 1 && r > 1) {
      tw.resize(static_cast<std::size_t>(s - 1) * static_cast<std::size_t>(r - 1) * 2);
      const double angle = FftTwoPi / (static_cast<double>(s) * r);
      // The negative sine gives the forward direction, exp(-2 pi i / (s r)).
      const double wr = std::cos(angle), wi = -std::sin(angle);
      double tr = 1.0, ti = 0.0;
      for (int d = 1; d < s; ++d) {
        // Advances t from w^(d-1) to w^d. The inner loop then raises t to the powers 2 to r - 1,
        // so the row for d holds r - 1 complex values as pairs, and there is no row for d = 0.
        Multiply(tr, ti, wr, wi);
        double *row = tw.data() + static_cast<std::size_t>(d - 1) * static_cast<std::size_t>(r - 1) * 2;
        double pr = tr, pi = ti;
        row[0] = pr;
        row[1] = pi;
        for (int q = 2; q < r; ++q) {
          Multiply(pr, pi, tr, ti);
          row[2 * (q - 1)] = pr;
          row[2 * (q - 1) + 1] = pi;
        }
      }
    }
    // The same twiddles in another order: one run over d for each power q, all real parts first
    // and all imaginary parts after them, so that neighbouring d can be read together. With s = 2
    // and r = 3 this makes 4 real and 4 imaginary values.
    std::vector<double> &cols = plan.TwiddleColumns[pp];
    cols.assign(r > 1 ? static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(s) * 2 : 0, 0.0);
    for (int q = 1; q < r; ++q) {
      double *colRe = cols.data() + static_cast<std::size_t>(q - 1) * static_cast<std::size_t>(s);
      double *colIm = colRe + static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(s);
      // Here d = 0 is included as 1 + 0i; its imaginary part is already 0 from the assign.
      colRe[0] = 1.0;
      for (int d = 1; d < s; ++d) {
        const double *t =
            tw.data() +
            (static_cast<std::size_t>(d - 1) * static_cast<std::size_t>(r - 1) + static_cast<std::size_t>(q - 1)) * 2;
        colRe[d] = t[0];
        colIm[d] = t[1];
      }
    }
    std::vector<double> &rot = plan.Rotation[pp];
    rot.clear();
    // Only odd radices other than 1, 3 and 5 get a table of the r-th roots of unity. The clear
    // above matters when a plan object is reused for another length.
    if (r % 2 == 1 && r != 1 && r != 3 && r != 5) {
      rot.resize(static_cast<std::size_t>(r) * 2);
      rot[0] = 1.0;
      rot[1] = 0.0;
      const double er = std::cos(FftTwoPi / r), ei = -std::sin(FftTwoPi / r);
      double cr = er, ci = ei;
      rot[2] = cr;
      rot[3] = ci;
      for (int q = 2; q < r; ++q) {
        Multiply(cr, ci, er, ei);
        rot[static_cast<std::size_t>(2 * q)] = cr;
        rot[static_cast<std::size_t>(2 * q + 1)] = ci;
      }
    }
  }
  plan.FactorCount = count;
  plan.Length = len;
  return true;
}

namespace {

// The plans of the lengths used last, the most recent first.
struct TPlanCache {
  std::mutex Lock;
  std::vector<std::shared_ptr<const FftPlan>> Plans;
};

TPlanCache &PlanCache() {
  static TPlanCache cache;
  return cache;
}

} // namespace

std::shared_ptr<const FftPlan> SharedFftPlan(std::int64_t n) {
  const bool cached = n >= 1 && n <= SharedFftPlanMaxLength;
  TPlanCache &cache = PlanCache();
  if (cached) {
    const std::lock_guard<std::mutex> hold(cache.Lock);
    auto &plans = cache.Plans;
    for (std::size_t i = 0; i < plans.size(); ++i)
      if (plans[i]->Length == n) {
        // Moves the plan found to the front and shifts those before it back by one: A, B, C with a
        // hit on C becomes C, A, B. The list therefore stays ordered by last use.
        std::rotate(plans.begin(), plans.begin() + static_cast<std::ptrdiff_t>(i),
                    plans.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return plans.front();
      }
  }
  // Made outside the lock: a long plan does not hold up the threads that want another one.
  auto plan = std::make_shared<FftPlan>();
  // An unusable length yields a null pointer and is not remembered, so the caller has to test the
  // result.
  if (!PlanMixedRadixFft(n, *plan))
    return nullptr;
  if (cached) {
    const std::lock_guard<std::mutex> hold(cache.Lock);
    auto &plans = cache.Plans;
    // Another thread may have made the same length meanwhile: keep the first.
    for (const auto &p : plans)
      if (p->Length == n)
        return p;
    // The last entry is the one unused for longest. Dropping it does not disturb threads that
    // still hold that plan, because their shared pointers keep it alive.
    if (plans.size() >= static_cast<std::size_t>(SharedFftPlanCount))
      plans.pop_back();
    plans.insert(plans.begin(), plan);
  }
  return plan;
}

// Runs the passes in place and does no reordering; the data must already be in the order of
// plan.Permutation.
void MixedRadixPasses1(const FftPlan &plan, double *re, double *im) {
  fftdetail::Passes<double>(plan, re, im);
}

namespace {

void SingleSignalPasses(const FftPlan &plan, double *re, double *im) {
  if (!UseSSE2)
    fftdetail::Passes<double>(plan, re, im);
  else if (FftFourLanesAvailable())
    MixedRadixPassesAcross4(plan, re, im);
  else
    MixedRadixPassesAcross2(plan, re, im);
}

} // namespace

void MixedRadixFFT(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut) {
  // The vector functions receive the unpermuted input, so the reordering below belongs only to the
  // plain path.
  if (UseSSE2 && plan.Length > 0) {
    (FftFourLanesAvailable() ? MixedRadixFFTAcross4 : MixedRadixFFTAcross2)(plan, reIn, imIn, reOut, imOut);
    return;
  }
  const std::uint32_t *perm = plan.Permutation.data();
  for (int i = 0; i < plan.Length; ++i) {
    // Reads the input at scattered places while the output is filled in order, so the two must not
    // be the same arrays: later reads would meet values already overwritten.
    reOut[i] = reIn[perm[i]];
    imOut[i] = imIn[perm[i]];
  }
  SingleSignalPasses(plan, reOut, imOut);
}

void MixedRadixFFTReal(const FftPlan &plan, const double *reIn, double *reOut, double *imOut) {
  const std::uint32_t *perm = plan.Permutation.data();
  for (int i = 0; i < plan.Length; ++i) {
    reOut[i] = reIn[perm[i]];
    // The imaginary input counts as zero and the full complex passes run, so the output holds all
    // Length values, not just half the spectrum.
    imOut[i] = 0.0;
  }
  SingleSignalPasses(plan, reOut, imOut);
}

namespace {

// Every constant is stored twice in a row and aligned to 16 bytes, so one aligned SSE2 load fills
// both lanes with it.
alignas(16) double g_packedConstants[16][2];
std::once_flag g_packedOnce;

} // namespace

void InitFftSSE2Tables() {
  // Several threads may call this at once; the table is filled a single time and the others wait
  // for it.
  std::call_once(g_packedOnce, [] {
    const double values[16] = {FftC3_1,      FftC3_2,  FftC5_1,  FftC5_2,  FftC5_3, FftC5_4, FftC5_5, FftC8,
                               FftTwoPi / 5, -FftC5_3, -FftC5_4, -FftC5_5, -FftC8,  0.0,     1.0,     -1.0};
    for (int i = 0; i < 16; ++i)
      g_packedConstants[i][0] = g_packedConstants[i][1] = values[i];
  });
}

const double *FftSSE2Constants() {
  // Constant i sits at elements 2i and 2i + 1, so FftC8 is at 14 and 15. The values are all zero
  // until InitFftSSE2Tables has run.
  return &g_packedConstants[0][0];
}

bool FftFourLanesAvailable() {
  // The processor is asked only once, but UseSSE2 is read on each call, so switching it off also
  // disables the four-lane code.
  static const bool avx = __builtin_cpu_supports("avx");
  return avx && UseSSE2;
}

// ---- Radix-2 ----

namespace {

// The stages with spans 1 up to (not including) endSpan, in the plain loop.
void Radix2NarrowStages(TRadix2Tables &t, double dir, int endSpan) {
  const int n = t.Length;
  double *re = t.Re.data();
  double *im = t.Im.data();
  // Each stage's butterflies touch disjoint pairs, so they run block by block with the
  // rotations read in order (the same operations as any other order).
  for (int span = 1; span < n && span < endSpan; span *= 2) {
    // The stage tables lie one after another with span entries each, so a stage starts at 1 + 2 +
    // ... = span - 1: span 1 at 0, span 2 at 1, span 4 at 3.
    const double *cosine = t.StageCos.data() + (span - 1);
    const double *negSine = t.StageNegSin.data() + (span - 1);
    for (int block = 0; block < n; block += 2 * span) {
      double *r0 = re + block, *i0 = im + block;
      double *r1 = r0 + span, *i1 = i0 + span;
      for (int j = 0; j < span; ++j) {
        const double wr = cosine[j];
        // Only the sine changes sign with the direction, so one set of tables serves both; the
        // result is not scaled here.
        const double wi = negSine[j] * dir;
        const double xr = r1[j] * wr - i1[j] * wi;
        const double xi = r1[j] * wi + i1[j] * wr;
        // The lower half is written first because both lines need the old r0 and i0.
        r1[j] = r0[j] - xr;
        i1[j] = i0[j] - xi;
        r0[j] = r0[j] + xr;
        i0[j] = i0[j] + xi;
      }
    }
  }
}

} // namespace

void Radix2FFTLanes(TRadix2Tables &t, int direction, int lanes) {
  const double dir = direction < 0 ? -1.0 : 1.0;
  // Other lane counts are rounded down to 4, 2 or 1, so 3 runs as 2 and 0 as 1.
  lanes = lanes >= 4 ? 4 : lanes >= 2 ? 2 : 1;
  // Span 1 in the plain loop, span 2 two at a time, the rest `lanes` at a time.
  Radix2NarrowStages(t, dir, lanes == 1 ? t.Length : 2);
  // Each stage must run exactly once and in order of rising span. For length 16 with four lanes,
  // span 1 runs plain, span 2 here and spans 4 and 8 in the next call; with two lanes this call
  // runs through to the end.
  if (lanes >= 2)
    Radix2WideStages2(t.Re.data(), t.Im.data(), t.Length, t.StageCos.data(), t.StageNegSin.data(), dir,
                      lanes == 4 ? 4 : t.Length);
  if (lanes == 4)
    Radix2WideStages4(t.Re.data(), t.Im.data(), t.Length, t.StageCos.data(), t.StageNegSin.data(), dir, t.Length);
}

void Radix2FFT(TRadix2Tables &t, int direction) {
  Radix2FFTLanes(t, direction, !UseSSE2 ? 1 : FftFourLanesAvailable() ? 4 : 2);
}

} // namespace quenlith
