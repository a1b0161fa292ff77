#include "core/RowParallel.h"

#include "core/Cpu.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace quenlith {

TRowBands SplitRows(int begin, int end, int grain) {
  TRowBands bands;
  bands.Begin = begin;
  bands.End = end;
  if (end <= begin)
    return bands;
  const long long rows = static_cast<long long>(end) - begin;
  const long long g = std::max(grain, 1);
  const long long count = std::clamp<long long>(rows / g, 1, MaxRowBands);
  bands.Height = static_cast<int>((rows + count - 1) / count);
  // Rounding the height up can leave the last bands empty: count only bands with rows.
  bands.Count = static_cast<int>((rows + bands.Height - 1) / bands.Height);
  return bands;
}

namespace {

thread_local bool t_inBand = false;

struct InBand {
  InBand() { t_inBand = true; }
  ~InBand() { t_inBand = false; }
};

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
      const int band = Next.fetch_add(1, std::memory_order_relaxed);
      if (band >= Bands->Count)
        return;
      if (Stop && Stop->load(std::memory_order_relaxed)) {
        Stopped.store(true, std::memory_order_relaxed);
        return;
      }
      try {
        InBand guard;
        Fn(Context, band, Bands->BandBegin(band), Bands->BandEnd(band));
      } catch (...) {
        std::lock_guard lock(ErrorMutex);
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
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.Work();
    std::unique_lock lock(mutex_);
    job_ = nullptr; // workers that wake from now on find nothing to do
    left_.wait(lock, [&] { return busy_ == 0; });
  }

  // Total workers, the calling thread included. Only while no job runs.
  void Resize(int workers) {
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
  return UseMultiCore ? ProcessorCount() : 1;
}

bool RunSerially(const TRowBands &bands, detail::BandFn fn, void *context, const std::atomic<bool> *stop) {
  for (int b = 0; b < bands.Count; ++b) {
    if (stop && stop->load(std::memory_order_relaxed))
      return false;
    fn(context, b, bands.BandBegin(b), bands.BandEnd(b));
  }
  return true;
}

} // namespace

int ParallelWorkerCount() {
  return DesiredWorkers();
}

void SetParallelWorkerCount(int n) {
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
  pool.Resize(std::min(workers, MaxRowBands));
  Job job;
  job.Bands = &bands;
  job.Fn = fn;
  job.Context = context;
  job.Stop = stop;
  pool.Run(job);
  if (job.Error)
    std::rethrow_exception(job.Error);
  return !job.Stopped.load();
}

} // namespace detail

} // namespace quenlith
