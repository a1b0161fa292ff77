#!/usr/bin/python3
"""Test oracle of the batch engine.

  batch_engine_oracle.py frames DIR W H
      writes DIR/grey.fits (float32, a ramp with texture, two no-data pixels),
      DIR/rgb.fits (three float32 planes) and DIR/small.fits (values 0..300) with astropy.
  batch_engine_oracle.py check CASE INPUT RESULT [P1 ...]
      reads both FITS files with astropy and compares the result with numpy's version of
      the step CASE on the input; exit 0 when they agree, 1 (with the difference) when not.
  batch_engine_oracle.py picture FORMAT INPUT RESULT
      reads a TIFF, PNG, BMP or JPEG result with PIL and compares it with the FITS input
      put through the batch save rule of the format.
The first FITS row is the picture's top row, as the program writes and reads it.
"""
import sys

import numpy as np

NODATA = np.float32(-1e11)


def frames(folder, w, h):
    from astropy.io import fits

    y, x = np.mgrid[0:h, 0:w]
    grey = (100.0 + 7.0 * x + 3.0 * y + 20.0 * np.sin(x * 0.7) * np.cos(y * 0.3)).astype(np.float32)
    grey[1, 2] = NODATA
    grey[h - 2, w - 3] = NODATA
    fits.PrimaryHDU(grey).writeto(f"{folder}/grey.fits", overwrite=True)
    rgb = np.stack([grey * 1.0, grey * 0.5 + 10.0, 300.0 - 0.25 * grey]).astype(np.float32)
    rgb[:, 1, 2] = NODATA
    rgb[:, h - 2, w - 3] = NODATA
    fits.PrimaryHDU(rgb).writeto(f"{folder}/rgb.fits", overwrite=True)
    small = ((x * 37 + y * 11) % 301).astype(np.float32)
    fits.PrimaryHDU(small).writeto(f"{folder}/small.fits", overwrite=True)


def read(name):
    from astropy.io import fits

    with fits.open(name) as f:
        data = np.asarray(f[0].data, dtype=np.float64)
        # The program's float files keep the value of their no-data pixels in a comment card
        # "COMMENT BLANK <value>" (a value below the darkest valid pixel).
        for c in f[0].header.get("COMMENT", []):
            if str(c).startswith("BLANK "):
                data = np.where(data == np.float32(float(str(c)[6:])), float(NODATA), data)
    return np.where(np.isnan(data), float(NODATA), data)


def expected(case, a, p):
    valid = a > -1e9
    if case == "crop":
        t, b, l, r = (abs(int(v)) for v in p)
        return a[..., t:a.shape[-2] - b, l:a.shape[-1] - r]
    if case == "border":
        t, b, l, r = (int(v) for v in p)
        pad = [(0, 0)] * (a.ndim - 2) + [(t, b), (l, r)]
        return np.pad(a, pad, constant_values=float(NODATA))
    if case == "add":
        return np.where(valid, a + float(p[0]), a)
    if case == "mul":
        return np.where(valid, a * float(p[0]), a)
    if case == "addrgb":
        v = np.array([float(q) for q in p]).reshape(3, 1, 1)
        return np.where(valid, a + v, a)
    if case == "mulrgb":
        v = np.array([float(q) for q in p]).reshape(3, 1, 1)
        return np.where(valid, a * v, a)
    if case == "below":
        return np.where(valid & (a < float(p[0])), float(p[0]), a)
    if case == "above":
        return np.where(valid & (a > float(p[0])), float(p[0]), a)
    if case == "mirror":
        return a[..., ::-1]
    if case == "square":
        return np.where(valid, a * a, a)
    if case == "sqrt":
        return np.where(a > 0, np.sqrt(np.maximum(a, 0)), a)
    if case == "saturation":
        s = float(p[0]) / 100.0
        lum = 0.299 * a[0] + 0.587 * a[1] + 0.114 * a[2]
        return np.where(lum > -1e4, lum + (a - lum) * s, a)
    raise SystemExit(f"unknown case {case}")


def check_background(a, r, pct):
    """Every valid pixel lowered by one level per plane, a p-percent quantile: quantile rules
    differ by a rank, so the level lies between numpy's 'lower' order statistic one rank
    below p and its 'higher' one a rank above, give or take two bins of the program's
    65536-bin histogram."""
    planes_a = a if a.ndim == 3 else a[np.newaxis]
    planes_r = r if r.ndim == 3 else r[np.newaxis]
    for pa, pr in zip(planes_a, planes_r):
        valid = pa > -1e9
        if not np.array_equal(valid, pr > -1e9):
            print("no-data pixels differ")
            return 1
        shift = pa[valid] - pr[valid]
        if shift.max() - shift.min() > 1e-3 * max(1.0, abs(shift.mean())):
            print(f"not one level: {shift.min()} .. {shift.max()}")
            return 1
        v = pa[valid]
        b = 2.0 * (v.max() - v.min()) / 65536
        rank = 100.0 / v.size
        lo = np.percentile(v, max(0.0, pct - rank), method="lower") - b
        hi = np.percentile(v, min(100.0, pct + rank), method="higher") + b
        if not lo <= shift.mean() <= hi:
            print(f"level {shift.mean()} outside {lo} .. {hi}")
            return 1
    return 0


def check(case, inp, res, params):
    a = read(inp)
    r = read(res)
    if case == "background":
        return check_background(a, r, min(max(float(params[0]), 0.0), 100.0))
    e = expected(case, a, params)
    if r.shape != e.shape:
        print(f"shape {r.shape} != {e.shape}")
        return 1
    nod = e < -1e9
    if not np.array_equal(nod, r < -1e9):
        where = np.argwhere(nod != (r < -1e9))[:4].tolist()
        print(f"no-data pixels differ: {int(nod.sum())} expected, {int((r < -1e9).sum())} found, first at {where}"
              f" holding {[r[tuple(w)] for w in where]}")
        return 1
    scale = np.maximum(np.abs(e), 1.0)
    # The background level comes from a 65536-bin histogram of the plane's range.
    tol = 1e-5
    err = np.abs(r - e)[~nod] / scale[~nod]
    if err.size and err.max() > tol:
        print(f"largest difference {err.max()} (tolerance {tol})")
        return 1
    return 0


def picture(fmt, inp, res):
    from PIL import Image

    a = read(inp)
    im = Image.open(res)
    r = np.asarray(im, dtype=np.float64)
    if fmt == "tif":
        if im.mode not in ("I;16", "I;16B", "I"):
            print(f"mode {im.mode}")
            return 1
        e = np.clip(np.rint(np.where(a > -1e9, a, 0)), 0, 65535)
        tol = 0.5
    else:
        e = np.clip(np.rint(np.where(a > -1e9, a, 0)), 0, 255)
        tol = 6.0 if fmt == "jpg" else 0.0
    if r.shape != e.shape:
        print(f"shape {r.shape} != {e.shape}")
        return 1
    d = np.abs(r - e)
    m = d.mean() if fmt == "jpg" else d.max()
    if m > tol:
        print(f"difference {m} (tolerance {tol})")
        return 1
    return 0


def main():
    mode = sys.argv[1]
    if mode == "frames":
        frames(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    if mode == "check":
        return check(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    if mode == "picture":
        return picture(sys.argv[2], sys.argv[3], sys.argv[4])
    raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    sys.exit(main())
