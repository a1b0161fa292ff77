#pragma once
// Shared pieces of the benchmarks: fixed-seed planes, the memcpy bandwidth that reductions
// and copies are compared with, the worker count of a run, a temporary folder removed at
// exit, and the runner that times our task beside a peer's.
//
// Ratios beside a peer: every iteration runs ours and the peer's task one after the other
// (the order alternating), so that both meet the same load of the machine; the counter
// "ours/peer" is our time over the peer's (below 1: ours is faster). Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true and read the
// medians (scripts/bench.sh does).
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "formats/LoadSave.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quenlith::bench {

// Freed planes' memory serves the next ones, as in the program (set before any benchmark runs).
inline const bool PlaneMemoryKept = (KeepFreedPlaneMemory(), true);

// The folder of a benchmark's files, made on first use and removed with its files when
// the program ends.
inline const std::filesystem::path &BenchFolder() {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quenlith_bench_" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline std::string BenchFile(const std::string &name) {
  return (BenchFolder() / name).string();
}

// A new buffer of n floats for a peer's output, not cleared, with the huge-page hint our
// planes get: page faults, dear on virtual machines, cost both sides the same.
inline std::unique_ptr<float[]> NewPeerFloats(std::size_t n) {
  std::unique_ptr<float[]> p(new float[n]);
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(p.get());
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + n * sizeof(float)) & ~(huge - 1);
  if (end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  return p;
}

// Workers of our code for one benchmark: 1 = one core, 0 = all cores. Restored at the end.
class Workers {
public:
  explicit Workers(std::int64_t arg) { SetParallelWorkerCount(arg == 1 ? 1 : UsableProcessorCount()); }
  ~Workers() { SetParallelWorkerCount(0); }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
};

inline double SecondsOf(const auto &work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours and the peer's task in every iteration; the iteration time is ours (register the
// benchmark with UseManualTime). ours and peer return false when they fail. prepare runs
// before each iteration, untimed (a task that works in place gets its input back).
template <class Ours, class Peer, class Prepare>
void RunBesidePeer(benchmark::State &state, Ours ours, Peer peer, Prepare prepare) {
  double oursTotal = 0, peerTotal = 0;
  bool peerFirst = false;
  for (auto _ : state) {
    prepare();
    bool ok = true;
    double t = 0;
    if (peerFirst)
      peerTotal += SecondsOf([&] { ok = peer() && ok; });
    t = SecondsOf([&] { ok = ours() && ok; });
    if (!peerFirst)
      peerTotal += SecondsOf([&] { ok = peer() && ok; });
    peerFirst = !peerFirst;
    if (!ok) {
      state.SkipWithError("a task failed");
      return;
    }
    oursTotal += t;
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0 && peerTotal > 0) {
    state.counters["ours/peer"] = oursTotal / peerTotal;
    state.counters["peer_ms"] = 1e3 * peerTotal / n;
  }
}

template <class Ours, class Peer> void RunBesidePeer(benchmark::State &state, Ours ours, Peer peer) {
  RunBesidePeer(state, ours, peer, [] {});
}

inline std::vector<float> RandomPlane(std::size_t n, unsigned seed = 1234) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 65535.0f);
  std::vector<float> v(n);
  for (float &x : v)
    x = u(rng);
  return v;
}

// Fills a free slot with w x h random planes (plane p from seed + p); a slot already in
// use keeps what it holds, so that repeated benchmark runs share one image.
inline void FillRandomSlot(int slot, int w, int h, int planes, unsigned seed) {
  if (SlotUsed[static_cast<std::size_t>(slot)])
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Width = w;
  img.Height = h;
  img.PlaneCount = planes;
  img.IsColor = planes == 3;
  for (int p = 1; p <= planes; ++p)
    img.Planes[static_cast<std::size_t>(p)] =
        RandomPlane(std::size_t(w) * std::size_t(h), seed + static_cast<unsigned>(p));
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

// Bytes per second of memcpy over bytes (best of several runs, measured once per size).
inline double MemcpyBandwidth(std::size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes, 2);
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

// Runs body once per iteration and reports bytes processed and the ratio to memcpy's
// bandwidth over the same bytes ("vs_memcpy" 1.0 = as fast as memcpy).
template <class Body> void RunBesideMemcpy(benchmark::State &state, std::size_t bytes, Body body) {
  static double memcpyBandwidth = 0;
  static std::size_t measuredBytes = 0;
  if (measuredBytes != bytes) {
    memcpyBandwidth = MemcpyBandwidth(bytes);
    measuredBytes = bytes;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  if (seconds > 0)
    state.counters["vs_memcpy"] =
        static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds / memcpyBandwidth;
}

// The reference row of a benchmark file: memcpy of bytes, timed like the rest.
inline void MemcpyReference(benchmark::State &state, std::size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes, 2);
  RunBesideMemcpy(state, bytes, [&] {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  });
}

// Our whole load of a file (LoadImageFile) into a free slot beside the peer's read of it;
// the planes of the last load are released first, as for a load into a new window.
template <class Peer>
void RunLoadBesidePeer(benchmark::State &state, int slot, const std::string &fileName, Peer peer) {
  RunBesidePeer(
      state,
      [&] {
        ReleaseSlot(slot);
        return LoadImageFile(slot, fileName);
      },
      peer);
}

// Runs Siril headless (siril-cli -s) on a script of these commands, in the benchmark folder,
// its output silenced; true when it ends with status 0.
inline bool RunSirilScript(const std::string &scriptName, const std::string &commands) {
  const std::string script = BenchFile(scriptName);
  std::ofstream(script) << "requires 1.0.0\ncd \"" << BenchFolder().string() << "\"\n" << commands << "\n";
  std::vector<std::string> args = {"siril-cli", "-s", script};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "siril-cli", &actions, nullptr, argv.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace quenlith::bench
