#!/usr/bin/python3
"""Test oracle of the stars of a real frame.

  scene_star_oracle.py FRAME X Y [X Y ...]

reads the frame (FITS with astropy, a picture with PIL as the mean of its colours), takes the
sky as the frame's sigma-clipped median and its noise as the sigma-clipped standard
deviation, and fits a Gaussian with a constant (astropy.modeling) to the 21 x 21 pixels
about each point. Prints

  noise N
  point X Y SX SY CX CY A   the Gaussian's two widths (px, larger first), its centre and
                            its height above the constant ("point X Y none" when no fit)
"""
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.modeling import fitting, models
from astropy.stats import sigma_clipped_stats

warnings.simplefilter("ignore")


def frame(path):
    if path.lower().endswith((".fits", ".fit", ".fts")):
        with fits.open(path) as f:
            return np.asarray(f[0].data, dtype=np.float64)
    from PIL import Image

    data = np.asarray(Image.open(path), dtype=np.float64)
    return data.mean(axis=2) if data.ndim == 3 else data


def main():
    data = frame(sys.argv[1])
    _, sky, noise = sigma_clipped_stats(data, sigma=3)
    print("noise %.6g" % noise)
    half = 10
    values = sys.argv[2:]
    for k in range(0, len(values) - 1, 2):
        x, y = int(round(float(values[k]))), int(round(float(values[k + 1])))
        if x < half or y < half or x + half >= data.shape[1] or y + half >= data.shape[0]:
            print("point %d %d none" % (x, y))
            continue
        cut = data[y - half:y + half + 1, x - half:x + half + 1] - sky
        yy, xx = np.mgrid[-half:half + 1, -half:half + 1]
        start = models.Gaussian2D(cut.max(), 0, 0, 2, 2, bounds={"x_stddev": (0.1, 15), "y_stddev": (0.1, 15)})
        fit = fitting.LevMarLSQFitter()(start + models.Const2D(0), xx, yy, cut, maxiter=2000)
        g = fit[0]
        widths = sorted([abs(g.x_stddev.value), abs(g.y_stddev.value)], reverse=True)
        print("point %d %d %.4f %.4f %.4f %.4f %.6g" % (x, y, widths[0], widths[1], x + g.x_mean.value,
                                                      y + g.y_mean.value, g.amplitude.value))


main()
