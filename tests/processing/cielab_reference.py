#!/usr/bin/env python3
"""Reference of the CIELAB brightness/contrast/saturation function, written apart from the
program from its formulas, vectorised with numpy in double precision.

usage: cielab_reference.py IN OUT
IN holds one line "saturation contrast brightness white black", then one line "r g b" per
pixel; OUT gets one line "r g b" per pixel (repr of the doubles)."""
import sys

import numpy as np


def adjust(rgb, saturation, contrast, brightness, white, black):
    rng = white - black
    if rng < 1:
        rng = 1.0
    t = rng * rng
    lo = black
    r = (rgb[:, 0] - lo) * 1.05211106084359
    g = rgb[:, 1] - lo
    b = (rgb[:, 2] - lo) * 0.91841701643048
    r, g, b = (np.where(v < 0, 0.0, v) ** 2 for v in (r, g, b))
    X = 0.412453 * r + 0.35758 * g + 0.180423 * b
    Y = 0.212671 * r + 0.71516 * g + 0.072169 * b
    Z = 0.019334 * r + 0.119193 * g + 0.950227 * b
    yn = Y / t
    e = 0.3333333333333
    high = yn > 0.008856
    with np.errstate(invalid="ignore"):
        fy_h = np.power(np.maximum(yn, 0), e)
        L = np.where(high, 116 * fy_h - 16, 903.3 * yn)
        a = np.where(high, np.power(np.maximum(X / t, 0), e) - fy_h, (X / t - yn) * 7.787)
        bb = np.where(high, fy_h - np.power(np.maximum(Z / t, 0), e), (yn - Z / t) * 7.787)
    L2 = (L - 50) * contrast + 50 + brightness
    L2 = np.where(L2 < 0, 0.0, L2)
    a2 = a * saturation
    b2 = bb * saturation
    fy = (L2 + 16) / 116
    fx = a2 + fy
    fz = fy - b2

    def back(f, own):
        return np.where(f > 0.206893, f ** 3 * t, np.where(own > 0, (f - 0.137931) * t / 7.787, own))

    X2, Y2, Z2 = back(fx, X), back(fy, Y), back(fz, Z)
    R = (3.240479 * X2 - 1.53715 * Y2 - 0.498535 * Z2) * 0.95047
    G = -0.969256 * X2 + 1.875992 * Y2 + 0.041556 * Z2
    B = (0.055648 * X2 - 0.204043 * Y2 + 1.057311 * Z2) * 1.08883
    out = np.stack([R, G, B], axis=1)
    with np.errstate(invalid="ignore"):
        return np.where(out > 0, lo + np.sqrt(np.maximum(out, 0)), lo + out / rng)


def main():
    with open(sys.argv[1]) as f:
        params = [float(v) for v in f.readline().split()]
        rgb = np.array([[float(v) for v in line.split()] for line in f if line.strip()], dtype=np.float64)
    out = adjust(rgb, *params)
    with open(sys.argv[2], "w") as f:
        for row in out:
            f.write(" ".join(repr(float(v)) for v in row) + "\n")


if __name__ == "__main__":
    main()
