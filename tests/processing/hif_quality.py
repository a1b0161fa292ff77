"""Photos for the x2 enlargement quality check, and their scores.

prepare DIR: writes DIR/list.txt ("name width height" per line) and DIR/<name>.f32, the
  grey photo as raw little-endian float32 rows (0..255).
score DIR NAME METHOD...: for each method reads DIR/<name>.<method>.f32 (same size as the
  photo) and prints "name method psnr ssim" over the interior (8 pixels cut at each side).
"""
import sys

import numpy as np
from skimage import color, data
from skimage.metrics import peak_signal_noise_ratio, structural_similarity

PHOTOS = {
    "camera": lambda: data.camera(),
    "moon": lambda: data.moon(),
    "coins": lambda: data.coins(),
    "astronaut": lambda: (color.rgb2gray(data.astronaut()) * 255.0),
}


def prepare(out):
    with open(f"{out}/list.txt", "w") as lst:
        for name, load in PHOTOS.items():
            img = np.asarray(load(), dtype=np.float32)
            # Even sizes, so that halving and doubling return to the same size.
            img = img[: img.shape[0] // 2 * 2, : img.shape[1] // 2 * 2]
            img.astype("<f4").tofile(f"{out}/{name}.f32")
            lst.write(f"{name} {img.shape[1]} {img.shape[0]}\n")


def score(out, name, methods):
    w = h = None
    for line in open(f"{out}/list.txt"):
        n, ww, hh = line.split()
        if n == name:
            w, h = int(ww), int(hh)
    ref = np.fromfile(f"{out}/{name}.f32", dtype="<f4").reshape(h, w)[8:-8, 8:-8].astype(np.float64)
    for m in methods:
        img = np.fromfile(f"{out}/{name}.{m}.f32", dtype="<f4").reshape(h, w)[8:-8, 8:-8].astype(np.float64)
        img = np.clip(img, 0.0, 255.0)
        psnr = peak_signal_noise_ratio(ref, img, data_range=255.0)
        ssim = structural_similarity(ref, img, data_range=255.0)
        print(f"{name} {m} {psnr:.3f} {ssim:.5f}")


if __name__ == "__main__":
    if sys.argv[1] == "prepare":
        prepare(sys.argv[2])
    else:
        score(sys.argv[2], sys.argv[3], sys.argv[4:])
