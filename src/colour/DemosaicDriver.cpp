#include "colour/DemosaicDriver.h"

#include "colour/CameraProfiles.h"
#include "colour/DemosaicKernels.h"
#include "colour/HighlightRecovery.h"
#include "colour/MosaicDefinition.h"
#include "colour/NeuralFilters.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "formats/ColourSensorServices.h"
#include "formats/PlaneAllocation.h"
#include "measure/MosaicPattern.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quenlith {

const std::array<const char *, DemosaicAlgorithmCount> DemosaicAlgorithmNames = {
    "Lineare Interpolation",
    "Bayer Pattern, V.N.G. Color correction",
    "Bayer, schnelle Vorschau, halbe Größe",
    "Bayer, modified Kimmel",
    "Bayer, astro",
    "Bayer, Neuronales Netzwerk",
};

std::string DemosaicCommandCaption = "Farb-&CCD zu RGB Bild";

namespace {

inline constexpr int RedCode = 0;
inline constexpr int BlueCode = 2;

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

float *PlaneData(int slot, int plane) {
  return Img(slot).Planes[static_cast<std::size_t>(plane)].data();
}

std::size_t Index(int x, int y, int w) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// The message-pumping wait of the controller; a program without a pump (tests, engine
// tools) sleeps instead.
void PumpWait(int ms) {
  if (Hooks().waitProcessingMessages)
    WaitProcessingMessages(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- The worker frame ----

class TCCDInterpolThread {
public:
  explicit TCCDInterpolThread(const TCCDInterpolParams &params) : Params(params) {
    State.AstroMinimum = params.Job.MinValue;
  }
  TCCDInterpolThread(const TCCDInterpolThread &) = delete;
  TCCDInterpolThread &operator=(const TCCDInterpolThread &) = delete;
  ~TCCDInterpolThread() { Join(); }

  // Makes the thread; it waits at gate until the controller opens it (created suspended).
  void Create(const std::atomic<bool> &gate) {
    Thread = std::thread([this, &gate] {
      gate.wait(false, std::memory_order_acquire);
      DemosaicWorkerExecute(Params.Job, Params.ThreadIndex, Params.ThreadCount, State, Barrier);
    });
  }
  void Join() {
    if (Thread.joinable())
      Thread.join();
  }

  TCCDInterpolParams Params;
  TDemosaicWorkerState State;
  TDemosaicBarrier Barrier;
  std::thread Thread;
};

// Opens the gate, tells every worker to end and joins them: the frame's exit on every path.
struct TWorkerSet {
  std::vector<std::unique_ptr<TCCDInterpolThread>> Workers;
  std::atomic<bool> Gate{false};
  ~TWorkerSet() {
    for (auto &w : Workers)
      w->Barrier.Terminate.store(true, std::memory_order_release);
    Gate.store(true, std::memory_order_release);
    Gate.notify_all();
    for (auto &w : Workers)
      w->Join();
  }
};

// The passes of one worker of one on the calling thread (no worker thread could be made).
void RunPassesOnCaller(TDemosaicJob &job, TDemosaicFrameReport &report) {
  TDemosaicWorkerState state;
  state.AstroMinimum = job.MinValue;
  const int passes = DemosaicPassCount(job.Algorithm);
  try {
    for (int pass = 1; pass <= passes; ++pass) {
      report.AllowedPath.push_back(pass);
      const bool ran = job.PassBody ? job.PassBody(pass, 0, 1) : RunDemosaicPass(job, pass, 0, 1, state);
      if (!ran)
        break;
      if (job.Algorithm == TDemosaicAlgorithm::Astro && pass == 1)
        job.AstroMinimum = std::min(job.MinValue, state.AstroMinimum);
    }
  } catch (...) {
    report.Error = std::current_exception();
  }
}

} // namespace

int DemosaicWorkerCount(int resultRows, bool multiCore, int processors) {
  if (!multiCore || resultRows < 81)
    return 1;
  return std::max(1, std::min(processors, 4));
}

TDemosaicFrameHooks &DemosaicFrameHooks() {
  static TDemosaicFrameHooks hooks;
  return hooks;
}

TDemosaicFrameReport RunDemosaicFrame(const TCCDInterpolParams &params, int workerCount) {
  TDemosaicFrameReport report;
  const int passes = DemosaicPassCount(params.Job.Algorithm);
  if (passes == 0)
    return report;
  workerCount = std::max(1, workerCount);
  TWorkerSet set;
  set.Workers.reserve(static_cast<std::size_t>(workerCount));
  // Every block first, then the threads; a failing creation lowers the count before any
  // worker runs, so every worker sees the final count.
  for (int k = 1; k <= workerCount; ++k) {
    TCCDInterpolParams block = params;
    block.ThreadIndex = k - 1;
    block.ThreadCount = workerCount;
    set.Workers.push_back(std::make_unique<TCCDInterpolThread>(block));
  }
  int created = 0;
  for (int k = 1; k <= workerCount; ++k) {
    try {
      if (DemosaicFrameHooks().beforeCreate)
        DemosaicFrameHooks().beforeCreate(k);
      set.Workers[static_cast<std::size_t>(k - 1)]->Create(set.Gate);
      created = k;
    } catch (const std::exception &) {
      break;
    }
  }
  set.Workers.resize(static_cast<std::size_t>(created));
  if (created == 0) {
    TDemosaicJob job = params.Job;
    RunPassesOnCaller(job, report);
    return report;
  }
  for (auto &w : set.Workers)
    w->Params.ThreadCount = created;
  report.Workers = created;
  report.AllowedPath.push_back(1);
  set.Gate.store(true, std::memory_order_release);
  set.Gate.notify_all();

  const bool kimmel = params.Job.Algorithm == TDemosaicAlgorithm::Kimmel;
  const bool astro = params.Job.Algorithm == TDemosaicAlgorithm::Astro;
  int pass = 1;
  bool stopped = false;
  while (pass <= passes) {
    int busy = 0;
    for (auto &w : set.Workers) {
      const bool finished = w->Barrier.Finished.load(std::memory_order_acquire);
      if (finished && w->Barrier.Error && !report.Error)
        report.Error = w->Barrier.Error;
      if (finished)
        continue;
      if (pass >= passes || w->Barrier.DonePass.load(std::memory_order_acquire) < pass)
        ++busy;
    }
    if (report.Error && !stopped) {
      // No result comes of this run: the others need not finish their rows.
      stopped = true;
      for (auto &w : set.Workers)
        w->Barrier.Terminate.store(true, std::memory_order_release);
    }
    if (busy > 0) {
      PumpWait(40);
      continue;
    }
    ++pass;
    if (pass > passes)
      break;
    if (astro && pass == 2) {
      float minimum = params.Job.MinValue;
      for (auto &w : set.Workers)
        minimum = std::min(minimum, w->State.AstroMinimum);
      for (auto &w : set.Workers)
        w->Params.Job.AstroMinimum = minimum;
    }
    report.AllowedPath.push_back(pass);
    for (std::size_t i = 0; i < set.Workers.size(); ++i) {
      const int allowed = kimmel && pass == 4 && i > 0 ? 5 : pass;
      set.Workers[i]->Barrier.AllowedPass.store(allowed, std::memory_order_release);
    }
  }
  for (auto &w : set.Workers) {
    w->Join();
    if (w->Barrier.Error && !report.Error)
      report.Error = w->Barrier.Error;
  }
  return report;
}

std::vector<std::int32_t> RatioShiftMap(int n, double ratio) {
  std::vector<std::int32_t> shift(static_cast<std::size_t>(std::max(n, 0)));
  const double c = n * 0.5;
  for (int i = 0; i < n; ++i) {
    const double s = RoundHalfEven(c + (i - c) * ratio - i);
    std::int64_t v = std::isfinite(s) ? static_cast<std::int64_t>(std::clamp(s, -4.0e9, 4.0e9)) : 0;
    if (i + v < 0)
      v = -i;
    if (i + v >= n)
      v = n - i - 1;
    shift[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
  }
  return shift;
}

// ---- Border ----

namespace {

bool IsGreenCode(int code) {
  return code == GreenCode;
}

// Green at a non-green pixel of the frame from its neighbours in g (rules by position).
float BorderGreen(const float *g, int w, int h, int x, int y) {
  const auto at = [&](int xx, int yy) { return g[Index(xx, yy, w)]; };
  const bool first = y == 0, last = y == h - 1;
  const bool left = x == 0, right = x == w - 1;
  if (first || last) {
    const float v = first ? at(x, y + 1) : at(x, y - 1);
    if (left)
      return (at(x + 1, y) + v) / 2;
    if (right)
      return (at(x - 1, y) + v) / 2;
    const float l = at(x - 1, y), r = at(x + 1, y);
    return std::fabs(r - l) > std::fabs((r + l) / 2 - v) ? v : (l + r) / 2;
  }
  const float u = at(x, y - 1), d = at(x, y + 1);
  if (left) {
    const float r = at(x + 1, y);
    return std::fabs((u + d) / 2 - r) > std::fabs(d - u) ? (u + d) / 2 : r;
  }
  if (right) {
    const float l = at(x - 1, y);
    return std::fabs((u + d) / 2 - l) > std::fabs(d - u) ? (u + d) / 2 : l;
  }
  const float l = at(x - 1, y), r = at(x + 1, y);
  return std::fabs(r - l) > std::fabs(d - u) ? (u + d) / 2 : (l + r) / 2;
}

// Calls visit(x) for the frame columns of row y: every column in the whole rows (y < top or
// y >= bottom), else the columns 0 .. left and right .. w - 1, each once, from firstColumn on
// in steps of step.
template <class Visit>
void VisitFrameColumns(int w, int y, int top, int bottom, int left, int right, int firstColumn, int step,
                       Visit &&visit) {
  if (y < top || y >= bottom || right <= left + step) {
    for (int x = firstColumn; x < w; x += step)
      visit(x);
    return;
  }
  int x = firstColumn;
  for (; x <= left && x < w; x += step)
    visit(x);
  if (x < right)
    x += (right - x + step - 1) / step * step;
  for (; x < w; x += step)
    visit(x);
}

} // namespace

void DemosaicBorder(int slot, int border) {
  if (!IsUsedSlot(slot))
    return;
  const FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  const std::size_t n = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
  if (w < 2 || h < 2 || img.PlaneCount < 3)
    return;
  for (int p = 1; p <= 3; ++p)
    if (img.Planes[static_cast<std::size_t>(p)].size() < n)
      return;
  const int b = std::max(border, 0);
  float *g = PlaneData(slot, 2);
  const auto code = [](int x, int y) {
    return MosaicPattern[static_cast<std::size_t>(y & 1)][static_cast<std::size_t>(x & 1)];
  };
  // Green: rows 0..b and h - b - 1..h - 1 whole, else the columns 0..b and w - b - 1..w - 1.
  for (int y = 0; y < h; ++y) {
    const int first = IsGreenCode(code(0, y)) ? 1 : 0;
    VisitFrameColumns(w, y, b + 1, h - b - 1, b, w - b - 1, first, 2, [&](int x) {
      if (!IsGreenCode(code(x, y)))
        g[Index(x, y, w)] = BorderGreen(g, w, h, x, y);
    });
  }
  // Red and blue: rows 0..b - 1 and h - b..h - 1 whole, else the columns 0..b - 1 and
  // w - b..w - 1, from colour differences to green weighted by the green match.
  float *planes[2] = {PlaneData(slot, 1), PlaneData(slot, 3)};
  const int codes[2] = {RedCode, BlueCode};
  for (int y = 0; y < h; ++y) {
    VisitFrameColumns(w, y, b, h - b, b - 1, w - b, 0, 1, [&](int x) {
      const int own = code(x, y);
      const float gc = g[Index(x, y, w)];
      for (int c = 0; c < 2; ++c) {
        if (own == codes[c])
          continue;
        double sum = 0, weight = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= w || yy >= h || code(xx, yy) != codes[c])
              continue;
            const float gn = g[Index(xx, yy, w)];
            const double wk = 1.0 / ((static_cast<double>(gc) - gn) * (static_cast<double>(gc) - gn) + 1.0);
            sum += wk * (static_cast<double>(planes[c][Index(xx, yy, w)]) - gn);
            weight += wk;
          }
        planes[c][Index(x, y, w)] = weight > 0 ? static_cast<float>(gc + sum / weight) : gc;
      }
    });
  }
}

// ---- Magnification of red and blue ----

void ResampleMagnification(int slot, int plane, double ratio) {
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3 || !(ratio > 0) || !std::isfinite(ratio))
    return;
  FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  Plane &data = img.Planes[static_cast<std::size_t>(plane)];
  if (w < 1 || h < 1 || data.size() < Index(0, h, w))
    return;
  const int kernel = InterpolationMethod > 4 ? 0 : InterpolationMethod;
  // The taps of each position, made once for all lines; Count 0 marks NoData.
  const auto makeTaps = [&](int count) {
    std::vector<TLineTaps> taps(static_cast<std::size_t>(count));
    const double c = count * 0.5;
    for (int i = 0; i < count; ++i) {
      const float s = static_cast<float>(c + (i - c) / ratio);
      TLineTaps &t = taps[static_cast<std::size_t>(i)];
      if (s <= -0.1f || s >= static_cast<float>(count) - 0.9f)
        t.Count = 0;
      else
        MakeLineTaps(count, s, kernel, KernelFirstTap, KernelLastTap, t);
    }
    return taps;
  };
  // Along the rows, each row from a copy of itself; then along the columns, in strips of
  // columns copied aside, so that no pass needs a second plane. The sums are those of
  // WeightedLineMean (double, in tap order): the result is SampleAlongRow's, then
  // SampleAlongColumn's.
  const std::vector<TLineTaps> xTaps = makeTaps(w);
  const std::vector<TLineTaps> yTaps = makeTaps(h);
  float *p = data.data();
  const bool avx2 = UseAVX2 && !PlainPathsForced();
  const auto columnKernel = avx2 ? MagnifyColumnsAvx2 : MagnifyColumnsPlain;
  std::vector<TMagnifyQuad> quads(avx2 ? static_cast<std::size_t>(w / 4) : 0);
  MagnifyQuads(xTaps.data(), avx2 ? w : 0, quads.data());
  ParallelRows(0, h, [&](int y0, int y1) {
    std::vector<float> line(static_cast<std::size_t>(w));
    for (int y = y0; y < y1; ++y) {
      float *row = p + Index(0, y, w);
      std::copy(row, row + w, line.begin());
      if (avx2)
        MagnifyRowAvx2(line.data(), xTaps.data(), quads.data(), row, 0, w);
      else
        MagnifyRowPlain(line.data(), xTaps.data(), row, 0, w);
    }
  });
  // Strips of 64 columns: every row the copy visits (a page apart on large images) gives it
  // two cache lines. The copy is read only where it was written, so it is not zero-filled.
  constexpr int Strip = 64;
  const int strips = (w + Strip - 1) / Strip;
  ParallelRows(0, strips, [&](int s0, int s1) {
    const auto copy = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(h) * Strip);
    for (int strip = s0; strip < s1; ++strip) {
      const int x0 = strip * Strip, n = std::min(Strip, w - x0);
      for (int y = 0; y < h; ++y) {
        const float *from = p + Index(x0, y, w);
        float *to = copy.get() + static_cast<std::size_t>(y) * Strip;
        if (n == Strip)
          for (int x = 0; x < Strip; ++x)
            to[x] = from[x];
        else
          for (int x = 0; x < n; ++x)
            to[x] = from[x];
      }
      for (int y = 0; y < h; ++y)
        columnKernel(copy.get(), Strip, yTaps[static_cast<std::size_t>(y)], p + Index(x0, y, w), 0, n);
    }
  });
}

std::string NoTwoFreeSlotsText() {
  return GetLangText(8969, "Es sind zu viele Bilder geöffnet");
}

// ---- GenerateColorImage ----

namespace {

struct TDriverValues {
  double RMul = 1, BMul = 1, Bias = 0, RedRatio = 1, BlueRatio = 1, G1Mul = 1;
};

bool ParseValues(const DemosaicSettings &s, TDriverValues &v) {
  return TryStrToFloatAnySep(s.RedMultiplier, v.RMul) && TryStrToFloatAnySep(s.BlueMultiplier, v.BMul) &&
         TryStrToFloatAnySep(s.Bias, v.Bias) && TryStrToFloatAnySep(s.RedSizeRatio, v.RedRatio) &&
         TryStrToFloatAnySep(s.BlueSizeRatio, v.BlueRatio) && TryStrToFloatAnySep(s.Green1Multiplier, v.G1Mul) &&
         std::isfinite(v.RMul) && std::isfinite(v.BMul) && std::isfinite(v.Bias) && std::isfinite(v.G1Mul) &&
         std::isfinite(v.RedRatio) && std::isfinite(v.BlueRatio) && v.RedRatio > 0 && v.BlueRatio > 0;
}

int PatternCode(int x, int y) {
  return MosaicPattern[static_cast<std::size_t>(y & 1)][static_cast<std::size_t>(x & 1)];
}

// The median of the valid raw values of pixel (x, y)'s colour in the smallest window of
// radius start..5 that has one, minus bias; 0 when none has one.
float BlankFill(const float *raw, int w, int h, int x, int y, int start, double bias) {
  const int code = PatternCode(x, y);
  float values[121];
  for (int r = start; r <= 5; ++r) {
    int n = 0;
    for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
      for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
        const float v = raw[Index(xx, yy, w)];
        if (IsValid(v) && PatternCode(xx, yy) == code)
          values[n++] = v;
      }
    if (n > 0)
      return static_cast<float>(Quantile(n, values, 0.5f) - bias);
  }
  return 0.0f;
}

// Step 3 for row y: bias, blank pixels and multipliers from the raw plane in (w x h) into
// out (one row).
void PrepareRow(const float *in, int w, int h, int y, int algorithm, bool bayer, const TDriverValues &v, float *out) {
  const bool keepBlanks = bayer && algorithm == 0;
  const bool multiply = keepBlanks || algorithm > 0;
  const float bias = static_cast<float>(v.Bias);
  // Multipliers of the row's two column phases.
  float m[2];
  for (int q = 0; q < 2; ++q) {
    const int code = PatternCode(q, y);
    const double f = code == RedCode ? v.RMul : code == BlueCode ? v.BMul : ((y & 1) == 0 ? v.G1Mul : 1.0);
    m[q] = multiply ? static_cast<float>(f) : 1.0f;
  }
  const float *a = in + Index(0, y, w);
  bool blanks = false;
  for (int x = 0; x < w; ++x) {
    const float value = a[x];
    const bool valid = IsValid(value);
    blanks |= !valid;
    out[x] = valid ? (value - bias) * m[x & 1] : value;
  }
  if (!blanks || keepBlanks)
    return;
  for (int x = 0; x < w; ++x)
    if (!IsValid(a[x])) {
      const int start = bayer && PatternCode(x, y) == GreenCode ? 1 : 2;
      out[x] = BlankFill(in, w, h, x, y, start, v.Bias) * m[x & 1];
    }
}

// Step 3 on the whole working copy.
void PrepareWorkingCopy(int rawSlot, int work, int algorithm, bool bayer, const TDriverValues &v) {
  const FIT &raw = Img(rawSlot);
  const int w = raw.Width, h = raw.Height;
  const float *in = raw.Planes[1].data();
  float *out = PlaneData(work, 1);
  ParallelRows(0, h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      PrepareRow(in, w, h, y, algorithm, bayer, v, out + Index(0, y, w));
  });
}

// pixFilter: the green pixels of the even rows 2 .. h - 3 lose the difference between their
// vertical and diagonal means where both neighbourhoods are quiet.
void PixFilter(int work, int result) {
  const FIT &img = Img(work);
  const int w = img.Width, h = img.Height;
  const float *g = img.Planes[1].data();
  float *red = PlaneData(result, 1), *green = PlaneData(result, 2);
  const int first = MosaicPattern[0][0] == GreenCode ? 2 : 3;
  ParallelRows(0, (h - 3) / 2, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const int y = 2 + 2 * r;
      for (int x = first; x <= w - 3; x += 2) {
        const auto G = [&](int dx, int dy) { return static_cast<double>(g[Index(x + dx, y + dy, w)]); };
        const double m1 = (G(0, -2) + G(0, 2) + 2 * G(0, 0)) / 4;
        const double q1 = (G(0, -2) * G(0, -2) + G(0, 2) * G(0, 2) + 2 * G(0, 0) * G(0, 0)) / 4 - m1 * m1;
        const double d1 = G(-1, -1), d2 = G(1, -1), d3 = G(-1, 1), d4 = G(1, 1);
        const double m2 = (d1 + d2 + d3 + d4) / 4;
        const double q2 = (d1 * d1 + d2 * d2 + d3 * d3 + d4 * d4) / 4 - m2 * m2;
        const double limit = 0.1 * (m1 + m2) - std::sqrt(std::max(std::max(q1, q2) + 0.1, 0.0));
        if (!(limit > 0))
          continue;
        const double d = std::clamp(m1 - m2, -limit, limit);
        const std::size_t i = Index(x, y, w);
        green[i] = static_cast<float>(green[i] - d);
        red[i] = green[i];
      }
    }
  });
}

// The "RGB_" name of a result: the working copy's folder + "RGB_" + its file name, derived.
void NameResult(int work, int result) {
  const std::string &name = SlotFileName[static_cast<std::size_t>(work)];
  const std::size_t slash = name.find_last_of('/');
  const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
  SlotFileName[static_cast<std::size_t>(result)] = name.substr(0, cut) + "RGB_" + name.substr(cut);
  Img(result).Derived = false;
  MakeDerivedFileName(result, result);
}

// Algorithm 2: each 2 x 2 cell of the working copy becomes one pixel of a new slot, which
// takes its record, name, header and display settings from recordSlot. The working copy is
// the plane of mosaicSlot; or, with prepare set, the rows the preparation makes of the raw in
// mosaicSlot, made here two at a time (the same values, without the working copy's plane).
int HalfSize(int recordSlot, int mosaicSlot, const TDriverValues *prepare, bool bayer) {
  const FIT &src = Img(recordSlot);
  const int sw = Img(mosaicSlot).Width, sh = Img(mosaicSlot).Height;
  const int w = sw / 2, h = sh / 2;
  const int half = FindFreeSlot();
  if (half <= 0)
    return -1;
  FIT &dst = Img(half);
  dst = FIT{};
  dst.Width = w;
  dst.Height = h;
  for (std::size_t p = 1; p <= 3; ++p)
    AllocatePlane(dst.Planes[p], static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  SlotUsed[static_cast<std::size_t>(half)] = true;
  CopyDisplaySettings(recordSlot, half);
  dst.IsColor = true;
  dst.PlaneCount = 3;
  dst.CameraXyz = src.CameraXyz;
  dst.CameraMatrix = src.CameraMatrix;
  dst.CfaPattern = src.CfaPattern;
  NameResult(recordSlot, half);
  CopyHeader(recordSlot, half);
  MakeHeader3D(half);
  UpdateNaxisCards(half);
  // Where red, blue and the two greens lie in the cell: row and column.
  int redAt[2] = {0, 0}, blueAt[2] = {0, 0}, greenAt[2][2] = {{0, 0}, {0, 0}};
  int greens = 0;
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int code = PatternCode(dx, dy);
      int *at = code == RedCode ? redAt : code == BlueCode ? blueAt : greens < 2 ? greenAt[greens++] : nullptr;
      if (at) {
        at[0] = dy;
        at[1] = dx;
      }
    }
  const float *in = Img(mosaicSlot).Planes[1].data();
  float *r = dst.Planes[1].data(), *g = dst.Planes[2].data(), *b = dst.Planes[3].data();
  ParallelRows(0, h, [&](int y0, int y1) {
    std::vector<float> prepared(prepare ? 2 * static_cast<std::size_t>(sw) : 0);
    for (int y = y0; y < y1; ++y) {
      const float *rows[2] = {in + Index(0, 2 * y, sw), in + Index(0, 2 * y + 1, sw)};
      if (prepare)
        for (int k = 0; k < 2; ++k) {
          float *row = prepared.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(sw);
          PrepareRow(in, sw, sh, 2 * y + k, DemosaicHalfSize, bayer, *prepare, row);
          rows[k] = row;
        }
      const float *red = rows[redAt[0]] + redAt[1], *blue = rows[blueAt[0]] + blueAt[1];
      const float *g0 = rows[greenAt[0][0]] + greenAt[0][1], *g1 = rows[greenAt[1][0]] + greenAt[1][1];
      const std::size_t o = Index(0, y, w);
      for (int x = 0; x < w; ++x) {
        r[o + x] = red[2 * x];
        b[o + x] = blue[2 * x];
        g[o + x] = (g0[2 * x] + g1[2 * x]) * 0.5f;
      }
    }
  });
  return half;
}

std::string WorkerFailureText(const std::exception_ptr &error) {
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    what = e.what();
  } catch (...) {
  }
  std::string text = "Fehler bei der Farbinterpolation, es wurde kein Bild erzeugt.";
  if (!what.empty())
    text += " (" + what + ")";
  return text;
}

std::string StripAmpersands(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
  return text;
}

// CopySlot without the pixels: the planes of src are set aside while it runs (and given
// back on every exit), so that dst gets the record, name, header and display settings and
// empty planes, which the caller fills.
bool CopySlotRecord(int src, int dst) {
  FIT &img = Img(src);
  struct TSetAside {
    FIT &Img;
    std::array<Plane, 4> Planes;
    explicit TSetAside(FIT &img) : Img(img) {
      for (std::size_t p = 0; p < 4; ++p)
        Planes[p].swap(img.Planes[p]);
    }
    ~TSetAside() {
      for (std::size_t p = 0; p < 4; ++p)
        Planes[p].swap(Img.Planes[p]);
    }
  } aside(img);
  return CopySlot(src, dst);
}

// n values of from into a fresh plane (huge pages, every core).
void CopyIntoPlane(const float *from, Plane &plane, std::size_t n) {
  AllocatePlane(plane, n);
  float *to = plane.data();
  constexpr std::size_t chunk = std::size_t{1} << 18;
  ParallelRows(0, static_cast<int>((n + chunk - 1) / chunk), [&](int first, int last) {
    const std::size_t begin = static_cast<std::size_t>(first) * chunk;
    const std::size_t end = std::min(n, static_cast<std::size_t>(last) * chunk);
    std::copy(from + begin, from + end, to + begin);
  });
}

// Steps 13 and 15 to 17 on a result: history, magnification of red and blue, white balance
// and display channels, camera profile (else the extremes).
void FinishResult(int result, const DemosaicSettings &settings, const TDriverValues &v, bool redResample,
                  bool blueResample) {
  AddHistory(result,
             StripAmpersands(DemosaicCommandCaption) + " " +
                 DemosaicAlgorithmNames[static_cast<std::size_t>(settings.Algorithm)],
             1);
  {
    InterpolationMethodGuard method(MethodBicubic);
    if (redResample)
      ResampleMagnification(result, 1, v.RedRatio);
    if (blueResample)
      ResampleMagnification(result, 3, v.BlueRatio);
  }
  Img(result).WhiteBalance = {1.0f, 1.0f, 1.0f, 1.0f};
  CopyDisplayChannelSettings(result);
  if (settings.CameraProfile && FindSlotCameraProfile(result) != TProfileRoad::None)
    ApplyCameraColorProfile(result, false);
  else
    UpdateMinMax(result);
}

// Frees the slots it holds on every exit that does not hand them over.
struct TSlotHold {
  int Slot = -1;
  ~TSlotHold() {
    if (Slot > 0)
      FreeSlot(Slot);
  }
  int Release() {
    const int s = Slot;
    Slot = -1;
    return s;
  }
};

} // namespace

int GenerateColorImage(int rawSlot, const DemosaicSettings &settings) {
  // 1. Preconditions: nothing happens, no message.
  if (rawSlot <= 0 || !IsUsedSlot(rawSlot))
    return -1;
  const FIT &raw = Img(rawSlot);
  if (raw.Width <= 5 || raw.Height <= 5 || raw.Planes[1].size() < Index(0, raw.Height, raw.Width) ||
      CountImages() >= SlotLimit - 1)
    return -1;
  const int algorithm = settings.Algorithm;
  if (algorithm < DemosaicLinear || algorithm >= DemosaicAlgorithmCount)
    return -1;
  BusyCursor cursor;
  AbortRequested = false;
  if (raw.IsColor || raw.PlaneCount > 1) {
    MessageDialog("Farb-CCD zu RGB braucht ein einkanaliges Rohbild (das Mosaik des Sensors).", DialogKind::Error);
    return -1;
  }
  TDriverValues v;
  if (!ParseValues(settings, v)) {
    MessageDialog(std::string("Ungültige Eingabe in den Feldern der Farbinterpolation."), DialogKind::Error);
    return -1;
  }
  StoreMosaicPattern(settings);
  const int rowMode = settings.FourRows ? 3 : 1;
  const bool bayer = MosaicIsBayer(rowMode);
  if (!bayer && algorithm != DemosaicLinear) {
    MessageDialog(std::string("Dieses Verfahren braucht ein Bayer-Pattern (R, G, G, B)."), DialogKind::Error);
    return -1;
  }
  const bool redResample = std::fabs(v.RedRatio - 1) > 1e-5;
  const bool blueResample = std::fabs(v.BlueRatio - 1) > 1e-5;

  // The half-size image without highlight recovery needs no working copy: its cells are
  // prepared from the raw as they are read (the same values).
  const bool highlights = settings.HighlightsEnabled && settings.Highlights;
  if (algorithm == DemosaicHalfSize && !highlights) {
    TSlotHold half;
    half.Slot = HalfSize(rawSlot, rawSlot, &v, bayer);
    if (half.Slot <= 0)
      return -1;
    FinishResult(half.Slot, settings, v, redResample, blueResample);
    return half.Release();
  }

  // 2. The working copy.
  TSlotHold work;
  work.Slot = FindFreeSlot();
  if (work.Slot <= 0 || !CopySlotRecord(rawSlot, work.Slot))
    return -1;
  const std::size_t pixels = Index(0, raw.Height, raw.Width);
  AllocatePlane(Img(work.Slot).Planes[1], pixels);
  // The copy stands for the raw: its name is the raw's, not a derived one.
  SlotFileName[static_cast<std::size_t>(work.Slot)] = SlotFileName[static_cast<std::size_t>(rawSlot)];
  Img(work.Slot).Derived = raw.Derived;
  Img(work.Slot).PlaneCount = 1;
  Img(work.Slot).IsColor = false;

  // 3. Bias, blank pixels and multipliers.
  PrepareWorkingCopy(rawSlot, work.Slot, algorithm, bayer, v);
  // 4. What is applied now is not applied again.
  if (bayer || algorithm > 0) {
    v.RMul = v.BMul = 1;
    v.Bias = 0;
    Img(work.Slot).WhiteBalance = {1.0f, 1.0f, 1.0f, 1.0f};
  }
  // 5. Shift maps and extremes.
  const int w = raw.Width, h = raw.Height;
  const std::vector<std::int32_t> redColumn = RatioShiftMap(w, v.RedRatio), blueColumn = RatioShiftMap(w, v.BlueRatio);
  const std::vector<std::int32_t> redRow = RatioShiftMap(h, v.RedRatio), blueRow = RatioShiftMap(h, v.BlueRatio);
  // 6. Highlights.
  UpdateMinMax(work.Slot);
  if (highlights)
    RecoverHighlights(work.Slot, settings.Codes[0][0] == GreenCode ? 0 : 1);

  // 7. The result slot holds the mosaic in all three planes. Linear interpolation writes
  // every pixel of them (the pass the inner ones, step 12 the frame), so its planes are only
  // made: the pass's own writes fill the fresh pages on every worker, and the copy would
  // double the traffic of the whole run.
  const bool overwritten = algorithm == DemosaicLinear && !DemosaicFrameHooks().passBody;
  TSlotHold result;
  if (algorithm != DemosaicHalfSize) {
    result.Slot = FindFreeSlot();
    if (result.Slot <= 0 || !CopySlotRecord(work.Slot, result.Slot))
      return -1;
    FIT &out = Img(result.Slot);
    out.IsColor = true;
    for (std::size_t p = 1; p <= 3; ++p) {
      if (overwritten)
        AllocatePlane(out.Planes[p], pixels);
      else
        CopyIntoPlane(PlaneData(work.Slot, 1), out.Planes[p], pixels);
      out.PlaneMin[p] = Img(work.Slot).PlaneMin[1];
      out.PlaneMax[p] = Img(work.Slot).PlaneMax[1];
    }
    out.PlaneCount = 3;
    NameResult(work.Slot, result.Slot);
    CopyHeader(work.Slot, result.Slot);
    out.ColorModel = 0;
    MakeHeader3D(result.Slot);
  }
  // 8. pixFilter (its greens inside the frame are overwritten by linear interpolation).
  if (algorithm != DemosaicHalfSize && !overwritten && settings.PixFilterEnabled && settings.PixFilter)
    PixFilter(work.Slot, result.Slot);

  // 9. The parameter block.
  TRatioShiftMaps maps{redColumn.data(), blueColumn.data(), redRow.data(), blueRow.data()};
  TCCDInterpolParams params;
  params.InputSlot = work.Slot;
  params.OutputSlot = result.Slot;
  params.Algorithm = algorithm;
  params.RatioResample = redResample || blueResample;
  params.RMul = v.RMul;
  params.BMul = v.BMul;
  params.RowMode = rowMode;
  const bool noisy = algorithm == DemosaicVng || algorithm == DemosaicKimmel || algorithm == DemosaicAstro;
  params.Noise = std::max(noisy ? static_cast<double>(EstimatePlaneNoise(work.Slot, 1)) : 1.0, 0.1);

  // 10. and 11. Dispatch.
  std::vector<std::uint8_t> rowFlags;
  std::unique_ptr<std::uint8_t[]> pixelFlags;
  TLinearKernels kernels;
  if (algorithm == DemosaicHalfSize) {
    result.Slot = HalfSize(work.Slot, work.Slot, nullptr, bayer);
    if (result.Slot <= 0)
      return -1;
  } else if (algorithm == DemosaicNeural) {
    DemosaicBorder(result.Slot, 4);
    bool ok = false;
    try {
      ok = NeuralDemosaicService() && NeuralDemosaicService()(work.Slot, result.Slot, settings.NetworkFile);
      if (!NeuralDemosaicService())
        MessageDialog(std::string("Die Farbinterpolation mit dem neuronalen Netzwerk ist nicht verfügbar."),
                      DialogKind::Error);
    } catch (const std::exception &e) {
      MessageDialog(WorkerFailureText(std::make_exception_ptr(std::runtime_error(e.what()))), DialogKind::Error);
    }
    if (!ok)
      return -1;
  } else {
    if (algorithm == DemosaicVng || algorithm == DemosaicKimmel)
      DemosaicBorder(result.Slot, 2);
    else if (algorithm == DemosaicAstro)
      DemosaicBorder(result.Slot, 3);
    FIT &out = Img(result.Slot);
    TDemosaicJob &job = params.Job;
    job.Algorithm = static_cast<TDemosaicAlgorithm>(algorithm);
    job.Planes = {
        PlaneData(work.Slot, 1), PlaneData(result.Slot, 1), PlaneData(result.Slot, 2), PlaneData(result.Slot, 3), w, h};
    job.Pattern = TDemosaicPattern::Current(rowMode);
    job.Noise = static_cast<float>(params.Noise);
    job.RMul = static_cast<float>(params.RMul);
    job.BMul = static_cast<float>(params.BMul);
    job.MinValue = out.MinValue;
    job.MaxValue = out.MaxValue;
    if (algorithm == DemosaicLinear && !bayer) {
      kernels = BuildLinearKernels(job.Pattern);
      job.Kernels = &kernels;
    }
    if (params.RatioResample)
      job.Shifts = &maps;
    if (algorithm == DemosaicKimmel) {
      rowFlags.assign(static_cast<std::size_t>(h), 0);
      // The map is zeroed on every core: the first writes of its pages fault them in, dear on
      // virtual machines.
      pixelFlags = std::make_unique_for_overwrite<std::uint8_t[]>(Index(0, h, w));
      std::uint8_t *map = pixelFlags.get();
      ParallelRows(0, h, [&](int y0, int y1) {
        std::memset(map + Index(0, y0, w), 0, Index(0, y1, w) - Index(0, y0, w));
      });
      job.Kimmel = {rowFlags.data(), pixelFlags.get()};
    }
    const TDemosaicFrameHooks &hooks = DemosaicFrameHooks();
    if (hooks.passBody)
      job.PassBody = hooks.passBody;
    const int workers =
        hooks.WorkerCount > 0 ? hooks.WorkerCount : DemosaicWorkerCount(h, UseMultiCore, ProcessorCount());
    const TDemosaicFrameReport report = RunDemosaicFrame(params, workers);
    if (report.Error) {
      MessageDialog(WorkerFailureText(report.Error), DialogKind::Error);
      return -1;
    }
    // 12. Linear interpolation leaves the outermost rows and columns without data.
    if (algorithm == DemosaicLinear)
      for (int p = 1; p <= 3; ++p) {
        float *plane = PlaneData(result.Slot, p);
        std::fill(plane, plane + w, NoData);
        std::fill(plane + Index(0, h - 1, w), plane + Index(0, h, w), NoData);
        for (int y = 1; y < h - 1; ++y) {
          plane[Index(0, y, w)] = NoData;
          plane[Index(w - 1, y, w)] = NoData;
        }
      }
  }

  // 14. The working copy goes.
  FreeSlot(work.Release());
  FinishResult(result.Slot, settings, v, redResample, blueResample);
  return result.Release();
}

void InstallDemosaicDriver() {
  ColourSensorServices().generateColorImage = [](int rawSlot) {
    return GenerateColorImage(rawSlot, CurrentDemosaicSettings());
  };
  if (!NeuralDemosaicService())
    InstallNeuralDemosaic();
}

} // namespace quenlith
