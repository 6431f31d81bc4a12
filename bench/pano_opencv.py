#!/usr/bin/python3
"""OpenCV's stitcher (cv2.Stitcher, panorama mode) on the images given: the
peer of "kvfilters pano" in bench_pano.cpp. Reads the images, stitches them
and writes the panorama, timed inside Python so that the interpreter's start
does not count. Prints "SECONDS STATUS WIDTH HEIGHT" (status 0 is success).

usage: pano_opencv.py THREADS OUT IMAGE...
"""
import sys
import time

import cv2


def main():
    threads, out, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    cv2.setNumThreads(threads)
    start = time.perf_counter()
    images = [cv2.imread(p) for p in paths]
    status, pano = cv2.Stitcher_create(cv2.Stitcher_PANORAMA).stitch(images)
    width = height = 0
    if status == cv2.Stitcher_OK:
        cv2.imwrite(out, pano)
        height, width = pano.shape[:2]
    print(f"{time.perf_counter() - start:.4f} {status} {width} {height}")


if __name__ == "__main__":
    main()
