#!/usr/bin/python3
"""Test oracle of the file stacking.

  stack_oracle.py frames DIR N W H   writes N synthetic 32-bit FITS frames with astropy:
      a smooth sky, a level offset per frame, Gaussian noise, hot outliers, no-data pixels
      (-1e11) and a satellite trail across frame 3.
  stack_oracle.py stack DIR N W H    reads the frames as the program loaded them (raw
      little-endian float32 planes DIR/plane_<r>.raw) and their levels (DIR/levels.txt: the
      target level, then one file level per line), and writes the three methods' results
      (DIR/expect_<method>.raw): every file levelled to the target, the valid samples of a
      pixel combined by sigma clipping, mean without extremes or median, plus the median of
      the files' level differences.
"""
import math
import sys

import numpy as np

NODATA = np.float32(-1e11)


def frames(folder, n, w, h):
    from astropy.io import fits

    rng = np.random.default_rng(1234)
    y, x = np.mgrid[0:h, 0:w]
    sky = 1000.0 + 200.0 * np.sin(x / 7.0) * np.cos(y / 5.0) + 3.0 * x
    for r in range(n):
        img = sky + 37.0 * r + rng.normal(0.0, 10.0, (h, w))
        hot = rng.integers(0, w * h, 5)
        img.flat[hot] += 5000.0
        img.flat[rng.integers(0, w * h, 3)] = -1e11
        if r == 3:
            for xx in range(w):
                yy = int(round(0.4 * xx + 2))
                if 0 <= yy < h:
                    img[yy, xx] += 20000.0
        fits.PrimaryHDU(img.astype(np.float32)).writeto(f"{folder}/frame {r} (ä).fit", overwrite=True)


def sigma_clipped_mean(v):
    # Sums and moments in double, the clipping factors in float32, as the program has them.
    v = [np.float32(a) for a in v]
    count = len(v)
    if count == 1:
        return v[0]
    if count == 2:
        return np.float32((v[0] + v[1]) / np.float32(2))
    s = 0.0
    sq = 0.0
    for a in v:
        s += float(a)
        sq += float(a) * float(a)
    largest, smallest = float(max(v)), float(min(v))

    def moments(n):
        m = s / n
        return m, max(sq / n - m * m, 0.001)

    log10 = lambda n: np.float32(math.log10(n))
    kappa = np.float32(log10(count) + np.float32(0.9))
    m, var = moments(count)
    n = count
    if m + float(kappa) * math.sqrt(var) < largest:
        s -= largest
        sq -= largest * largest
        n = count - 1
        m, var = moments(n)
        kappa = np.float32(log10(n) + np.float32(0.95))
    else:
        kappa = np.float32(kappa + np.float32(0.05))
    if n > 2 and m - float(kappa) * math.sqrt(var) > smallest:
        s -= smallest
        sq -= smallest * smallest
        n -= 1
        m, var = moments(n)
        kappa = np.float32(log10(n) + np.float32(1.0))
    else:
        kappa = np.float32(kappa + np.float32(0.05))
    limit = float(kappa) * math.sqrt(var)
    kept = 0.0
    k = 0
    for a in v:
        if abs(float(a) - m) < limit:
            kept += float(a)
            k += 1
    return np.float32(kept / k) if k else NODATA


def mean_without_extremes(v):
    if len(v) == 1:
        return np.float32(v[0])
    if len(v) == 2:
        return np.float32((np.float32(v[0]) + np.float32(v[1])) / np.float32(2))
    s = sum(float(a) for a in v)
    return np.float32((s - float(max(v)) - float(min(v))) / (len(v) - 2))


def median(v):
    v = sorted(np.float32(a) for a in v)
    if len(v) == 1:
        return v[0]
    pos = np.float32(len(v) - 1) * np.float32(0.5)
    i = int(pos)
    f = np.float32(pos - np.float32(i))
    if i >= len(v) - 1:
        return v[-1]
    return np.float32(v[i] + np.float32(v[i + 1] - v[i]) * f)


def stack(folder, n, w, h):
    levels = [float(t) for t in open(f"{folder}/levels.txt").read().split()]
    target, files = levels[0], levels[1 : n + 1]
    planes = []
    for r in range(n):
        p = np.fromfile(f"{folder}/plane_{r}.raw", dtype="<f4").reshape(h, w)
        levelled = (p.astype(np.float64) + (target - files[r])).astype(np.float32)
        planes.append(np.where(p > np.float32(-1e9), levelled, NODATA))
    offsets = [np.float32(f - target) for f in files]
    offset = median(offsets)
    for method, fn in ((1, sigma_clipped_mean), (2, mean_without_extremes), (3, median)):
        out = np.empty((h, w), dtype=np.float32)
        for yy in range(h):
            for xx in range(w):
                v = [pl[yy, xx] for pl in planes if pl[yy, xx] > np.float32(-1e9)]
                out[yy, xx] = np.float32(fn(v) + offset) if v else NODATA
        out.astype("<f4").tofile(f"{folder}/expect_{method}.raw")


if __name__ == "__main__":
    mode, folder, n, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    frames(folder, n, w, h) if mode == "frames" else stack(folder, n, w, h)
