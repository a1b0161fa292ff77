// ResizeImage on a 6000 x 4000 colour image beside OpenCV's cv::resize and libvips' reduce,
// on one core and on all cores:
//   x0.5 with "Anti Moiré" and Lanczos3   beside libvips reduce (Lanczos3) and INTER_LANCZOS4
//   x2 with dSinc                         beside INTER_LANCZOS4 and INTER_CUBIC
//   x0.25 with the box option             beside INTER_AREA
// Before timing, each pair's outputs are compared over the inner part of the picture: the
// anti-moiré halving must equal libvips' and the box INTER_AREA's; the other kernels, which
// differ from OpenCV's, must agree with them to 35 dB on the smooth test picture. libvips is
// loaded at run time (its runtime package only; no headers needed). Peers are
// benchmark-only: nothing else links them. ResizeImage makes new planes for every result.
// OpenCV writes either into the Mat of the previous iteration (peer_new 0: it never meets a
// page fault) or, as ours, into a new one (peer_new 1); run with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 so that both sides get huge pages.
#include "../BenchSupport.h"

#include "core/Interpolation.h"
#include "core/Slots.h"
#include "processing/Resize.h"

#include <dlfcn.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int SourceSlot = 1;
constexpr int WorkSlot = 2;

// The source: smooth waves with a little noise, values of 16-bit data; planar for us,
// interleaved for the peers.
struct Source {
  FIT image;
  std::vector<float> interleaved;
  Source() {
    image.Width = W;
    image.Height = H;
    image.PlaneCount = 3;
    image.IsColor = true;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 300.0f);
    interleaved.resize(std::size_t{W} * H * 3);
    for (int p = 1; p <= 3; ++p) {
      Plane &plane = image.Planes[static_cast<std::size_t>(p)];
      plane.resize(std::size_t{W} * H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const float v = u(rng) + 20000.0f + 12000.0f * std::sin(0.011f * x * p) * std::cos(0.007f * y + p);
          plane[static_cast<std::size_t>(y) * W + x] = v;
          interleaved[(static_cast<std::size_t>(y) * W + x) * 3 + static_cast<std::size_t>(p - 1)] = v;
        }
    }
  }
};

const Source &TheSource() {
  static const Source source;
  return source;
}

void ResetWork() {
  SlotImage[WorkSlot] = TheSource().image;
  SlotUsed[WorkSlot] = true;
}

// ---- libvips through its C interface, loaded at run time ----
struct Vips {
  using InitFn = int (*)(const char *);
  using NewFromMemoryFn = void *(*)(const void *, std::size_t, int, int, int, int);
  using ReduceFn = int (*)(void *, void **, double, double, ...);
  using WriteToMemoryFn = void *(*)(void *, std::size_t *);
  using UnrefFn = void (*)(void *);
  using SetIntFn = void (*)(int);
  InitFn init = nullptr;
  NewFromMemoryFn newFromMemory = nullptr;
  ReduceFn reduce = nullptr;
  WriteToMemoryFn writeToMemory = nullptr;
  UnrefFn unref = nullptr;
  UnrefFn gFree = nullptr;
  SetIntFn concurrency = nullptr;
  SetIntFn cacheMax = nullptr;
  bool ok = false;
  static constexpr int FormatFloat = 6;    // VIPS_FORMAT_FLOAT
  static constexpr int KernelLanczos3 = 5; // VIPS_KERNEL_LANCZOS3

  Vips() {
    void *lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_GLOBAL);
    if (!lib)
      return;
    const auto get = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (!fn)
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(RTLD_DEFAULT, name));
      return fn != nullptr;
    };
    ok = get(init, "vips_init") && get(newFromMemory, "vips_image_new_from_memory") && get(reduce, "vips_reduce") &&
         get(writeToMemory, "vips_image_write_to_memory") && get(unref, "g_object_unref") && get(gFree, "g_free") &&
         get(concurrency, "vips_concurrency_set") && get(cacheMax, "vips_cache_set_max") && init("resize_peer") == 0;
    if (ok)
      cacheMax(0); // every run computes; nothing comes from the operation cache
  }
  // Halves the interleaved source; the result's floats in out (interleaved).
  bool Halve(const std::vector<float> &src, std::vector<float> &out) const {
    void *in = newFromMemory(src.data(), src.size() * sizeof(float), W, H, 3, FormatFloat);
    if (!in)
      return false;
    void *reduced = nullptr;
    const bool done = reduce(in, &reduced, 2.0, 2.0, "kernel", KernelLanczos3, nullptr) == 0;
    std::size_t size = 0;
    void *memory = done ? writeToMemory(reduced, &size) : nullptr;
    if (memory) {
      const auto *f = static_cast<const float *>(memory);
      out.assign(f, f + size / sizeof(float));
      gFree(memory);
    }
    if (reduced)
      unref(reduced);
    unref(in);
    return memory != nullptr;
  }
};

const Vips &TheVips() {
  static const Vips vips;
  return vips;
}

// ---- Comparisons ----

// Largest difference relative to the value range, over the middle half of the picture.
double InnerMaxDifference(const FIT &ours, const float *theirs, int w, int h) {
  double worst = 0;
  for (int p = 1; p <= 3; ++p)
    for (int y = h / 4; y < 3 * h / 4; ++y)
      for (int x = w / 4; x < 3 * w / 4; ++x) {
        const float a = ours.Planes[static_cast<std::size_t>(p)][static_cast<std::size_t>(y) * w + x];
        const float b = theirs[(static_cast<std::size_t>(y) * w + x) * 3 + static_cast<std::size_t>(p - 1)];
        worst = std::max(worst, std::fabs(static_cast<double>(a) - b) / 65535.0);
      }
  return worst;
}

double InnerPsnr(const FIT &ours, const float *theirs, int w, int h) {
  double se = 0;
  long n = 0;
  for (int p = 1; p <= 3; ++p)
    for (int y = h / 4; y < 3 * h / 4; ++y)
      for (int x = w / 4; x < 3 * w / 4; ++x) {
        const double d = ours.Planes[static_cast<std::size_t>(p)][static_cast<std::size_t>(y) * w + x] -
                         theirs[(static_cast<std::size_t>(y) * w + x) * 3 + static_cast<std::size_t>(p - 1)];
        se += d * d;
        ++n;
      }
  const double mse = se / static_cast<double>(std::max(n, 1L));
  return mse == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount());
    if (TheVips().ok)
      TheVips().concurrency(arg == 1 ? 1 : UsableProcessorCount());
  }
  ~BothWorkers() { cv::setNumThreads(1); }
};

cv::Mat SourceMat() {
  return cv::Mat(H, W, CV_32FC3, const_cast<float *>(TheSource().interleaved.data()));
}

// ---- The tasks ----

enum Task { HalveAntiMoire = 0, DoubleDSinc = 1, QuarterBox = 2, DoubleBicubic = 3, DoubleLanczos3 = 4 };
enum Peer { PeerVipsLanczos3 = 0, PeerLanczos4 = 1, PeerCubic = 2, PeerArea = 3 };

bool Ours(Task task) {
  switch (task) {
  case HalveAntiMoire:
    return ResizeImage(WorkSlot, MethodLanczos3, 0, 0.5, 0.5, 0, false, true, false);
  case DoubleDSinc:
    return ResizeImage(WorkSlot, MethodDSinc, 0, 2.0, 2.0, 0, false, false, false);
  case QuarterBox:
    return ResizeImage(WorkSlot, MethodBicubic, 0, 0.25, 0.25, 0, false, false, true);
  case DoubleBicubic:
    return ResizeImage(WorkSlot, MethodBicubic, 0, 2.0, 2.0, 0, false, false, false);
  case DoubleLanczos3:
    return ResizeImage(WorkSlot, MethodLanczos3, 0, 2.0, 2.0, 0, false, false, false);
  }
  return false;
}

double FactorOf(Task task) {
  return task == HalveAntiMoire ? 0.5 : task == QuarterBox ? 0.25 : 2.0;
}

void BM_Resize(benchmark::State &state) {
  const auto task = static_cast<Task>(state.range(0));
  const auto peer = static_cast<Peer>(state.range(1));
  const BothWorkers workers(state.range(2));
  ForcePlainPaths(state.range(3) != 0);
  const bool peerNew = state.range(4) != 0;
  struct Vector {
    ~Vector() { ForcePlainPaths(false); }
  } restore;
  const int w2 = static_cast<int>(W * FactorOf(task)), h2 = static_cast<int>(H * FactorOf(task));
  const cv::Mat src = SourceMat();
  cv::Mat cvOut;
  std::vector<float> vipsOut;
  const int cvFlag = peer == PeerLanczos4 ? cv::INTER_LANCZOS4 : peer == PeerCubic ? cv::INTER_CUBIC : cv::INTER_AREA;
  const auto runPeer = [&] {
    if (peer == PeerVipsLanczos3)
      return TheVips().Halve(TheSource().interleaved, vipsOut);
    cv::resize(src, cvOut, cv::Size(w2, h2), 0, 0, cvFlag);
    benchmark::DoNotOptimize(cvOut.data);
    return cvOut.cols == w2;
  };
  if (peer == PeerVipsLanczos3 && !TheVips().ok) {
    state.SkipWithError("libvips (libvips42) is not installed");
    return;
  }
  // Same output first.
  ResetWork();
  if (!Ours(task) || !runPeer() || SlotImage[WorkSlot].Width != w2 || SlotImage[WorkSlot].Height != h2) {
    state.SkipWithError("a task failed");
    return;
  }
  const float *theirs = peer == PeerVipsLanczos3 ? vipsOut.data() : cvOut.ptr<float>();
  const bool enlarges = task == DoubleDSinc || task == DoubleBicubic || task == DoubleLanczos3;
  const bool same = enlarges ? InnerPsnr(SlotImage[WorkSlot], theirs, w2, h2) > 35.0
                    : task == HalveAntiMoire && peer == PeerLanczos4
                        ? InnerPsnr(SlotImage[WorkSlot], theirs, w2, h2) > 35.0
                        : InnerMaxDifference(SlotImage[WorkSlot], theirs, w2, h2) < 1e-5;
  state.counters["psnr_dB"] = InnerPsnr(SlotImage[WorkSlot], theirs, w2, h2);
  if (!same) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  // The copy of the source that ours resizes in place is made outside the timed part.
  RunBesidePeer(
      state,
      [&] {
        const bool ok = Ours(task);
        benchmark::DoNotOptimize(SlotImage[WorkSlot].Planes[1].data());
        return ok;
      },
      runPeer,
      [&] {
        ResetWork();
        if (peerNew)
          cvOut.release();
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(w2) * h2 * 3);
}

// Arguments: task, peer, one_core (1 one core, 0 all cores), plain (1 the plain paths),
// peer_new (1: OpenCV writes into a new Mat each time).
void ResizeCases(benchmark::internal::Benchmark *b) {
  const int pairs[][2] = {{HalveAntiMoire, PeerVipsLanczos3}, {HalveAntiMoire, PeerLanczos4},
                          {DoubleDSinc, PeerLanczos4},        {DoubleBicubic, PeerCubic},
                          {DoubleLanczos3, PeerLanczos4},     {QuarterBox, PeerArea}};
  for (const auto &pair : pairs)
    for (int oneCore : {1, 0})
      for (int plain : {0, 1})
        for (int peerNew : {0, 1})
          if (!plain || !peerNew)
            b->Args({pair[0], pair[1], oneCore, plain, peerNew});
  b->ArgNames({"task", "peer", "one_core", "plain", "peer_new"});
}

BENCHMARK(BM_Resize)->Apply(ResizeCases)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
