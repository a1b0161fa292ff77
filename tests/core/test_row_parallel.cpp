// The row-parallel helper: band boundaries, every row once, identical results on any
// number of workers, exceptions, stop flags, nested and concurrent loops.
#include "core/RowParallel.h"

#include "core/Cpu.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quenlith;

namespace {

// Restores the default worker count after a test.
struct Workers {
  // Keep the guard in a named variable: a temporary would be destroyed at the end of its statement
  // and put the default back before the loop runs.
  explicit Workers(int n) { SetParallelWorkerCount(n); }
  // Zero selects the default, not the count that was set before, so an inner guard would not give
  // back the count of an outer one.
  ~Workers() { SetParallelWorkerCount(0); }
};

// With 1 in front, the first result of the reduction test comes from a single worker and serves as
// the reference for the larger counts.
constexpr int WorkerCounts[] = {1, 2, 3, 8};

} // namespace

TEST(RowBands, SplitDependsOnRowsAndGrainOnly) {
  struct Case {
    const char *name;
    int begin, end, grain;
    int count;
  };
  // An empty or reversed range gives no band, and a negative grain acts like 1. With grain 16, 100
  // rows give 6 bands; 6 times 16 is only 96, so a band may hold more rows than the grain.
  const Case cases[] = {
      {"empty", 5, 5, 1, 0},
      {"reversed", 9, 3, 1, 0},
      {"one row", 0, 1, 1, 1},
      {"fewer rows than bands", 0, 7, 1, 7},
      {"grain larger than rows", 0, 7, 100, 1},
      {"many rows", 0, 4000, 1, MaxRowBands},
      {"grain 16", 0, 100, 16, 6},
      {"negative grain", 0, 3, -4, 3},
      // 65 rows do not fit 64 bands of one row: bands of two rows, the last of one.
      {"offset range", 10, 75, 1, 33},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TRowBands b = SplitRows(c.begin, c.end, c.grain);
    EXPECT_EQ(b.Count, c.count);
    // The bands tile the range without gaps or empty bands.
    int next = c.begin;
    // Each band must begin where the previous one ended, starting at the range's own begin. A gap,
    // an overlap or an empty band therefore fails at the band where it occurs.
    for (int k = 0; k < b.Count; ++k) {
      EXPECT_EQ(b.BandBegin(k), next);
      EXPECT_LT(b.BandBegin(k), b.BandEnd(k));
      next = b.BandEnd(k);
    }
    // Without bands, next is still the begin. For the reversed range that is 9 while the end is 3,
    // so the comparison holds only when there is a band.
    if (b.Count > 0) {
      EXPECT_EQ(next, c.end);
    }
  }
}

TEST(RowParallel, EveryRowExactlyOnce) {
  for (int workers : WorkerCounts) {
    Workers w(workers);
    // Zero rows must still report a complete loop. 63, 64 and 65 lie around the number of bands,
    // where the split changes from one row per band to two.
    for (int rows : {0, 1, 2, 7, 63, 64, 65, 1000, 4097}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, " << rows << " rows");
      // The range starts at 3 and the vector has six extra cells, so three cells on either side
      // reveal a write outside the range. The counters are atomic so that two threads visiting the
      // same row are both counted.
      std::vector<std::atomic<int>> visits(static_cast<std::size_t>(rows) + 6);
      EXPECT_TRUE(ParallelRows(3, 3 + rows, [&](int first, int end) {
        for (int y = first; y < end; ++y)
          visits[static_cast<std::size_t>(y)].fetch_add(1);
      }));
      // With two rows, cells 3 and 4 must hold 1, and cells 0 to 2 and 5 to 7 must stay 0.
      for (int y = 0; y < rows + 6; ++y)
        EXPECT_EQ(visits[static_cast<std::size_t>(y)].load(), (y >= 3 && y < 3 + rows) ? 1 : 0) << "row " << y;
    }
  }
}

TEST(RowParallel, ReductionGivesTheSameBitsOnAnyWorkerCount) {
  // Float sums depend on the order of additions: equal bits show a fixed band order.
  std::mt19937 rng(7);
  // Values of both signs and very different sizes make the rounding of a sum sensitive to the
  // order of its additions.
  std::uniform_real_distribution<float> value(-1e6f, 1e6f);
  const int rows = 3001, width = 37;
  std::vector<float> plane(static_cast<std::size_t>(rows) * width);
  for (float &v : plane)
    v = value(rng);
  // Each call adds only to the partial it is handed, so the bands share nothing that is written.
  // The partials are joined by add, whose order decides the last bits.
  const auto sumRows = [&](int first, int end, float &partial) {
    for (int y = first; y < end; ++y)
      for (int x = 0; x < width; ++x)
        partial += plane[static_cast<std::size_t>(y) * width + x];
  };
  const auto add = [](float &total, const float &partial) { total += partial; };
  std::vector<float> results;
  for (int workers : WorkerCounts) {
    Workers w(workers);
    // Repeating with the same worker count catches a result that depends on which thread finishes
    // first.
    for (int repeat = 0; repeat < 3; ++repeat)
      results.push_back(ParallelReduceRows(0, rows, 0.0f, sumRows, add));
  }
  // Comparing the bytes is stricter than ==, which would take 0.0 and -0.0 as equal.
  for (float r : results)
    EXPECT_EQ(std::memcmp(&r, &results.front(), sizeof r), 0);
}

TEST(RowParallel, AnExceptionInABandReachesTheCallerAndThePoolGoesOn) {
  for (int workers : WorkerCounts) {
    Workers w(workers);
    SCOPED_TRACE(workers);
    EXPECT_THROW(ParallelRows(0, 500,
                              [](int first, int end) {
                                // The bands tile the range, so exactly one of them contains row
                                // 250 and throws, however the 500 rows are split.
                                if (first <= 250 && 250 < end)
                                  throw std::runtime_error("band failed");
                              }),
                 std::runtime_error);
    // A second loop with the same worker count must run in full: the exception may leave behind
    // neither a stopped loop nor a pending error.
    std::atomic<int> rows{0};
    EXPECT_TRUE(ParallelRows(0, 500, [&](int first, int end) { rows += end - first; }));
    EXPECT_EQ(rows.load(), 500);
  }
}

TEST(RowParallel, AStopFlagEndsTheLoopBetweenBands) {
  for (int workers : WorkerCounts) {
    Workers w(workers);
    SCOPED_TRACE(workers);
    std::atomic<bool> stop{false};
    std::atomic<int> bands{0};
    const bool complete = ParallelRows(
        0, 6400,
        [&](int, int) {
          // The increment is atomic, so exactly one band sees the value 3 and sets the flag,
          // whichever thread runs it.
          if (++bands == 3)
            stop = true;
        },
        1, &stop);
    EXPECT_FALSE(complete);
    // Bands already running on other workers may still finish after the flag is set, so the count
    // can exceed 3. Only the full number of bands is ruled out.
    EXPECT_LT(bands.load(), MaxRowBands);

    // A flag set beforehand runs nothing; the reduction says it stopped.
    bool stopped = false;
    // The flag is still set from the loop above, so the sum must remain at its start value.
    const int sum = ParallelReduceRows(
        0, 100, 0, [](int first, int end, int &p) { p += end - first; }, [](int &t, const int &p) { t += p; }, 1, &stop,
        &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(sum, 0);
    // Here stopped enters as true and must come back false: the reduction has to write it for a
    // complete run as well.
    stop = false;
    EXPECT_EQ(ParallelReduceRows(
                  0, 100, 0, [](int first, int end, int &p) { p += end - first; }, [](int &t, const int &p) { t += p; },
                  1, &stop, &stopped),
              100);
    EXPECT_FALSE(stopped);
  }
}

TEST(RowParallel, NestedAndConcurrentLoopsComplete) {
  Workers w(4);
  // A loop inside a band runs on that band's thread.
  std::atomic<long long> cells{0};
  // The outer loop covers 40 rows with 30 inner rows each, 1200 in all. If an inner loop waited
  // for workers that the outer loop keeps busy, this test would hang rather than fail.
  ParallelRows(0, 40, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      ParallelRows(0, 30, [&](int a, int b) { cells += b - a; });
  });
  EXPECT_EQ(cells.load(), 40 * 30);

  // Two threads at once: one gets the pool, the other runs its bands itself.
  std::vector<long long> totals(2);
  // Each thread adds only to its own element of totals, and the elements are read after the joins,
  // so no lock or atomic is needed. The index t is captured by value because the loop goes on
  // changing it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // Fifty short loops per thread make it likely that the two threads really meet.
      for (int repeat = 0; repeat < 50; ++repeat)
        totals[static_cast<std::size_t>(t)] += ParallelReduceRows(
            0, 1000, 0LL, [](int first, int end, long long &p) { p += end - first; },
            [](long long &total, const long long &p) { total += p; });
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(totals[0], 50 * 1000);
  EXPECT_EQ(totals[1], 50 * 1000);
}

TEST(WorkerCount, CpuQuotaTexts) {
  struct Case {
    const char *name;
    const char *v2;
    // The same limit as two separate texts; a quota of -1 corresponds to "max" in the single text.
    const char *quota, *period; // v1
    int processors;
  };
  // The result is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, while
  // 0.5 gives 1. Zero means that no limit is known, which covers "max", unreadable text and a
  // period of 0.
  const Case cases[] = {
      {"no limit", "max 100000", "-1", "100000", 0},
      {"two processors", "200000 100000", "200000", "100000", 2},
      {"a part rounds up", "150000 100000", "150000", "100000", 2},
      {"less than one", "50000 100000", "50000", "100000", 1},
      {"line end", "400000 100000\n", "400000\n", "100000\n", 4},
      {"empty", "", "", "", 0},
      {"garbage", "lots often", "lots", "often", 0},
      {"zero period", "100000 0", "100000", "0", 0},
      {"trailing text", "100000 100000x", "100000x", "100000", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CpuQuotaProcessors(c.v2), c.processors);
    EXPECT_EQ(CpuQuotaProcessors(c.quota, c.period), c.processors);
  }
}

TEST(WorkerCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  const int all = UsableProcessorCount();
  EXPECT_GE(all, 1);
  // Only an upper bound is checked: the usable count may be smaller than the mask, but not larger.
  EXPECT_LE(all, CPU_COUNT(&saved));
  // The first processor of the mask alone: one worker, as under `taskset -c N`.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Both counts are taken while the mask is narrow and compared after it has been restored.
  // UseMultiCore is switched on in between, so that a count of 1 comes from the mask and not from
  // the switch.
  const int pinned = UsableProcessorCount();
  const bool multi = UseMultiCore;
  UseMultiCore = true;
  const int workers = ParallelWorkerCount();
  UseMultiCore = multi;
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(pinned, 1);
  // The environment variable may set a worker count of its own, so the expectation applies only
  // without it.
  if (!std::getenv("QUENLITH_WORKERS")) {
    EXPECT_EQ(workers, 1);
  }
  // The count must grow back with the mask; a value remembered from the pinned state would fail
  // here.
  EXPECT_EQ(UsableProcessorCount(), all);
}
