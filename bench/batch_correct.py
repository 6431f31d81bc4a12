#!/usr/bin/python3
"""Batch lens correction: images per second of kvfilters (a Python loop over
the binding, and kvfilters.dask on a LocalCluster of 1 to N workers) beside
ImageMagick's mogrify and a Python loop over OpenCV's cv2.remap, on the same
JPEG files, each pipeline reading, correcting and writing every image.

    /usr/bin/python3 bench/batch_correct.py [--images 500] [--megapixels 24]
        [--threads 15] [--workers 1,2,3,5,15] [--dir DIR] [--keep]

PYTHONPATH must reach the kvfilters package (build/python). The correction is
one radial polynomial, r_src = a r^4 + b r^3 + c r^2 + d r with r relative to
half the shorter side, which all three take as it is (ImageMagick's Barrel
distortion has the same form); outputs are JPEG quality 95. Peers that are
not installed are left out.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import kvfilters

A, B, C = 0.01, -0.03, 0.0
D = 1.0 - (A + B + C)
PHOTO = pathlib.Path("/usr/share/wallpapers/Path/contents/images/2560x1600.jpg")


def make_sources(folder, count, megapixels):
    width = int(round((megapixels * 1e6 * 1.5) ** 0.5 / 10)) * 10
    height = int(width / 1.5)
    if PHOTO.exists():
        photo = kvfilters.read(PHOTO)
    else:
        y, x = np.mgrid[0:1600, 0:2560]
        photo = np.dstack([x % 256, y % 256, (x ^ y) % 256]).astype(np.uint8)
    big = kvfilters.correct(photo, resize=(width, height), interpolator="bilinear")
    paths = []
    for i in range(count):
        path = folder / f"img{i:04d}.jpg"
        kvfilters.write(path, np.roll(big, i * 37, axis=1))
        paths.append(path)
    return paths, width, height


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def kvfilters_loop(paths, out, threads):
    for path in paths:
        image, meta = kvfilters.read_with_metadata(path)
        result = kvfilters.correct(image, radial=(A, B, C), threads=threads)
        kvfilters.write(out / path.name, result, meta.for_result())


def kvfilters_dask(paths, out, workers, threads):
    import distributed
    import kvfilters.dask as kvdask

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None,
                                  env={"KV_THREADS": str(threads)}) as cluster:
        with distributed.Client(cluster) as client:
            client.run(lambda: __import__("kvfilters"))  # the workers' start-up, not timed
            seconds = timed(lambda: check(kvdask.correct_folder(paths, out, client=client,
                                                                radial=(A, B, C))))
    return seconds


def check(report):
    if not report.ok:
        raise SystemExit(str(report))


def mogrify(paths, out, threads):
    env = dict(os.environ, MAGICK_THREAD_LIMIT=str(threads), OMP_NUM_THREADS=str(threads))
    subprocess.run(["mogrify", "-path", str(out), "-quality", "95", "-distort", "Barrel",
                    f"{A} {B} {C} {D}", *map(str, paths)], check=True, env=env)


def opencv_loop(paths, out, threads, width, height):
    import cv2

    cv2.setNumThreads(threads)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    cx, cy, radius = (width - 1) / 2.0, (height - 1) / 2.0, min(width, height) / 2.0
    dx, dy = (x - cx) / radius, (y - cy) / radius
    r = np.sqrt(dx * dx + dy * dy)
    scale = A * r ** 3 + B * r ** 2 + C * r + D
    map_x = (cx + dx * scale * radius).astype(np.float32)
    map_y = (cy + dy * scale * radius).astype(np.float32)
    for path in paths:
        image = cv2.imread(str(path), cv2.IMREAD_COLOR)
        result = cv2.remap(image, map_x, map_y, cv2.INTER_CUBIC)
        cv2.imwrite(str(out / path.name), result, [cv2.IMWRITE_JPEG_QUALITY, 95])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=500)
    parser.add_argument("--megapixels", type=float, default=24.0)
    parser.add_argument("--threads", type=int, default=15)
    parser.add_argument("--workers", default="1,2,3,5,15")
    parser.add_argument("--dir", default=None, help="where the images go (default a new "
                                                    "temporary folder)")
    parser.add_argument("--keep", action="store_true", help="keep the images")
    args = parser.parse_args()

    root = pathlib.Path(args.dir or tempfile.mkdtemp(prefix="kv-batch-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        started = time.perf_counter()
        (root / "in").mkdir(exist_ok=True)
        paths, width, height = make_sources(root / "in", args.images, args.megapixels)
        print(f"{len(paths)} images of {width} x {height} ({width * height / 1e6:.1f} Mpx) made "
              f"in {time.perf_counter() - started:.0f} s; {args.threads} threads", flush=True)

        def out(name):
            folder = root / name
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            return folder

        rows = []
        rows.append(("kvfilters, Python loop", timed(
            lambda: kvfilters_loop(paths, out("loop"), args.threads))))
        print(f"  {rows[-1][0]}: {rows[-1][1]:.1f} s", flush=True)
        if shutil.which("mogrify"):
            rows.append(("ImageMagick mogrify", timed(
                lambda: mogrify(paths, out("mogrify"), args.threads))))
            print(f"  {rows[-1][0]}: {rows[-1][1]:.1f} s", flush=True)
        try:
            import cv2  # noqa: F401
            rows.append(("OpenCV cv2.remap, Python loop", timed(
                lambda: opencv_loop(paths, out("opencv"), args.threads, width, height))))
            print(f"  {rows[-1][0]}: {rows[-1][1]:.1f} s", flush=True)
        except ImportError:
            pass
        curve = []
        for workers in [int(w) for w in args.workers.split(",") if w]:
            threads = max(1, args.threads // workers)
            seconds = kvfilters_dask(paths, out(f"dask{workers}"), workers, threads)
            curve.append((workers, threads, seconds))
            print(f"  kvfilters.dask, {workers} workers x {threads} threads: {seconds:.1f} s",
                  flush=True)

        ours = rows[0][1]
        print(f"\n{'pipeline':40} {'images/s':>9} {'kvfilters ahead by':>18}")
        for name, seconds in rows:
            print(f"{name:40} {len(paths) / seconds:9.2f} {seconds / ours:17.2f}x")
        print(f"\n{'kvfilters.dask workers x threads':40} {'images/s':>9} {'vs 1 worker':>18}")
        for workers, threads, seconds in curve:
            print(f"{f'{workers} x {threads}':40} {len(paths) / seconds:9.2f} "
                  f"{curve[0][2] / seconds:17.2f}x")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
