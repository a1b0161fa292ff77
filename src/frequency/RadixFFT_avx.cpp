// The four-lane passes: the mixed-radix kernels on four doubles (AVX), chosen at run time
// where the processor has AVX. Built without contraction, like every kernel file.
#include "frequency/RadixFFT.h"
#include "frequency/RadixKernels.h"

namespace quenlith {

namespace {
typedef double V4 __attribute__((vector_size(32)));
} // namespace

void MixedRadixPasses4(const FftPlan &plan, double *re, double *im) {
  fftdetail::Passes<V4>(plan, reinterpret_cast<V4 *>(re), reinterpret_cast<V4 *>(im));
}

void Radix2WideStages4(double *re, double *im, int n, const double *stageCos, const double *stageNegSin, double dir,
                       int endSpan) {
  fftdetail::Radix2WideStages<V4, 4>(re, im, n, stageCos, stageNegSin, dir, endSpan);
}

void MixedRadixPassesAcross4(const FftPlan &plan, double *re, double *im) {
  fftdetail::PassesAcross<V4, 4>(plan, re, im);
}

void MixedRadixFFTAcross4(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut) {
  fftdetail::FirstPassFromInput<V4, 4>(plan, reIn, imIn, reOut, imOut);
  fftdetail::PassesAcross<V4, 4>(plan, reOut, imOut, 1);
}

} // namespace quenlith
