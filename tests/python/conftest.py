"""Fixtures of the binding's tests: the command line they compare with, a
folder per test, and source images made once per session (the sample
panorama, a crop of a real photograph, in 8 and 16 bits and float)."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import kvfilters

CLI = os.environ.get("KV_CLI_PATH", "kvfilters")
PHOTO = pathlib.Path("/usr/share/wallpapers/Path/contents/images/1280x800.jpg")


def run_cli(*args, env=None, check=True):
    """Runs the command line quietly; returns the completed process."""
    done = subprocess.run([CLI, *map(str, args), "-q"], capture_output=True, text=True, env=env)
    if check and done.returncode != 0:
        raise AssertionError(f"kvfilters {' '.join(map(str, args))}: {done.returncode}\n"
                             f"{done.stderr}")
    return done


@pytest.fixture(scope="session")
def sources(tmp_path_factory):
    """Paths of the sources by name: pano (800 x 400 equirectangular sample),
    photo (a 320 x 200 RGB view), and photo16, photo_float, pano16, and
    photo_rgba (with a soft alpha)."""
    folder = tmp_path_factory.mktemp("sources")
    paths = {"pano": folder / "pano.tif"}
    run_cli("sample", paths["pano"], "-w", 800)
    if PHOTO.exists():
        photo = kvfilters.read(PHOTO)[::4, ::4][:200, :320].copy()
    else:  # a drawing of the same size where the photographs are missing
        y, x = np.mgrid[0:200, 0:320]
        photo = np.dstack([(x * 255 // 319), (y * 255 // 199), ((x + y) % 256)]).astype(np.uint8)
    paths["photo"] = folder / "photo.tif"
    kvfilters.write(paths["photo"], photo)
    paths["photo16"] = folder / "photo16.tif"
    kvfilters.write(paths["photo16"], photo.astype(np.uint16) * 257 + 3)
    paths["photo_float"] = folder / "photo_float.tif"
    kvfilters.write(paths["photo_float"], photo.astype(np.float32) / 255.0)
    alpha = np.linspace(0, 255, photo.shape[1], dtype=np.uint8)[None, :, None]
    paths["photo_rgba"] = folder / "photo_rgba.tif"
    kvfilters.write(paths["photo_rgba"],
                    np.concatenate([photo, np.broadcast_to(alpha, photo.shape[:2] + (1,))], 2))
    pano = kvfilters.read(paths["pano"])
    paths["pano16"] = folder / "pano16.tif"
    kvfilters.write(paths["pano16"], pano.astype(np.uint16) * 257)
    return paths


@pytest.fixture
def buffers(tmp_path, monkeypatch):
    """A buffer folder of the test's own, for the command line and the binding."""
    folder = tmp_path / "buffers"
    folder.mkdir()
    monkeypatch.setenv("TMPDIR", str(folder))
    return folder
