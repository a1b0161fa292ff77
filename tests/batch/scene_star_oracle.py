#!/usr/bin/python3
"""Test oracle of the stars of a real frame.

  scene_star_oracle.py FRAME X Y [X Y ...]
  scene_star_oracle.py --sharp FRAME

reads the frame (FITS with astropy, a picture with PIL as the mean of its colours), takes the
sky as the frame's sigma-clipped median and its noise as the sigma-clipped standard
deviation, and fits a Gaussian with a constant (astropy.modeling) to the 21 x 21 pixels
about each point. Prints

  noise N
  point X Y SX SY CX CY A EX EY EA
                            the Gaussian's two widths (px, larger first), its centre and
                            its height above the constant, and the fit's standard errors of
                            the centre and the height ("point X Y none" when no fit)

With --sharp it fits the same Gaussian to every group of pixels 5 sigma or more above the
sky (21 x 21 pixels about its brightest) and prints the sharp ones: 5 sigma high and narrower
than any star (under 1 px across the narrow axis: a cosmic ray's spot or track):

  sharp X Y SX SY A          the group's brightest pixel, the fit's widths and height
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
        fitter = fitting.LevMarLSQFitter(calc_uncertainties=True)
        fit = fitter(start + models.Const2D(0), xx, yy, cut, maxiter=2000)
        g = fit[0]
        errors = dict(zip(fit.param_names, fit.stds.stds)) if fit.stds is not None else {}
        widths = sorted([abs(g.x_stddev.value), abs(g.y_stddev.value)], reverse=True)
        print("point %d %d %.4f %.4f %.4f %.4f %.6g %.4g %.4g %.4g" % (
            x, y, widths[0], widths[1], x + g.x_mean.value, y + g.y_mean.value, g.amplitude.value,
            errors.get("x_mean_0", -1), errors.get("y_mean_0", -1), errors.get("amplitude_0", -1)))


def sharp(path):
    from scipy import ndimage

    data = frame(path)
    _, sky, noise = sigma_clipped_stats(data, sigma=3)
    print("noise %.6g" % noise)
    groups, _ = ndimage.label(data >= sky + 5 * noise, structure=np.ones((3, 3)))
    half = 10
    for k, box in enumerate(ndimage.find_objects(groups)):
        inside = np.where(groups[box] == k + 1, data[box], -np.inf)
        py, px = np.unravel_index(np.argmax(inside), inside.shape)
        x, y = px + box[1].start, py + box[0].start
        x0, x1 = max(0, x - half), min(data.shape[1], x + half + 1)
        y0, y1 = max(0, y - half), min(data.shape[0], y + half + 1)
        cut = data[y0:y1, x0:x1] - sky
        yy, xx = np.mgrid[y0 - y:y1 - y, x0 - x:x1 - x]
        start = models.Gaussian2D(cut.max(), 0, 0, 1, 1, bounds={"x_stddev": (0.05, 15), "y_stddev": (0.05, 15)})
        fit = fitting.LevMarLSQFitter()(start + models.Const2D(0), xx, yy, cut, maxiter=2000)
        g = fit[0]
        widths = sorted([abs(g.x_stddev.value), abs(g.y_stddev.value)], reverse=True)
        if widths[1] < 1.0 and g.amplitude.value >= 5 * noise:
            print("sharp %d %d %.4f %.4f %.6g" % (x, y, widths[0], widths[1], g.amplitude.value))


if sys.argv[1] == "--sharp":
    sharp(sys.argv[2])
else:
    main()
