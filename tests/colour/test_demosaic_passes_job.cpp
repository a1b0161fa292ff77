// The worker body the driver runs (passes per algorithm, refusals, the astro minimum at the
// barrier) and VNG with red and blue shift maps: displaced samples in pass 1, the ratio
// colour pass, and the same bytes on any worker count.
#include "DemosaicTestSupport.h"

#include "core/NoData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

using namespace quenlith;
using namespace quenlith::test;

namespace {

// The driver's shift map of a size ratio: round(c + (i - c) r - i), kept inside [0, n).
std::vector<std::int32_t> ShiftMap(int n, double ratio) {
  // The map holds offsets, not positions, so the entry for pixel i leads to i + s[i]. With n = 10
  // and ratio 1.2 the centre is 5: pixel 8 gives 5 + 3.6 - 8 = 0.6, rounded to 1, while pixel 0
  // gives -1 and would leave the image.
  std::vector<std::int32_t> s(static_cast<std::size_t>(n));
  const double c = n * 0.5;
  for (int i = 0; i < n; ++i) {
    int v = static_cast<int>(std::nearbyint(c + (i - c) * ratio - i));
    // The two limits pull the offset back so that i + v lands on the first or last pixel. In the
    // example of n = 10 and ratio 1.2, pixel 0 goes from -1 to 0 and pixel 9 from 1 to 0.
    if (i + v < 0)
      v = -i;
    if (i + v >= n)
      v = n - i - 1;
    s[static_cast<std::size_t>(i)] = v;
  }
  return s;
}

// Owns the four offset arrays of one image size: rc and bc have one entry per column, rr and br
// one per row. Red uses its own ratio for both directions, and so does blue.
struct Maps {
  std::vector<std::int32_t> rc, bc, rr, br;
  // The view holds bare pointers into the vectors, so the Maps object has to outlive every job or
  // pass that is given the view.
  TRatioShiftMaps View() const { return {rc.data(), bc.data(), rr.data(), br.data()}; }
  Maps(int w, int h, double red, double blue)
      : rc(ShiftMap(w, red)), bc(ShiftMap(w, blue)), rr(ShiftMap(h, red)), br(ShiftMap(h, blue)) {}
};

// The job works on the planes of run itself, so run must stay alive and a test reads the result
// from it. The extremes are taken from the mosaic as it stands at this call; later changes to the
// samples are not followed.
TDemosaicJob Job(TDemosaicAlgorithm a, MosaicRun &run, const TDemosaicPattern &p, float noise) {
  TDemosaicJob job;
  job.Algorithm = a;
  job.Planes = run.Planes();
  job.Pattern = p;
  job.Noise = noise;
  job.MinValue = *std::min_element(run.m.begin(), run.m.end());
  job.MaxValue = *std::max_element(run.m.begin(), run.m.end());
  return job;
}

int EvenTowardZero(int v) {
  // Integer division drops the remainder toward zero: 3 becomes 2, -3 becomes -2, and 1 and -1
  // become 0. An even step keeps the colour of a 2 x 2 pattern, and a shorter step cannot leave an
  // image the full step stayed in.
  return v / 2 * 2;
}

} // namespace

TEST(DemosaicJob, PassCountsAndRefusals) {
  EXPECT_EQ(DemosaicPassCount(TDemosaicAlgorithm::Linear), 1);
  EXPECT_EQ(DemosaicPassCount(TDemosaicAlgorithm::Vng), 2);
  EXPECT_EQ(DemosaicPassCount(TDemosaicAlgorithm::Astro), 2);
  EXPECT_EQ(DemosaicPassCount(TDemosaicAlgorithm::Kimmel), 4);
  EXPECT_EQ(DemosaicPassCount(static_cast<TDemosaicAlgorithm>(2)), 0); // half size has no worker passes

  const TDemosaicPattern bayer = BayerPatterns()[0];
  const TDemosaicPattern cmyg = Pattern({{3, 4}, {5, 1}});
  MosaicRun run = MakeMosaic(bayer, 12, 10, BusyScene);
  // All cases share one run, so this copy shows a write by a refused pass, whichever case made it.
  const MosaicRun untouched = run;
  struct Case {
    const char *name;
    TDemosaicAlgorithm algorithm;
    bool nonBayer;
    int pass, index, count;
  };
  const Case cases[] = {
      {"pass 0", TDemosaicAlgorithm::Vng, false, 0, 0, 1},
      {"pass beyond the last", TDemosaicAlgorithm::Astro, false, 3, 0, 1},
      {"worker index at the count", TDemosaicAlgorithm::Linear, false, 1, 2, 2},
      {"negative worker index", TDemosaicAlgorithm::Linear, false, 1, -1, 2},
      {"no workers", TDemosaicAlgorithm::Linear, false, 1, 0, 0},
      {"Kimmel without its flag arrays", TDemosaicAlgorithm::Kimmel, false, 1, 0, 1},
      {"VNG on a CMYG pattern", TDemosaicAlgorithm::Vng, true, 1, 0, 1},
      {"astro on a CMYG pattern", TDemosaicAlgorithm::Astro, true, 1, 0, 1},
      {"linear on CMYG without kernels", TDemosaicAlgorithm::Linear, true, 1, 0, 1},
      {"unknown algorithm", static_cast<TDemosaicAlgorithm>(5), false, 1, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TDemosaicJob job = Job(c.algorithm, run, c.nonBayer ? cmyg : bayer, 1);
    TDemosaicWorkerState state;
    EXPECT_FALSE(RunDemosaicPass(job, c.pass, c.index, c.count, state));
    // Only the case without workers also goes through the joined run. For the others the condition
    // yields false and the check passes without a call, since their fault lies in the single pass
    // or is already covered by the line above.
    EXPECT_FALSE(c.count < 1 ? RunDemosaicWorkers(job, c.count) : false);
    EXPECT_EQ(FirstDifference(run, untouched), "");
  }
  // A default job has no planes assigned, and the joined run must refuse it even with a valid
  // worker count.
  TDemosaicJob noPlanes;
  EXPECT_FALSE(RunDemosaicWorkers(noPlanes, 1));
}

TEST(DemosaicJob, WorkersRunTheRoutinesOfEachAlgorithm) {
  // The worker body gives the bytes of the routines called directly; the astro minimum is
  // combined at the barrier, so 3 workers equal one.
  const TDemosaicPattern p = BayerPatterns()[2];
  MosaicRun direct = MakeMosaic(p, 31, 23, BusyScene), viaJob = direct;
  TDemosaicJob job = Job(TDemosaicAlgorithm::Vng, viaJob, p, 2);
  ASSERT_TRUE(RunDemosaicWorkers(job, 3));
  // The direct call needs the same constants as the job: noise 2 as given to Job above, and the
  // extremes the job took from the mosaic.
  const TVngConstants vng = TVngConstants::From(2, job.MinValue, job.MaxValue);
  // Index 0 of 1 covers all rows. Green has to be complete before the colour pass, which works
  // from the green plane.
  VngGreenRows(direct.Planes(), p, vng, 0, 1);
  VngColorPass(direct.Planes(), p, 0, 1, vng.Epsilon);
  EXPECT_EQ(FirstDifference(direct, viaJob), "");

  // Bright lines on a faint sky: the -3 taps undershoot beside them.
  const ColourFn lines = [](int x, int y) {
    // Every seventh row and column is bright: red 3020, green 2420 and blue 1520 there, against 20
    // elsewhere. The lowest mosaic sample is therefore 20, and a lower AstroMinimum can only come
    // from the filter.
    const float s = (x % 7 == 0 || y % 7 == 0) ? 3000.0f : 0.0f;
    return Rgb{20 + s, 20 + 0.8f * s, 20 + 0.5f * s};
  };
  MosaicRun astroOne = MakeMosaic(p, 31, 23, lines), astroThree = astroOne;
  TDemosaicJob one = Job(TDemosaicAlgorithm::Astro, astroOne, p, 2);
  TDemosaicJob three = Job(TDemosaicAlgorithm::Astro, astroThree, p, 2);
  ASSERT_TRUE(RunDemosaicWorkers(one, 1));
  ASSERT_TRUE(RunDemosaicWorkers(three, 3));
  EXPECT_LT(one.AstroMinimum, one.MinValue); // the kernel undershoots beside the stars
  // Exact equality is right here: a minimum does not depend on how the rows were split or in which
  // order the workers' values are combined.
  EXPECT_EQ(one.AstroMinimum, three.AstroMinimum);
  EXPECT_EQ(FirstDifference(astroOne, astroThree), "");

  // A CMY mosaic through the generic kernel of the job.
  const TDemosaicPattern cmy = Pattern({{3, 4}, {5, 3}});
  const TLinearKernels kernels = BuildLinearKernels(cmy);
  MosaicRun a = MakeMosaic(cmy, 17, 13, [](int x, int y) { return Rgb{10.0f + x, 20.0f + y, 30.0f + x - y}; });
  MosaicRun b = a;
  TDemosaicJob linear = Job(TDemosaicAlgorithm::Linear, a, cmy, 1);
  // The job keeps a pointer to the kernels, so they have to live until the run has ended.
  linear.Kernels = &kernels;
  linear.RMul = 2;
  ASSERT_TRUE(RunDemosaicWorkers(linear, 4));
  // The factor 2 repeats the job's RMul; without it the red planes would differ by that factor.
  LinearInterpolationRows(b.Planes(), cmy, &kernels, 2, 1, 0, 1);
  EXPECT_EQ(FirstDifference(a, b), "");
  // The scene is linear in x and y, so interpolation inside the image gives back its values. At
  // (8, 6) red is 10 + 8 = 18, doubled by RMul to 36, green is 20 + 6 = 26 and blue is 30 + 8 - 6
  // = 32.
  EXPECT_NEAR(a.At(a.r, 8, 6), 2 * 18.0f, 1e-3f);
  EXPECT_NEAR(a.At(a.g, 8, 6), 26.0f, 1e-3f);
  EXPECT_NEAR(a.At(a.b, 8, 6), 32.0f, 1e-3f);
}

TEST(DemosaicJob, StopFlagEndsTheRowsAtOnce) {
  const TDemosaicPattern p = BayerPatterns()[0];
  MosaicRun run = MakeMosaic(p, 20, 20, BusyScene);
  const MosaicRun before = run;
  // The flag is set before any pass starts, so not even a first row may be written. A stopped pass
  // still returns true: stopping is not a refusal, and false is left for jobs that cannot run.
  const std::atomic<bool> stop{true};
  for (TDemosaicAlgorithm a : {TDemosaicAlgorithm::Linear, TDemosaicAlgorithm::Vng, TDemosaicAlgorithm::Astro}) {
    TDemosaicJob job = Job(a, run, p, 1);
    TDemosaicWorkerState state;
    for (int pass = 1; pass <= DemosaicPassCount(a); ++pass)
      EXPECT_TRUE(RunDemosaicPass(job, pass, 0, 1, state, &stop));
  }
  // Kimmel is refused without its flag arrays, so it needs one byte per row and one per pixel, 20
  // and 20 * 20, to get as far as the stop flag.
  std::vector<std::uint8_t> rows(20), pixels(400);
  TDemosaicJob kimmel = Job(TDemosaicAlgorithm::Kimmel, run, p, 1);
  kimmel.Kimmel = {rows.data(), pixels.data()};
  TDemosaicWorkerState state;
  for (int pass = 1; pass <= 4; ++pass)
    EXPECT_TRUE(RunDemosaicPass(kimmel, pass, 0, 1, state, &stop));
  EXPECT_EQ(FirstDifference(run, before), "");
}

TEST(DemosaicVngShifts, ZeroShiftsGiveThePlainGreen) {
  for (const TDemosaicPattern &p : BayerPatterns()) {
    MosaicRun plain = MakeMosaic(p, 23, 17, BusyScene), shifted = plain;
    // With ratio 1 the formula gives c + (i - c) - i = 0 for every pixel, so the maps exist but
    // hold only zeros.
    const Maps zero(23, 17, 1.0, 1.0);
    const TRatioShiftMaps maps = zero.View();
    const TVngConstants k = TVngConstants::From(1, 0, 8000);
    VngGreenRows(plain.Planes(), p, k, 0, 1);
    // Passing the maps is the only difference between the two calls, so a mismatch comes from the
    // handling of shifts and not from the filter.
    VngGreenRows(shifted.Planes(), p, k, 0, 1, &maps);
    EXPECT_EQ(FirstDifference(plain, shifted), "");
  }
}

TEST(DemosaicVngShifts, RedAndBlueSamplesAreReadAtTheirDisplacedPlaces) {
  // The same green as the plain pass on a mosaic whose red and blue samples were moved by
  // the shifts cut to even numbers beforehand.
  for (const TDemosaicPattern &p : BayerPatterns())
    for (auto ratios : {std::pair{1.1, 0.93}, std::pair{0.8, 1.25}}) {
      const int w = 40, h = 30;
      const Maps maps(w, h, ratios.first, ratios.second);
      MosaicRun shifted = MakeMosaic(p, w, h, BusyScene), moved = shifted;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Only codes 0 and 2 have shift maps. Green samples stay where they are in both mosaics.
          const int code = p.CodeAt(x, y);
          if (code != 0 && code != 2)
            continue;
          const auto &cm = code == 0 ? maps.rc : maps.bc;
          const auto &rm = code == 0 ? maps.rr : maps.br;
          // At width 40 and ratio 0.8, column 5 has the offset 20 - 12 - 5 = 3. It is cut to 2, so
          // the sample comes from column 7, which has the same colour as column 5.
          const int sx = x + EvenTowardZero(cm[std::size_t(x)]), sy = y + EvenTowardZero(rm[std::size_t(y)]);
          // The source is the unmoved mosaic. Reading from moved.m would pick up samples that this
          // loop has already replaced.
          moved.m[std::size_t(y) * w + x] = shifted.At(shifted.m, sx, sy);
        }
      const TVngConstants k = TVngConstants::From(1, 0, 8000);
      const TRatioShiftMaps view = maps.View();
      VngGreenRows(shifted.Planes(), p, k, 0, 1, &view);
      VngGreenRows(moved.Planes(), p, k, 0, 1);
      // Only green is compared, because the two mosaics differ by design. Both green planes were
      // equal before the passes, as moved was copied before its samples changed.
      EXPECT_TRUE(SameBytes(shifted.g, moved.g));
      EXPECT_FALSE(SameBytes(shifted.g, MakeMosaic(p, w, h, BusyScene).g)); // the pass did write
    }
}

TEST(DemosaicVngShifts, RatioColourPassFollowsItsFormula) {
  const TDemosaicPattern p = BayerPatterns()[1];
  const int w = 19, h = 14;
  const Maps maps(w, h, 1.2, 0.85);
  MosaicRun run = MakeMosaic(p, w, h, BusyScene);
  for (std::size_t i = 0; i < run.g.size(); ++i)
    run.g[i] = run.m[i] * 0.9f + float(i % 5); // a finished green plane
  // The copy is taken after the green plane is filled and before the pass runs, so the check below
  // reads the inputs and never the pass's own output.
  MosaicRun ref = run;
  const float eps = 0.4f;
  const TRatioShiftMaps view = maps.View();
  VngRatioColourRows(run.Planes(), p, view, 0, 1, eps);
  // Positions here are x minus the offset, which the limits in ShiftMap do not cover. For blue at
  // column 0 the offset is 9.5 - 8.075 = 1.425, rounded to 1, so the read at -1 is brought back to
  // column 0.
  const auto G = [&](int x, int y) { return ref.At(ref.g, std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float gr = G(x - maps.rc[std::size_t(x)], y - maps.rr[std::size_t(y)]);
      const float gb = G(x - maps.bc[std::size_t(x)], y - maps.br[std::size_t(y)]);
      float sr = 0, wr = 0, sb = 0, wb = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int px = x + dx, py = y + dy;
          if (px < 0 || py < 0 || px >= w || py >= h || (std::abs(dy) == 2 && std::abs(dx) == 2))
            continue; // outside, or a corner of the window
          const int code = p.CodeAt(px, py);
          if (code == 0) {
            const float gp = G(px - maps.rc[std::size_t(px)], py - maps.rr[std::size_t(py)]);
            // The weight falls with the difference in green between the two places. Equal greens
            // give 1 / 0.4 squared = 6.25, a difference of 1.6 gives 1 / 2 squared = 0.25. The
            // added eps keeps the division away from zero.
            const float d = std::fabs(gr - gp) + eps;
            const float wp = 1.0f / (d * d);
            sr += wp * (ref.At(ref.m, px, py) - gp);
            wr += wp;
          } else if (code == 2) {
            const float gp = G(px - maps.bc[std::size_t(px)], py - maps.br[std::size_t(py)]);
            const float d = std::fabs(gb - gp) + eps;
            const float wp = 1.0f / (d * d);
            sb += wp * (ref.At(ref.m, px, py) - gp);
            wb += wp;
          }
        }
      // The comparison is exact, so the loop above must add the samples in this order and in
      // float; another order could change the last bit. The lower limit on the weight sum avoids 0
      // / 0 and leaves the shifted green when no sample was found.
      ASSERT_EQ(run.At(run.r, x, y), sr / std::max(wr, 1e-20f) + gr) << x << "," << y;
      ASSERT_EQ(run.At(run.b, x, y), sb / std::max(wb, 1e-20f) + gb) << x << "," << y;
    }
}

TEST(DemosaicVngShifts, FlatMosaicStaysFlatAndAnyWorkerCountGivesTheSameBytes) {
  for (const TDemosaicPattern &p : BayerPatterns()) {
    const Maps flatMaps(16, 12, 1.3, 0.7);
    MosaicRun flat = MakeMosaic(p, 16, 12, [](int, int) { return Rgb{900, 900, 900}; });
    TDemosaicJob job = Job(TDemosaicAlgorithm::Vng, flat, p, 1);
    const TRatioShiftMaps flatView = flatMaps.View();
    // The job stores the address of the view, which in turn points into flatMaps, so both must
    // outlive the run.
    job.Shifts = &flatView;
    ASSERT_TRUE(RunDemosaicWorkers(job, 2));
    // With equal samples every colour minus green difference is zero, so strong shifts of 1.3 and
    // 0.7 may not bring in any structure, at the edges either.
    for (const auto *plane : {&flat.r, &flat.g, &flat.b})
      for (float v : *plane)
        ASSERT_FLOAT_EQ(v, 900.0f);

    for (auto size : {std::pair{6, 6}, std::pair{9, 7}, std::pair{33, 25}}) {
      const Maps maps(size.first, size.second, 1.07, 0.96);
      const TRatioShiftMaps view = maps.View();
      MosaicRun one = MakeMosaic(p, size.first, size.second, BusyScene);
      TDemosaicJob j1 = Job(TDemosaicAlgorithm::Vng, one, p, 1);
      j1.Shifts = &view;
      ASSERT_TRUE(RunDemosaicWorkers(j1, 1));
      for (int workers : {2, 3, 4}) {
        // Each worker count starts from a fresh mosaic, because a run overwrites the planes it
        // works on.
        MosaicRun many = MakeMosaic(p, size.first, size.second, BusyScene);
        TDemosaicJob jn = Job(TDemosaicAlgorithm::Vng, many, p, 1);
        jn.Shifts = &view;
        ASSERT_TRUE(RunDemosaicWorkers(jn, workers));
        ASSERT_EQ(FirstDifference(one, many), "") << workers;
      }
    }
  }
}

TEST(DemosaicVngShifts, MapsPointingOutsideTheImageAreNotFollowed) {
  // A map a caller got wrong (shifts far outside) reads nothing outside the planes
  // (sanitizer build) and gives finite values.
  const TDemosaicPattern p = BayerPatterns()[0];
  MosaicRun run = MakeMosaic(p, 10, 8, BusyScene);
  // Each column offset points 1000 to the right and each row offset 1000 up, far past the 10 x 8
  // image, so no pixel has a usable shift.
  std::vector<std::int32_t> wild(10, 1000), wildRows(8, -1000);
  const TRatioShiftMaps maps{wild.data(), wild.data(), wildRows.data(), wildRows.data()};
  TDemosaicJob job = Job(TDemosaicAlgorithm::Vng, run, p, 1);
  job.Shifts = &maps;
  ASSERT_TRUE(RunDemosaicWorkers(job, 2));
  for (const auto *plane : {&run.r, &run.g, &run.b})
    for (float v : *plane)
      ASSERT_TRUE(std::isfinite(v));
}

namespace {

// The driver's pass controller, polling every millisecond: a pass is allowed when every
// worker has finished the one before (or ended); Kimmel's fourth pass goes to worker 0 only;
// the astro minima are combined before pass 2.
void RunWithController(TDemosaicJob &job, int workers) {
  // Both vectors get their full size before a thread starts and are not resized after that, since
  // the threads hold references to their elements.
  std::vector<TDemosaicBarrier> barriers(static_cast<std::size_t>(workers));
  std::vector<TDemosaicWorkerState> states(static_cast<std::size_t>(workers));
  for (auto &s : states)
    s.AstroMinimum = job.MinValue;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back(
        [&, i] { DemosaicWorkerExecute(job, i, workers, states[std::size_t(i)], barriers[std::size_t(i)]); });
  const int passes = DemosaicPassCount(job.Algorithm);
  // Pass 1 needs no store from here. The loop begins by waiting for it, and only pass 2 and later
  // are released below.
  for (int pass = 1;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool busy = false;
    // Before the last pass a worker counts as ready once DonePass has reached the current pass. In
    // the last pass only Finished counts. The minima below are read without a lock, so they may be
    // touched only after this check.
    for (const auto &b : barriers)
      busy = busy || (!b.Finished.load(std::memory_order_acquire) &&
                      (pass >= passes || b.DonePass.load(std::memory_order_acquire) < pass));
    if (busy)
      continue;
    // The combined minimum has to be in the job before AllowedPass is raised, as the workers start
    // pass 2 as soon as they see that store.
    if (job.Algorithm == TDemosaicAlgorithm::Astro && pass == 1) {
      job.AstroMinimum = job.MinValue;
      for (const auto &s : states)
        job.AstroMinimum = std::min(job.AstroMinimum, s.AstroMinimum);
    }
    ++pass;
    // For Kimmel's pass 4 the workers other than 0 receive 5, one beyond the last pass, so they
    // end without taking part. The release order makes the job's new minimum visible to a worker
    // that reads the value with acquire.
    for (int i = 0; i < workers; ++i)
      barriers[std::size_t(i)].AllowedPass.store(
          job.Algorithm == TDemosaicAlgorithm::Kimmel && pass == 4 ? (i == 0 ? 4 : 5) : pass,
          std::memory_order_release);
    if (pass > passes)
      break;
  }
  for (auto &t : threads)
    t.join();
  // DonePass ends at 10, above every pass number, so a controller that compares it with a pass
  // never waits for a worker that has ended.
  for (const auto &b : barriers) {
    EXPECT_TRUE(b.Finished.load());
    EXPECT_EQ(b.DonePass.load(), 10);
    EXPECT_FALSE(b.Error);
  }
}

} // namespace

TEST(DemosaicJob, WorkerBodyBehindTheBarrierGivesTheBytesOfTheJoinedRun) {
  const TDemosaicPattern p = BayerPatterns()[3];
  for (TDemosaicAlgorithm a :
       {TDemosaicAlgorithm::Linear, TDemosaicAlgorithm::Vng, TDemosaicAlgorithm::Astro, TDemosaicAlgorithm::Kimmel})
    for (int workers : {1, 2, 4}) {
      SCOPED_TRACE("algorithm " + std::to_string(int(a)) + ", " + std::to_string(workers) + " workers");
      MosaicRun joined = MakeMosaic(p, 29, 21, BusyScene), barrier = joined;
      std::vector<std::uint8_t> rows1(21), pixels1(29 * 21), rows2(21), pixels2(29 * 21);
      // Each job has its own flag arrays, so marks left by the joined run cannot influence the run
      // behind the barrier.
      TDemosaicJob j1 = Job(a, joined, p, 3), j2 = Job(a, barrier, p, 3);
      j1.Kimmel = {rows1.data(), pixels1.data()};
      j2.Kimmel = {rows2.data(), pixels2.data()};
      ASSERT_TRUE(RunDemosaicWorkers(j1, 1));
      RunWithController(j2, workers);
      EXPECT_EQ(FirstDifference(joined, barrier), "");
    }
}

TEST(DemosaicJob, TerminatedWorkerEndsWithItsFlagsSet) {
  const TDemosaicPattern p = BayerPatterns()[0];
  MosaicRun run = MakeMosaic(p, 20, 16, BusyScene);
  const MosaicRun before = run;
  TDemosaicJob job = Job(TDemosaicAlgorithm::Vng, run, p, 1);
  TDemosaicWorkerState state;
  TDemosaicBarrier barrier;
  // Set before the body is entered, so it has to leave without running pass 1. The call is made on
  // this thread and would hang the test if it waited for a controller.
  barrier.Terminate = true;
  DemosaicWorkerExecute(job, 0, 1, state, barrier);
  EXPECT_TRUE(barrier.Finished.load());
  EXPECT_EQ(barrier.DonePass.load(), 10);
  EXPECT_EQ(FirstDifference(run, before), "");
  // Told to end while it waits after pass 1: it leaves the wait and skips pass 2.
  TDemosaicBarrier waiting;
  std::thread worker([&] { DemosaicWorkerExecute(job, 0, 1, state, waiting); });
  // Nobody raises AllowedPass for this barrier, so DonePass stays at 1 and the worker stays in its
  // wait.
  while (waiting.DonePass.load(std::memory_order_acquire) != 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The planes can be copied while the thread is alive only because it is waiting and writes
  // nothing.
  const MosaicRun afterPass1 = run;
  waiting.Terminate = true;
  worker.join();
  EXPECT_EQ(waiting.DonePass.load(), 10);
  EXPECT_EQ(FirstDifference(run, afterPass1), "");
  // Pass 1 must have changed the planes, or the comparison before it would prove nothing about
  // pass 2.
  EXPECT_NE(FirstDifference(run, before), "");
}
