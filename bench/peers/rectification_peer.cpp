// The pincushion correction ("Kissenentzerrung") of a 4096 x 4096 grey picture with the
// Bikubisch kernel beside OpenCV's cv::remap INTER_CUBIC and libvips' mapim (bicubic) with
// the same map, on one core and on all cores. Before timing, each peer's output is compared
// with ours over the inner part of the picture: the cubic kernels differ a little (ours
// a = -0.8, OpenCV's -0.75), so they must agree to 40 dB on the smooth test picture. libvips
// is loaded at run time (its runtime package only; no headers needed); without it that peer
// is skipped. Peers are benchmark-only: nothing else links them.
#include "../BenchSupport.h"

#include "core/Interpolation.h"
#include "core/Slots.h"
#include "processing/Rectification.h"

#include <dlfcn.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Picture side for both peers. An even value puts the centre at 2047.5, between pixels, so no
// pixel lies exactly on it.
constexpr int N = 4096;
constexpr int SourceSlot = 1;
constexpr int WorkSlot = 2;
// Coefficients of the radius polynomial, given to our code as text and to the peers as a finished
// map. Their sum, 1.02, is the scale at radius 1 (the corner), while the scale at the centre is D,
// 0.97.
constexpr double A = 0.02, B = -0.03, C = 0.06, D = 0.97;

// The one test picture and its coordinate map, held in the layouts the two peers want: separate x
// and y planes for OpenCV, interleaved pairs for libvips. Both are filled from the same floats, so
// the peers sample identical positions.
struct Source {
  FIT image;
  std::vector<float> mapX, mapY, index; // index: x, y interleaved (libvips)
  Source() {
    // The pixels are a slow wave between 8000 and 32000 plus 0 to 200 of noise. The fixed seed
    // repeats the same picture in each process.
    image.Width = image.Height = N;
    image.PlaneCount = 1;
    Plane &p = image.Planes[1];
    p.resize(std::size_t{N} * N);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 200.0f);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        p[static_cast<std::size_t>(y) * N + x] =
            u(rng) + 20000.0f + 12000.0f * std::sin(0.011f * x) * std::cos(0.007f * y + 1.0f);
    // The map of the polynomial, centre in the middle, radii in half diagonals.
    mapX.resize(std::size_t{N} * N);
    mapY.resize(mapX.size());
    index.resize(2 * mapX.size());
    // k turns pixels into half diagonals: 1 / 2896.3 here, so a corner pixel at distance 2895.6
    // has r = 0.9998.
    const double c = 0.5 * (N - 1), k = 1.0 / std::sqrt(2.0 * (N / 2.0) * (N / 2.0));
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const double dx = x - c, dy = y - c, r = std::sqrt(dx * dx + dy * dy) * k;
        // f is the source radius over the target radius, A r^3 + B r^2 + C r + D. At r = 0.5 it is
        // 0.995; at the top left corner it is about 1.02, which maps x = 0 to about -40.9, outside
        // the picture. The test for r == 0 avoids 0 / 0 if N is ever odd.
        const double f = r == 0 ? 0.0 : (((A * r + B) * r + C) * r * r + D * r) / r;
        const std::size_t i = static_cast<std::size_t>(y) * N + x;
        mapX[i] = static_cast<float>(c + dx * f);
        mapY[i] = static_cast<float>(c + dy * f);
        index[2 * i] = mapX[i];
        index[2 * i + 1] = mapY[i];
      }
  }
};

const Source &TheSource() {
  static const Source source;
  return source;
}

void ResetSlots() {
  // A used source slot is left alone, so later benchmark runs skip the copy and the work slot
  // keeps the previous result. The peers read TheSource().image, not these slots.
  if (SlotUsed[SourceSlot])
    return;
  SlotImage[SourceSlot] = TheSource().image;
  SlotUsed[SourceSlot] = true;
  SlotImage[WorkSlot] = TheSource().image;
  SlotUsed[WorkSlot] = true;
}

// ---- libvips through its C interface, loaded at run time ----
struct Vips {
  using InitFn = int (*)(const char *);
  using NewFromMemoryFn = void *(*)(const void *, std::size_t, int, int, int, int);
  using MapimFn = int (*)(void *, void **, void *, ...);
  using InterpolateNewFn = void *(*)(const char *);
  using WriteToMemoryFn = void *(*)(void *, std::size_t *);
  using UnrefFn = void (*)(void *);
  using SetIntFn = void (*)(int);
  // The pointers may be null unless ok is true, so callers test ok before using any of them.
  InitFn init = nullptr;
  NewFromMemoryFn newFromMemory = nullptr;
  MapimFn mapim = nullptr;
  InterpolateNewFn interpolateNew = nullptr;
  WriteToMemoryFn writeToMemory = nullptr;
  UnrefFn unref = nullptr;
  UnrefFn gFree = nullptr;
  SetIntFn concurrency = nullptr;
  SetIntFn cacheMax = nullptr;
  void *bicubic = nullptr;
  bool ok = false;
  static constexpr int FormatFloat = 6; // VIPS_FORMAT_FLOAT

  Vips() {
    // The handle is never closed, because the function pointers must stay valid for the whole
    // process.
    void *lib = dlopen("libvips.so.42", RTLD_NOW | RTLD_GLOBAL);
    if (!lib)
      return;
    const auto get = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      // The GLib functions live in another library that libvips pulls in, hence the second search
      // over everything loaded globally.
      if (!fn)
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(RTLD_DEFAULT, name));
      return fn != nullptr;
    };
    // The order matters: init runs last, and only once every name has been found.
    ok = get(init, "vips_init") && get(newFromMemory, "vips_image_new_from_memory") && get(mapim, "vips_mapim") &&
         get(interpolateNew, "vips_interpolate_new") && get(writeToMemory, "vips_image_write_to_memory") &&
         get(unref, "g_object_unref") && get(gFree, "g_free") && get(concurrency, "vips_concurrency_set") &&
         get(cacheMax, "vips_cache_set_max") && init("rectification_peer") == 0;
    if (ok) {
      // Without the operation cache, a timed repeat cannot be answered from an earlier result.
      cacheMax(0);
      bicubic = interpolateNew("bicubic");
      ok = bicubic != nullptr;
    }
  }
  // Runs one whole libvips remap and copies the result to out. libvips wraps the input memory
  // without copying it, so src and index must outlive the call.
  bool Remap(const std::vector<float> &src, const std::vector<float> &index, std::vector<float> &out) const {
    void *in = newFromMemory(src.data(), src.size() * sizeof(float), N, N, 1, FormatFloat);
    void *idx = newFromMemory(index.data(), index.size() * sizeof(float), N, N, 2, FormatFloat);
    void *mapped = nullptr;
    // A failed step stops the chain and leaves mapped null. mapim only describes the work; the
    // pixels are computed in writeToMemory, so timing must include that call.
    const bool done = in && idx && mapim(in, &mapped, idx, "interpolate", bicubic, nullptr) == 0;
    std::size_t size = 0;
    void *memory = done ? writeToMemory(mapped, &size) : nullptr;
    if (memory) {
      const auto *f = static_cast<const float *>(memory);
      out.assign(f, f + size / sizeof(float));
      gFree(memory);
    }
    if (mapped)
      unref(mapped);
    if (idx)
      unref(idx);
    if (in)
      unref(in);
    return memory != nullptr && out.size() == std::size_t{N} * N;
  }
};

const Vips &TheVips() {
  static const Vips vips;
  return vips;
}

// Signal to noise ratio in dB against a 65535 peak, over the middle half of each axis. There r
// stays below about 0.5 and f below 1, so no sample leaves the picture and border handling cannot
// affect the result. 40 dB means an RMS difference of 655; identical outputs give 200 instead of a
// division by zero.
double InnerPsnr(const float *ours, const float *theirs) {
  double se = 0;
  long n = 0;
  for (int y = N / 4; y < 3 * N / 4; ++y)
    for (int x = N / 4; x < 3 * N / 4; ++x) {
      const double d = ours[static_cast<std::size_t>(y) * N + x] - theirs[static_cast<std::size_t>(y) * N + x];
      se += d * d;
      ++n;
    }
  const double mse = se / static_cast<double>(std::max(n, 1L));
  return mse == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

// Gives our code and both peers the same number of threads for one run: an argument of 1 means one
// core, anything else all usable ones. Testing ok here also loads libvips on first use, before any
// timing.
struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount());
    if (TheVips().ok)
      TheVips().concurrency(arg == 1 ? 1 : UsableProcessorCount());
  }
  ~BothWorkers() { cv::setNumThreads(1); }
};

enum Peer { PeerOpenCv = 0, PeerVips = 1 };

void BM_Kissen(benchmark::State &state) {
  const auto peer = static_cast<Peer>(state.range(0));
  const BothWorkers workers(state.range(1));
  if (peer == PeerVips && !TheVips().ok) {
    state.SkipWithError("libvips (libvips42) is not installed");
    return;
  }
  BuildKernelTable();
  BuildLimbGainTable();
  ResetSlots();
  const InterpolationMethodGuard bicubic(MethodBicubic);
  RectifyDialog = TRectifyFields{};
  // to_string keeps six decimals ("0.020000"). A finer coefficient would be rounded here but not
  // in the peers' map, and the outputs would drift apart.
  RectifyDialog.Edit[1] = std::to_string(A);
  RectifyDialog.Edit[2] = std::to_string(B);
  RectifyDialog.Edit[3] = std::to_string(C);
  RectifyDialog.Edit[4] = std::to_string(D);
  const Source &s = TheSource();
  // These matrices are views of the shared source without a copy; the const_cast is acceptable
  // because remap only reads them.
  const cv::Mat src(N, N, CV_32F, const_cast<float *>(s.image.Planes[1].data()));
  const cv::Mat mx(N, N, CV_32F, const_cast<float *>(s.mapX.data())),
      my(N, N, CV_32F, const_cast<float *>(s.mapY.data()));
  cv::Mat cvOut;
  std::vector<float> vipsOut;
  const auto runPeer = [&] {
    if (peer == PeerVips)
      return TheVips().Remap(s.image.Planes[1], s.index, vipsOut);
    // Positions outside the picture read as 0.
    cv::remap(src, cvOut, mx, my, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(0));
    benchmark::DoNotOptimize(cvOut.data);
    return cvOut.cols == N;
  };
  const auto runOurs = [&] {
    const bool ok = ApplyRectification(SourceSlot, WorkSlot);
    benchmark::DoNotOptimize(SlotImage[WorkSlot].Planes[1].data());
    return ok;
  };
  // This untimed pass also fills the buffers compared below and lets later runs reuse their
  // memory.
  if (!runOurs() || !runPeer()) {
    state.SkipWithError("a task failed");
    return;
  }
  const double psnr =
      InnerPsnr(SlotImage[WorkSlot].Planes[1].data(), peer == PeerVips ? vipsOut.data() : cvOut.ptr<float>());
  state.counters["psnr_dB"] = psnr;
  // Written as a negation so that a NaN, for which every comparison is false, also counts as
  // disagreement.
  if (!(psnr > 40.0)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  state.SetItemsProcessed(state.iterations() * std::int64_t{N} * N);
}

BENCHMARK(BM_Kissen)
    ->ArgNames({"peer", "one_core"})
    ->Args({PeerOpenCv, 1})
    ->Args({PeerOpenCv, 0})
    ->Args({PeerVips, 1})
    ->Args({PeerVips, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
