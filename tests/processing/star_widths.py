# Fits astropy's Gaussian2D (plus a constant sky) to stars of a float32 image and prints
# the geometric mean of the two standard deviations of each star, one line per star.
# Usage: star_widths.py image.f32 width height half x1 y1 x2 y2 ...
import sys
import warnings

import numpy as np
from astropy.modeling import fitting, models

path, width, height, half = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
coords = [int(v) for v in sys.argv[5:]]
image = np.fromfile(path, dtype=np.float32).reshape(height, width).astype(np.float64)
fitter = fitting.LevMarLSQFitter()
for cx, cy in zip(coords[0::2], coords[1::2]):
    cut = image[cy - half:cy + half + 1, cx - half:cx + half + 1]
    yy, xx = np.mgrid[-half:half + 1, -half:half + 1]
    sky = np.median(np.concatenate([cut[0], cut[-1], cut[:, 0], cut[:, -1]]))
    model = models.Gaussian2D(amplitude=cut.max() - sky, x_mean=0, y_mean=0, x_stddev=1.5, y_stddev=1.5) + \
        models.Const2D(amplitude=sky)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = fitter(model, xx, yy, cut, maxiter=500)
    sx, sy = abs(fit[0].x_stddev.value), abs(fit[0].y_stddev.value)
    print(f"{np.sqrt(sx * sy):.6f}")
