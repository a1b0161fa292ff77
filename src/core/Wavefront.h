#pragma once
// The waits of row wavefronts: the worker of a row reports how far it has come, and the
// worker of a row that reads it waits until it is far enough. A wait spins briefly, then
// sleeps until the next report: on a loaded machine the row waited for may not be running,
// and a waiter that keeps spinning takes the processor that row needs.
#include <atomic>

namespace quenlith {

// Waits until progress holds at least need; returns the value seen (at least need).
inline int AwaitProgress(const std::atomic<int> &progress, int need) {
  int seen = progress.load(std::memory_order_acquire);
  for (int spins = 0; seen < need; ++spins, seen = progress.load(std::memory_order_acquire))
    if (spins > 64)
      progress.wait(seen, std::memory_order_acquire);
  return seen;
}

// Reports a row's progress to the rows waiting for it.
inline void ReportProgress(std::atomic<int> &progress, int value) {
  progress.store(value, std::memory_order_release);
  progress.notify_all();
}

} // namespace quenlith
