#!/usr/bin/python3
"""Test oracle of the master frames.

  master_oracle.py MASTER FLATDARK|- FRAME...

reads the frames (in list order), the optional flat dark and the master with astropy,
computes the counted mean in numpy (float32 sums in frame order; no-data = NaN, a value at
or below -1e9 or at or below the value of the "COMMENT BLANK" card; only the area common to
the first frame and each later one; pixels with more than one sample divided by their count; with a flat dark, inside its area every pixel
with a sample becomes mean - flat dark, no-data where the flat dark has none) and prints:

  size W H PLANES
  maxdiff D       largest |master - expected| over the valid pixels ("validity" when a
                  pixel is valid in one and not the other)
  history TEXT    one line per HISTORY card
  ccdtemp V       or "ccdtemp none"
  mdarkrms V      or "mdarkrms none"
"""
import sys
import warnings

import numpy as np
from astropy.io import fits

warnings.simplefilter("ignore")


def planes(path):
    with fits.open(path) as f:
        data = np.asarray(f[0].data, dtype=np.float32)
        header = f[0].header
    if data.ndim == 2:
        data = data[np.newaxis]
    data = data.copy()
    # The program's float files name the value of their no-data pixels in "COMMENT BLANK ".
    for card in header.get("COMMENT", []):
        words = str(card).split()
        if len(words) == 2 and words[0] == "BLANK":
            data[data <= np.float32(float(words[1]))] = np.nan
    return data, header


def valid(a):
    return np.isfinite(a) & (a > np.float32(-1e9))


def main():
    master_path, dark_path, frames = sys.argv[1], sys.argv[2], sys.argv[3:]
    result = counts = None
    for path in frames:
        data, _ = planes(path)
        if result is None:
            result = data.copy()
            counts = np.zeros(result.shape, dtype=np.int64)
        p = min(result.shape[0], data.shape[0])
        h = min(result.shape[1], data.shape[1])
        w = min(result.shape[2], data.shape[2])
        v = data[:p, :h, :w]
        s = result[:p, :h, :w]
        c = counts[:p, :h, :w]
        ok = valid(v)
        first = ok & (c < 1)
        more = ok & (c >= 1)
        s[first] = v[first]
        s[more] = s[more] + v[more]
        c[ok] += 1
    expect = result.copy()
    inside = np.zeros(expect.shape, dtype=bool)
    if dark_path != "-":
        dark, _ = planes(dark_path)
        dh = min(dark.shape[1], expect.shape[1])
        dw = min(dark.shape[2], expect.shape[2])
        for p in range(expect.shape[0]):
            d = dark[min(p, dark.shape[0] - 1), :dh, :dw]
            e = expect[p, :dh, :dw]
            c = counts[p, :dh, :dw]
            has = c > 0
            mean = np.where(has, e / np.maximum(c, 1).astype(np.float32), e).astype(np.float32)
            calibrated = np.where(valid(d), mean - d, np.float32(-1e11)).astype(np.float32)
            expect[p, :dh, :dw] = np.where(has, calibrated, e)
            inside[p, :dh, :dw] = True
    divide = (~inside) & (counts > 1)
    expect[divide] = expect[divide] / counts[divide].astype(np.float32)

    master, header = planes(master_path)
    print("size", master.shape[2], master.shape[1], master.shape[0])
    if master.shape != expect.shape:
        print("maxdiff shape")
    elif np.any(valid(master) != valid(expect)):
        print("maxdiff validity")
    else:
        ok = valid(expect)
        diff = np.abs(master[ok].astype(np.float64) - expect[ok].astype(np.float64))
        print("maxdiff", repr(float(diff.max())) if diff.size else "0.0")
        if diff.size and diff.max() > 0:
            where = np.argwhere(ok & (np.abs(master.astype(np.float64) - expect) == diff.max()))[0]
            print("worst", where, master[tuple(where)], expect[tuple(where)])
    for card in header.get("HISTORY", []):
        print("history", card)
    print("ccdtemp", repr(float(header["CCD-TEMP"])) if "CCD-TEMP" in header else "none")
    rms = [str(c) for c in header.get("COMMENT", []) if str(c).startswith("MDarkRMS")]
    print("mdarkrms", rms[0].split()[1] if rms else "none")


if __name__ == "__main__":
    main()
