/*
 * Adds noise of a given strength to the marked region of one image slot, taking the pixel values
 * from a source slot of the same shape. AddNoise works plane by plane: it fills a scratch buffer
 * with noise in separately seeded blocks, smooths it on request, and then writes source plus noise
 * to the target. One program-wide generator supplies only the seed of a call; the parallel work
 * runs on generators of its own, so the result does not depend on the threads. Between steps the
 * event queue runs, so both slots are checked again before work goes on.
 */
#include "processing/AddNoise.h"

#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quenlith {

// Plain normal numbers, refilled at the start of the work in AddNoise; the noise put on the image
// comes from a separate table for each plane, scaled to an exact rms.
std::array<float, GaussTableSize> GaussTable{};
// Written only when AddNoise has finished its planes; a stopped call leaves the earlier settings.
TNoiseSettings RememberedNoise;
bool NoiseComputing = false;

namespace {

// The unit of work and also of seeding: the block number goes into the seed, so another size gives
// other noise for the same seed.
inline constexpr int NoiseBlockSize = 4096;
// Values per step between two looks at the event queue and the stop flag.
inline constexpr std::size_t PumpStep = std::size_t{1} << 20;

// Advances the caller's state and returns a scrambled copy of it, so that seeds differing in a few
// bits still start unrelated sequences.
std::uint64_t SplitMix(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: small, fast, and good enough for image noise.
class TNoiseRandom {
public:
  // The generator would stay at zero forever from an all-zero state. SplitMix maps different
  // states to different words, so the four words filled here differ and cannot all be zero.
  explicit TNoiseRandom(std::uint64_t seed) {
    for (std::uint64_t &word : s_)
      word = SplitMix(seed);
  }
  std::uint64_t Next() {
    // The result and the shifted word t are taken from the old state and must be computed before
    // the exclusive-ors below change s_[1].
    const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Uniform integer 0..n-1.
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(((Next() >> 32) * n) >> 32); }
  // Normal numbers by Box-Muller, two at a time.
  void FillNormal(float *out, int count) {
    // Each round uses two uniform draws and gives two values; with an odd count the last sine
    // value is dropped.
    for (int i = 0; i < count; i += 2) {
      const double r = std::sqrt(-2.0 * std::log(1.0 - Uniform())); // 1 - u lies in (0, 1]
      const double a = 2.0 * std::numbers::pi * Uniform();
      // The smallest argument of the logarithm is 2^-53, so r stays below about 8.6 and no value
      // becomes infinite.
      out[i] = static_cast<float>(r * std::cos(a));
      if (i + 1 < count)
        out[i + 1] = static_cast<float>(r * std::sin(a));
    }
  }

private:
  // Valid for k from 1 to 63 only: a shift by 64 bits is undefined.
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

std::vector<float> &NoiseScratch() {
  static std::vector<float> scratch;
  return scratch;
}

// Starts from a fixed seed, so each run of the program gives the same sequence until
// SeedNoiseGenerator replaces it. It has no lock: draw from it outside the parallel loops only.
TNoiseRandom &ProgramGenerator() {
  static TNoiseRandom generator(0x51ED270B27A4C3ull);
  return generator;
}

// Tells whether two slots can be worked on pixel by pixel: both in use and above 0, equal in size,
// with the same one to three planes, and each plane buffer long enough. It is asked again after
// events have run, because a handler may have closed or replaced an image.
bool SameShape(int a, int b) {
  if (!IsUsedSlot(a) || !IsUsedSlot(b) || a <= 0 || b <= 0)
    return false;
  const FIT &x = SlotImage[static_cast<size_t>(a)];
  const FIT &y = SlotImage[static_cast<size_t>(b)];
  if (x.Width != y.Width || x.Height != y.Height || x.PlaneCount != y.PlaneCount || x.PlaneCount < 1 ||
      x.PlaneCount > 3)
    return false;
  const size_t n = static_cast<size_t>(x.Width) * static_cast<size_t>(x.Height);
  for (int p = 1; p <= x.PlaneCount; ++p)
    if (x.Planes[static_cast<size_t>(p)].size() < n || y.Planes[static_cast<size_t>(p)].size() < n)
      return false;
  return true;
}

// Runs body(first, end) over [0, count) in steps, looking at the event queue and the stop
// flag between steps. False when stopped or when the images changed meanwhile.
template <class Body> bool Stepped(int count, std::size_t itemsPerUnit, int source, int target, Body &&body) {
  // A unit is a row or a noise block: rows of 4096 pixels give steps of 256 rows. At least one
  // unit is taken, or the loop would never advance.
  const int step = static_cast<int>(std::max<std::size_t>(1, PumpStep / std::max<std::size_t>(itemsPerUnit, 1)));
  for (int first = 0; first < count; first += step) {
    const int end = std::min(count, first + step);
    ParallelRows(first, end, body);
    ProcessPendingEvents();
    // Also checked after the last step, so a stop arriving then still makes the call fail.
    if (AbortRequested || !SameShape(source, target))
      return false;
  }
  return true;
}

} // namespace

void ReleaseNoiseScratch() {
  // Swapping with an empty vector gives the memory back; clear() would keep it.
  std::vector<float>().swap(NoiseScratch());
}

void SeedNoiseGenerator(std::uint64_t seed) {
  ProgramGenerator() = TNoiseRandom(seed);
}

void FillGaussTable() {
  ProgramGenerator().FillNormal(GaussTable.data(), GaussTableSize);
}

void FillNoiseTable(std::uint64_t seed, std::vector<float> &table) {
  table.resize(NoiseTableSize);
  // In chunks, each from its own generator: the same table on any number of threads.
  constexpr int Chunk = 4096;
  // NoiseTableSize must be a multiple of Chunk, since the division would leave a remainder
  // unfilled.
  ParallelRows(0, NoiseTableSize / Chunk, [&](int first, int end) {
    for (int c = first; c < end; ++c) {
      std::uint64_t mix = seed ^ (static_cast<std::uint64_t>(c) * 0xA0761D6478BD642Full);
      TNoiseRandom random(SplitMix(mix));
      random.FillNormal(table.data() + static_cast<size_t>(c) * Chunk, Chunk);
    }
  });
  // Mean 0 and rms 1 exactly, so that the noise has the strength asked for.
  double sum = 0, squares = 0;
  // Summed on one thread in a fixed order, so that rounding too is the same on any number of
  // threads.
  for (float v : table)
    sum += v;
  const double mean = sum / NoiseTableSize;
  for (float v : table)
    squares += (v - mean) * (v - mean);
  const double scale = 1.0 / std::sqrt(squares / NoiseTableSize);
  for (float &v : table)
    v = static_cast<float>((v - mean) * scale);
}

void NoiseBlock(std::uint64_t seed, std::uint64_t block, int distribution, float strength, const float *table,
                float *out, int count) {
  // The block's values follow from the arguments alone, so blocks can be made in any order and on
  // any thread.
  std::uint64_t mix = seed ^ (block * 0xD1B54A32D192ED03ull);
  TNoiseRandom random(SplitMix(mix));
  if (distribution == NoiseUniform) {
    // sqrt(12) makes the rms of the uniform spread the strength.
    const double scale = static_cast<double>(strength) * 3.46410162;
    // A strength of 10 gives values from -17.32 to 17.32, whose rms is 10.
    for (int i = 0; i < count; ++i)
      out[i] = static_cast<float>((random.Uniform() - 0.5) * scale);
    return;
  }
  // Four table indices from each 64-bit draw.
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    // Each index has 16 bits, so the table needs at least 65536 entries.
    const std::uint64_t r = random.Next();
    out[i] = strength * table[r & 0xFFFF];
    out[i + 1] = strength * table[(r >> 16) & 0xFFFF];
    out[i + 2] = strength * table[(r >> 32) & 0xFFFF];
    out[i + 3] = strength * table[r >> 48];
  }
  // The one to three values left over take a whole draw each and use its top 16 bits.
  for (; i < count; ++i)
    out[i] = strength * table[random.Next() >> 48];
}

bool AddNoise(int source, int target, int distribution, bool adaptToBrightness, double strength, int frequency) {
  // A stop request left from earlier work would otherwise end this call after its first step.
  AbortRequested = false;
  if (!SameShape(source, target) || !std::isfinite(strength))
    return false;
  // Stays set while events run between the steps; the guard below clears it on every way out.
  NoiseComputing = true;
  struct TClear {
    ~TClear() { NoiseComputing = false; }
  } clear;
  FillGaussTable();
  // Each call moves the generator on, so repeating a call gives fresh noise unless
  // SeedNoiseGenerator is called before it.
  const std::uint64_t seed = ProgramGenerator().Next();
  RegionWholeImage(target);
  if (SlotUsed[static_cast<size_t>(target)])
    RegionFromMarkers(target, 1, false);
  ClampRegionToImage(target);
  const TImageRect region = RegionToRect();
  // The rectangle's right and bottom edges belong to it, hence the + 1. An empty region counts as
  // success but leaves RememberedNoise alone.
  const int cols = region.Right - region.Left + 1, rows = region.Bottom - region.Top + 1;
  if (cols < 1 || rows < 1)
    return true;
  const size_t c = static_cast<size_t>(cols), n = c * static_cast<size_t>(rows);

  // Brightness model from the target's extremes.
  const FIT &t = SlotImage[static_cast<size_t>(target)];
  const double h = std::max((static_cast<double>(t.MaxValue) - t.MinValue) / 2.0, 0.01);
  const double w = t.MinValue - h / 8.0;
  const double s = std::max(h - w, 0.0001);

  // The noise buffer stays between calls: the dialog recomputes the same size at every
  // change, and a fresh buffer of this size costs more in page faults than the noise itself.
  std::vector<float> &noise = NoiseScratch();
  // The old buffer is dropped before the new one is reserved, so that two large buffers need not
  // exist at once and no stale values are copied. Old contents do not matter: each worked plane
  // overwrites the whole buffer.
  if (noise.size() != n) {
    noise.clear();
    noise.shrink_to_fit();
    ReservePlane(noise, n);
    noise.resize(n);
  }
  std::vector<float> table;
  std::vector<float> upper, lower; // unchanged rows at the band edges of the low-pass
  const int planes = t.PlaneCount;
  const size_t width = static_cast<size_t>(t.Width);
  for (int p = 1; p <= planes; ++p) {
    // Without colour only plane 1 gets noise; with colour the work channels decide.
    bool worked = p == 1 || t.IsColor;
    if (t.IsColor) {
      worked = false;
      for (int q = FirstWorkChannel(target); q <= planes && q < 4; NextWorkChannel(target, q))
        worked = worked || q == p;
    }
    // The pointers are fetched anew in every step, because events run between steps and may move
    // the pixel buffers.
    const auto srcPlane = [&] { return SlotImage[static_cast<size_t>(source)].Planes[static_cast<size_t>(p)].data(); };
    const auto dstPlane = [&] { return SlotImage[static_cast<size_t>(target)].Planes[static_cast<size_t>(p)].data(); };
    // A plane left out is copied from the source, so that noise from an earlier call does not
    // remain in the target's region.
    if (!worked) {
      const bool ok = Stepped(rows, c, source, target, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
          const size_t o = static_cast<size_t>(region.Top + y) * width + static_cast<size_t>(region.Left);
          std::copy_n(srcPlane() + o, c, dstPlane() + o);
        }
      });
      if (!ok)
        return false;
      continue;
    }

    // The noise, block by block.
    const int blocks = static_cast<int>((n + NoiseBlockSize - 1) / NoiseBlockSize);
    const float level = static_cast<float>(strength);
    // Gives each plane its own seed; with a shared one all planes would carry the same noise.
    const std::uint64_t planeSeed = seed + static_cast<std::uint64_t>(p) * 0x9E3779B97F4A7C15ull;
    if (distribution != NoiseUniform)
      FillNoiseTable(planeSeed, table);
    if (!Stepped(blocks, NoiseBlockSize, source, target, [&](int first, int end) {
          for (int b = first; b < end; ++b) {
            const size_t o = static_cast<size_t>(b) * NoiseBlockSize;
            NoiseBlock(planeSeed, static_cast<std::uint64_t>(b), distribution, level, table.data(), noise.data() + o,
                       static_cast<int>(std::min<size_t>(NoiseBlockSize, n - o)));
          }
        }))
      return false;

    if (frequency == NoiseLowPass && n >= 3) {
      // Along the buffer as one line, each value from its unchanged neighbours; then down
      // each column the same way. Both passes are 3-tap filters of unchanged values, so
      // the bands keep a copy of the values at their edges before anyone writes.
      const TRowBands bands = SplitRows(0, rows, 8);
      std::vector<float> edgeLeft(static_cast<size_t>(bands.Count)), edgeRight(static_cast<size_t>(bands.Count));
      for (int b = 0; b < bands.Count; ++b) {
        const size_t a = static_cast<size_t>(bands.BandBegin(b)) * c, e = static_cast<size_t>(bands.BandEnd(b)) * c;
        // The zeros at the two ends of the buffer are never used: the filter leaves the first and
        // last value as they are.
        edgeLeft[static_cast<size_t>(b)] = a > 0 ? noise[a - 1] : 0.0f;
        edgeRight[static_cast<size_t>(b)] = e < n ? noise[e] : 0.0f;
      }
      ParallelRows(0, bands.Count, [&](int firstBand, int endBand) {
        for (int b = firstBand; b < endBand; ++b) {
          const size_t a = static_cast<size_t>(bands.BandBegin(b)) * c, e = static_cast<size_t>(bands.BandEnd(b)) * c;
          float left = edgeLeft[static_cast<size_t>(b)];
          for (size_t i = a; i < e; ++i) {
            const float v = noise[i];
            if (i >= 1 && i + 1 < n) {
              const float right = i + 1 < e ? noise[i + 1] : edgeRight[static_cast<size_t>(b)];
              // The factor covers both passes: each multiplies the variance of independent values
              // by 1 + 2 x 0.176² = 1.062, the rms over both by 1.062, and 0.9416 is its inverse.
              // The column pass therefore has no factor of its own.
              noise[i] = ((left + right) * 0.176f + v) * 0.9416f;
            }
            // Carries the unfiltered value on, since noise[i] has already been overwritten.
            left = v;
          }
        }
      });
      // The edge rows can be saved only now, because the column pass filters the finished results
      // of the pass along the line.
      upper.assign(static_cast<size_t>(bands.Count) * c, 0.0f);
      lower.assign(static_cast<size_t>(bands.Count) * c, 0.0f);
      for (int b = 0; b < bands.Count; ++b) {
        const int a = bands.BandBegin(b), e = bands.BandEnd(b);
        if (a > 0)
          std::copy_n(noise.data() + static_cast<size_t>(a - 1) * c, c, upper.data() + static_cast<size_t>(b) * c);
        if (e < rows)
          std::copy_n(noise.data() + static_cast<size_t>(e) * c, c, lower.data() + static_cast<size_t>(b) * c);
      }
      ParallelRows(0, bands.Count, [&](int firstBand, int endBand) {
        std::vector<float> above(c), current(c);
        for (int b = firstBand; b < endBand; ++b) {
          const int a = bands.BandBegin(b), e = bands.BandEnd(b);
          std::copy_n(upper.data() + static_cast<size_t>(b) * c, c, above.data());
          for (int y = a; y < e; ++y) {
            float *row = noise.data() + static_cast<size_t>(y) * c;
            std::copy_n(row, c, current.data());
            // The first and last rows lack a neighbour and skip the column filter.
            if (y >= 1 && y + 1 < rows) {
              const float *below = y + 1 < e ? row + c : lower.data() + static_cast<size_t>(b) * c;
              for (size_t x = 0; x < c; ++x)
                row[x] = (above[x] + below[x]) * 0.176f + current[x];
            }
            // Hands the unfiltered copy of this row to the next one as its upper neighbour.
            above.swap(current);
          }
        }
      });
      // The low-pass does not go through Stepped, so events and the stop flag are looked at here.
      ProcessPendingEvents();
      if (AbortRequested || !SameShape(source, target))
        return false;
    }

    // Onto the image.
    const bool ok = Stepped(rows, c, source, target, [&](int first, int end) {
      // Starting from the source, not the target, keeps noise from adding up over repeated calls
      // when the two slots differ.
      const float *src = srcPlane();
      float *dst = dstPlane();
      for (int y = first; y < end; ++y) {
        const size_t o = static_cast<size_t>(region.Top + y) * width + static_cast<size_t>(region.Left);
        const float *z = noise.data() + static_cast<size_t>(y) * c;
        for (size_t x = 0; x < c; ++x) {
          const float v = src[o + x];
          // A pixel without valid data gets no noise, and the target keeps what it holds there.
          if (!IsValid(v))
            continue;
          if (adaptToBrightness)
            // Extremes that are out of date can put a pixel below w: no noise there.
            dst[o + x] = static_cast<float>(v + z[x] * std::sqrt(std::max(0.0, (v - w) / s)));
          else
            dst[o + x] = v + z[x];
        }
      }
    });
    if (!ok)
      return false;
  }
  RememberedNoise = TNoiseSettings{strength, distribution, frequency, adaptToBrightness, true};
  return true;
}

} // namespace quenlith
