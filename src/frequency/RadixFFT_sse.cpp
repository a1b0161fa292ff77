// The two-lane passes: the mixed-radix kernels on pairs of doubles (SSE2).
#include "frequency/RadixFFT.h"
#include "frequency/RadixKernels.h"

namespace quenlith {

namespace {
// Instantiates the shared pass templates for vectors of two doubles, either as two signals side by
// side or as two neighbouring butterflies of one signal. The double arrays are viewed as pairs in
// place for the two-signal form, hence its 16-byte alignment.
typedef double V2 __attribute__((vector_size(16)));
} // namespace

void MixedRadixPasses2(const FftPlan &plan, double *re, double *im) {
  fftdetail::Passes<V2>(plan, reinterpret_cast<V2 *>(re), reinterpret_cast<V2 *>(im));
}

void Radix2WideStages2(double *re, double *im, int n, const double *stageCos, const double *stageNegSin, double dir,
                       int endSpan) {
  fftdetail::Radix2WideStages<V2, 2>(re, im, n, stageCos, stageNegSin, dir, endSpan);
}

void MixedRadixPassesAcross2(const FftPlan &plan, double *re, double *im) {
  fftdetail::PassesAcross<V2, 2>(plan, re, im);
}

void MixedRadixFFTAcross2(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut) {
  fftdetail::FirstPassFromInput<V2, 2>(plan, reIn, imIn, reOut, imOut);
  // The fused first step has already permuted the input and run pass 0, so the rest start at pass
  // 1.
  fftdetail::PassesAcross<V2, 2>(plan, reOut, imOut, 1);
}

void MixedRadixFFTSSE2(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut) {
  const std::uint32_t *perm = plan.Permutation.data();
  const V2 *ri = reinterpret_cast<const V2 *>(reIn);
  const V2 *ii = reinterpret_cast<const V2 *>(imIn);
  V2 *ro = reinterpret_cast<V2 *>(reOut);
  V2 *io = reinterpret_cast<V2 *>(imOut);
  for (int i = 0; i < plan.Length; ++i) {
    // A whole pair moves at once, so both signals get the same permutation; output and input must
    // be distinct arrays.
    ro[i] = ri[perm[i]];
    io[i] = ii[perm[i]];
  }
  fftdetail::Passes<V2>(plan, ro, io);
}

} // namespace quenlith
