// The one-dimensional transforms against a long-double DFT and FFTW, the factor orders and
// plans, and the packed kernels against the plain one bit for bit.
#include "core/Cpu.h"
#include "frequency/FFT.h"
#include "frequency/RadixFFT.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quenlith;

namespace {

using LComplex = std::complex<long double>;

// The forward DFT in long double, bin by bin, from a table of the n roots of unity.
class NaiveDft {
public:
  NaiveDft(const std::vector<double> &re, const std::vector<double> &im) : re_(re), im_(im) {
    const std::size_t n = re.size();
    roots_.resize(n);
    for (std::size_t m = 0; m < n; ++m) {
      const long double a = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>(m) / n;
      roots_[m] = LComplex(cosl(a), sinl(a));
    }
  }
  LComplex Bin(std::int64_t k) const {
    const std::int64_t n = static_cast<std::int64_t>(re_.size());
    LComplex sum = 0;
    for (std::int64_t j = 0, m = 0; j < n; ++j, m = (m + k) % n)
      sum += LComplex(re_[static_cast<std::size_t>(j)], im_[static_cast<std::size_t>(j)]) *
             roots_[static_cast<std::size_t>(m)];
    return sum;
  }

private:
  const std::vector<double> &re_, &im_;
  std::vector<LComplex> roots_;
};

struct Signal {
  std::vector<double> Re, Im;
};

Signal RandomSignal(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Signal s{std::vector<double>(static_cast<std::size_t>(n)), std::vector<double>(static_cast<std::size_t>(n))};
  for (int i = 0; i < n; ++i) {
    s.Re[static_cast<std::size_t>(i)] = u(rng);
    s.Im[static_cast<std::size_t>(i)] = u(rng);
  }
  return s;
}

Signal Transform(int n, const Signal &in) {
  FftPlan plan;
  EXPECT_TRUE(PlanMixedRadixFft(n, plan));
  Signal out{std::vector<double>(static_cast<std::size_t>(n)), std::vector<double>(static_cast<std::size_t>(n))};
  MixedRadixFFT(plan, in.Re.data(), in.Im.data(), out.Re.data(), out.Im.data());
  return out;
}

double MaxAbs(const Signal &s) {
  double m = 0;
  for (std::size_t i = 0; i < s.Re.size(); ++i)
    m = std::max(m, std::hypot(s.Re[i], s.Im[i]));
  return m;
}

// Compares bins against the long-double DFT: all bins up to n = 300, else bins 0, 1, n - 1
// and 61 bins drawn at random (every fault of a pass spreads over most bins).
void ExpectMatchesNaive(int n, unsigned seed, double tolerance = 1e-12) {
  SCOPED_TRACE("n = " + std::to_string(n));
  const Signal in = RandomSignal(n, seed);
  const Signal out = Transform(n, in);
  const double limit = tolerance * MaxAbs(out);
  std::vector<std::int64_t> bins;
  if (n <= 300) {
    for (int k = 0; k < n; ++k)
      bins.push_back(k);
  } else {
    std::mt19937 rng(seed);
    bins = {0, 1, n - 1};
    for (int i = 0; i < 61; ++i)
      bins.push_back(std::uniform_int_distribution<int>(0, n - 1)(rng));
  }
  const NaiveDft dft(in.Re, in.Im);
  for (std::int64_t k : bins) {
    const LComplex x = dft.Bin(k);
    ASSERT_NEAR(out.Re[static_cast<std::size_t>(k)], static_cast<double>(x.real()), limit) << "bin " << k;
    ASSERT_NEAR(out.Im[static_cast<std::size_t>(k)], static_cast<double>(x.imag()), limit) << "bin " << k;
  }
}

TEST(RadixFftTest, FactorOrders) {
  struct Case {
    std::int64_t N;
    std::vector<int> Factors; // execution order
  };
  const Case cases[] = {
      {480, {4, 3, 4, 10}}, // greedy 10, 8, 3, 2; 8 * 2 runs as 4 * 4
      {16, {4, 4}},         // 8 * 2 again
      {32, {4, 8}},         // 8, 4
      {1, {1}},             // the single factor 1
      {74, {37, 2}},        // the largest prime of the rest runs first
      {82, {41, 2}},        // factored, but not plannable
      {98, {7, 7, 2}},      // trial division records 7 twice
      {1000, {10, 10, 10}}, // tens first
      {1369, {37, 37}},     // a square prime rest
      {4104, {19, 3, 3, 3, 8}},
      {2 * 3 * 5 * 7 * 11 * 13, {13, 11, 7, 3, 10}},
      {0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.N);
    EXPECT_EQ(FactorFftLength(c.N), c.Factors);
  }
  int count = 0;
  std::array<int, MaxFftFactors> factors{};
  FactorFftLength(480, count, factors);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(factors[3], 10);
}

TEST(RadixFftTest, PlansAndRefusals) {
  FftPlan plan;
  ASSERT_TRUE(PlanMixedRadixFft(480, plan));
  EXPECT_EQ(plan.FactorCount, 4);
  const int sofar[] = {1, 4, 12, 48}, remain[] = {120, 40, 10, 1};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(plan.Sofar[static_cast<std::size_t>(p)], sofar[p]);
    EXPECT_EQ(plan.Remain[static_cast<std::size_t>(p)], remain[p]);
  }
  EXPECT_EQ(plan.Permutation[479], 479u);
  // The permutation is a permutation.
  std::vector<int> seen(480);
  for (int i = 0; i < 480; ++i)
    ++seen[plan.Permutation[static_cast<std::size_t>(i)]];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 480);

  struct Case {
    std::int64_t N;
    bool Usable;    // all prime factors <= 37
    bool Plannable; // and the length fits a plan
  };
  const Case cases[] = {
      {74, true, true},       {82, false, false},       {41, false, false},    {37 * 37 * 37, true, true},
      {0, false, false},      {-5, false, false},       {1, true, true},       {2, true, true},
      {43 * 2, false, false}, {3 * 1021, false, false}, {1 << 20, true, true}, {0x80000000LL, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.N);
    FftPlan p;
    EXPECT_EQ(PlanMixedRadixFft(c.N, p), c.Plannable);
    EXPECT_EQ(IsUsableFftLength(c.N), c.Usable);
    if (!c.Plannable) {
      EXPECT_EQ(p.Length, 0);
    }
  }
}

// The shared plans: one plan per length however many threads ask for it at once, the same
// tables as a plan made alone, refusals as PlanMixedRadixFft's, and a plan the cache has
// dropped still whole in the hands of whoever holds it.
TEST(RadixFftTest, SharedPlans) {
  auto same = [](const FftPlan &a, const FftPlan &b) {
    return a.Length == b.Length && a.FactorCount == b.FactorCount && a.Radix == b.Radix &&
           a.Permutation == b.Permutation && a.Twiddles == b.Twiddles && a.TwiddleColumns == b.TwiddleColumns &&
           a.Rotation == b.Rotation;
  };
  for (const std::int64_t n : {std::int64_t{1}, std::int64_t{480}, std::int64_t{4 * 29 * 31}, std::int64_t{4096}}) {
    SCOPED_TRACE(n);
    const auto shared = SharedFftPlan(n);
    ASSERT_NE(shared, nullptr);
    FftPlan alone;
    ASSERT_TRUE(PlanMixedRadixFft(n, alone));
    EXPECT_TRUE(same(*shared, alone));
    EXPECT_EQ(SharedFftPlan(n), shared);
  }
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{41}, std::int64_t{0x80000000LL}})
    EXPECT_EQ(SharedFftPlan(n), nullptr) << n;

  // Eight threads asking for a new length together get one plan.
  const std::int64_t length = 2 * 37 * 37;
  std::vector<std::shared_ptr<const FftPlan>> got(8);
  std::vector<std::thread> threads;
  for (auto &g : got)
    threads.emplace_back([&g, length] { g = SharedFftPlan(length); });
  for (auto &t : threads)
    t.join();
  for (const auto &g : got)
    EXPECT_EQ(g, got[0]);

  // More lengths than the cache keeps: the first is dropped from it, not from its holder.
  const auto held = SharedFftPlan(60);
  for (int k = 1; k <= SharedFftPlanCount; ++k)
    ASSERT_NE(SharedFftPlan(60 + 2 * k), nullptr);
  const auto again = SharedFftPlan(60);
  EXPECT_NE(again, held);
  FftPlan alone;
  ASSERT_TRUE(PlanMixedRadixFft(60, alone));
  EXPECT_TRUE(same(*held, alone));
  EXPECT_TRUE(same(*again, alone));

  // Lengths above the cache's limit are made for each caller.
  const std::int64_t longLength = SharedFftPlanMaxLength * 2;
  const auto a = SharedFftPlan(longLength);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Length, longLength);
  EXPECT_NE(SharedFftPlan(longLength), a);
}

TEST(RadixFftTest, ImpulsesAndLengthOne) {
  for (int n : {1, 2, 3, 5, 37, 74, 480, 1369}) {
    SCOPED_TRACE(n);
    FftPlan plan;
    ASSERT_TRUE(PlanMixedRadixFft(n, plan));
    std::vector<double> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n)), ore(re), oim(re);
    re[0] = 1.0;
    MixedRadixFFT(plan, re.data(), im.data(), ore.data(), oim.data());
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(ore[static_cast<std::size_t>(k)], 1.0, 1e-13);
      EXPECT_NEAR(oim[static_cast<std::size_t>(k)], 0.0, 1e-13);
    }
    if (n == 1) {
      re[0] = 3.25;
      im[0] = -7.5;
      MixedRadixFFT(plan, re.data(), im.data(), ore.data(), oim.data());
      EXPECT_EQ(ore[0], 3.25);
      EXPECT_EQ(oim[0], -7.5);
      continue;
    }
    re[0] = 0.0;
    re[1] = 1.0;
    MixedRadixFFT(plan, re.data(), im.data(), ore.data(), oim.data());
    for (int k = 0; k < n; ++k) {
      const double a = -2.0 * std::numbers::pi * k / n;
      EXPECT_NEAR(ore[static_cast<std::size_t>(k)], std::cos(a), 1e-12);
      EXPECT_NEAR(oim[static_cast<std::size_t>(k)], std::sin(a), 1e-12);
    }
  }
}

// Every plannable length up to 2000 and a few large prime powers.
TEST(RadixFftTest, EveryPlannableLengthAgainstLongDoubleDft) {
  for (int n = 1; n <= 2000; ++n)
    if (IsUsableFftLength(n))
      ExpectMatchesNaive(n, static_cast<unsigned>(n));
  for (int n : {1 << 16, 59049, 78125, 16807, 29791, 50653, 28561})
    ExpectMatchesNaive(n, 7);
}

TEST(RadixFftTest, RealInputAndFftw) {
  for (int n : {2, 30, 4104, 4096, 6 * 37 * 29}) {
    SCOPED_TRACE(n);
    const Signal in = RandomSignal(n, 3);
    FftPlan plan;
    ASSERT_TRUE(PlanMixedRadixFft(n, plan));
    std::vector<double> ore(static_cast<std::size_t>(n)), oim(ore);
    MixedRadixFFTReal(plan, in.Re.data(), ore.data(), oim.data());
    // FFTW's complex transform of the same real input.
    fftw_complex *a = fftw_alloc_complex(static_cast<std::size_t>(n));
    fftw_complex *b = fftw_alloc_complex(static_cast<std::size_t>(n));
    fftw_plan p = fftw_plan_dft_1d(n, a, b, FFTW_FORWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; ++i) {
      a[i][0] = in.Re[static_cast<std::size_t>(i)];
      a[i][1] = 0.0;
    }
    fftw_execute(p);
    double peak = 0;
    for (int k = 0; k < n; ++k)
      peak = std::max(peak, std::hypot(b[k][0], b[k][1]));
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(ore[static_cast<std::size_t>(k)], b[k][0], 1e-12 * peak) << k;
      ASSERT_NEAR(oim[static_cast<std::size_t>(k)], b[k][1], 1e-12 * peak) << k;
    }
    fftw_destroy_plan(p);
    fftw_free(a);
    fftw_free(b);
  }
}

// The vector paths give the bits of the plain transform: packed signals lane by lane, and
// one signal with its neighbouring butterflies side by side.
TEST(RadixFftTest, VectorPathsEqualPlainBitForBit) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  auto same = [](const double *a, const double *b, std::size_t n, std::size_t stride, std::size_t lane) {
    for (std::size_t i = 0; i < n; ++i)
      if (std::memcmp(&a[i * stride + lane], &b[i], sizeof(double)) != 0)
        return false;
    return true;
  };
  for (int n : {1, 2, 3, 10, 16, 74, 480, 4104, 37 * 31 * 2, 1000, 7 * 11 * 13 * 4, 4096, 37, 204, 21}) {
    SCOPED_TRACE(n);
    FftPlan plan;
    ASSERT_TRUE(PlanMixedRadixFft(n, plan));
    const std::size_t len = static_cast<std::size_t>(n);
    Signal s[4] = {RandomSignal(n, 11), RandomSignal(n, 12), RandomSignal(n, 13), RandomSignal(n, 14)};
    Signal ref[4];
    ForcePlainPaths(true);
    for (int l = 0; l < 4; ++l)
      ref[l] = Transform(n, s[l]);
    ForcePlainPaths(false);
    // One signal: the two- and four-wide passes, and MixedRadixFFT with vectors allowed.
    const Signal across = Transform(n, s[0]);
    EXPECT_TRUE(same(across.Re.data(), ref[0].Re.data(), len, 1, 0));
    EXPECT_TRUE(same(across.Im.data(), ref[0].Im.data(), len, 1, 0));
    for (int width : {2, 4}) {
      if (width == 4 && !FftFourLanesAvailable())
        continue;
      std::vector<double> re(len), im(len);
      for (std::size_t i = 0; i < len; ++i) {
        re[i] = s[0].Re[plan.Permutation[i]];
        im[i] = s[0].Im[plan.Permutation[i]];
      }
      (width == 2 ? MixedRadixPassesAcross2 : MixedRadixPassesAcross4)(plan, re.data(), im.data());
      EXPECT_TRUE(same(re.data(), ref[0].Re.data(), len, 1, 0)) << width;
      EXPECT_TRUE(same(im.data(), ref[0].Im.data(), len, 1, 0)) << width;
      (width == 2 ? MixedRadixFFTAcross2 : MixedRadixFFTAcross4)(plan, s[0].Re.data(), s[0].Im.data(), re.data(),
                                                                 im.data());
      EXPECT_TRUE(same(re.data(), ref[0].Re.data(), len, 1, 0)) << width;
      EXPECT_TRUE(same(im.data(), ref[0].Im.data(), len, 1, 0)) << width;
    }
    // Two packed signals.
    TAlignedDoubles ri(2 * len), ii(2 * len), ro(2 * len), io(2 * len);
    for (std::size_t i = 0; i < len; ++i)
      for (int l = 0; l < 2; ++l) {
        ri.Data()[2 * i + l] = s[l].Re[i];
        ii.Data()[2 * i + l] = s[l].Im[i];
      }
    MixedRadixFFTSSE2(plan, ri.Data(), ii.Data(), ro.Data(), io.Data());
    for (std::size_t l = 0; l < 2; ++l) {
      EXPECT_TRUE(same(ro.Data(), ref[l].Re.data(), len, 2, l)) << l;
      EXPECT_TRUE(same(io.Data(), ref[l].Im.data(), len, 2, l)) << l;
    }
    // Four lanes.
    if (!FftFourLanesAvailable())
      continue;
    TAlignedDoubles r4(4 * len), i4(4 * len);
    for (std::size_t i = 0; i < len; ++i)
      for (int l = 0; l < 4; ++l) {
        r4.Data()[4 * i + l] = s[l].Re[plan.Permutation[i]];
        i4.Data()[4 * i + l] = s[l].Im[plan.Permutation[i]];
      }
    MixedRadixPasses4(plan, r4.Data(), i4.Data());
    for (std::size_t l = 0; l < 4; ++l) {
      EXPECT_TRUE(same(r4.Data(), ref[l].Re.data(), len, 4, l)) << l;
      EXPECT_TRUE(same(i4.Data(), ref[l].Im.data(), len, 4, l)) << l;
    }
  }
  InitFftSSE2Tables();
  const double *c = FftSSE2Constants();
  EXPECT_EQ(c[0], FftC3_1);
  EXPECT_EQ(c[1], FftC3_1);
  EXPECT_EQ(c[2 * 15 + 1], -1.0);
}

// Radix-2: forward against the DFT, forward then inverse gives L times the input.
TEST(RadixFftTest, Radix2ForwardAndInverse) {
  for (int n : {1, 2, 8, 1000, 1024}) {
    SCOPED_TRACE(n);
    TRadix2Tables t;
    PrepareRadix2Tables(t, n);
    const int len = t.Length;
    EXPECT_EQ(len, n == 1000 ? 1024 : n);
    const Signal in = RandomSignal(len, 5);
    for (int i = 0; i < len; ++i) {
      t.Re[t.BitReverse[static_cast<std::size_t>(i)]] = in.Re[static_cast<std::size_t>(i)];
      t.Im[t.BitReverse[static_cast<std::size_t>(i)]] = in.Im[static_cast<std::size_t>(i)];
    }
    Radix2FFT(t, +1);
    double peak = 0;
    for (int k = 0; k < len; ++k)
      peak = std::max(peak, std::hypot(t.Re[static_cast<std::size_t>(k)], t.Im[static_cast<std::size_t>(k)]));
    const NaiveDft dft(in.Re, in.Im);
    for (int k : {0, len / 2, len - 1, len > 1 ? 1 : 0}) {
      const LComplex x = dft.Bin(k);
      EXPECT_NEAR(t.Re[static_cast<std::size_t>(k)], static_cast<double>(x.real()), 1e-12 * peak);
      EXPECT_NEAR(t.Im[static_cast<std::size_t>(k)], static_cast<double>(x.imag()), 1e-12 * peak);
    }
    std::vector<double> re(t.Re.begin(), t.Re.begin() + len), im(t.Im.begin(), t.Im.begin() + len);
    for (int i = 0; i < len; ++i) {
      t.Re[t.BitReverse[static_cast<std::size_t>(i)]] = re[static_cast<std::size_t>(i)];
      t.Im[t.BitReverse[static_cast<std::size_t>(i)]] = im[static_cast<std::size_t>(i)];
    }
    Radix2FFT(t, -1);
    for (int i = 0; i < len; ++i) {
      EXPECT_NEAR(t.Re[static_cast<std::size_t>(i)], len * in.Re[static_cast<std::size_t>(i)], 1e-12 * len);
      EXPECT_NEAR(t.Im[static_cast<std::size_t>(i)], len * in.Im[static_cast<std::size_t>(i)], 1e-12 * len);
    }
  }
}

// The stage loop runs block by block; every butterfly is the one of the textbook order
// (twiddle by twiddle across the blocks), so the bits are those of that order.
TEST(RadixFftTest, Radix2SameBitsAsTextbookOrder) {
  for (int n : {2, 16, 1000, 4096}) {
    for (int direction : {+1, -1}) {
      SCOPED_TRACE(testing::Message() << n << " " << direction);
      TRadix2Tables t;
      PrepareRadix2Tables(t, n);
      const int len = t.Length;
      const Signal in = RandomSignal(len, 9);
      std::vector<double> re(in.Re.begin(), in.Re.end()), im(in.Im.begin(), in.Im.end());
      const double dir = direction < 0 ? -1.0 : 1.0;
      for (int span = 1; span < len; span *= 2) {
        const int step = len / (2 * span);
        for (int offset = 0; offset < span; ++offset) {
          const double wr = t.Cos[static_cast<std::size_t>(offset) * step];
          const double wi = t.NegSin[static_cast<std::size_t>(offset) * step] * dir;
          for (int k = offset; k < len; k += 2 * span) {
            const std::size_t a = static_cast<std::size_t>(k), b = a + static_cast<std::size_t>(span);
            const double xr = re[b] * wr - im[b] * wi;
            const double xi = re[b] * wi + im[b] * wr;
            re[b] = re[a] - xr;
            im[b] = im[a] - xi;
            re[a] = re[a] + xr;
            im[a] = im[a] + xi;
          }
        }
      }
      std::copy(in.Re.begin(), in.Re.end(), t.Re.begin());
      std::copy(in.Im.begin(), in.Im.end(), t.Im.begin());
      Radix2FFT(t, direction);
      EXPECT_EQ(0, std::memcmp(t.Re.data(), re.data(), re.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(t.Im.data(), im.data(), im.size() * sizeof(double)));
    }
  }
}

// The radix-2 twins: two and four butterflies side by side give the plain loop's bits, for
// lengths shorter than, equal to and longer than the lanes, both directions.
TEST(RadixFftTest, Radix2TwinsGiveThePlainBits) {
  std::vector<int> laneCounts = {2};
  if (__builtin_cpu_supports("avx"))
    laneCounts.push_back(4);
  for (int n : {1, 2, 3, 4, 8, 64, 1000, 4096}) {
    for (int direction : {+1, -1}) {
      TRadix2Tables plain;
      PrepareRadix2Tables(plain, n);
      const int len = plain.Length;
      Signal in = RandomSignal(len, 11);
      // Extreme values in the short lines (in long ones a NaN would hide every other bit): a
      // zero, a huge and a tiny one, a NaN and an infinity.
      const double special[] = {0.0, 1e300, -1e-300, std::nan(""), -INFINITY};
      for (std::size_t i = 0; len <= 8 && i < 5 && i < static_cast<std::size_t>(len); ++i)
        in.Re[(i * 7) % static_cast<std::size_t>(len)] = special[i];
      std::copy(in.Re.begin(), in.Re.end(), plain.Re.begin());
      std::copy(in.Im.begin(), in.Im.end(), plain.Im.begin());
      Radix2FFTLanes(plain, direction, 1);
      for (int lanes : laneCounts) {
        SCOPED_TRACE(testing::Message() << n << " " << direction << " lanes " << lanes);
        TRadix2Tables t;
        PrepareRadix2Tables(t, n);
        std::copy(in.Re.begin(), in.Re.end(), t.Re.begin());
        std::copy(in.Im.begin(), in.Im.end(), t.Im.begin());
        Radix2FFTLanes(t, direction, lanes);
        EXPECT_EQ(0, std::memcmp(t.Re.data(), plain.Re.data(), static_cast<std::size_t>(len) * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(t.Im.data(), plain.Im.data(), static_cast<std::size_t>(len) * sizeof(double)));
      }
    }
  }
}

TEST(RadixFftTest, LinePlansAndContinuation) {
  TFftLine line;
  ASSERT_TRUE(PrepareFftPlan(line, 41, false, true));
  EXPECT_EQ(line.PlanLength, 42);
  EXPECT_EQ(line.Taper.size(), 2u);
  ASSERT_GE(line.InRe.size(), 43u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line.PackedInRe.Data()) % 16, 0u);
  EXPECT_GE(line.PackedOutIm.Size(), 2u * 44u);
  std::vector<double> v(42, 0.0);
  v[0] = 10.0;
  v[40] = 2.0;
  ContinueLine(line, v.data());
  // One continued sample, on the half cosine from the last towards the first.
  EXPECT_NEAR(v[41], 10.0 - 8.0 * (0.5 + 0.5 * std::cos(std::numbers::pi / 4)), 1e-12);
  EXPECT_FALSE(PrepareFftPlan(line, 0, false, false));
  EXPECT_EQ(line.PlanLength, 42);
  ASSERT_TRUE(PrepareFftPlan(line, 105, true, false));
  EXPECT_EQ(line.PlanLength, 108);
}

} // namespace
