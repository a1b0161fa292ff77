#pragma once
// Whole-image loops over row ranges on every core.
//
// ParallelRows cuts the rows [begin, end) into bands and runs body(first, end) for each
// band on a persistent pool of worker threads, the calling thread included. The band
// boundaries depend on the row count and the grain only, never on the number of workers
// or on timing; so a loop whose bands write only their own output rows, and a reduction
// whose per-band partials are combined in band order (ParallelReduceRows), give the same
// bits on 1 or 64 workers.
//
// The pool has as many workers as the "Multicores" option and the processors this process
// may run on allow (one when the option is off). A call from inside a band, or from a second thread while
// the pool is busy, runs its bands on the calling thread: same bands, same results.
// A stop flag, when given, is read before each band; once it is set the remaining bands
// are skipped and the call returns false. An exception thrown by a band is rethrown to the
// caller after every band already started has ended; the remaining bands are skipped.
// The hot path allocates nothing: the body is passed by reference, not copied.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenlith {

// Most bands one call makes. Enough to balance 8-16 cores on uneven rows.
inline constexpr int MaxRowBands = 64;

struct TRowBands {
  int Begin = 0;
  int End = 0;
  int Count = 0;  // number of bands (0 for an empty range)
  int Height = 0; // rows of every band but the last
  int BandBegin(int band) const { return Begin + band * Height; }
  int BandEnd(int band) const {
    const long long e = static_cast<long long>(Begin) + static_cast<long long>(band + 1) * Height;
    return e < End ? static_cast<int>(e) : End;
  }
};

// The bands of [begin, end): at least grain rows each (grain < 1 counts as 1), at most
// MaxRowBands of them. An empty or reversed range gives no band.
TRowBands SplitRows(int begin, int end, int grain = 1);

// Processors this process may run on: those of its affinity mask (taskset, a cpuset),
// limited by a CPU quota of its cgroup (a container's --cpus), at least 1. The mask is
// read on every call (it may change while the program runs), the quota once.
int UsableProcessorCount();

// The processors a cgroup CPU quota allows, rounded up: from cgroup v2's cpu.max text
// ("quota period" or "max period"), or from v1's cpu.cfs_quota_us and cpu.cfs_period_us
// texts. 0 when there is no quota or a text does not parse.
int CpuQuotaProcessors(std::string_view cpuMax);
int CpuQuotaProcessors(std::string_view quotaUs, std::string_view periodUs);

// Workers the pool runs bands on (the calling thread counts as one).
int ParallelWorkerCount();
// Sets the number of workers (tests and benchmarks compare 1, 2 and many; the settings
// apply "Multicores" through ApplyMultiCoreOption). n < 1 means the default: the
// environment variable QUENLITH_WORKERS when it holds a positive count (benchmarks and
// engine-only programs choose with it), else the usable processors when UseMultiCore is
// set, else 1. Not while a loop runs.
void SetParallelWorkerCount(int n);

namespace detail {
using BandFn = void (*)(void *context, int band, int first, int end);
// Runs fn for each band of bands; false when stop was set before all bands ran.
bool RunBands(const TRowBands &bands, BandFn fn, void *context, const std::atomic<bool> *stop);
} // namespace detail

// body(first, end) for every band of [begin, end). False when stop ended it early.
template <class Body>
bool ParallelRows(int begin, int end, Body &&body, int grain = 1, const std::atomic<bool> *stop = nullptr) {
  using B = std::remove_reference_t<Body>;
  const TRowBands bands = SplitRows(begin, end, grain);
  return detail::RunBands(
      bands, [](void *ctx, int, int first, int last) { (*static_cast<B *>(ctx))(first, last); },
      const_cast<void *>(static_cast<const void *>(&body)), stop);
}

// Reduction over bands: each band starts from a copy of init, body(first, end, partial)
// adds its rows to it, and combine(total, partial) folds the partials in band order
// (total starts as init). When stop ended the loop early, *stopped is set (if given) and
// the result holds the bands that ran.
template <class T, class Body, class Combine>
T ParallelReduceRows(int begin, int end, const T &init, Body &&body, Combine &&combine, int grain = 1,
                     const std::atomic<bool> *stop = nullptr, bool *stopped = nullptr) {
  const TRowBands bands = SplitRows(begin, end, grain);
  // Each partial on cache lines of its own: bands that update theirs row by row do not
  // contend for a line (and a bool stays a bool, not a bit of a shared word).
  struct alignas(64) Partial {
    T Value;
    bool Ran = false;
  };
  std::vector<Partial> partials(static_cast<std::size_t>(bands.Count), Partial{init});
  struct Context {
    std::remove_reference_t<Body> *Fn;
    std::vector<Partial> *Partials;
  } context{&body, &partials};
  const bool complete = detail::RunBands(
      bands,
      [](void *ctx, int band, int first, int last) {
        auto &c = *static_cast<Context *>(ctx);
        Partial &partial = (*c.Partials)[static_cast<std::size_t>(band)];
        (*c.Fn)(first, last, partial.Value);
        partial.Ran = true;
      },
      &context, stop);
  if (stopped)
    *stopped = !complete;
  T total = init;
  for (const Partial &partial : partials)
    if (partial.Ran)
      combine(total, partial.Value);
  return total;
}

} // namespace quenlith
