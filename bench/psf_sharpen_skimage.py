# Times scikit-image's richardson_lucy, the peer of the PSF sharpening: a size x size float
# image of stars on a sky, a Gaussian PSF of the given sigma cut to a square of 2 * half + 1,
# the given number of iterations. Prints the best of `runs` wall and processor times in
# seconds.
# Usage: psf_sharpen_skimage.py size iterations sigma half [runs]
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np
from skimage.restoration import richardson_lucy

size, iterations, sigma, half = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
runs = int(sys.argv[5]) if len(sys.argv) > 5 else 2
rng = np.random.default_rng(5)
image = 500.0 + rng.normal(0.0, 4.0, (size, size))
yy, xx = np.mgrid[-half:half + 1, -half:half + 1]
psf = np.exp(-(xx * xx + yy * yy) / (2 * sigma * sigma))
psf /= psf.sum()
for y, x in rng.integers(half, size - half, (size * size // 2000, 2)):
    image[y - half:y + half + 1, x - half:x + half + 1] += 20000.0 * psf
image = (image / image.max()).astype(np.float32)
best = None
best_cpu = None
for _ in range(runs):
    t0 = time.perf_counter()
    c0 = time.process_time()
    richardson_lucy(image, psf.astype(np.float32), num_iter=iterations, clip=False)
    t = time.perf_counter() - t0
    c = time.process_time() - c0
    best_cpu = c if best_cpu is None else min(best_cpu, c)
    best = t if best is None else min(best, t)
print(f"{best:.6f} {best_cpu:.6f}")
