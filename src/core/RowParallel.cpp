/*
 * Splits a row range into bands and runs a function on each, on a thread pool or on the calling
 * thread. SplitRows derives the bands from range and grain alone, so they do not depend on the
 * number of workers. RunBands falls back to RunSerially for nested or competing loops; otherwise
 * it gives the pool a Job, from which the threads draw band numbers through a shared counter. The
 * worker count comes from the override, else the environment variable, else the processors left by
 * affinity mask and cgroup quota.
 */
#include "core/RowParallel.h"

#include "core/Cpu.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace quenlith {

TRowBands SplitRows(int begin, int end, int grain) {
  TRowBands bands;
  bands.Begin = begin;
  bands.End = end;
  if (end <= begin)
    return bands;
  // Computed as long long because end - begin can exceed the range of int.
  const long long rows = static_cast<long long>(end) - begin;
  const long long g = std::max(grain, 1);
  // Fewer rows than the grain still give one band. With 100 rows, grain 16 and a MaxRowBands of at
  // least 6: 100 / 16 = 6 bands of height (100 + 5) / 6 = 17, the last with 15 rows.
  const long long count = std::clamp<long long>(rows / g, 1, MaxRowBands);
  bands.Height = static_cast<int>((rows + count - 1) / count);
  // Rounding the height up can leave the last bands empty: count only bands with rows.
  bands.Count = static_cast<int>((rows + bands.Height - 1) / bands.Height);
  return bands;
}

namespace {

// A whole non-negative or -1 number, blanks around it allowed; false otherwise.
bool ParseCount(std::string_view text, long long &value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  if (text.empty())
    return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "12x" and "max" fail, as does a number too large for
  // long long. The value may have been changed even then.
  return ec == std::errc() && end == text.data() + text.size();
}

int QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0)
    return 0;
  // Rounded up: 150000 of 100000 gives 2 processors. The cap below keeps the cast within int.
  const long long n = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(n, 1 << 20));
}

// Returns the first line only. A file that cannot be opened gives an empty string, which the quota
// parsers turn into 0, no limit.
std::string ReadSmallFile(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    return {};
  std::string text;
  std::getline(in, text);
  return text;
}

// The quota of the cgroup this process runs in, looked up from its own cgroup up to the
// root (a limit of a parent binds the child too); 0 when none is set.
int CgroupQuotaProcessors() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  int best = 0;
  // Keeps the smallest positive count; 0 stands for no limit and must not win.
  const auto take = [&](int n) {
    if (n > 0 && (best == 0 || n < best))
      best = n;
  };
  while (std::getline(self, line)) {
    // "0::/path" (v2) or "4:cpu,cpuacct:/path" (v1).
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos)
      continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    // Version 2 lines have an empty controller field. For version 1 whole names are compared
    // below, so "cpuacct" alone does not match.
    const bool v2 = controllers.empty();
    bool v1cpu = false;
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
      v1cpu = v1cpu || name == "cpu";
    if (!v2 && !v1cpu)
      continue;
    // For /a/b this reads the directories /a/b, /a and the root, then stops.
    for (;;) {
      const std::string base = (v2 ? std::string("/sys/fs/cgroup") : std::string("/sys/fs/cgroup/cpu")) +
                               (path == "/" ? std::string() : path);
      if (v2)
        take(CpuQuotaProcessors(ReadSmallFile(base + "/cpu.max")));
      else
        take(CpuQuotaProcessors(ReadSmallFile(base + "/cpu.cfs_quota_us"), ReadSmallFile(base + "/cpu.cfs_period_us")));
      if (path.empty() || path == "/")
        break;
      const std::size_t slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

int CountUsableProcessors() {
  // Read once, at the first call, so a later change of the quota goes unnoticed; the affinity mask
  // is asked anew each time.
  static const int quota = CgroupQuotaProcessors();
  int n = ProcessorCount();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int inMask = CPU_COUNT(&set);
    if (inMask > 0)
      n = std::min(n, inMask);
  }
  if (quota > 0)
    n = std::min(n, quota);
  return std::max(n, 1);
}

// QUENLITH_WORKERS as a positive count, else 0.
int EnvironmentWorkers() {
  const char *text = std::getenv("QUENLITH_WORKERS");
  long long n = 0;
  if (!text || !ParseCount(text, n) || n < 1)
    return 0;
  return static_cast<int>(std::min<long long>(n, 1024));
}

// Set while this thread runs a pooled band. RunBands tests it before the call mutex, which the
// calling thread already holds then and must not try to lock again.
thread_local bool t_inBand = false;

// The destructor clears the flag even when the band function throws.
struct InBand {
  InBand() { t_inBand = true; }
  ~InBand() { t_inBand = false; }
};

// One pooled loop, shared by the threads working on it. It lives on the stack of RunBands, so no
// worker may touch it after Pool::Run has returned.
struct Job {
  const TRowBands *Bands = nullptr;
  detail::BandFn Fn = nullptr;
  void *Context = nullptr;
  const std::atomic<bool> *Stop = nullptr;
  std::atomic<int> Next{0};
  std::atomic<bool> Failed{false};
  std::atomic<bool> Stopped{false};
  std::mutex ErrorMutex;
  std::exception_ptr Error;

  // Takes bands until none is left, the stop flag is set or a band failed.
  void Work() {
    for (;;) {
      if (Failed.load(std::memory_order_relaxed))
        return;
      // Gives each band number to one thread only. Relaxed order is enough, because the band
      // results reach the caller through the pool's mutex when a worker leaves.
      const int band = Next.fetch_add(1, std::memory_order_relaxed);
      if (band >= Bands->Count)
        return;
      // Tested after a band was taken, so Stopped means that at least this band was not run. A
      // flag set after the last band was taken changes nothing.
      if (Stop && Stop->load(std::memory_order_relaxed)) {
        Stopped.store(true, std::memory_order_relaxed);
        return;
      }
      try {
        InBand guard;
        Fn(Context, band, Bands->BandBegin(band), Bands->BandEnd(band));
      } catch (...) {
        std::lock_guard lock(ErrorMutex);
        // Only the first exception is kept; bands already running finish, but threads that see
        // Failed take no more.
        if (!Error)
          Error = std::current_exception();
        Failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

class Pool {
public:
  ~Pool() { Resize(1); }

  // Runs the job's bands on the pool and the calling thread; returns when every worker
  // that took part has left the job.
  void Run(Job &job) {
    {
      // Job and generation change under one lock, so a worker that sees the new generation also
      // sees its job.
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.Work();
    std::unique_lock lock(mutex_);
    job_ = nullptr; // workers that wake from now on find nothing to do
    // Workers raise busy_ under the same lock under which they read job_. With job_ now null,
    // busy_ == 0 therefore proves that nobody can still reach the job.
    left_.wait(lock, [&] { return busy_ == 0; });
  }

  // Total workers, the calling thread included. Only while no job runs.
  void Resize(int workers) {
    // One thread fewer than workers, since the caller works too. Any change of the count ends all
    // threads and starts new ones.
    const std::size_t threads = static_cast<std::size_t>(std::max(workers, 1) - 1);
    if (threads == threads_.size())
      return;
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
    // All threads are joined, so no lock is needed; without this reset the new threads would quit
    // at once.
    quit_ = false;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this] { Loop(); });
  }

  int Workers() const { return static_cast<int>(threads_.size()) + 1; }

  std::mutex &CallMutex() { return call_; }

private:
  void Loop() {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      // A new thread waits for a generation after the current one. If it starts only after Run has
      // posted a job, it sits that job out and the others do the bands.
      seen = generation_;
    }
    for (;;) {
      Job *job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_)
          return;
        seen = generation_;
        job = job_;
        // Woken after Run had cleared the job: this generation is marked as seen, so the thread
        // waits for the next.
        if (!job)
          continue;
        ++busy_;
      }
      job->Work();
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
      left_.notify_all();
    }
  }

  std::mutex call_; // one pooled loop at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::vector<std::thread> threads_;
  Job *job_ = nullptr;
  std::uint64_t generation_ = 0;
  int busy_ = 0;
  bool quit_ = false;
};

Pool &ThePool() {
  static Pool pool;
  return pool;
}

std::atomic<int> g_workerOverride{0};

int DesiredWorkers() {
  const int n = g_workerOverride.load(std::memory_order_relaxed);
  if (n > 0)
    return n;
  // The environment is read once, while the override above is looked at on each call.
  static const int fromEnvironment = EnvironmentWorkers();
  if (fromEnvironment > 0)
    return fromEnvironment;
  return UseMultiCore ? UsableProcessorCount() : 1;
}

// Does not set t_inBand, so a loop nested in a single band may still use the pool. Exceptions go
// straight to the caller.
bool RunSerially(const TRowBands &bands, detail::BandFn fn, void *context, const std::atomic<bool> *stop) {
  for (int b = 0; b < bands.Count; ++b) {
    if (stop && stop->load(std::memory_order_relaxed))
      return false;
    fn(context, b, bands.BandBegin(b), bands.BandEnd(b));
  }
  return true;
}

} // namespace

// "200000 100000" gives 2; in "max 100000" the first part is no number, which gives 0, no limit.
int CpuQuotaProcessors(std::string_view cpuMax) {
  const std::size_t blank = cpuMax.find(' ');
  if (blank == std::string_view::npos)
    return 0;
  long long quota = 0, period = 0;
  if (!ParseCount(cpuMax.substr(0, blank), quota) || !ParseCount(cpuMax.substr(blank + 1), period))
    return 0;
  return QuotaProcessors(quota, period);
}

int CpuQuotaProcessors(std::string_view quotaUs, std::string_view periodUs) {
  long long quota = 0, period = 0;
  if (!ParseCount(quotaUs, quota) || !ParseCount(periodUs, period))
    return 0;
  return QuotaProcessors(quota, period);
}

int UsableProcessorCount() {
  return CountUsableProcessors();
}

int ParallelWorkerCount() {
  return DesiredWorkers();
}

void SetParallelWorkerCount(int n) {
  // Zero or a negative number removes the override and returns to the automatic count.
  g_workerOverride.store(std::max(n, 0), std::memory_order_relaxed);
}

namespace detail {

bool RunBands(const TRowBands &bands, BandFn fn, void *context, const std::atomic<bool> *stop) {
  if (bands.Count == 0)
    return true;
  const int workers = DesiredWorkers();
  // Nested loops and loops of a second thread run here; the bands stay the same.
  if (t_inBand || workers == 1 || bands.Count == 1)
    return RunSerially(bands, fn, context, stop);
  Pool &pool = ThePool();
  std::unique_lock call(pool.CallMutex(), std::try_to_lock);
  if (!call.owns_lock())
    return RunSerially(bands, fn, context, stop);
  // Done under the call mutex, as Resize must not meet a running job. More workers than
  // MaxRowBands would find no band.
  pool.Resize(std::min(workers, MaxRowBands));
  Job job;
  job.Bands = &bands;
  job.Fn = fn;
  job.Context = context;
  job.Stop = stop;
  pool.Run(job);
  // Thrown in the calling thread once all workers have left the job; an exception takes precedence
  // over a stop.
  if (job.Error)
    std::rethrow_exception(job.Error);
  return !job.Stopped.load();
}

} // namespace detail

} // namespace quenlith
