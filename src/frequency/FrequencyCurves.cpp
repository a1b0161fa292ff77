#include "frequency/FrequencyCurves.h"

#include "core/DisplaySettings.h"
#include "core/FileReplace.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/TextLines.h"
#include "frequency/FFT.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace quenlith {

TFrequencyCurves FrequencyCurves;

namespace {

constexpr double NoClip = 1e18;
// A ".qfg" of a million gains is some 25 MB; anything far beyond is no curve.
constexpr std::uintmax_t MaxQfgFileSize = 64u << 20;

std::size_t Sz(int v) {
  return static_cast<std::size_t>(v);
}

FIT &Img(int slot) {
  return SlotImage[Sz(slot)];
}

// Worked-on planes of a slot, 1..3, limited to its plane count.
std::vector<int> WorkedPlanes(int slot) {
  std::vector<int> planes;
  const int count = std::min(3, Img(slot).PlaneCount);
  for (int p = FirstWorkChannel(slot); p <= count; NextWorkChannel(slot, p))
    planes.push_back(p);
  return planes;
}

bool SlotHasPlanes(int slot) {
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  const FIT &img = Img(slot);
  if (img.Width < 1 || img.Height < 1 || img.PlaneCount < 1)
    return false;
  for (int p = 1; p <= std::min(3, img.PlaneCount); ++p)
    if (img.Planes[Sz(p)].size() < Sz(img.Width) * Sz(img.Height))
      return false;
  return true;
}

void ReleaseHidden(int slot) {
  if (slot > 0 && IsUsedSlot(slot))
    FreeSlot(slot);
}

void ResetCurvesTo(const std::vector<double> &ref) {
  TFrequencyCurves &c = FrequencyCurves;
  c.RefSpectrum = ref;
  c.CurveLength = static_cast<int>(ref.size());
  c.TargetCurve = ref;
  c.BaseCurve = ref;
}

// The bin of a spectrum coefficient: r = sqrt((x/u)^2 + ((y - c)/c)^2), round(r * length).
struct TRadialBins {
  int U = 0, C = 0, Length = 0;
  long Bin(int x, int y) const {
    const double fx = static_cast<double>(x) / U;
    const double fy = static_cast<double>(y - C) / C;
    return std::lrint(std::sqrt(fx * fx + fy * fy) * Length);
  }
};

// Scales every coefficient (x < u) of the given planes of a spectrum slot by gain[bin] (bin
// clipped to the last), reading from `from` and writing to `to` (the same plane, or a
// plane of another spectrum of that size, which is sized here). A NaN gain stands for "no
// reference": the coefficient becomes (level[bin], 0).
void ScaleSpectrum(int from, int to, const std::vector<int> &planes, const std::vector<double> &gain,
                   const std::vector<double> *level) {
  const FIT &src = Img(from);
  FIT &dst = Img(to);
  const int W = src.Width, H = src.Height;
  const TRadialBins bins{W / 2, std::max(H / 2, 1), static_cast<int>(gain.size())};
  const long last = static_cast<long>(gain.size()) - 1;
  for (int p : planes) {
    const float *in = src.Planes[Sz(p)].data();
    Plane &out = dst.Planes[Sz(p)];
    if (from != to) {
      // Written in full below: no zeros first.
      out.clear();
      ReservePlane(out, Sz(W) * Sz(H));
      out.resize(Sz(W) * Sz(H));
    }
    float *data = out.data();
    ParallelRows(0, H, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const float *row = in + Sz(y) * Sz(W);
        float *target = data + Sz(y) * Sz(W);
        for (int x = 0; x < bins.U; ++x) {
          const std::size_t i = Sz(static_cast<int>(std::min(bins.Bin(x, y), last)));
          const double g = gain[i];
          if (std::isnan(g) && level) {
            target[x] = static_cast<float>((*level)[i]);
            target[bins.U + x] = 0.0f;
          } else {
            target[x] = static_cast<float>(row[x] * g);
            target[bins.U + x] = static_cast<float>(row[bins.U + x] * g);
          }
        }
        for (int x = 2 * bins.U; x < W; ++x)
          target[x] = row[x];
      }
    });
  }
}

// Whether ScaleSpectrum (without levels) keeps every finite coefficient of the planes finite.
bool ScalingStaysFinite(int slot, const std::vector<int> &planes, const std::vector<double> &gain) {
  const FIT &img = Img(slot);
  const int W = img.Width, H = img.Height;
  const TRadialBins bins{W / 2, std::max(H / 2, 1), static_cast<int>(gain.size())};
  const long last = static_cast<long>(gain.size()) - 1;
  for (int p : planes) {
    const float *in = img.Planes[Sz(p)].data();
    const bool overflows = ParallelReduceRows(
        0, H, false,
        [&](int first, int end, bool &found) {
          for (int y = first; y < end && !found; ++y) {
            const float *row = in + Sz(y) * Sz(W);
            for (int x = 0; x < bins.U; ++x) {
              const double g = gain[Sz(static_cast<int>(std::min(bins.Bin(x, y), last)))];
              for (const float v : {row[x], row[bins.U + x]})
                if (std::isfinite(v) && !std::isfinite(static_cast<float>(v * g)))
                  found = true;
            }
          }
        },
        [](bool &total, bool partial) { total = total || partial; }, 8);
    if (overflows)
      return false;
  }
  return true;
}

// A new slot with the record of spectrum slot `from` (no planes copied): -1 when none is free.
int NewSpectrumSlot(int from) {
  const int p = FindFreeSlot();
  if (p < 1)
    return -1;
  FIT &src = Img(from);
  std::array<Plane, 4> planes;
  planes.swap(src.Planes);
  const bool ok = CopySlot(from, p);
  planes.swap(src.Planes);
  if (!ok) {
    ReleaseHidden(p);
    return -1;
  }
  for (Plane &plane : Img(p).Planes)
    Plane().swap(plane);
  return p;
}

// The worked-on planes of an inverse transform take the place of those of slot (same size);
// the old planes go with the inverse's slot.
void TakeWorkedPlanes(int inverse, int slot, const std::vector<int> &planes) {
  for (int p : planes)
    Img(slot).Planes[Sz(p)].swap(Img(inverse).Planes[Sz(p)]);
}

// Whether a result plane lost data the plane it came from held: a non-finite value where it
// held a finite one (a gain too large for a float coefficient, or infinities in the curves),
// or a value at or below the no-data limit where it held a valid one (a large negative gain
// would otherwise turn pixels into "no data" unnoticed). Such a result is not taken.
bool TurnedInvalid(const Plane &before, const Plane &after, int w, int h) {
  const float *in = before.data(), *out = after.data();
  return ParallelReduceRows(
      0, h, false,
      [&](int first, int end, bool &found) {
        const std::size_t from = Sz(first) * Sz(w), to = Sz(end) * Sz(w);
        for (std::size_t i = from; i < to && !found; ++i)
          found = std::isfinite(in[i]) && (!std::isfinite(out[i]) || (IsValid(in[i]) && !IsValid(out[i])));
      },
      [](bool &total, bool partial) { total = total || partial; }, 8);
}

// The same for the worked-on planes of two slots of one size.
bool WorkedPlanesTurnedInvalid(int before, int after, const std::vector<int> &planes) {
  const FIT &a = Img(before);
  for (int p : planes)
    if (TurnedInvalid(a.Planes[Sz(p)], Img(after).Planes[Sz(p)], a.Width, a.Height))
      return true;
  return false;
}

// The 1-D bin change of the curves: multiplicative or additive, curve index i for bin k.
inline void ChangeBin(double &re, double &im, int i, bool additive) {
  const TFrequencyCurves &c = FrequencyCurves;
  const double ref = c.RefSpectrum[Sz(i)], target = c.TargetCurve[Sz(i)];
  if (additive) {
    const double a = std::sqrt(re * re + im * im);
    if (a > 0) {
      const double f = (a + target - ref) / a;
      re *= f;
      im *= f;
    }
  } else if (ref > 0) {
    const double f = target / ref;
    re *= f;
    im *= f;
  } else {
    re = target;
    im = 0.0;
  }
}

bool ComputeSpectrum1D(int slot, const TFrequencyFilterOptions &options) {
  const FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  TRadix2Tables probe;
  PrepareRadix2Tables(probe, w);
  const int length = probe.Length / 2 + 1;
  const std::vector<int> planes = WorkedPlanes(slot);
  TFrequencyCurves &c = FrequencyCurves;
  for (auto &clip : c.BrightClip)
    clip.assign(Sz(h), static_cast<float>(NoClip));
  std::vector<double> ref(Sz(length), 0.0);
  for (int p : planes) {
    std::vector<float> &clip = c.BrightClip[Sz(p)];
    const std::vector<double> sum = ParallelReduceRows(
        0, h, std::vector<double>(Sz(length), 0.0),
        [&](int first, int end, std::vector<double> &partial) {
          TRadix2Tables t;
          PrepareRadix2Tables(t, w);
          std::vector<float> valid;
          for (int y = first; y < end; ++y) {
            float level = static_cast<float>(NoClip);
            if (options.LeaveOutBright) {
              const float *row = img.Planes[Sz(p)].data() + Sz(y) * Sz(w);
              valid.clear();
              for (int x = 0; x < w; ++x)
                if (IsValid(row[x]))
                  valid.push_back(row[x]);
              if (!valid.empty())
                level = Quantile(static_cast<int>(valid.size()), valid.data(), 0.9f);
            }
            clip[Sz(y)] = level;
            LineSpectrumRadix2(t, slot, p, TLineDirection::Row, level, w - 1, 0, y);
            for (int k = 0; k < length; ++k)
              partial[Sz(k)] += std::sqrt(t.Re[Sz(k)] * t.Re[Sz(k)] + t.Im[Sz(k)] * t.Im[Sz(k)]);
          }
        },
        [](std::vector<double> &total, const std::vector<double> &partial) {
          for (std::size_t k = 0; k < total.size(); ++k)
            total[k] += partial[k];
        },
        8);
    for (std::size_t k = 0; k < ref.size(); ++k)
      ref[k] += sum[k];
  }
  for (double &v : ref)
    v /= h;
  ResetCurvesTo(ref);
  c.CurveMax = std::max(0.01, *std::max_element(ref.begin(), ref.end()));
  return true;
}

bool ComputeSpectrum2D(int slot, const TFrequencyFilterOptions &options) {
  const int spectrum = FFT2DForward(slot, 2, options.Margin);
  if (spectrum < 1) {
    MessageDialog(TooManyImagesText, DialogKind::Error);
    return false;
  }
  TFrequencyCurves &c = FrequencyCurves;
  if (c.FilterWorkSlot > 0 && c.FilterWorkSlot != spectrum)
    ReleaseHidden(c.FilterWorkSlot);
  c.FilterWorkSlot = spectrum;
  const FIT &img = Img(spectrum);
  const int W = img.Width, H = img.Height;
  const int length = std::max(W, H) / 2;
  const TRadialBins bins{W / 2, std::max(H / 2, 1), length};
  std::vector<double> ref(Sz(length), 0.0), count(Sz(length), 0.0);
  struct TSums {
    std::vector<double> Amp, Count;
  };
  for (int p : WorkedPlanes(slot)) {
    const float *data = img.Planes[Sz(p)].data();
    const TSums sums = ParallelReduceRows(
        0, H, TSums{std::vector<double>(Sz(length), 0.0), std::vector<double>(Sz(length), 0.0)},
        [&](int first, int end, TSums &partial) {
          for (int y = first; y < end; ++y) {
            const float *row = data + Sz(y) * Sz(W);
            for (int x = 0; x < bins.U; ++x) {
              const long i = bins.Bin(x, y);
              if (i < length) {
                const double re = row[x], im = row[bins.U + x];
                partial.Count[Sz(static_cast<int>(i))] += 1.0;
                partial.Amp[Sz(static_cast<int>(i))] += std::sqrt(re * re + im * im);
              }
            }
          }
        },
        [](TSums &total, const TSums &partial) {
          for (std::size_t k = 0; k < total.Amp.size(); ++k) {
            total.Amp[k] += partial.Amp[k];
            total.Count[k] += partial.Count[k];
          }
        },
        8);
    for (std::size_t k = 0; k < ref.size(); ++k) {
      ref[k] += sums.Amp[k];
      count[k] += sums.Count[k];
    }
  }
  for (std::size_t k = 0; k < ref.size(); ++k)
    ref[k] /= count[k];
  ResetCurvesTo(ref);
  c.CurveMax = ref.empty() ? 0.0 : *std::max_element(ref.begin(), ref.end());
  return true;
}

// Two real lines a and b (t.Length samples each, natural order) through one complex
// transform: change(k, re, im) edits bin k = 0..L/2 of each line's own spectrum, and the
// inverses (scaled by 1/L) come back in a and b.
template <class Change> void FilterLinePair(TRadix2Tables &t, double *a, double *b, const Change &change) {
  const int L = t.Length;
  for (int i = 0; i < L; ++i) {
    const std::uint32_t r = t.BitReverse[Sz(i)];
    t.Re[r] = a[i];
    t.Im[r] = b[i];
  }
  Radix2FFT(t, +1);
  // Line a's bin k is (Z[k] + conj Z[L-k]) / 2, line b's (Z[k] - conj Z[L-k]) / 2i; the
  // changed bins are put together again as A + iB (and conj A + i conj B at L - k).
  for (int k = 0; k <= L / 2; ++k) {
    const std::size_t m = Sz((L - k) % L);
    const double zr = t.Re[Sz(k)], zi = t.Im[Sz(k)], cr = t.Re[m], ci = -t.Im[m];
    double ar = 0.5 * (zr + cr), ai = 0.5 * (zi + ci);
    double br = 0.5 * (zi - ci), bi = -0.5 * (zr - cr);
    change(k, ar, ai);
    change(k, br, bi);
    a[k] = ar - bi;
    b[k] = ai + br;
    if (k > 0 && k < L / 2) {
      a[L - k] = ar + bi;
      b[L - k] = br - ai;
    }
  }
  for (int i = 0; i < L; ++i) {
    const std::uint32_t r = t.BitReverse[Sz(i)];
    t.Re[r] = a[i];
    t.Im[r] = b[i];
  }
  Radix2FFT(t, -1);
  const double f = 1.0 / L;
  for (int i = 0; i < L; ++i) {
    a[i] = t.Re[Sz(i)] * f;
    b[i] = t.Im[Sz(i)] * f;
  }
}

// Rows of sourceSlot, filtered, into filterSlot: two rows per transform. With "Helle
// Bereiche auslassen" the pixels above the row's clip level get back their excess over the
// last ordinary pixel before them; no-data pixels stay no data.
void FilterRows(int sourceSlot, int filterSlot, int plane, const TFrequencyFilterOptions &options) {
  const FIT &src = Img(sourceSlot);
  const int w = src.Width, h = src.Height;
  const TFrequencyCurves &c = FrequencyCurves;
  const std::vector<float> &clip = c.BrightClip[Sz(plane)];
  const float *source = src.Planes[Sz(plane)].data();
  float *target = Img(filterSlot).Planes[Sz(plane)].data();
  ParallelRows(
      0, h,
      [&](int first, int end) {
        TRadix2Tables t;
        PrepareRadix2Tables(t, w);
        const int bins = std::min(c.CurveLength, t.Length / 2 + 1);
        std::vector<double> line[2] = {std::vector<double>(Sz(t.Length)), std::vector<double>(Sz(t.Length))};
        std::vector<double> excess(Sz(w));
        const auto level = [&](int y) {
          return options.LeaveOutBright && Sz(y) < clip.size() ? static_cast<double>(clip[Sz(y)]) : NoClip;
        };
        for (int y = first; y < end; y += 2) {
          const int rows = std::min(2, end - y);
          for (int r = 0; r < 2; ++r)
            if (r < rows)
              LineSamplesRadix2(t, sourceSlot, plane, TLineDirection::Row, static_cast<float>(level(y + r)), w - 1, 0,
                                y + r, line[r].data());
            else
              std::fill(line[r].begin(), line[r].end(), 0.0);
          FilterLinePair(t, line[0].data(), line[1].data(), [&](int k, double &re, double &im) {
            if (k < bins)
              ChangeBin(re, im, k, options.Additive);
          });
          for (int r = 0; r < rows; ++r) {
            const float *row = source + Sz(y + r) * Sz(w);
            float *out = target + Sz(y + r) * Sz(w);
            const double c0 = level(y + r);
            if (options.LeaveOutBright) {
              double last = 0.0;
              for (int x = 0; x < w; ++x) {
                const double v = row[x];
                excess[Sz(x)] = IsValid(row[x]) && v > c0 ? v - last : 0.0;
                if (IsValid(row[x]) && v <= c0)
                  last = v;
              }
            }
            for (int x = 0; x < w; ++x) {
              if (!IsValid(row[x]))
                out[x] = row[x]; // no data stays no data
              else if (options.LeaveOutBright && row[x] > c0)
                out[x] = static_cast<float>(static_cast<float>(line[r][Sz(x)]) + excess[Sz(x)]);
              else
                out[x] = static_cast<float>(line[r][Sz(x)]);
            }
          }
        }
      },
      8);
}

// The columns of filterSlot filtered in place, two per transform; curve bin floor(k Lr / Lc)
// for column bin k (Lr the rows' transform length); no-data pixels stay no data.
void FilterColumns(int filterSlot, int plane, int rowLength) {
  FIT &img = Img(filterSlot);
  const int w = img.Width, h = img.Height;
  const TFrequencyCurves &c = FrequencyCurves;
  float *data = img.Planes[Sz(plane)].data();
  ParallelRows(
      0, w,
      [&](int first, int end) {
        TRadix2Tables t;
        PrepareRadix2Tables(t, h);
        const double step = static_cast<double>(rowLength) / t.Length;
        std::vector<double> line[2] = {std::vector<double>(Sz(t.Length)), std::vector<double>(Sz(t.Length))};
        for (int x = first; x < end; x += 2) {
          const int columns = std::min(2, end - x);
          for (int r = 0; r < 2; ++r)
            if (r < columns)
              LineSamplesRadix2(t, filterSlot, plane, TLineDirection::Column, 0.0f, h - 1, 0, x + r, line[r].data());
            else
              std::fill(line[r].begin(), line[r].end(), 0.0);
          FilterLinePair(t, line[0].data(), line[1].data(), [&](int k, double &re, double &im) {
            ChangeBin(re, im, std::min(static_cast<int>(std::floor(k * step)), c.CurveLength - 1), false);
          });
          for (int r = 0; r < columns; ++r)
            for (int y = 0; y < h; ++y) {
              float &v = data[Sz(y) * Sz(w) + Sz(x + r)];
              if (IsValid(v))
                v = static_cast<float>(line[r][Sz(y)]);
            }
        }
      },
      8);
}

bool Compute1D(int sourceSlot, int filterSlot, const TFrequencyFilterOptions &options) {
  const FIT &src = Img(sourceSlot), &dst = Img(filterSlot);
  if (src.Width != dst.Width || src.Height != dst.Height || src.PlaneCount != dst.PlaneCount)
    return false;
  const TFrequencyCurves &c = FrequencyCurves;
  TRadix2Tables probe;
  PrepareRadix2Tables(probe, src.Width);
  const int rowLength = probe.Length;
  if (c.CurveLength < 1 || Sz(c.CurveLength) > c.RefSpectrum.size() || Sz(c.CurveLength) > c.TargetCurve.size())
    return false;
  // The planes are computed in place; what they held comes back when the result is not
  // taken.
  const std::vector<int> planes = WorkedPlanes(filterSlot);
  std::vector<Plane> kept;
  for (int p : planes)
    kept.push_back(Img(filterSlot).Planes[Sz(p)]);
  for (int p : planes) {
    FilterRows(sourceSlot, filterSlot, p, options);
    if (options.HorizontalAndVertical)
      FilterColumns(filterSlot, p, rowLength);
  }
  if (WorkedPlanesTurnedInvalid(sourceSlot, filterSlot, planes)) {
    for (std::size_t i = 0; i < planes.size(); ++i)
      Img(filterSlot).Planes[Sz(planes[i])].swap(kept[i]);
    MessageDialog(NonFiniteResultMessage(""), DialogKind::Error);
    return false;
  }
  return true;
}

bool Compute2D(int filterSlot, const TFrequencyFilterOptions &options) {
  const TFrequencyCurves &c = FrequencyCurves;
  if (c.FilterWorkSlot < 1 || !SlotHasPlanes(c.FilterWorkSlot) || c.CurveLength < 1) {
    MessageDialog(TooManyImagesText, DialogKind::Error);
    return false;
  }
  // The scaled copy of the measured spectrum: only the worked-on planes are transformed back,
  // so only they are made.
  const int p = NewSpectrumSlot(c.FilterWorkSlot);
  if (p < 1) {
    MessageDialog(TooManyImagesText, DialogKind::Error);
    return false;
  }
  DisplaySettings[Sz(p)].LayerSet = DisplaySettings[Sz(filterSlot)].LayerSet;
  std::vector<double> gain(Sz(c.CurveLength));
  for (std::size_t i = 0; i < gain.size(); ++i)
    gain[i] = c.RefSpectrum[i] > 0 ? c.TargetCurve[i] / c.RefSpectrum[i] : std::numeric_limits<double>::quiet_NaN();
  const std::vector<int> planes = WorkedPlanes(filterSlot);
  bool made = true;
  try {
    ScaleSpectrum(c.FilterWorkSlot, p, planes, gain, &c.TargetCurve);
    // Planes not worked on are not transformed back: zeros stand for them.
    for (int q = 1; q <= std::min(3, Img(p).PlaneCount); ++q)
      if (Img(p).Planes[Sz(q)].empty())
        Img(p).Planes[Sz(q)].assign(Sz(Img(p).Width) * Sz(Img(p).Height), 0.0f);
  } catch (const std::bad_alloc &) {
    made = false;
  }
  const int e = made ? FFT2DInverse(p, 0, options.Margin) : -1;
  ReleaseHidden(p);
  if (e < 1) {
    MessageDialog(TooManyImagesText, DialogKind::Error);
    return false;
  }
  const bool fits = Img(e).Width == Img(filterSlot).Width && Img(e).Height == Img(filterSlot).Height;
  const bool finite = !fits || !WorkedPlanesTurnedInvalid(filterSlot, e, planes);
  if (fits && finite)
    TakeWorkedPlanes(e, filterSlot, planes);
  ReleaseHidden(e);
  if (!finite)
    MessageDialog(NonFiniteResultMessage(""), DialogKind::Error);
  return fits && finite;
}

} // namespace

bool ComputeFilterSpectrum(int slot, const TFrequencyFilterOptions &options) {
  if (!SlotHasPlanes(slot))
    return false;
  return options.TwoD ? ComputeSpectrum2D(slot, options) : ComputeSpectrum1D(slot, options);
}

bool ComputeEqualizerCurve(const TEqualizerFields &fields) {
  TFrequencyCurves &c = FrequencyCurves;
  // "nan" or "inf" typed into a field is no value the curve can be made from.
  constexpr double any = std::numeric_limits<double>::max();
  double f0 = 0, d = 0, q = 0;
  if (!TryStrToFiniteAnySep(fields.Frequency, f0, any) || !TryStrToFiniteAnySep(fields.Slope, d, any) ||
      !TryStrToFiniteAnySep(fields.Quality, q, any))
    return false;
  if (!fields.On) {
    c.TargetCurve = c.BaseCurve;
    return true;
  }
  f0 = std::max(f0, 0.01);
  q = std::max(q, 0.01);
  const double s = std::pow(10.0, std::fabs(d) / 20.0) - 1.0;
  const double e1 = d / 12.12, e2 = 2.0 * e1;
  const double kmax = c.CurveLength < 2 ? 1.0 : c.CurveLength - 1.0;
  const std::size_t n = std::min(c.BaseCurve.size(), Sz(std::max(c.CurveLength, 0)));
  c.TargetCurve.resize(c.BaseCurve.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) / (kmax * f0);
    const double base = c.BaseCurve[k];
    if (fields.Type == 0) {
      const double t = (x - 1.0 / x) * q;
      const double g = x > 0 ? 1.0 / std::sqrt(t * t + 1.0) : 0.0;
      c.TargetCurve[k] = d >= 0 ? base * (1.0 + g * s) : base / (1.0 + g * s);
    } else {
      double m = 1.0;
      if (x > 0) {
        const double a = std::pow(x, e2) - 1.0, b = std::pow(x, e1) / q;
        m = std::sqrt(a * a + b * b);
      }
      c.TargetCurve[k] = fields.Type == 1 ? base / m : base * m;
    }
    // A gain too large for a double (a "Band" of thousands of dB) meets a bin it leaves alone
    // (g = 0) or a bin of no amplitude: 0 x infinity is that bin's own value, never NaN.
    if (std::isnan(c.TargetCurve[k]))
      c.TargetCurve[k] = base;
  }
  return true;
}

void CommitTargetCurve() {
  FrequencyCurves.BaseCurve = FrequencyCurves.TargetCurve;
}

void ResetCurvesToSpectrum() {
  FrequencyCurves.TargetCurve = FrequencyCurves.RefSpectrum;
  CommitTargetCurve();
}

bool ComputeFrequencyFilter(int sourceSlot, int filterSlot, const TFrequencyFilterOptions &options) {
  if (!SlotHasPlanes(filterSlot))
    return false;
  if (options.TwoD)
    return Compute2D(filterSlot, options);
  if (!SlotHasPlanes(sourceSlot))
    return false;
  return Compute1D(sourceSlot, filterSlot, options);
}

// ---- ".qfg" files ----

std::vector<double> FrequencyResponseGains() {
  const TFrequencyCurves &c = FrequencyCurves;
  const std::size_t n = std::min({Sz(std::max(c.CurveLength, 0)), c.TargetCurve.size(), c.RefSpectrum.size()});
  std::vector<double> gains(n);
  for (std::size_t k = 0; k < n; ++k)
    gains[k] = c.TargetCurve[k] / (c.RefSpectrum[k] + 1e-25);
  return gains;
}

std::string FrequencyResponseText(const std::vector<double> &gains) {
  std::string text = std::to_string(gains.size()) + "\r\n";
  for (double g : gains)
    text += FormatGeneral(g, 15) + "\r\n";
  return text;
}

std::string FrequencyResponseFileName(const std::string &fileName) {
  std::filesystem::path path(fileName);
  path.replace_extension(".qfg");
  return path.string();
}

bool WriteFrequencyResponseFile(const std::string &fileName, std::string *writtenName) {
  const std::string name = FrequencyResponseFileName(fileName);
  if (writtenName)
    *writtenName = name;
  // A bin without reference (its gain divided by almost nothing) or an infinite target
  // gives a gain beyond what the reader takes: it is written as the largest one it takes.
  // A gain that is no number at all has no such stand-in: nothing is written then (an
  // older file of the name stays as it was), as the reader would refuse the file.
  std::vector<double> gains = FrequencyResponseGains();
  for (double &g : gains) {
    if (std::isnan(g))
      return false;
    if (std::fabs(g) > MaxFrequencyResponseGain)
      g = std::copysign(MaxFrequencyResponseGain, g);
  }
  return WriteFileReplacing(name, FrequencyResponseText(gains));
}

std::string NonFiniteResultMessage(const std::string &fileName) {
  return (fileName.empty() ? std::string("Der Frequenzgang") : "Der Frequenzgang aus " + fileName) +
         " ergäbe ungültige Bildwerte (unendlich, keine Zahl oder fehlende Daten, wo das Bild Daten hatte); das "
         "Bild bleibt, wie es war.";
}

bool ReadFrequencyResponseFile(const std::string &fileName, std::vector<double> &gains, std::string &problem) {
  TTextLineReader reader(fileName, MaxFrequencyResponseLineBytes);
  if (!reader.IsOpen() || reader.Size() > MaxQfgFileSize) {
    std::error_code ec;
    const TSmallFileRead why = !std::filesystem::is_regular_file(std::filesystem::path(fileName), ec)
                                   ? TSmallFileRead::Missing
                               : reader.IsOpen() ? TSmallFileRead::TooLarge
                                                 : TSmallFileRead::Unreadable;
    problem = SmallFileProblem(why, fileName, "Keine Frequenzgang-Datei: ");
    return false;
  }
  // Line by line, and never past the N gains line 1 announces: what follows is no part of
  // the curve, and a file of nothing but line ends costs no more than its first lines.
  std::string line;
  const auto next = [&]() {
    const TTextLineReader::TResult got = reader.Next(line);
    if (got == TTextLineReader::TResult::Line)
      return true;
    if (got == TTextLineReader::TResult::TooLong)
      problem = "Zeile " + std::to_string(reader.Number()) + " in " + fileName + " ist zu lang für einen Wert";
    else if (got == TTextLineReader::TResult::Unreadable)
      problem = "Datei nicht lesbar: " + fileName;
    return false;
  };
  int n = 0;
  const bool first = next();
  if (!first && !problem.empty())
    return false;
  if (!first || !TryStrToInt(line, n) || n < 1 || n > MaxFrequencyResponseGains) {
    problem = "Ungültige Anzahl '" + (first ? line : std::string()) + "' in " + fileName + " (erlaubt: 1 bis " +
              std::to_string(MaxFrequencyResponseGains) + ")";
    return false;
  }
  std::vector<double> read;
  // Each gain takes at least two bytes of the file: no more is reserved than it can hold.
  read.reserve(std::min<std::size_t>(Sz(n), static_cast<std::size_t>(reader.Size() / 2)));
  for (int k = 0; k < n; ++k) {
    if (!next()) {
      if (problem.empty())
        problem =
            "Die Datei " + fileName + " enthält nur " + std::to_string(k) + " von " + std::to_string(n) + " Werten";
      return false;
    }
    // A gain scales the spectrum's float coefficients: one far beyond any frequency
    // response (or no finite number at all) would turn the image into infinities and NaNs.
    double g = 0.0;
    if (!TryStrToFiniteAnySep(line, g, MaxFrequencyResponseGain)) {
      problem = "'" + line + "' ist keine Zahl von -" + FormatGeneral(MaxFrequencyResponseGain, 7) + " bis " +
                FormatGeneral(MaxFrequencyResponseGain, 7) + " (Zeile " + std::to_string(k + 2) + " in " + fileName +
                ")";
      return false;
    }
    read.push_back(g);
  }
  gains.swap(read);
  return true;
}

namespace {

// The gains of a file: false without a message when it does not exist, false with the
// message naming it when it is refused.
bool ReadGainsOrSay(const std::string &fileName, std::vector<double> &gains) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(fileName), ec))
    return false;
  std::string problem;
  if (!ReadFrequencyResponseFile(fileName, gains, problem)) {
    MessageDialog(problem, DialogKind::Error);
    return false;
  }
  return true;
}

enum class TScaled { Done, NoSpectrum, NonFinite };

// Every worked-on plane of a spectrum slot scaled by the gains stretched over its radius;
// nothing changed when a finite coefficient would become infinite.
TScaled ScaleByGains(int spectrumSlot, const std::vector<double> &gains) {
  if (!SlotHasPlanes(spectrumSlot))
    return TScaled::NoSpectrum;
  const FIT &img = Img(spectrumSlot);
  const int b = img.Width / 2, c = img.Height / 2, d = std::max(b, c);
  if (b < 1 || c < 1)
    return TScaled::NoSpectrum;
  std::vector<double> stretched(Sz(d));
  ResampleRow(gains.data(), static_cast<int>(gains.size()) - 1, stretched.data(), d - 1, 2);
  const std::vector<int> planes = WorkedPlanes(spectrumSlot);
  if (!ScalingStaysFinite(spectrumSlot, planes, stretched))
    return TScaled::NonFinite;
  ScaleSpectrum(spectrumSlot, spectrumSlot, planes, stretched, nullptr);
  return TScaled::Done;
}

} // namespace

bool LoadFrequencyResponseFile(const std::string &fileName) {
  std::vector<double> gains;
  if (!ReadGainsOrSay(fileName, gains))
    return false;
  TFrequencyCurves &c = FrequencyCurves;
  const int n = static_cast<int>(gains.size());
  const int count = std::min({c.CurveLength, static_cast<int>(c.RefSpectrum.size())});
  c.TargetCurve.resize(std::max(c.TargetCurve.size(), Sz(std::max(count, 0))));
  const double a = count < 2 ? 1.0 : count - 1.0;
  const auto &kernel = KernelTable[2];
  for (int k = 0; k < count && k <= a; ++k) {
    const double p = k / a * (n - 1);
    const int i0 = static_cast<int>(std::floor(p));
    const double fr = p - i0;
    double sum = 0.0, weight = 0.0;
    for (int j = -1; j <= 2; ++j) {
      if (i0 + j < 0 || i0 + j >= n)
        continue;
      const long index = KernelTableCentre + std::lrint((j - fr) * 100.0);
      const double wj = index >= 0 && index < KernelTableSize ? kernel[Sz(static_cast<int>(index))] : 0.0;
      sum += wj * gains[Sz(i0 + j)];
      weight += wj;
    }
    if (weight > 0)
      c.TargetCurve[Sz(k)] = c.RefSpectrum[Sz(k)] * sum / weight;
  }
  CommitTargetCurve();
  return true;
}

bool ApplyFrequencyResponseToSpectrum(int spectrumSlot, const std::string &fileName) {
  std::vector<double> gains;
  if (!SlotHasPlanes(spectrumSlot) || !ReadGainsOrSay(fileName, gains))
    return false;
  const TScaled scaled = ScaleByGains(spectrumSlot, gains);
  if (scaled == TScaled::NonFinite)
    MessageDialog(NonFiniteResultMessage(fileName), DialogKind::Error);
  return scaled == TScaled::Done;
}

bool ApplyFrequencyResponseFile(int slot, const std::string &fileName) {
  // The file is read before any slot is taken.
  std::vector<double> gains;
  if (!SlotHasPlanes(slot) || !ReadGainsOrSay(fileName, gains))
    return false;
  const int s = FFT2DForward(slot, 2, FFTOuterMargin);
  if (s < 1) {
    MessageDialog(TooManyImagesText, DialogKind::Error);
    return false;
  }
  const TScaled scaled = ScaleByGains(s, gains);
  bool ok = scaled == TScaled::Done;
  const int e = ok ? FFT2DInverse(s, 0, FFTOuterMargin) : -1;
  ReleaseHidden(s);
  if (ok && e < 1) {
    MessageDialog(TooManyImagesText, DialogKind::Error);
    ok = false;
  }
  bool finite = scaled != TScaled::NonFinite;
  if (e > 0) {
    const std::vector<int> planes = WorkedPlanes(slot);
    ok = ok && Img(e).Width == Img(slot).Width && Img(e).Height == Img(slot).Height;
    finite = !ok || !WorkedPlanesTurnedInvalid(slot, e, planes);
    ok = ok && finite;
    if (ok)
      TakeWorkedPlanes(e, slot, planes);
    ReleaseHidden(e);
  }
  if (!finite)
    MessageDialog(NonFiniteResultMessage(fileName), DialogKind::Error);
  return ok;
}

void FreeFilterWorkSlot() {
  TFrequencyCurves &c = FrequencyCurves;
  if (c.FilterWorkSlot > 0)
    ReleaseHidden(c.FilterWorkSlot);
  c.FilterWorkSlot = -1;
}

} // namespace quenlith
