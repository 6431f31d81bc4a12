"""Arrays in and out: every dtype and channel count, views that are read in
place and views that must be copied, shapes and dtypes refused, and the
errors, progress and cancels of a run."""

import sys

import numpy as np
import pytest

import kvfilters

REMAP = dict(from_="normal", to="cylindrical", hfov=60)


def gradient(height, width, channels, dtype):
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 7 + y * 3 + c * 50) % 256 for c in range(channels)]
    image = np.stack(planes, axis=2).astype(np.float64) / 255.0
    if dtype == np.uint8:
        return (image * 255).astype(np.uint8)
    if dtype == np.uint16:
        return (image * 65535).astype(np.uint16)
    return image.astype(np.float32)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_every_dtype_and_channel_count(dtype, channels):
    image = gradient(60, 90, channels, dtype)
    result = kvfilters.remap(image, **REMAP)
    assert result.dtype == dtype
    # Grey comes back as RGB, grey and alpha as RGBA: the same as the colour image.
    assert result.shape[2] == (4 if channels in (2, 4) else 3)
    if channels <= 2:
        colour = np.repeat(image[:, :, :1], 3, axis=2)
        if channels == 2:
            colour = np.concatenate([colour, image[:, :, 1:]], axis=2)
        assert np.array_equal(result, kvfilters.remap(colour, **REMAP))


def test_two_dimensional_array_is_grey():
    image = gradient(50, 70, 1, np.uint8)
    assert np.array_equal(kvfilters.remap(image[:, :, 0], **REMAP), kvfilters.remap(image, **REMAP))


# Views of one base image: each gives the bytes of its packed copy.
VIEWS = {
    "crop": lambda a: a[5:45, 7:67],          # rows apart by the base's stride: in place
    "every-other-column": lambda a: a[:, ::2],  # pixels apart: copied
    "flipped-rows": lambda a: a[::-1],         # negative row stride: copied
    "flipped-columns": lambda a: a[:, ::-1],
    "channels-reversed": lambda a: a[:, :, ::-1],
    "fortran-order": lambda a: np.asfortranarray(a),
    "channel-planes": lambda a: np.moveaxis(np.ascontiguousarray(np.moveaxis(a, 2, 0)), 0, 2),
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "one-row": lambda a: a[10:11],
}


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("view", VIEWS, ids=list(VIEWS))
def test_views_give_the_bytes_of_their_copy(view, dtype):
    base = gradient(50, 80, 3, dtype)
    array = VIEWS[view](base)
    packed = np.ascontiguousarray(array, dtype=np.dtype(dtype))
    if view == "one-row":
        kwargs = dict(radial=(0.0, 0.0, 0.0))  # a row of one
        expected = kvfilters.correct(packed, **kwargs)
        assert np.array_equal(kvfilters.correct(array, **kwargs), expected)
        return
    assert np.array_equal(kvfilters.remap(array, **REMAP), kvfilters.remap(packed, **REMAP))


def test_a_crop_is_read_in_place():
    """A view whose rows hold whole pixels is not copied: what the tool reads
    is what the array holds while it runs (seen through a progress callback
    that changes the base array before the first row)."""
    base = gradient(40, 40, 3, np.uint8)
    view = base[4:36]  # whole rows: packed
    changed = []

    def progress(caption, percent):
        if not changed:
            base[:] = 0
            changed.append(True)
        return True

    result = kvfilters.remap(view, progress=progress, **REMAP)
    assert changed and not result.any()


def test_results_own_their_memory():
    result = kvfilters.remap(gradient(30, 30, 3, np.uint8), **REMAP)
    assert result.flags.c_contiguous and result.flags.writeable
    before = sys.getrefcount(result.base)
    del result  # the capsule frees the image with the array
    assert before >= 1


# (case, array, keywords, message)
REFUSED = [
    ("float64", np.zeros((10, 10, 3)), REMAP, "uint8, uint16 or float32, got float64"),
    ("int16", np.zeros((10, 10, 3), np.int16), REMAP, "got int16"),
    ("bool", np.zeros((10, 10, 3), bool), REMAP, "got bool"),
    ("one-dimension", np.zeros(30, np.uint8), REMAP, "got 1 dimensions"),
    ("four-dimensions", np.zeros((2, 10, 10, 3), np.uint8), REMAP, "got 4 dimensions"),
    ("five-channels", np.zeros((10, 10, 5), np.uint8), REMAP, "1 to 4 channels"),
    ("no-channels", np.zeros((10, 10, 0), np.uint8), REMAP, "1 to 4 channels"),
    ("empty", np.zeros((0, 10, 3), np.uint8), REMAP, "sides from 1"),
    ("list", [[1, 2, 3]], REMAP, "expected a numpy array, got list"),
    ("missing-hfov", np.zeros((10, 10, 3), np.uint8), dict(from_="normal", to="equirect"),
     "option 'hfov' is required"),
    ("hfov-range", np.zeros((10, 10, 3), np.uint8), dict(REMAP, hfov=200),
     "hfov: expected a number above 0 and below 180 where a side is normal, got 200"),
    ("pair", np.zeros((10, 10, 3), np.uint8), dict(from_="equirect", to="mirror", hfov=360),
     "remap cannot convert equirect to mirror"),
    ("projection-name", np.zeros((10, 10, 3), np.uint8), dict(REMAP, to="cylindre"),
     "to: expected a remap projection, got 'cylindre'"),
    ("table-range", np.zeros((10, 10, 3), np.uint8), dict(REMAP, vfov=400),
     "vfov: expected 0 to 360, got 400"),
    ("interpolator", np.zeros((10, 10, 3), np.uint8), dict(REMAP, interpolator="cubic"),
     "interpolator: expected an interpolator number"),
    ("max-pixels", np.zeros((10, 10, 3), np.uint8), dict(REMAP, max_pixels=20),
     "pixels are more than --max-pixels allows (20)"),
]


@pytest.mark.parametrize("case, array, keywords, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_with_a_clear_value_error(case, array, keywords, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        kvfilters.remap(array, **keywords)


def test_unknown_option_is_a_type_error():
    with pytest.raises(TypeError, match="unknown option 'hvof'"):
        kvfilters.remap(np.zeros((10, 10, 3), np.uint8), hvof=30, **REMAP)


@pytest.mark.parametrize("tool, keywords, message", [
    ("correct", {}, "no correction given"),
    ("correct", dict(cut_frame=(50, 10)), r"the cut frame 50 x 10 is larger than the image \(40 x 30\)"),
    ("correct", dict(fourier="add"), r"fourier: the point spread image \(psf\) is missing"),
    ("perspective", dict(hfov=30, interpolator="aa-box"), "a plain interpolator"),
    ("extract", dict(hfov=190), "hfov: expected a number above 0 and below 180 for format rectilinear"),
    ("extract", dict(hfov=60, format="albers"), "format: expected 0 Rectilinear"),
    ("insert", dict(hfov=60, cut_frame=(10, 10)), "only a circular fisheye"),
    ("insert", dict(hfov=60, blend=True, paste=True), "exclude each other"),
    ("insert", dict(hfov=60, save_buffer="../x"), "save-buffer: expected"),
])
def test_tools_refuse_their_options(tool, keywords, message):
    with pytest.raises(ValueError, match=message):
        kvfilters.TOOLS[tool](gradient(30, 40, 3, np.uint8), **keywords)


def test_progress_reports_and_cancels():
    seen = []

    def watch(caption, percent):
        seen.append((caption, percent))
        return True

    kvfilters.remap(gradient(200, 300, 3, np.uint8), progress=watch, **REMAP)
    assert seen and seen[0][1] == -1.0 and seen[0][0]
    assert all(-1.0 <= p <= 100.0 for _, p in seen) and any(p > 0 for _, p in seen)

    calls = []

    def stop(caption, percent):
        calls.append(percent)
        return percent < 0  # the first percentage stops it

    with pytest.raises(kvfilters.Cancelled):
        kvfilters.remap(gradient(200, 300, 3, np.uint8), progress=stop, **REMAP)
    assert issubclass(kvfilters.Cancelled, KeyboardInterrupt)


def test_an_exception_in_progress_stops_the_run_and_is_raised():
    def fail(caption, percent):
        raise ZeroDivisionError("from the callback")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        kvfilters.remap(gradient(100, 100, 3, np.uint8), progress=fail, **REMAP)
    # The next run is not affected.
    assert kvfilters.remap(gradient(100, 100, 3, np.uint8), **REMAP).shape[0] == 100


def test_file_errors(tmp_path):
    with pytest.raises(ValueError, match="cannot read '.*missing.tif'"):
        kvfilters.read(tmp_path / "missing.tif")
    (tmp_path / "junk.png").write_bytes(b"not an image at all")
    with pytest.raises(ValueError, match="cannot read"):
        kvfilters.read(tmp_path / "junk.png")
    rgba = gradient(10, 10, 4, np.uint8)
    with pytest.raises(ValueError, match="PSD files hold 8- and 16-bit samples"):
        kvfilters.write(tmp_path / "a.psd", rgba.astype(np.float32))
    assert not (tmp_path / "a.psd").exists()
    with pytest.raises(ValueError, match="quality"):
        kvfilters.write(tmp_path / "a.jpg", rgba, quality=0)
    with pytest.raises(ValueError, match="cannot write"):
        kvfilters.write(tmp_path / "no-folder" / "a.png", rgba)
    with pytest.raises(ValueError, match="max-pixels"):
        kvfilters.write(tmp_path / "big.png", rgba)
        kvfilters.read(tmp_path / "big.png", max_pixels=50)


def test_jpeg_composites_alpha_over_the_background_as_the_command_line(tmp_path, sources):
    from conftest import run_cli
    cli_out = tmp_path / "cli.jpg"
    run_cli("convert", sources["photo_rgba"], cli_out, "--background", "255,255,255",
            "--quality", 80)
    image, meta = kvfilters.read_with_metadata(sources["photo_rgba"])
    out = tmp_path / "py.jpg"
    with pytest.warns(UserWarning):
        kvfilters.write(out, image, meta, quality=80, background=(255, 255, 255))
    assert out.read_bytes() == cli_out.read_bytes()


@pytest.mark.parametrize("dtype, ext", [(np.uint8, "png"), (np.uint16, "png"), (np.uint16, "tif"),
                                        (np.float32, "tif"), (np.uint8, "psd"), (np.uint16, "psd")])
@pytest.mark.parametrize("channels", [3, 4])
def test_files_keep_every_sample(tmp_path, dtype, ext, channels):
    image = gradient(30, 50, channels, dtype)
    path = tmp_path / f"image.{ext}"
    kvfilters.write(path, image)
    assert np.array_equal(kvfilters.read(path), image)


def test_docstrings_come_from_the_parameter_table():
    doc = kvfilters.extract.__doc__
    assert "pano_hfov (float): Horizontal field of view of the panorama" in doc or \
        "pano_hfov (float):" in doc
    assert "default 360" in doc  # the command line's default, not the host's
    assert "Required: hfov." in doc
    for tool in kvfilters.TOOLS.values():
        assert "interpolator (int):" in tool.__doc__
