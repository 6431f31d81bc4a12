#!/usr/bin/python3
"""Structural similarity of two pictures of the same view: the mean SSIM of
their luminance (Gaussian window of sigma 1.5, the usual constants), after
the second is brought to the first's size. Prints "SSIM <value>".

usage: compare_views.py FIRST SECOND [LEFT TOP RIGHT BOTTOM]
(the optional box, in pixels of FIRST, is left out of the comparison)
"""
import sys

import numpy as np
from PIL import Image
from scipy.ndimage import gaussian_filter


def luminance(path, size=None):
    image = Image.open(path).convert("RGB")
    if size and image.size != size:
        image = image.resize(size, Image.LANCZOS)
    rgb = np.asarray(image, dtype=np.float64)
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]


first = luminance(sys.argv[1])
second = luminance(sys.argv[2], (first.shape[1], first.shape[0]))
c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
mu1, mu2 = gaussian_filter(first, 1.5), gaussian_filter(second, 1.5)
s11 = gaussian_filter(first * first, 1.5) - mu1 * mu1
s22 = gaussian_filter(second * second, 1.5) - mu2 * mu2
s12 = gaussian_filter(first * second, 1.5) - mu1 * mu2
ssim = ((2 * mu1 * mu2 + c1) * (2 * s12 + c2)) / ((mu1 ** 2 + mu2 ** 2 + c1) * (s11 + s22 + c2))
mask = np.ones(ssim.shape, bool)
if len(sys.argv) >= 7:
    left, top, right, bottom = map(int, sys.argv[3:7])
    mask[top:bottom, left:right] = False
print("SSIM %.4f" % ssim[mask].mean())
