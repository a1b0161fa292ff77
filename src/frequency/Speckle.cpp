// Speckle interferometry: offset vectors, memory estimate, the "Fparam3" fields and the
// accumulation run.
#include "frequency/Speckle.h"

#include "core/Cpu.h"
#include "core/Geometry.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "formats/LoadSave.h"
#include "frequency/FFT.h"
#include "measure/ColorConversion.h"
#include "measure/FileSeries.h"
#include "processing/Borders.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlith {

// Builds a list of frequency offsets inside an ellipse and, for each one, sums over many frames
// the product of a spectrum with the conjugate of its shifted copy. UpdateMemoryEstimate sets the
// half-axes and builds the list, so it comes before RunSpeckleAccumulation, which loads, crops and
// transforms frames and adds them to the accumulators in SpeckleState. Vectors and planes count
// from 1, and vectors 1 to 3 are fixed. The run pumps messages while it works, so it multiplies
// with its own copy of the offsets. The settings functions convert field texts to and from a
// 13-character string.
std::array<double, OffsetVectorLimit + 1> VectorLevelFactor{};

SpeckleState::~SpeckleState() {
  // Destroying a std::thread that is still joinable ends the program, and the worker holds a
  // reference to this state.
  if (Worker.joinable())
    Worker.join();
}

namespace {

// Rounds to nearest, ties to even in the default mode, so 2.5 gives 2. Values outside the range
// are pinned to plus or minus 2000000000 because their cast to int would be undefined; NaN fails
// both comparisons and gives the negative bound.
int RoundInt(double v) {
  if (!(v > -2e9 && v < 2e9))
    return v > 0 ? 2000000000 : -2000000000;
  return static_cast<int>(std::nearbyint(v));
}

// The vector list as BuildOffsetVectors grows it.
struct TVectorBuilder {
  // Count is the highest index in use, not the next free one. Reserve is the room still owed to
  // (2,0), (0,2), (0,-2), (1,1) and (1,-1), which BuildOffsetVectors adds at the end if the search
  // missed them. Grid marks cells with x and y not negative; a mirror shares the cell of its
  // partner.
  SpeckleState &S;
  int Count = 3;
  int Reserve = 5;
  bool Has20 = false, Has02 = false, Has11 = false;
  int GridWidth = 0;
  std::vector<std::uint8_t> Grid;

  // Append can add two vectors, so it may run only while Count + Reserve is at most the limit less
  // 2. After it the reserved vectors still fit, since finding one of them lowers Reserve by as
  // many entries as it adds.
  bool Full() const { return Count + Reserve >= OffsetVectorLimit - 1; }
  void Put(int x, int y) {
    if (Count >= OffsetVectorLimit)
      return;
    ++Count;
    S.VectorX[static_cast<std::size_t>(Count)] = static_cast<std::int16_t>(x);
    S.VectorY[static_cast<std::size_t>(Count)] = static_cast<std::int16_t>(y);
  }
  // (x, y) and, for y > 0, its mirror (x, -y); marks the cell and the short vectors.
  void Append(int x, int y) {
    Put(x, y);
    Grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(GridWidth) + static_cast<std::size_t>(x)] = 1;
    if (x == 2 && y == 0 && !Has20) {
      Has20 = true;
      Reserve -= 1;
    } else if (x == 0 && y == 2 && !Has02) {
      Has02 = true;
      Reserve -= 2;
    } else if (x == 1 && y == 1 && !Has11) {
      Has11 = true;
      Reserve -= 2;
    }
    if (y > 0)
      Put(x, -y);
  }
  bool Marked(int x, int y) const {
    return Grid[static_cast<std::size_t>(y) * static_cast<std::size_t>(GridWidth) + static_cast<std::size_t>(x)] != 0;
  }
};

} // namespace

// Vectors 1 to 3 are preset, then come the lattice, the filled cells and last the missing short
// vectors. The half-axes in the state are overwritten with the shrunken ones, so a caller sets the
// full ones before each call, as UpdateMemoryEstimate does.
void BuildOffsetVectors(SpeckleState &s) {
  if (s.FrameWidth == 0)
    return;
  float a = std::max(s.HalfAxisX, 1.0f);
  float b = std::max(s.HalfAxisY, 1.0f);
  if (!std::isfinite(a) || !std::isfinite(b))
    a = b = 1.0f;
  double q = 1.0;
  // Too large an ellipse is shrunk by k and its lattice stretched by q = 1/k, so fewer points
  // still span the full area. With a = b = 20 the product is 666, k is about 0.607, the axes
  // become about 12.1 and q about 1.65.
  if (1.665 * a * b > 245.0) {
    const double k = std::sqrt(245.0 / (1.665 * a * b));
    a = std::max(static_cast<float>(a * k), 1.0f);
    b = std::max(static_cast<float>(b * k), 1.0f);
    q = 1.0 / k;
  }
  s.HalfAxisX = a;
  s.HalfAxisY = b;
  s.VectorX[1] = 1, s.VectorY[1] = 0;
  s.VectorX[2] = 0, s.VectorY[2] = 1;
  s.VectorX[3] = 0, s.VectorY[3] = -1;
  TVectorBuilder v{s, 3, 5, false, false, false, 0, {}};
  const int ta = static_cast<int>(std::trunc(a));
  const int tb = static_cast<int>(std::trunc(b));
  v.GridWidth = RoundInt(ta * q) + 1;
  const int gridHeight = RoundInt(tb * q) + 1;
  v.Grid.assign(static_cast<std::size_t>(v.GridWidth) * static_cast<std::size_t>(gridHeight), 0);
  // The origin and the preset vectors (1,0) and (0,1) count as taken. Both grid sides are at least
  // 2, because the axes and q are never below 1, so these three cells exist.
  v.Grid[0] = 1;
  v.Grid[1] = 1;
  v.Grid[static_cast<std::size_t>(v.GridWidth)] = 1;

  // Coarse lattice, q apart.
  bool stop = false;
  // The test uses the shrunken axes and the stored vector is the stretched point: with q = 1.65,
  // lattice point (1,1) becomes (2,2) and (2,0) becomes (3,0). With q = 1 this loop already visits
  // every integer point of the ellipse's quadrant.
  for (int y = 0; y <= tb && !stop; ++y)
    for (int x = 0; x <= ta; ++x) {
      if (x + y <= 1 || (x / a) * (x / a) + (y / b) * (y / b) > 1.0f)
        continue;
      if (v.Full()) {
        stop = true;
        break;
      }
      v.Append(RoundInt(x * q), RoundInt(y * q));
    }

  // Fill in the cells between, from short to long.
  if (q > 1.0 && v.Count + v.Reserve < OffsetVectorLimit) {
    const double alpha = 1.0 / (q * a), beta = 1.0 / (q * b);
    const auto inside = [&](int x, int y) { return (x * alpha) * (x * alpha) + (y * beta) * (y * beta) <= 1.0; };
    stop = false;
    // Shell i holds the cells whose larger coordinate is i: first column x = i, then row y = i
    // without the corner already visited. Shell 2 runs (2,0), (2,1), (2,2), (0,2), (1,2). When the
    // list fills up, the longer vectors are the ones left out.
    for (int i = 1; i < v.GridWidth && !stop; ++i) {
      for (int j = 0; j <= std::min(i, gridHeight - 1); ++j) {
        if (v.Full()) {
          stop = true;
          break;
        }
        if (!v.Marked(i, j) && inside(i, j))
          v.Append(i, j);
      }
      if (!stop && i < gridHeight)
        for (int j = 0; j < i; ++j) {
          if (v.Full()) {
            stop = true;
            break;
          }
          if (!v.Marked(j, i) && inside(j, i))
            v.Append(j, i);
        }
      if (v.Full())
        stop = true;
    }
  }

  // Taken before the missing short vectors are added, so it counts only what the presets and the
  // ellipse search gave. With both half-axes at 1 the search finds nothing: this count is 3 and
  // VectorCount ends at 8.
  s.EllipseVectorCount = v.Count;
  if (!v.Has20)
    v.Put(2, 0);
  if (!v.Has02) {
    v.Put(0, 2);
    v.Put(0, -2);
  }
  if (!v.Has11) {
    v.Put(1, 1);
    v.Put(1, -1);
  }
  s.VectorCount = v.Count;
}

TSpeckleEstimate UpdateMemoryEstimate(SpeckleState &s, const TSpeckleCrop &crop, int channelChoice, int turbulence,
                                      std::uint64_t freeBytes) {
  TSpeckleEstimate e;
  if (s.FrameWidth <= 0)
    return e;
  // A run in progress tests this flag after each frame and stops; the vector list is about to be
  // rebuilt under it. RunSpeckleAccumulation clears the flag when it starts.
  AbortRequested = true;
  const std::int64_t cw = crop.Shown ? std::int64_t{crop.Width} + 1 : s.FrameWidth;
  const std::int64_t ch = crop.Shown ? std::int64_t{crop.Height} + 1 : s.FrameHeight;
  const std::int64_t nx = NextFftSize(cw, true), ny = NextFftSize(ch, true);
  e.Done = true;
  s.SpectraReady = false;
  e.FreeMB = static_cast<std::int64_t>(freeBytes >> 20);
  // Without a transform size the old vectors and the old NeededMB stay as they were.
  if (nx < 1 || ny < 1) {
    e.UsedMB = s.UsedMB;
    return e;
  }
  // The divisor is at least 2, so a half-axis never exceeds half of the transform size plus one. A
  // size of 128 with turbulence 10 gives 12.9.
  const int t = std::max(turbulence, 2);
  s.HalfAxisX = static_cast<float>(static_cast<double>(nx + 1) / t);
  s.HalfAxisY = static_cast<float>(static_cast<double>(ny + 1) / t);
  BuildOffsetVectors(s);
  e.TcCount = s.EllipseVectorCount <= 200 ? s.EllipseVectorCount : s.VectorCount;
  e.UsedMB = s.UsedMB;
  // 64-bit: a crop of some thousand pixels square with 250 vectors overflows 32 bits.
  const std::int64_t k = channelChoice == ChannelRGB ? 3 : 1;
  // 262144 floats of four bytes make one MB. A 256 x 256 transform with 250 vectors takes 257 *
  // 257 * 251 / 262144 = 63 MB per channel. What earlier runs hold is subtracted, because the
  // accumulators reuse that storage.
  s.NeededMB = (nx + 1) * (ny + 1) * (s.VectorCount + 1) / 262144 * k - s.UsedMB;
  e.NeededMB = s.NeededMB;
  // Asks for a fifth more free memory than needed: 100 MB needed turns red below 120 MB free.
  e.NeededRed = e.FreeMB < s.NeededMB * 6 / 5;
  e.RegisterEnabled = s.NeededMB + s.UsedMB < SpeckleMemoryLimitMB;
  return e;
}

// Both corners are inclusive: Left 10 with Width 5 gives columns 10 to 14. A negative width gives
// a right edge left of the start, and the swap restores the order. The lower bound of 0 on maxX
// and maxY keeps the clamps valid for an empty frame.
TCropRect SpeckleCropRect(const SpeckleState &s, const TSpeckleCrop &crop) {
  TCropRect r;
  const int maxX = std::max(s.FrameWidth - 1, 0), maxY = std::max(s.FrameHeight - 1, 0);
  if (crop.Shown) {
    r.X0 = std::clamp(crop.Left, 0, maxX);
    r.Y0 = std::clamp(crop.Top, 0, maxY);
    r.X1 = std::clamp(crop.Left + crop.Width - 1, 0, maxX);
    r.Y1 = std::clamp(crop.Top + crop.Height - 1, 0, maxY);
    if (r.X1 < r.X0)
      std::swap(r.X0, r.X1);
    if (r.Y1 < r.Y0)
      std::swap(r.Y0, r.Y1);
  } else {
    r.X1 = maxX;
    r.Y1 = maxY;
  }
  return r;
}

// ---- "Fparam3" ----

namespace {

// Returns -1 at the first character that is no hex digit. The caller must have checked that pos +
// count lies within the text.
int HexAt(std::string_view t, std::size_t pos, std::size_t count) {
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int d = HexDigitValue(t[pos + i]);
    if (d < 0)
      return -1;
    v = v * 16 + d;
  }
  return v;
}
int DigitAt(std::string_view t, std::size_t pos) {
  return t[pos] >= '0' && t[pos] <= '9' ? t[pos] - '0' : -1;
}
// "<integer>.<tenth>" from a hex field and a decimal digit; the default when either is bad.
void ReadTenths(std::string_view t, std::size_t pos, std::size_t hexCount, std::string &field) {
  const int whole = HexAt(t, pos, hexCount);
  const int tenth = DigitAt(t, pos + hexCount);
  if (whole >= 0 && tenth >= 0)
    field = std::to_string(whole) + "." + std::to_string(tenth);
}
// Unreadable, infinite and NaN texts all count as 0, so the clamps of the callers get a finite
// number.
double FieldValue(const std::string &text) {
  double v = 0;
  return TryStrToFloatAnySep(text, v) && std::isfinite(v) ? v : 0.0;
}
int FieldInt(const std::string &text, int hi) {
  const double v = FieldValue(text);
  return static_cast<int>(std::clamp(std::trunc(v), 0.0, static_cast<double>(hi)));
}
// Fills from the right, so 26 in two digits gives 1A. Bits beyond the given digits are lost;
// callers clamp the value first.
void PutHex(std::string &t, std::size_t pos, int value, int digits) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    t[pos + static_cast<std::size_t>(i)] = hex[value & 15];
    value >>= 4;
  }
}
// Rounded to tenths first, so 9.96 becomes 10.0 and not 9 with a tenth of 10.
void PutTenths(std::string &t, std::size_t pos, int hexDigits, int hi, const std::string &text) {
  // The upper clamp allows nine tenths above hi, the largest value the digits can hold. A text of
  // 12.34 becomes 123 tenths, written as 0C and 3.
  const double tenths = std::nearbyint(std::clamp(FieldValue(text), 0.0, hi + 0.9) * 10.0);
  const int all = static_cast<int>(std::clamp(tenths, 0.0, hi * 10.0 + 9.0));
  PutHex(t, pos, all / 10, hexDigits);
  t[pos + static_cast<std::size_t>(hexDigits)] = static_cast<char>('0' + all % 10);
}

} // namespace

// Fields sit at fixed positions, and a text too short for a group leaves that group's defaults
// alone, as does a bad digit for its own field. The text 0A143078 gives Border 10, Turbulence 20,
// MaxSteps 3 and MaxRadius 7.8.
void ReadSpeckleSettings(std::string_view text, TSpeckleFieldTexts &fields) {
  if (text.size() > 7) {
    if (const int v = HexAt(text, 0, 2); v >= 0)
      fields.Border = std::to_string(v);
    if (const int v = HexAt(text, 2, 2); v >= 0)
      fields.Turbulence = std::to_string(v);
    if (const int v = DigitAt(text, 4); v >= 0)
      fields.MaxSteps = std::to_string(v);
    ReadTenths(text, 5, 2, fields.MaxRadius);
  }
  if (text.size() > 12) {
    ReadTenths(text, 8, 1, fields.MaxResolution);
    ReadTenths(text, 10, 2, fields.DR0);
  }
}

void WriteSpeckleSettings(std::string &text, const TSpeckleFieldTexts &fields) {
  std::string t(13, '0');
  PutHex(t, 0, FieldInt(fields.Border, 255), 2);
  PutHex(t, 2, FieldInt(fields.Turbulence, 255), 2);
  t[4] = static_cast<char>('0' + FieldInt(fields.MaxSteps, 9));
  PutTenths(t, 5, 2, 255, fields.MaxRadius);
  PutTenths(t, 8, 1, 15, fields.MaxResolution);
  PutTenths(t, 10, 2, 255, fields.DR0);
  // A text of 13 or more characters keeps everything after the first 13; a shorter one is replaced
  // whole.
  if (text.size() > 12)
    text.replace(0, 13, t);
  else
    text = t;
}

// ---- Accumulation ----

void AccumulateRowPlain(const float *aRe, const float *aIm, const float *bRe, const float *bIm, float *accRe,
                        float *accIm, int n, float wRe, float wIm, bool unitPhasor) {
  // Each term is a times the conjugate of b, then times the phasor w. A phasor of 1 + 0i would
  // change nothing, so this branch leaves out that multiplication.
  if (unitPhasor) {
    for (int c = 0; c < n; ++c) {
      const float tr = aRe[c] * bRe[c] + aIm[c] * bIm[c];
      const float ti = aIm[c] * bRe[c] - aRe[c] * bIm[c];
      accRe[c] += tr;
      accIm[c] += ti;
    }
    return;
  }
  for (int c = 0; c < n; ++c) {
    const float tr = aRe[c] * bRe[c] + aIm[c] * bIm[c];
    const float ti = aIm[c] * bRe[c] - aRe[c] * bIm[c];
    accRe[c] += tr * wRe - ti * wIm;
    accIm[c] += ti * wRe + tr * wIm;
  }
}

// A row stores the real parts in its left half and the imaginary parts in its right half. Only
// places where both the sample and its shifted partner exist are summed: with width 16, dx = 3 and
// height 8, dy = -2, that is columns 0 to 4 of rows 2 to 7. The other elements of acc are not
// touched.
void AccumulateVector(const float *spectrum, float *acc, int width, int height, int dx, int dy, float wRe, float wIm,
                      bool unitPhasor, bool useSse) {
  const int halfW = width / 2;
  const int n = halfW - dx;
  if (n <= 0 || dx < 0)
    return;
  const int r0 = std::max(0, -dy), r1 = std::min(height, height - dy);
  const auto kernel = useSse ? AccumulateRowSse : AccumulateRowPlain;
  for (int r = r0; r < r1; ++r) {
    const float *a = spectrum + static_cast<std::ptrdiff_t>(r) * width;
    const float *b = spectrum + static_cast<std::ptrdiff_t>(r + dy) * width + dx;
    float *out = acc + static_cast<std::ptrdiff_t>(r) * width;
    kernel(a, a + halfW, b, b + halfW, out, out + halfW, n, wRe, wIm, unitPhasor);
  }
}

namespace {

void AccumulateOne(SpeckleState &s, const SpeckleWorkerBlock &b, int v, bool useSse) {
  std::vector<float> &acc = s.VectorSpectra[static_cast<std::size_t>(v)][static_cast<std::size_t>(b.AccPlane)];
  // A vector without an accumulator of this frame's size is skipped, which keeps the kernel from
  // writing past the end.
  if (acc.size() != static_cast<std::size_t>(b.Width) * static_cast<std::size_t>(b.Height))
    return;
  AccumulateVector(b.Samples, acc.data(), b.Width, b.Height, b.XList[v], b.YList[v], b.PhasorRe[v], b.PhasorIm[v],
                   b.UnitPhasor, useSse);
}

} // namespace

void AccumulateVectorSpectra(SpeckleState &s, const SpeckleWorkerBlock &block) {
  const bool sse = UseSSE && !PlainPathsForced();
  // As the worker's body this takes 3, 5, 7 and so on while the starting thread takes 1, 2, 4, 6.
  // Each vector has its own accumulator, so the two threads need no lock.
  for (int v = block.First; v <= block.Last; v += 2)
    AccumulateOne(s, block, v, sse);
  // The release store pairs with the acquire load in JoinWorker. The thread may still be ending at
  // this point, so a join has to follow.
  s.WorkerBusy.store(false, std::memory_order_release);
}

namespace {

// The window keeps pumping messages while it waits; without a window there is nothing to
// pump and the join waits at once.
void JoinWorker(SpeckleState &s) {
  if (Hooks().waitProcessingMessages)
    while (s.WorkerBusy.load(std::memory_order_acquire))
      WaitProcessingMessages(5);
  if (s.Worker.joinable())
    s.Worker.join();
}

// One spectrum plane of one frame into accumulator plane p: the zero-frequency norm, the
// sums and phasors of the vectors, then the products.
void AccumulateFramePlane(SpeckleState &s, float *P, int W, int H, int p, int n, const std::int16_t *xs,
                          const std::int16_t *ys, std::vector<float> &phRe, std::vector<float> &phIm) {
  const int halfW = W / 2, h2 = H / 2;
  const std::size_t ps = static_cast<std::size_t>(p);
  float &dc = P[static_cast<std::size_t>(h2) * static_cast<std::size_t>(W)];
  // The first usable frame fixes the norm and later frames divide by the same one, which keeps
  // their brightness differences. With dc = 5000 and a smallest neighbour of 25 the norm is 200
  // and dc becomes 25; a next frame with 5200 gets 26.
  if (s.DcNormCount[ps] > 0) {
    dc = static_cast<float>(dc / s.DcNorm[ps]);
  } else {
    // A flat frame has no power at the lowest frequencies: the norm waits for a frame that has.
    double m = std::numeric_limits<double>::infinity();
    for (int c = 1; c <= 3 && c < halfW; ++c) {
      const float *row = P + static_cast<std::size_t>(h2) * static_cast<std::size_t>(W);
      m = std::min(m, std::hypot(static_cast<double>(row[c]), static_cast<double>(row[halfW + c])));
    }
    const double norm = dc / m;
    if (m > 0 && std::isfinite(m) && std::isfinite(norm) && norm != 0) {
      s.DcNorm[ps] = norm;
      s.DcNormCount[ps] += 1;
      dc = static_cast<float>(m);
    }
  }
  for (int v = 1; v <= n; ++v) {
    // The sample at the offset itself, counted from the zero frequency at row H/2, column 0.
    // DropVectorsOutside has to have run, or this index could leave the plane.
    const std::size_t at = static_cast<std::size_t>(h2 + ys[v]) * static_cast<std::size_t>(W) + xs[v];
    const double sr = P[at], si = P[at + static_cast<std::size_t>(halfW)];
    if (v <= 3) {
      // The raw sample in TC mode, on whatever thread the vector's products run.
      s.VectorSumRe[ps][static_cast<std::size_t>(v)] += s.KTMode ? 1.0 : sr;
      s.VectorSumIm[ps][static_cast<std::size_t>(v)] += s.KTMode ? 0.0 : si;
    }
    const double mag = std::hypot(sr, si);
    // In TC mode the third factor of the product keeps only its phase, so strong samples at the
    // offset don't outweigh weak ones. A zero sample has no phase and gets weight 0, and that
    // vector gains nothing from this frame.
    phRe[static_cast<std::size_t>(v)] = s.KTMode ? 1.0f : mag > 0 ? static_cast<float>(sr / mag) : 0.0f;
    phIm[static_cast<std::size_t>(v)] = s.KTMode ? 0.0f : mag > 0 ? static_cast<float>(si / mag) : 0.0f;
  }

  SpeckleWorkerBlock block;
  block.AccPlane = p;
  block.First = 3;
  block.Last = n;
  block.Samples = P;
  block.Width = W;
  block.Height = H;
  block.XList = xs;
  block.YList = ys;
  block.PhasorRe = phRe.data();
  block.PhasorIm = phIm.data();
  block.UnitPhasor = s.KTMode;
  const bool sse = UseSSE && !PlainPathsForced();

  // Other threads pay off once a frame holds some million products; below that starting a
  // thread and the 5 ms polling of the wait cost more than the products (a 128 x 128 crop
  // with the default settings runs thousands of frames a second on one thread).
  constexpr std::int64_t threadWork = std::int64_t{1} << 20;
  // A 128 x 128 spectrum with 100 vectors makes 819200 products and stays on one thread; 256 x 256
  // makes 3276800 and is shared out.
  const bool worthThreads = std::int64_t{n} * W * H / 2 >= threadWork;
  if (worthThreads && ParallelWorkerCount() > 2) {
    ParallelRows(1, n + 1, [&](int first, int end) {
      for (int v = first; v < end; ++v)
        AccumulateOne(s, block, v, sse);
    });
    ProcessPendingEvents();
    return;
  }
  int step = 1;
  if (worthThreads && UseMultiCore && n >= 6 && !s.WorkerBusy.load()) {
    s.WorkerBlock = block;
    // Set before the thread starts: set afterwards, it could overwrite the worker's final false,
    // and JoinWorker would then wait without end.
    s.WorkerBusy.store(true, std::memory_order_release);
    try {
      s.Worker = std::thread([&s] { AccumulateVectorSpectra(s, s.WorkerBlock); });
      ++s.WorkerStarts;
      step = 2;
    } catch (const std::system_error &) {
      // No thread could be started, so step stays 1 and the loop below handles every vector
      // itself.
      s.WorkerBusy.store(false);
    }
  }
  // With a worker the indices run 1, 2, 4, 6; without one they run 1, 2, 3, 4.
  for (int v = 1; v <= n; v += (v >= 2 ? step : 1)) {
    ProcessPendingEvents();
    AccumulateOne(s, block, v, sse);
  }
  // The worker reads this frame's samples and the caller's phasor arrays, so it must finish before
  // the caller frees or refills them.
  JoinWorker(s);
}

// Keeps the vectors whose products and phasor stay inside a W x H spectrum: |dy| < H/2 and
// dx < W/2 (a small crop with a small "Maximale Luftunruhe" reaches the edge).
void DropVectorsOutside(SpeckleState &s, int W, int H) {
  // Compacts in place; kept never passes v, so no unread entry is overwritten. For H = 16 offsets
  // with dy of 8 or -8 go.
  int kept = 0, ellipse = 0;
  for (int v = 1; v <= s.VectorCount; ++v) {
    const int dx = s.VectorX[static_cast<std::size_t>(v)], dy = s.VectorY[static_cast<std::size_t>(v)];
    if (std::abs(dy) >= H / 2 || dx >= W / 2)
      continue;
    ++kept;
    s.VectorX[static_cast<std::size_t>(kept)] = static_cast<std::int16_t>(dx);
    s.VectorY[static_cast<std::size_t>(kept)] = static_cast<std::int16_t>(dy);
    if (v <= s.EllipseVectorCount)
      ellipse = kept;
  }
  s.VectorCount = kept;
  s.EllipseVectorCount = ellipse;
}

std::string FolderOf(const std::string &name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Sizes and zeroes the accumulators of a run at its first counted frame.
void PrepareAccumulators(SpeckleState &s, std::size_t length) {
  for (std::size_t p = 1; p <= 3; ++p) {
    // Swapping with an empty vector gives the memory back, which clear would not. The vectors
    // still in use are refilled by assign, which can reuse their storage.
    for (int v = s.VectorCount + 1; v <= OffsetVectorLimit; ++v)
      std::vector<float>().swap(s.VectorSpectra[static_cast<std::size_t>(v)][p]);
    // A count of 0 makes AccumulateFramePlane take a new norm from this run's frames.
    s.DcNormCount[p] = 0;
    s.DcNorm[p] = -1;
    if (static_cast<int>(p) <= s.ChannelPlanes) {
      for (int v = 1; v <= s.VectorCount; ++v) {
        auto &acc = s.VectorSpectra[static_cast<std::size_t>(v)][p];
        acc.assign(length, 0.0f);
      }
      s.VectorSumRe[p].fill(0);
      s.VectorSumIm[p].fill(0);
    } else {
      for (int v = 1; v <= OffsetVectorLimit; ++v)
        std::vector<float>().swap(s.VectorSpectra[static_cast<std::size_t>(v)][p]);
    }
  }
  s.AccumulatedPlanes = s.ChannelPlanes;
}

void ReleaseIfUsed(int slot) {
  if (slot >= 1 && IsUsedSlot(slot))
    FreeSlot(slot);
}

void TooManyImages() {
  MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
}

} // namespace

void FreeSpeckleData(SpeckleState &s) {
  // Comes first because a running worker writes into the accumulators released below.
  JoinWorker(s);
  for (auto &perPlane : s.VectorSpectra)
    for (auto &acc : perPlane)
      std::vector<float>().swap(acc);
  ReleaseIfUsed(s.ResultSpectrumSlot);
  ReleaseIfUsed(s.RawSpectrumSlot);
  s.ResultSpectrumSlot = -1;
  s.RawSpectrumSlot = -1;
  s.AccumulatedPlanes = 0;
  s.SpectraReady = false;
  s.UsedMB = 0;
}

int RunSpeckleAccumulation(SpeckleState &s, const TSpeckleRunParams &params) {
  const TSpeckleInput &in = params.Input;
  // Series and video have no known length; the large count only bounds the loop, and the end of
  // the input or ToFrame stops it.
  const int frameCount = in.Mode == TSpeckleInputMode::List ? static_cast<int>(in.Files.size()) : 999999;
  // The Running test refuses a second run started from a message that the first one pumps.
  if (frameCount < 2 || s.Running || s.VectorCount < 1)
    return 0;
  ReleaseIfUsed(s.RawSpectrumSlot);
  s.RawSpectrumSlot = -1;
  AbortRequested = false;
  s.KTMode = params.KTMode;
  const TCropRect crop = SpeckleCropRect(s, params.Crop);

  // Vectors 4.. from short to long (in units of the half-axes).
  const int n = s.VectorCount;
  // Vectors 1 to 3 stay in place because AccumulateFramePlane keeps separate sums for them. With
  // half-axes 10 and 5, (4,0) measures 0.16 and (0,3) measures 0.36, so (4,0) comes first.
  if (n > 4) {
    std::vector<float> length(static_cast<std::size_t>(n - 3));
    std::vector<std::int32_t> order(length.size());
    for (int v = 4; v <= n; ++v) {
      const float x = s.VectorX[static_cast<std::size_t>(v)] / s.HalfAxisX;
      const float y = s.VectorY[static_cast<std::size_t>(v)] / s.HalfAxisY;
      length[static_cast<std::size_t>(v - 4)] = x * x + y * y;
      order[static_cast<std::size_t>(v - 4)] = v - 4;
    }
    SortIndexByValues(static_cast<int>(length.size()), length.data(), order.data());
    // Reordering reads from copies, since writing in place would overwrite entries still to be
    // moved.
    const auto xs = s.VectorX, ys = s.VectorY;
    for (std::size_t i = 0; i < order.size(); ++i) {
      s.VectorX[i + 4] = xs[static_cast<std::size_t>(order[i] + 4)];
      s.VectorY[i + 4] = ys[static_cast<std::size_t>(order[i] + 4)];
    }
  }
  s.WorkerBusy = false;
  const int step = std::max(in.Step, 1);
  s.ChannelPlanes = params.ChannelChoice == ChannelRGB ? 3 : 1;
  const int choice = std::clamp(params.ChannelChoice, 0, 4);

  // The destructor clears the flag on every way out, exceptions included.
  struct RunningFlag {
    SpeckleState &S;
    explicit RunningFlag(SpeckleState &s) : S(s) { S.Running = true; }
    ~RunningFlag() { S.Running = false; }
  } running(s);

  std::array<std::int16_t, OffsetVectorLimit + 1> xs{}, ys{};
  std::vector<float> phRe(OffsetVectorLimit + 1), phIm(OffsetVectorLimit + 1);
  std::string name = in.FirstFile;
  // FromFrame counts from 1 and the index from 0, so frames 5 to 8 are read as indices 4 to 7.
  int videoIndex = std::max(in.FromFrame, 1) - 1;
  int counted = 0;
  int runCount = 0, runEllipse = 0; // the vectors the accumulators belong to
  int spectrum = -1, slot = -1;
  std::size_t planeLength = 0;
  try {
    for (int k = 0; k < frameCount; ++k) {
      if (params.Status)
        params.Status("Image " + std::to_string(k + 1));
      slot = FindFreeSlot();
      if (slot < 1) {
        TooManyImages();
        break;
      }
      if (in.Mode == TSpeckleInputMode::Series) {
        if (k > 0) {
          // Step 3 advances the name three times, and only the last advance decides whether the
          // series is over.
          for (int i = 0; i < step - 1; ++i)
            NextSeriesFileName(name);
          if (!NextSeriesFileName(name))
            break;
        }
        if (FileSerialNumber(name) > in.ToFrame)
          break;
      } else if (in.Mode == TSpeckleInputMode::List) {
        name = in.Files[static_cast<std::size_t>(k)];
      }
      if (k == 0)
        s.SeriesFolder = FolderOf(name);

      if (in.Mode == TSpeckleInputMode::Video) {
        if (k > 0)
          videoIndex += step;
        const Raster *picture = nullptr;
        if (videoIndex >= in.ToFrame || !in.ReadVideoFrame || !in.ReadVideoFrame(videoIndex, picture) || !picture)
          break;
        if (!BitmapToSlot(*picture, slot, s.ChannelPlanes > 1)) {
          ReleaseIfUsed(slot);
          continue;
        }
      } else {
        if (!LoadImageFile(slot, name)) {
          ReleaseIfUsed(slot);
          if (AbortRequested)
            break;
          // A file that fails to load is passed over and not counted, unless an abort was
          // requested.
          continue;
        }
        if (params.ShowFrame)
          params.ShowFrame(slot);
      }

      const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
      bool ok = true;
      // A frame smaller than the crop is padded with NoData at its far edges. With X1 = 511 and a
      // width of 500 it gains 12 columns.
      if (crop.X1 >= img.Width || crop.Y1 >= img.Height)
        ok = AddBorder(slot, 0, crop.Y1 - img.Height + 1, 0, crop.X1 - img.Width + 1, NoData);
      ok = ok && CropToSlot(slot, slot, crop.X0, crop.Y0, crop.X1, crop.Y1);
      if (ok && choice == ChannelRGB && !img.IsColor)
        GrayToColor(slot);
      else if (ok && choice != ChannelRGB && img.IsColor)
        ok = ColorToGray(slot, slot, false);
      if (!ok) {
        ReleaseIfUsed(slot);
        continue;
      }
      if (FindFreeSlot() < 1) {
        TooManyImages();
        break;
      }
      spectrum = FFT2DForward(slot, params.InnerBlend, 0);
      FreeSlot(slot);
      // Marks the slot as given back, so the cleanup after the loop can't free it again.
      slot = -1;
      if (spectrum < 1)
        break;
      FIT &spec = SlotImage[static_cast<std::size_t>(spectrum)];
      const int W = spec.Width, H = spec.Height;

      // The spectrum's size is known only now, so trimming the vectors and sizing the accumulators
      // wait for the first frame that gets this far.
      if (counted == 0) {
        DropVectorsOutside(s, W, H);
        if (s.ResultSpectrumSlot < 1 || !IsUsedSlot(s.ResultSpectrumSlot)) {
          s.ResultSpectrumSlot = FindFreeSlot();
          if (s.ResultSpectrumSlot < 1) {
            s.ResultSpectrumSlot = -1;
            TooManyImages();
            break;
          }
        }
        if (!CopySlot(spectrum, s.ResultSpectrumSlot)) {
          s.ResultSpectrumSlot = -1;
          break;
        }
        planeLength = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
        PrepareAccumulators(s, planeLength);
        // NeededMB was the amount beyond UsedMB, so the sum is the new total. Clearing it keeps a
        // second run without a fresh estimate from adding it twice.
        s.UsedMB += s.NeededMB;
        s.NeededMB = 0;
        runCount = s.VectorCount;
        runEllipse = s.EllipseVectorCount;
        for (int v = 1; v <= runCount; ++v) {
          xs[static_cast<std::size_t>(v)] = s.VectorX[static_cast<std::size_t>(v)];
          ys[static_cast<std::size_t>(v)] = s.VectorY[static_cast<std::size_t>(v)];
        }
      }
      // Every frame has the crop's size, so its spectrum has the first one's.
      if (static_cast<std::size_t>(W) * static_cast<std::size_t>(H) == planeLength) {
        int first = 1, last = 1;
        if (spec.PlaneCount > 1) {
          first = ChannelPlane[static_cast<std::size_t>(choice)];
          last = choice == ChannelRGB ? 3 : first;
        }
        for (int sp = first; sp <= last && sp <= spec.PlaneCount; ++sp) {
          // A single channel goes to accumulator plane 1 whichever plane of the spectrum it came
          // from.
          const int acc = choice == ChannelRGB ? sp : 1;
          AccumulateFramePlane(s, spec.Planes[static_cast<std::size_t>(sp)].data(), W, H, acc, runCount, xs.data(),
                               ys.data(), phRe, phIm);
        }
        ++counted;
      }
      FreeSlot(spectrum);
      spectrum = -1;
      // Tested after the frame is complete, so the accumulators hold only whole frames.
      if (AbortRequested)
        break;
    }
  } catch (...) {
    // Joined before the slots are released, because the worker may still be reading the spectrum.
    JoinWorker(s);
    ReleaseIfUsed(slot);
    ReleaseIfUsed(spectrum);
    throw;
  }
  ReleaseIfUsed(slot);
  ReleaseIfUsed(spectrum);
  // A new estimate while the run pumped messages may have rebuilt the vectors; the
  // reconstruction must see the ones the accumulators hold.
  if (counted > 0) {
    for (int v = 1; v <= runCount; ++v) {
      s.VectorX[static_cast<std::size_t>(v)] = xs[static_cast<std::size_t>(v)];
      s.VectorY[static_cast<std::size_t>(v)] = ys[static_cast<std::size_t>(v)];
    }
    s.VectorCount = runCount;
    s.EllipseVectorCount = runEllipse;
  }
  s.SpectraReady = counted > 0;
  return counted;
}

} // namespace quenlith
