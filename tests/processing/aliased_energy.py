#!/usr/bin/env python3
"""Aliased energy of halved zone plates, from their spectra.

Usage: aliased_energy.py N FMAX RCUT BORDER image.mat [image.mat ...]

Each image is the halving of an N x N zone plate whose local frequency grows linearly from
0 at the centre to FMAX cycles per source pixel at the corners. Where the source frequency
lies above RCUT cycles per source pixel (beyond the halved image's Nyquist limit of 0.25 and
its transition band), a correctly filtered result is flat: every bit of structure left
there is aliasing. The energy of that region (minus its mean, a border of BORDER pixels
left out) is summed over the numpy FFT spectrum, DC excluded, and printed per image.
"""
import sys

import numpy as np


def load_matrix(name):
    with open(name) as f:
        header = f.readline().split()
        w, h = int(header[0]), int(header[1])
        values = np.array(f.read().split(), dtype=np.float64)
    return values.reshape(h, w)


def main():
    n = int(sys.argv[1])
    fmax = float(sys.argv[2])
    rcut = float(sys.argv[3])
    border = int(sys.argv[4])
    corner = (n / 2.0) * np.sqrt(2.0)
    for name in sys.argv[5:]:
        img = load_matrix(name)
        h, w = img.shape
        # Output pixel (i, j) sits at source position 2i + 0.5; the plate's centre at n/2 - 0.5.
        ys, xs = np.mgrid[0:h, 0:w]
        dx = 2.0 * xs + 0.5 - (n / 2.0 - 0.5)
        dy = 2.0 * ys + 0.5 - (n / 2.0 - 0.5)
        freq = fmax * np.hypot(dx, dy) / corner
        mask = freq > rcut
        mask[:border, :] = False
        mask[-border:, :] = False
        mask[:, :border] = False
        mask[:, -border:] = False
        part = np.where(mask, img - img[mask].mean(), 0.0)
        spectrum = np.fft.fft2(part)
        spectrum[0, 0] = 0.0
        energy = float(np.sum(np.abs(spectrum) ** 2) / (h * w))
        print(f"{energy:.9g}")


if __name__ == "__main__":
    main()
