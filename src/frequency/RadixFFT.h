#pragma once
// The one-dimensional Fourier transforms of the program: the mixed-radix transform for any
// length whose prime factors are all at most MaxPrimeFactor (37), and the in-place radix-2
// transform for powers of two.
//
// Both compute the unscaled forward transform X[k] = sum_j x[j] e^(-2 pi i jk / n). No entry
// point scales; callers apply 1/n. The inverse of the mixed-radix transform is the conjugate
// of the forward transform of the conjugated input; Radix2FFT takes a direction.
//
// Plans and tables are plain objects only read by the transforms, so one plan serves any
// number of threads at once, each with its own work arrays. Nothing here allocates per
// call. SharedFftPlan keeps the plans of the lengths last asked for, so that repeated
// transforms (the planes of an image, the frames of a series) make a plan once.
//
// Arithmetic. Every variant performs the same double operations in the same order: the
// input stage permutes, then one pass per factor applies the twiddles 1, t, t^2, ... of
// each data index (made once per plan by the recurrence t <- t * w, never by sine and
// cosine per index) and the butterfly of its radix. The packed variants run that exact
// sequence on two (or four) independent signals lane by lane, so a packed transform gives
// the bits of one scalar transform per lane. The butterflies use the fixed 14-digit
// constants below.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quenlith {

inline constexpr int MaxPrimeFactor = 37;
// Passes a plan can hold; lengths that fit in memory need at most 19.
inline constexpr int MaxFftFactors = 20;

// Butterfly constants (fixed values, not computed).
inline constexpr double FftC3_1 = -1.5;
inline constexpr double FftC3_2 = 0.86602540378444;
inline constexpr double FftC5_1 = -1.25;
inline constexpr double FftC5_2 = 0.55901699437495;
inline constexpr double FftC5_3 = -0.95105651629515;
inline constexpr double FftC5_4 = -1.5388417685876;
inline constexpr double FftC5_5 = 0.36327126400268;
inline constexpr double FftC8 = 0.70710678118655;
inline constexpr double FftTwoPi = 6.283185307179586;

// The factors of n in execution order: greedy radices 10, 8, 5, 4, 3, 2 (each as often as
// it divides), a final 2 after an 8 turning both into 4 (8 * 2 runs as 4 * 4), the rest
// split by trial division, and the whole list reversed, so the largest prime of the rest
// runs first. n = 1 gives {1}; n <= 0 gives an empty list.
std::vector<int> FactorFftLength(std::int64_t n);
// The same with the outputs as count and factor array (at most MaxFftFactors kept).
void FactorFftLength(std::int64_t n, int &count, std::array<int, MaxFftFactors> &factors);

// A usable length: n >= 1 and its first factor in execution order at most MaxPrimeFactor.
bool IsUsableFftLength(std::int64_t n);

// The plan of one length. Pass p runs Radix[p] with Sofar[p] (product of the radices of
// the earlier passes) data indices and Remain[p] groups. Permutation[i] is the input
// element that output position i of the input stage takes (mixed-radix digit reversal;
// one spare entry); Position is its inverse. Twiddles[p] holds, for data indices d = 1..Sofar[p]-1, the powers
// t^1..t^(r-1) of the pass's running twiddle (re, im interleaved), and Rotation[p] the
// r-th roots of unity of an odd radix other than 3 and 5 (re, im interleaved).
struct FftPlan {
  int Length = 0; // 0: no usable plan
  int FactorCount = 0;
  std::array<int, MaxFftFactors> Radix{};
  std::array<int, MaxFftFactors> Sofar{};
  std::array<int, MaxFftFactors> Remain{};
  std::vector<std::uint32_t> Permutation;
  std::vector<std::uint32_t> Position; // the inverse: input element e goes to Position[e]
  std::array<std::vector<double>, MaxFftFactors> Twiddles;
  // The same twiddles by power: re of t_d^k at [(k-1) s + d], im (r - 1) s further on
  // (d = 0 holds 1 + 0i), for the passes that run neighbouring data indices side by side.
  std::array<std::vector<double>, MaxFftFactors> TwiddleColumns;
  std::array<std::vector<double>, MaxFftFactors> Rotation;
};

// Fills plan for length n. False, with plan.Length = 0, when n <= 0, a prime factor exceeds
// MaxPrimeFactor or the plan would need more than MaxFftFactors passes.
bool PlanMixedRadixFft(std::int64_t n, FftPlan &plan);

// The plan of length n from the process-wide plan cache, made there on first use; null when
// n cannot be planned (see PlanMixedRadixFft). Thread-safe. The cache holds the plans of
// the SharedFftPlanCount lengths used last and none longer than SharedFftPlanMaxLength
// (those are made for the caller alone); a plan stays valid while the caller holds it.
inline constexpr int SharedFftPlanCount = 8;
inline constexpr std::int64_t SharedFftPlanMaxLength = std::int64_t{1} << 20;
std::shared_ptr<const FftPlan> SharedFftPlan(std::int64_t n);

// Complex transform of plan.Length values: reIn/imIn into reOut/imOut (distinct arrays).
// With UseSSE2 the neighbouring butterflies of a pass run side by side; same bits.
void MixedRadixFFT(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut);
// The same for a real input; imOut is cleared first.
void MixedRadixFFTReal(const FftPlan &plan, const double *reIn, double *reOut, double *imOut);
// Two transforms in one call on arrays of 16-byte pairs (lane 0 one signal, lane 1 the
// other), 16-byte aligned: element i of a signal is at [2i + lane]. Equal, bit for bit, to
// two MixedRadixFFT calls.
void MixedRadixFFTSSE2(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut);
// Sets up the packed constant block once (every constant of the packed kernel stored twice
// side by side). PrepareFftPlan calls it; calling it again does nothing.
void InitFftSSE2Tables();
// The packed constants: 16 pairs (c3_1, c3_2, c5_1..c5_5, c8, 2pi/5, -c5_3, -c5_4, -c5_5,
// -c8, 0, 1, -1). Valid after InitFftSSE2Tables.
const double *FftSSE2Constants();

// In-place passes on data already in input-stage order: re/im hold plan.Length elements of
// Lanes interleaved signals each (element i of lane l at [i * Lanes + l]). The building
// block of the image transforms, which gather their lines themselves. Lanes is 1, 2 or 4.
void MixedRadixPasses1(const FftPlan &plan, double *re, double *im);
void MixedRadixPasses2(const FftPlan &plan, double *re, double *im); // 16-byte aligned
void MixedRadixPasses4(const FftPlan &plan, double *re, double *im); // 32-byte aligned
// True when the four-lane passes may run (AVX on the processor and UseSSE2 set).
bool FftFourLanesAvailable();
// One signal in input-stage order, its neighbouring butterflies two (four) at a time: the
// bits of MixedRadixPasses1. MixedRadixFFT uses them while UseSSE2 is set.
void MixedRadixPassesAcross2(const FftPlan &plan, double *re, double *im);
void MixedRadixPassesAcross4(const FftPlan &plan, double *re, double *im);
// The whole transform of one signal that way, the input stage fused with the first pass.
void MixedRadixFFTAcross2(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut);
void MixedRadixFFTAcross4(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut);

// ---- Radix-2 ----

// The tables and work arrays of one power-of-two length L: Cos[i] = cos(2 pi i / L),
// NegSin[i] = -sin(2 pi i / L) for i = 0..L, the bit-reversal table, the work arrays Re
// and Im (L + 1 values) and Scratch. Taper is the continuation table of the last requested
// line length n (L - n + 1 entries, 0.5 + 0.5 cos((i + 0.5) pi / (L - n + 1))).
struct TRadix2Tables {
  int Length = 0;
  int RequestedLength = 0;
  std::vector<double> Cos, NegSin;
  // The rotations of each stage side by side: span s (1, 2, 4, ...) uses entries s - 1 to
  // 2 s - 2, entry s - 1 + j holding Cos/NegSin[j Length / (2 s)].
  std::vector<double> StageCos, StageNegSin;
  std::vector<std::uint32_t> BitReverse;
  std::vector<double> Re, Im, Scratch;
  std::vector<double> Taper;
};

// In-place transform of t.Re/t.Im (length t.Length), whose input already stands in
// bit-reversed order: direction +1 forward, -1 the unscaled inverse. With UseSSE2 the
// butterflies of a block run two (four, with AVX) side by side from the span that holds
// them; same bits.
void Radix2FFT(TRadix2Tables &t, int direction);
// The same with `lanes` butterflies side by side: 1 (the plain loop), 2 (SSE2) or 4 (AVX,
// only where the processor has it). The twin tests compare them.
void Radix2FFTLanes(TRadix2Tables &t, int direction, int lanes);
// The stages of that transform with spans from 2 (4) up to endSpan, two (four) butterflies
// at a time.
void Radix2WideStages2(double *re, double *im, int n, const double *stageCos, const double *stageNegSin, double dir,
                       int endSpan);
void Radix2WideStages4(double *re, double *im, int n, const double *stageCos, const double *stageNegSin, double dir,
                       int endSpan);

} // namespace quenlith
