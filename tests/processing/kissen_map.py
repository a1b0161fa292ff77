"""The source positions of the pincushion correction, as maps for cv::remap.

kissen_map.py W H A B C D MX MY OUT: writes OUT.x.f32 and OUT.y.f32 (raw little-endian
float32, H rows of W values): for every result pixel the source position
c + d * P(r) / r with P(r) = A r^4 + B r^3 + C r^2 + D r, r the distance to the centre
c = (MX (W - 1), MY (H - 1)) in half diagonals.
"""
import sys

import numpy as np

w, h = int(sys.argv[1]), int(sys.argv[2])
a, b, c, d, mx, my = (float(v) for v in sys.argv[3:9])
out = sys.argv[9]
cx, cy = mx * (w - 1), my * (h - 1)
k = 1.0 / np.sqrt((w / 2.0) ** 2 + (h / 2.0) ** 2)
y, x = np.mgrid[0:h, 0:w].astype(np.float64)
dx, dy = x - cx, y - cy
r = np.sqrt(dx * dx + dy * dy) * k
p = a * r**4 + b * r**3 + c * r**2 + d * r
with np.errstate(divide="ignore", invalid="ignore"):
    f = np.where(r == 0.0, 0.0, p / np.where(r == 0.0, 1.0, r))
(cx + dx * f).astype("<f4").tofile(out + ".x.f32")
(cy + dy * f).astype("<f4").tofile(out + ".y.f32")
