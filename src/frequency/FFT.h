#pragma once
// Image-plane Fourier transforms and the spectrum slot; the line transforms of the
// frequency filters.
//
// Spectrum slot. FFT2DForward turns an image slot into an ordinary slot of float planes
// (same plane count and colour flag) holding its two-dimensional half spectrum:
//   width W = N + 2 and height M, N and M the (even) transform lengths of rows and columns;
//   u = N/2 + 1 = W / 2: columns 0..u-1 hold the real parts of the horizontal frequencies
//   0..N/2, columns u..2u-1 their imaginary parts (column u + k belongs to frequency k);
//   negative horizontal frequencies are the conjugates of the stored ones and not kept;
//   row y holds vertical frequency y - M/2 (zero frequency in row M/2);
//   values S(k, v) = 1/(N M) sum_{x<N, y<M} f(x, y) e^(-2 pi i (k x/N + v y/M)) of the
//   enlarged image (PadForFft), so the zero-frequency term is the mean.
// PrePadWidth/PrePadHeight of the slot keep the image size before the enlargement; the
// inverse needs them and the outer margin of the forward transform. Amplitude/phase form
// (ComplexToAmplitudePhase) keeps the layout with sqrt(re^2 + im^2) in the real half and
// atan2(im, re) in the imaginary half.
//
// Threads. Rows and columns run in bands on every core (ParallelRows); each band has its
// own work arrays and the plans are shared read-only. Rows go four at a time (two real
// rows per complex transform, rows r and r + 2 in one, r + 1 and r + 3 in the other), then
// two, then one, counted from row 0 whatever the band boundaries; the vector and plain
// paths compute these same groups, so the result has the same bits on any number of
// threads and with UseSSE2 on or off. The plane kernels take their plans from the shared
// plan cache (SharedFftPlan); tables and work arrays belong to the caller (or to a worker),
// so the plane kernels and the line transforms may run on several threads at once; the
// slot routines, which take and fill slots, follow the slot tables' rule and run on the UI
// thread.
//
// Sizes are computed in 64 bits and checked against the memory available before any plane
// grows; what cannot be had gives -1 (or false) with the source untouched.
#include "core/Plane.h"
#include "frequency/RadixFFT.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlith {

// Longest line length the sizes may reach.
inline constexpr std::int64_t MaxFftLength = std::int64_t{1} << 28;

// The smallest usable length >= n (all prime factors <= MaxPrimeFactor). evenOnly raises an
// odd n by one and tries even lengths only. n < 1 counts as 1. -1 when the length would
// exceed MaxFftLength.
std::int64_t NextFftSize(std::int64_t n, bool evenOnly);
// size: the largest usable length <= n (not below 1); lowerBound: the smallest length from
// which every length up to size is usable (one more than the largest unusable length
// below size, 1 when none). n < 1 gives size 1 and lowerBound 1.
void FindFftSizeBelow(std::int64_t n, std::int64_t &lowerBound, std::int64_t &size);

// Doubles aligned to 64 bytes (the packed transforms want 16 or 32).
class TAlignedDoubles {
public:
  TAlignedDoubles() = default;
  explicit TAlignedDoubles(std::size_t n) { Resize(n); }
  // Grows (never shrinks); the content is not kept.
  void Resize(std::size_t n);
  double *Data() { return data_.get(); }
  const double *Data() const { return data_.get(); }
  std::size_t Size() const { return size_; }

private:
  struct Free {
    void operator()(double *p) const;
  };
  std::unique_ptr<double[], Free> data_;
  std::size_t size_ = 0;
};

// A mixed-radix line transform with its work arrays: what one caller (or one worker) keeps
// for its lines. PrepareFftPlan makes NextFftSize(n, evenOnly) the plan length.
struct TFftLine {
  int RequestedLength = 0; // the line length last asked for
  int PlanLength = 0;      // its usable length, the length of Plan
  FftPlan Plan;
  std::vector<double> InRe, InIm, OutRe, OutIm; // PlanLength + 1 entries, only grow
  // Continuation of a short line: PlanLength - RequestedLength + 1 entries,
  // Taper[i] = 0.5 + 0.5 cos((i + 0.5) pi / count).
  std::vector<double> Taper;
  // Pairs of doubles for MixedRadixFFTSSE2 (2 (PlanLength + 2) doubles each, aligned).
  TAlignedDoubles PackedInRe, PackedInIm, PackedOutRe, PackedOutIm;
};

// Plans the line length n (see TFftLine). False when n < 1 or no usable length exists up to
// MaxFftLength; the line is then left as it was.
bool PrepareFftPlan(TFftLine &line, std::int64_t n, bool evenOnly, bool useSSE2);
// Continues a line of line.RequestedLength samples periodically to line.PlanLength:
// positions n..c-1 get first + (last - first) * Taper[k], so the continuation starts near
// the last sample and ends near the first one.
void ContinueLine(const TFftLine &line, double *values);

// Makes the next power of two >= n the radix-2 length of t (tables rebuilt only when it
// changes) and fits the continuation table to a line of n samples. n < 1 counts as 1.
void PrepareRadix2Tables(TRadix2Tables &t, int n);
// The calling thread's own tables, prepared for n: row bands that each need tables reuse
// those of their worker instead of building them again (the tables depend on n alone).
// Valid until the thread's next call.
TRadix2Tables &ThreadRadix2Tables(int n);

// Enlarges every plane of slot in place to (NextFftSize(w + outerMargin, evenOnly) + 2) x
// NextFftSize(h + outerMargin, evenOnly) so that it repeats without a jump: no-data pixels
// are filled from their neighbours first; the image stays in the top-left corner; the new
// rows and columns fall from each edge value to the local mean along a half sine wave and
// rise to the opposite edge value; the innerBlend (at most w/2, h/2) pixels inside each
// edge are drawn to the local mean along the same wave. The local mean is a ring sum over
// the 2G + 1 neighbouring lines, taken cyclically. The two spare columns are set to 0.
// Stores w and h in PrePadWidth/PrePadHeight. Sums and blends in double. False, with the
// slot unchanged, for an unused slot, an empty image or a size beyond memory.
bool PadForFft(int slot, int innerBlend, int outerMargin, bool evenOnly);

// A new slot holding the spectrum of slot (all planes) enlarged by PadForFft with the
// given inner blend and outer margin (even lengths). -1 when no slot is free, the image is
// empty or the size cannot be had; the source is never changed and no slot is left half
// made. Everything else of the new slot comes from CopySlot.
int FFT2DForward(int slot, int innerBlend, int outerMargin);

// The image of a spectrum slot: targetSlot >= 1 is overwritten, else a free slot is taken
// (none: that slot number, <= 0, is returned). The transform lengths are recomputed from
// PrePadWidth/PrePadHeight and outerMargin (use the forward transform's margin). Only the
// worked-on planes of the spectrum are transformed; the other planes keep the spectrum
// values cut to the image size. Frequencies a spectrum does not hold (it was made with
// other lengths) count as 0. Returns the slot written, or -1 when the pre-FFT size is below
// 4 x 4, the spectrum is malformed, the target is the spectrum itself, or memory is short.
int FFT2DInverse(int spectrumSlot, int targetSlot, int outerMargin);
// The same for a spectrum the caller no longer needs: its worked-on planes are transformed
// in place one at a time and become the image's planes, so the peak memory stays near one
// spectrum and one image. The spectrum slot is released in every case.
int FFT2DInverseConsuming(int spectrumSlot, int targetSlot, int outerMargin);

// In place, every plane of a spectrum slot: (re, im) to (amplitude, phase) with
// SafeArcTan2, and back (amplitude cos, amplitude sin). False for an unused slot.
bool ComplexToAmplitudePhase(int slot);
bool AmplitudePhaseToComplex(int slot);

enum class TLineDirection { Row, Column };

// Radix-2 spectrum of positions first..last of row (or column) `line` of a plane into
// t.Re/t.Im (bins 0..L/2 are the useful ones, unscaled). No-data values, and along rows
// values above clipLevel, are replaced by the last accepted value (0 before the first);
// positions n..L-1 continue from the mean of the last five values to the first accepted
// one with t.Taper. Prepare t for n = last - first + 1 beforehand so the taper fits; a
// different power of two is prepared here. False (t untouched) for positions outside the
// image or an unused slot.
bool LineSpectrumRadix2(TRadix2Tables &t, int slot, int plane, TLineDirection direction, float clipLevel, int last,
                        int first, int line);
// The samples that transform sees, in natural order: values[0..t.Length - 1] (t prepared for
// the line here when its power of two differs). Callers that put two real lines into one
// complex transform use it. False (values untouched) as above.
bool LineSamplesRadix2(TRadix2Tables &t, int slot, int plane, TLineDirection direction, float clipLevel, int last,
                       int first, int line, double *values);
// The inverse of the spectrum in t.Re/t.Im (completed conjugate-symmetric, scaled by 1/L
// when scale) written as floats to positions first..last of a row or column of slot.
// Nothing happens while t has no length or the positions are outside the image.
bool InverseLineRadix2(TRadix2Tables &t, int slot, int plane, TLineDirection direction, int last, int first, int line,
                       bool scale);

// The largest power re^2 + im^2 among the terms (horizontal 1, vertical 0), (0, +1),
// (0, -1), and (0, 0) when includeDC. 0 for a slot that is no spectrum.
double SpectrumPeakPower(int slot, int plane, bool includeDC);
// The mean power over the two triangles of the highest frequencies: in the first H/8 + 1
// rows (H the slot's height) row j from the top and from the bottom edge contributes its
// last H/8 - j + 1 real-half columns with their imaginary parts. 0 when nothing counted.
double SpectrumCornerPower(int slot, int plane);

// Most signals the image transforms put side by side (1, 2 or 4; 0 = as many as the
// processor allows). Tests and benchmarks compare the widths; the bits never change.
void SetFftLaneLimit(int lanes);

// ---- Plane kernels (the slot routines above run these; tests and callers that hold their
// own buffers may too) ----

// Forward transform in place of a plane of width n + 2 and height m (n, m usable and even,
// the image in columns 0..n-1): rows, then columns, scaled by 1/(n m) and rotated as in
// the spectrum slot.
bool ForwardPlane(float *data, int n, int m);
// Inverse of a spectrum plane (width specWidth, height specHeight) into out (resized to
// w x h): row length nc and column length mc (usable, even), outputs cut to w x h
// (w <= nc, h <= mc); frequencies the spectrum does not hold count as 0. out's memory is
// reused when it has room, so one vector serves the planes of a series without new pages.
bool InversePlane(const float *spectrum, int specWidth, int specHeight, int nc, int mc, Plane &out, int w,
                  int h);
// The same in place: plane, holding the spectrum (specWidth even, h <= specHeight), becomes
// the w x h image with the bits InversePlane gives; its capacity stays. False, plane
// untouched, for sizes InversePlane refuses, h > specHeight or a plane shorter than the
// spectrum.
bool InversePlaneInPlace(Plane &plane, int specWidth, int specHeight, int nc, int mc, int w, int h);

} // namespace quenlith
