#pragma once
// The passes of the mixed-radix transform written once over a lane type V: double (one
// signal), or a GCC vector of two or four doubles (two or four signals side by side).
// Every operation on a vector is the same IEEE operation on each lane, and the files that
// instantiate these templates are built without contraction, so each lane of a vector run
// gives the bits of the scalar run. Only RadixFFT*.cpp include this file.
#include "frequency/RadixFFT.h"

#include <cstddef>
#include <cstring>

namespace quenlith::fftdetail {

// The butterflies are inlined into their passes whatever the compiler's size heuristics say:
// a call per butterfly passes every vector through memory. Inlining keeps each operation
// as written (no contraction in these files), so the bits stay.
#define QUENLITH_FFT_INLINE inline __attribute__((always_inline))

// Complex product z * (c + i s) with the one operation order of the whole engine.
template <class V> QUENLITH_FFT_INLINE void Rotate(V &re, V &im, double c, double s) {
  const V a = re, b = im;
  re = a * c - b * s;
  im = a * s + b * c;
}

template <class V> QUENLITH_FFT_INLINE void Fly2(V *zr, V *zi) {
  const V ar = zr[0] + zr[1], ai = zi[0] + zi[1];
  zr[1] = zr[0] - zr[1];
  zi[1] = zi[0] - zi[1];
  zr[0] = ar;
  zi[0] = ai;
}

template <class V> QUENLITH_FFT_INLINE void Fly3(V *zr, V *zi) {
  const V tr = zr[1] + zr[2], ti = zi[1] + zi[2];
  zr[0] = zr[0] + tr;
  zi[0] = zi[0] + ti;
  const V sr = zr[0] + FftC3_1 * tr, si = zi[0] + FftC3_1 * ti;
  const V mr = FftC3_2 * (zi[1] - zi[2]), mi = FftC3_2 * (zr[2] - zr[1]);
  zr[1] = sr + mr;
  zi[1] = si + mi;
  zr[2] = sr - mr;
  zi[2] = si - mi;
}

template <class V> QUENLITH_FFT_INLINE void Fly4(V *zr, V *zi) {
  const V ar = zr[0] + zr[2], ai = zi[0] + zi[2];
  const V br = zr[1] + zr[3], bi = zi[1] + zi[3];
  const V cr = zr[0] - zr[2], ci = zi[0] - zi[2];
  const V dr = zr[1] - zr[3], di = zi[1] - zi[3];
  zr[0] = ar + br;
  zi[0] = ai + bi;
  zr[1] = cr + di; // c - i d
  zi[1] = ci - dr;
  zr[2] = ar - br;
  zi[2] = ai - bi;
  zr[3] = cr - di; // c + i d
  zi[3] = ci + dr;
}

// Five-point kernel on the elements at positions i0..i4 of zr/zi.
template <class V> QUENLITH_FFT_INLINE void Fly5At(V *zr, V *zi, int i0, int i1, int i2, int i3, int i4) {
  const V t1r = zr[i1] + zr[i4], t1i = zi[i1] + zi[i4];
  const V t2r = zr[i2] + zr[i3], t2i = zi[i2] + zi[i3];
  const V t3r = zr[i1] - zr[i4], t3i = zi[i1] - zi[i4];
  const V t4r = zr[i3] - zr[i2], t4i = zi[i3] - zi[i2];
  const V t5r = t1r + t2r, t5i = t1i + t2i;
  const V z0r = zr[i0] + t5r, z0i = zi[i0] + t5i;
  const V m1r = FftC5_1 * t5r, m1i = FftC5_1 * t5i;
  const V m2r = FftC5_2 * (t1r - t2r), m2i = FftC5_2 * (t1i - t2i);
  // i * c * x: the rotated differences.
  const V m3r = -FftC5_3 * (t3i + t4i), m3i = FftC5_3 * (t3r + t4r);
  const V m4r = -FftC5_4 * t4i, m4i = FftC5_4 * t4r;
  const V m5r = -FftC5_5 * t3i, m5i = FftC5_5 * t3r;
  const V s3r = m3r - m4r, s3i = m3i - m4i;
  const V s5r = m3r + m5r, s5i = m3i + m5i;
  const V s1r = z0r + m1r, s1i = z0i + m1i;
  const V s2r = s1r + m2r, s2i = s1i + m2i;
  const V s4r = s1r - m2r, s4i = s1i - m2i;
  zr[i0] = z0r;
  zi[i0] = z0i;
  zr[i1] = s2r + s3r;
  zi[i1] = s2i + s3i;
  zr[i2] = s4r + s5r;
  zi[i2] = s4i + s5i;
  zr[i3] = s4r - s5r;
  zi[i3] = s4i - s5i;
  zr[i4] = s2r - s3r;
  zi[i4] = s2i - s3i;
}

template <class V> QUENLITH_FFT_INLINE void Fly5(V *zr, V *zi) {
  Fly5At(zr, zi, 0, 1, 2, 3, 4);
}

template <class V> QUENLITH_FFT_INLINE void Fly8(V *zr, V *zi) {
  V er[4] = {zr[0], zr[2], zr[4], zr[6]}, ei[4] = {zi[0], zi[2], zi[4], zi[6]};
  V orr[4] = {zr[1], zr[3], zr[5], zr[7]}, oi[4] = {zi[1], zi[3], zi[5], zi[7]};
  Fly4(er, ei);
  Fly4(orr, oi);
  // Odd results times 1, (1 - i) c8, -i, (-1 - i) c8.
  {
    const V a = orr[1], b = oi[1];
    orr[1] = (a + b) * FftC8;
    oi[1] = (b - a) * FftC8;
  }
  {
    const V a = orr[2], b = oi[2];
    orr[2] = b;
    oi[2] = -a;
  }
  {
    const V a = orr[3], b = oi[3];
    orr[3] = (b - a) * FftC8;
    oi[3] = -((a + b) * FftC8);
  }
  for (int k = 0; k < 4; ++k) {
    zr[k] = er[k] + orr[k];
    zi[k] = ei[k] + oi[k];
    zr[k + 4] = er[k] - orr[k];
    zi[k + 4] = ei[k] - oi[k];
  }
}

template <class V> QUENLITH_FFT_INLINE void Fly10(V *zr, V *zi) {
  // Two five-point kernels on (0, 2, 4, 6, 8) and (5, 7, 9, 1, 3); 10 = 2 * 5 needs no
  // twiddles between them.
  V ar[5] = {zr[0], zr[2], zr[4], zr[6], zr[8]}, ai[5] = {zi[0], zi[2], zi[4], zi[6], zi[8]};
  V br[5] = {zr[5], zr[7], zr[9], zr[1], zr[3]}, bi[5] = {zi[5], zi[7], zi[9], zi[1], zi[3]};
  Fly5(ar, ai);
  Fly5(br, bi);
  static constexpr int Sum[5] = {0, 6, 2, 8, 4};
  static constexpr int Diff[5] = {5, 1, 7, 3, 9};
  for (int k = 0; k < 5; ++k) {
    zr[Sum[k]] = ar[k] + br[k];
    zi[Sum[k]] = ai[k] + bi[k];
    zr[Diff[k]] = ar[k] - br[k];
    zi[Diff[k]] = ai[k] - bi[k];
  }
}

// Any odd radix r <= MaxPrimeFactor with its rotation table rot (re, im interleaved).
template <class V> QUENLITH_FFT_INLINE void FlyOdd(V *zr, V *zi, int r, const double *rot) {
  const int half = (r - 1) / 2;
  V sr[MaxPrimeFactor / 2 + 1], si[MaxPrimeFactor / 2 + 1];
  V dr[MaxPrimeFactor / 2 + 1], di[MaxPrimeFactor / 2 + 1];
  V x0r = zr[0], x0i = zi[0];
  for (int k = 1; k <= half; ++k) {
    sr[k] = zr[k] + zr[r - k];
    si[k] = zi[k] + zi[r - k];
    dr[k] = zr[k] - zr[r - k];
    di[k] = zi[k] - zi[r - k];
    x0r = x0r + sr[k];
    x0i = x0i + si[k];
  }
  const V z0r = zr[0], z0i = zi[0];
  for (int j = 1; j <= half; ++j) {
    V ar = z0r, ai = z0i;
    V br{}, bi{};
    int idx = 0;
    for (int k = 1; k <= half; ++k) {
      idx += j;
      if (idx >= r)
        idx -= r;
      const double c = rot[2 * idx], s = rot[2 * idx + 1]; // s = -sin
      ar = ar + sr[k] * c;
      ai = ai + si[k] * c;
      br = br + di[k] * s;
      bi = bi + dr[k] * s;
    }
    zr[j] = ar - br;
    zi[j] = ai + bi;
    zr[r - j] = ar + br;
    zi[r - j] = ai - bi;
  }
  zr[0] = x0r;
  zi[0] = x0i;
}

template <class V, int R> QUENLITH_FFT_INLINE void Fly(V *zr, V *zi, int r, const double *rot) {
  if constexpr (R == 2)
    Fly2(zr, zi);
  else if constexpr (R == 3)
    Fly3(zr, zi);
  else if constexpr (R == 4)
    Fly4(zr, zi);
  else if constexpr (R == 5)
    Fly5(zr, zi);
  else if constexpr (R == 8)
    Fly8(zr, zi);
  else if constexpr (R == 10)
    Fly10(zr, zi);
  else
    FlyOdd(zr, zi, r, rot);
}

// The butterfly of data index d of one group (br/bi its first element): gather the r
// elements d + k s, twiddle them with t (null for d = 0: all twiddles are 1), transform,
// scatter back.
template <class V, int R>
QUENLITH_FFT_INLINE void Butterfly(V *br, V *bi, int d, int s, int r, const double *t, const double *rot) {
  constexpr int Cap = R ? R : MaxPrimeFactor;
  V zr[Cap], zi[Cap];
  zr[0] = br[d];
  zi[0] = bi[d];
  if (!t) {
    for (int k = 1; k < r; ++k) {
      zr[k] = br[d + k * s];
      zi[k] = bi[d + k * s];
    }
  } else {
    for (int k = 1; k < r; ++k) {
      zr[k] = br[d + k * s];
      zi[k] = bi[d + k * s];
      Rotate(zr[k], zi[k], t[2 * (k - 1)], t[2 * (k - 1) + 1]);
    }
  }
  Fly<V, R>(zr, zi, r, rot);
  for (int k = 0; k < r; ++k) {
    br[d + k * s] = zr[k];
    bi[d + k * s] = zi[k];
  }
}

// One pass of radix R (R = 0: the odd radix of the plan, with its rotation table).
template <class V, int R> void Pass(const FftPlan &plan, int p, V *re, V *im) {
  const int r = R ? R : plan.Radix[static_cast<std::size_t>(p)];
  const int s = plan.Sofar[static_cast<std::size_t>(p)];
  const int m = plan.Remain[static_cast<std::size_t>(p)];
  const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(s) * r;
  const double *tw = plan.Twiddles[static_cast<std::size_t>(p)].data();
  const double *rot = plan.Rotation[static_cast<std::size_t>(p)].data();
  for (int g = 0; g < m; ++g) {
    V *br = re + g * span;
    V *bi = im + g * span;
    Butterfly<V, R>(br, bi, 0, s, r, nullptr, rot);
    for (int d = 1; d < s; ++d)
      Butterfly<V, R>(br, bi, d, s, r, tw + static_cast<std::ptrdiff_t>(d - 1) * (r - 1) * 2, rot);
  }
}

// The same pass on one signal with W, a vector of VW doubles, running the butterflies of VW
// neighbouring data indices side by side: the same operations per butterfly, so the same
// bits as Pass<double>. Data index 0 (no twiddles) and the rest of a group run singly.
template <class W, int VW, int R> void PassAcross(const FftPlan &plan, int p, double *re, double *im) {
  const int r = R ? R : plan.Radix[static_cast<std::size_t>(p)];
  const int s = plan.Sofar[static_cast<std::size_t>(p)];
  const int m = plan.Remain[static_cast<std::size_t>(p)];
  const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(s) * r;
  const double *tw = plan.Twiddles[static_cast<std::size_t>(p)].data();
  const double *twRe = plan.TwiddleColumns[static_cast<std::size_t>(p)].data();
  const double *twIm = twRe + static_cast<std::ptrdiff_t>(r - 1) * s;
  const double *rot = plan.Rotation[static_cast<std::size_t>(p)].data();
  constexpr int Cap = R ? R : MaxPrimeFactor;
  auto load = [](const double *a) {
    W v;
    std::memcpy(&v, a, sizeof v);
    return v;
  };
  auto store = [](double *a, const W &v) { std::memcpy(a, &v, sizeof v); };
  for (int g = 0; g < m; ++g) {
    double *br = re + g * span;
    double *bi = im + g * span;
    Butterfly<double, R>(br, bi, 0, s, r, nullptr, rot);
    int d = 1;
    for (; d + VW <= s; d += VW) {
      W zr[Cap], zi[Cap];
      zr[0] = load(br + d);
      zi[0] = load(bi + d);
      for (int k = 1; k < r; ++k) {
        zr[k] = load(br + d + k * s);
        zi[k] = load(bi + d + k * s);
        const W c = load(twRe + static_cast<std::ptrdiff_t>(k - 1) * s + d);
        const W t = load(twIm + static_cast<std::ptrdiff_t>(k - 1) * s + d);
        const W a = zr[k], b = zi[k];
        zr[k] = a * c - b * t;
        zi[k] = a * t + b * c;
      }
      Fly<W, R>(zr, zi, r, rot);
      for (int k = 0; k < r; ++k) {
        store(br + d + k * s, zr[k]);
        store(bi + d + k * s, zi[k]);
      }
    }
    for (; d < s; ++d)
      Butterfly<double, R>(br, bi, d, s, r, tw + static_cast<std::ptrdiff_t>(d - 1) * (r - 1) * 2, rot);
  }
}

// The input stage and the first pass of one signal together, VW groups side by side. The
// group whose first input is element q takes the elements q + k m (m = n / r, k < r), so
// VW groups with neighbouring q read neighbouring elements; each group's results go to its
// own r places. The same values and butterflies as the input stage followed by Pass<double>.
template <class W, int VW, int R>
void FirstPassAcross(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut) {
  const int r = R ? R : plan.Radix[0];
  if (r < 2) // a plan's radices are 2 to MaxPrimeFactor; this also tells the optimiser so
    return;
  const int m = plan.Remain[0];
  const double *rot = plan.Rotation[0].data();
  const std::uint32_t *pos = plan.Position.data();
  constexpr int Cap = R ? R : MaxPrimeFactor;
  int q = 0;
  for (; q + VW <= m; q += VW) {
    W zr[Cap], zi[Cap];
    for (int k = 0; k < r; ++k) {
      std::memcpy(&zr[k], reIn + static_cast<std::ptrdiff_t>(k) * m + q, sizeof(W));
      std::memcpy(&zi[k], imIn + static_cast<std::ptrdiff_t>(k) * m + q, sizeof(W));
    }
    Fly<W, R>(zr, zi, r, rot);
    for (int l = 0; l < VW; ++l) {
      // pos[q + l] = g r for the group g that starts with element q + l.
      double *outRe = reOut + pos[q + l];
      double *outIm = imOut + pos[q + l];
      for (int k = 0; k < r; ++k) {
        outRe[k] = zr[k][l];
        outIm[k] = zi[k][l];
      }
    }
  }
  for (; q < m; ++q) {
    double zr[Cap], zi[Cap];
    for (int k = 0; k < r; ++k) {
      zr[k] = reIn[static_cast<std::ptrdiff_t>(k) * m + q];
      zi[k] = imIn[static_cast<std::ptrdiff_t>(k) * m + q];
    }
    Fly<double, R>(zr, zi, r, rot);
    for (int k = 0; k < r; ++k) {
      reOut[pos[q] + static_cast<std::uint32_t>(k)] = zr[k];
      imOut[pos[q] + static_cast<std::uint32_t>(k)] = zi[k];
    }
  }
}

// Runs f.template operator()<R>() with the compile-time radix of r: the dedicated
// butterflies 2, 3, 4, 5, 8, 10, and 0 (the generic odd butterfly) for the others.
template <class F> inline void WithRadix(int r, F &&f) {
  switch (r) {
  case 2:
    f.template operator()<2>();
    break;
  case 3:
    f.template operator()<3>();
    break;
  case 4:
    f.template operator()<4>();
    break;
  case 5:
    f.template operator()<5>();
    break;
  case 8:
    f.template operator()<8>();
    break;
  case 10:
    f.template operator()<10>();
    break;
  default:
    f.template operator()<0>();
    break;
  }
}

template <class W, int VW>
void FirstPassFromInput(const FftPlan &plan, const double *reIn, const double *imIn, double *reOut, double *imOut) {
  if (plan.Radix[0] == 1) {
    reOut[0] = reIn[0];
    imOut[0] = imIn[0];
    return;
  }
  WithRadix(plan.Radix[0], [&]<int R>() { FirstPassAcross<W, VW, R>(plan, reIn, imIn, reOut, imOut); });
}

template <class W, int VW> void PassesAcross(const FftPlan &plan, double *re, double *im, int firstPass = 0) {
  for (int p = firstPass; p < plan.FactorCount; ++p)
    if (plan.Radix[static_cast<std::size_t>(p)] != 1)
      WithRadix(plan.Radix[static_cast<std::size_t>(p)], [&]<int R>() { PassAcross<W, VW, R>(plan, p, re, im); });
}

template <class V> void Passes(const FftPlan &plan, V *re, V *im) {
  for (int p = 0; p < plan.FactorCount; ++p)
    if (plan.Radix[static_cast<std::size_t>(p)] != 1)
      WithRadix(plan.Radix[static_cast<std::size_t>(p)], [&]<int R>() { Pass<V, R>(plan, p, re, im); });
}

// The stages of the radix-2 transform with spans from VW up to (not including) endSpan, VW
// neighbouring butterflies of a block side by side in W, a vector of VW doubles: each lane
// does the operations of one butterfly of the plain loop in its order, so the bits are the
// plain loop's. The stages with shorter spans are the caller's.
template <class W, int VW>
void Radix2WideStages(double *re, double *im, int n, const double *stageCos, const double *stageNegSin, double dir,
                      int endSpan) {
  auto load = [](const double *a) {
    W v;
    std::memcpy(&v, a, sizeof v);
    return v;
  };
  auto store = [](double *a, const W &v) { std::memcpy(a, &v, sizeof v); };
  for (int span = VW; span < n && span < endSpan; span *= 2) {
    const double *cosine = stageCos + (span - 1);
    const double *negSine = stageNegSin + (span - 1);
    for (int block = 0; block < n; block += 2 * span) {
      double *r0 = re + block, *i0 = im + block;
      double *r1 = r0 + span, *i1 = i0 + span;
      for (int j = 0; j < span; j += VW) {
        const W wr = load(cosine + j);
        const W wi = load(negSine + j) * dir;
        const W ar = load(r1 + j), ai = load(i1 + j);
        const W xr = ar * wr - ai * wi;
        const W xi = ar * wi + ai * wr;
        const W br = load(r0 + j), bi = load(i0 + j);
        store(r1 + j, br - xr);
        store(i1 + j, bi - xi);
        store(r0 + j, br + xr);
        store(i0 + j, bi + xi);
      }
    }
  }
}

} // namespace quenlith::fftdetail
