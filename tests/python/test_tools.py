"""Every tool of the binding against the command line on the same files: the
pixels of the command line's output, read back, are the binding's bytes."""

import numpy as np
import pytest

import kvfilters
from conftest import run_cli

# (case, tool, source, command-line options, keywords)
CASES = [
    ("remap-cylinder", "remap", "photo", ["--from", "normal", "--to", "cylindrical", "--hfov", 60],
     dict(from_="normal", to="cylindrical", hfov=60)),
    ("remap-16bit-equirect", "remap", "photo16",
     ["--from", "normal", "--to", "equirect", "--hfov", 70, "-i", "bilinear"],
     dict(from_="normal", to="equirect", hfov=70, interpolator="bilinear")),
    ("remap-float-fisheye", "remap", "photo_float",
     ["--from", "normal", "--to", "fisheye-h", "--hfov", 80], dict(from_=0, to=6, hfov=80)),
    ("remap-pano-to-fisheye-v", "remap", "pano",
     ["--from", "equirect", "--to", "fisheye-v", "--hfov", 360],
     {"from": "equirect", "to": "fisheye-v", "hfov": 360}),
    ("perspective-turn", "perspective", "photo",
     ["--hfov", 50, "--turn", "10,5", "--rotate", 3], dict(hfov=50, turn=(10, 5), rotate=3)),
    ("perspective-fisheye-point", "perspective", "photo_rgba",
     ["--format", "fisheye", "--hfov", 150, "--turn", "100,60", "--by-point", "--size", "160x120"],
     dict(format="fisheye", hfov=150, turn="100,60", by_point=True, size=(160, 120))),
    ("perspective-16bit-gamma", "perspective", "photo16",
     ["--hfov", 40, "--turn", "-8,0", "-g", 2.2, "--fast", "some"],
     dict(hfov=40, turn=(-8, 0), gamma=2.2, fast="some")),
    ("correct-radial", "correct", "photo", ["--radial", "0.02,-0.05,0.01"],
     dict(radial=(0.02, -0.05, 0.01))),
    ("correct-channels", "correct", "photo16",
     ["--radial-red", "0,0,0.01,0.99", "--shift-v", "1,2,3", "--shear", "2,1", "--radial-mode",
      "vertical"],
     dict(radial_red=(0, 0, 0.01, 0.99), shift_v=(1, 2, 3), shear=(2, 1), radial_mode="vertical")),
    ("correct-resize-aa", "correct", "photo_float", ["--resize", "150x0", "-i", "aa-lanczos3"],
     dict(resize=(150, 0), interpolator="aa-lanczos3")),
    ("correct-luminance-frame", "correct", "photo_rgba",
     ["--luminance", "20,10,5", "--cut-frame", "300x180", "--shift-h", "2"],
     dict(luminance=(20, 10, 5), cut_frame="300x180", shift_h=2)),
    ("correct-table-names", "correct", "photo",
     ["--shift-v", "0,4,0"], dict(vertical_shift=1, vertical_shift_green=4)),
    ("correct-fourier-resize", "correct", "photo", ["--fourier", "resize", "--resize", "200x100"],
     dict(fourier="resize", resize=(200, 100))),
    ("extract-view", "extract", "pano",
     ["--hfov", 70, "--yaw", 30, "--pitch", -10, "--roll", 5, "--size", "320x240"],
     dict(hfov=70, yaw=30, pitch=-10, roll=5, size=(320, 240))),
    ("extract-default-size-fisheye", "extract", "pano16",
     ["--format", "fisheye", "--hfov", 180, "--pitch", 60, "-i", "aa-triangle"],
     dict(format="fisheye", hfov=180, pitch=60, interpolator="aa-triangle")),
    ("extract-lens", "extract", "pano",
     ["--hfov", 60, "--radial", "0.05,0,0", "--size", "200x150", "--pano-format", "cylindrical",
      "--pano-hfov", 300],
     dict(hfov=60, radial="0.05,0,0", size="200x150", pano_format="cylindrical", pano_hfov=300)),
    ("insert-view", "insert", "photo",
     ["--hfov", 60, "--yaw", 20, "--pitch", 10, "--pano-size", "800x400"],
     dict(hfov=60, yaw=20, pitch=10, pano_size=(800, 400))),
    ("insert-own-size", "insert", "photo16", ["--hfov", 90, "--roll", -4, "--shift-h", "3"],
     dict(hfov=90, roll=-4, shift_h=3)),
    ("insert-alpha-float", "insert", "photo_float",
     ["--hfov", 50, "--yaw", -40, "--pano-size", "600x300", "-i", "nearest"],
     dict(hfov=50, yaw=-40, pano_size=(600, 300), interpolator="nearest")),
]


def cli_pixels(tool, source, args, folder):
    out = folder / f"cli-{tool}.tif"
    run_cli(tool, source, out, *args)
    return kvfilters.read(out)


@pytest.mark.parametrize("case, tool, source, args, keywords", CASES, ids=[c[0] for c in CASES])
def test_tool_gives_the_command_lines_bytes(sources, tmp_path, case, tool, source, args,
                                            keywords):
    expected = cli_pixels(tool, sources[source], args, tmp_path)
    image = kvfilters.read(sources[source])
    result = kvfilters.TOOLS[tool](image, **keywords)
    assert result.dtype == expected.dtype
    assert result.shape == expected.shape
    assert np.array_equal(result, expected), case


def test_every_call_gives_the_command_lines_bytes_whatever_ran_before(sources, tmp_path):
    """The luminance stage and the buffer merge dither with the C library's
    random numbers: a second call in the process is a first run again."""
    expected = cli_pixels("correct", sources["photo"], ["--luminance", "20,10,5"], tmp_path)
    image = kvfilters.read(sources["photo"])
    for _ in range(3):
        assert np.array_equal(kvfilters.correct(image, luminance=(20, 10, 5)), expected)


def test_correct_fourier_add_takes_an_image_or_a_file(sources, tmp_path):
    psf = np.zeros((9, 9, 3), np.uint8)
    psf[3:6, 3:6] = 255
    psf_path = tmp_path / "psf.png"
    kvfilters.write(psf_path, psf)
    expected = cli_pixels("correct", sources["photo"], ["--fourier", "add", "--psf", psf_path],
                          tmp_path)
    image = kvfilters.read(sources["photo"])
    assert np.array_equal(kvfilters.correct(image, fourier="add", psf=psf), expected)
    assert np.array_equal(kvfilters.correct(image, fourier="add", psf=psf_path), expected)


def test_insert_chain_through_buffers(sources, tmp_path, buffers):
    """Two views merged through a buffer, by the command line and by the binding."""
    views = [("photo", 20), ("photo_rgba", 60)]
    expected = []
    for i, (name, yaw) in enumerate(views):
        args = ["--hfov", 60, "--yaw", yaw, "--pano-size", "800x400", "--save-buffer", "cli"]
        if i:
            args += ["--load-buffer", "cli", "--feather", 20]
        expected.append(cli_pixels("insert", sources[name], args, tmp_path))
    for i, (name, yaw) in enumerate(views):
        keywords = dict(hfov=60, yaw=yaw, pano_size=(800, 400), save_buffer="py")
        if i:
            keywords.update(load_buffer="py", feather=20)
        result = kvfilters.insert(kvfilters.read(sources[name]), **keywords)
        assert np.array_equal(result, expected[i]), i
    assert (buffers / f"kest13.py").exists() or any(buffers.rglob("kest13.py"))


def test_lost_buffer_fails_as_on_the_command_line(sources, buffers):
    image = kvfilters.read(sources["photo"])
    with pytest.raises(RuntimeError, match="cannot load buffer 'missing'"):
        kvfilters.insert(image, hfov=60, pano_size=(400, 200), load_buffer="missing")


def test_write_gives_the_bytes_of_convert(sources, tmp_path):
    """read then write is 'kvfilters convert', metadata included, in every format."""
    for source in ("photo", "photo16", "photo_rgba", "pano"):
        for ext in ("tif", "png", "psd", "jpg"):
            cli_out = tmp_path / f"cli-{source}.{ext}"
            run_cli("convert", sources[source], cli_out)
            py_out = tmp_path / f"py-{source}.{ext}"
            image, meta = kvfilters.read_with_metadata(sources[source])
            kvfilters.write(py_out, image, meta)
            assert py_out.read_bytes() == cli_out.read_bytes(), (source, ext)


def test_metadata_of_a_photograph_goes_through(tmp_path):
    from conftest import PHOTO
    if not PHOTO.exists():
        pytest.skip(f"{PHOTO} is missing (plasma-workspace-wallpapers)")
    image, meta = kvfilters.read_with_metadata(PHOTO)
    assert meta.format == "JPEG"
    out = tmp_path / "copy.tif"
    with pytest.warns(UserWarning, match="left out"):  # the command line notes the same
        kvfilters.write(out, image, meta)
    cli_out = tmp_path / "cli.tif"
    run_cli("convert", PHOTO, cli_out)
    assert out.read_bytes() == cli_out.read_bytes()
    again, meta2 = kvfilters.read_with_metadata(out)
    assert np.array_equal(again, image)
    assert meta2.icc == meta.icc and len(meta2.icc) > 0
    assert meta2.exif and meta2.format == "TIFF"


def test_python_m_kvfilters_runs_the_command_line(sources, tmp_path):
    import subprocess
    import sys
    out = tmp_path / "m.tif"
    done = subprocess.run([sys.executable, "-m", "kvfilters", "remap", sources["photo"], out,
                           "--from", "normal", "--to", "cylindrical", "--hfov", "60", "-q"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    expected = cli_pixels("remap", sources["photo"],
                          ["--from", "normal", "--to", "cylindrical", "--hfov", 60], tmp_path)
    assert np.array_equal(kvfilters.read(out), expected)
    bad = subprocess.run([sys.executable, "-m", "kvfilters", "remap", sources["photo"], out],
                         capture_output=True, text=True)
    assert bad.returncode == 2 and "required" in bad.stderr


# Image 1 is 5 degrees off; the points say it looks where image 0 does.
SCRIPT = ("p f2 w3600 h1800 v360\ni w1000 h800 f0 v50\ni w1000 h800 f0 v=0 y5\nv y1\n"
          "c n0 N1 x100 y100 X100 Y100\nc n0 N1 x900 y100 X900 Y100\nc n0 N1 x500 y700 X500 Y700\n")


def test_optimize_rewrites_the_script_as_the_command_line_does(tmp_path):
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    ours.write_text(SCRIPT)
    theirs.write_text(SCRIPT)
    dry = run_cli("optimize", "--dry-run", theirs).stdout
    assert kvfilters.optimize(ours, dry_run=True) == dry
    assert ours.read_text() == SCRIPT
    summary = kvfilters.optimize(ours)
    run_cli("optimize", theirs)
    assert ours.read_text() == theirs.read_text() == dry
    assert "# final rms error " in summary
    bad = tmp_path / "bad.txt"
    bad.write_text("c n0 N5 x1 y1 X1 Y1\n")
    with pytest.raises(ValueError):
        kvfilters.optimize(bad)
    assert bad.read_text() == "c n0 N5 x1 y1 X1 Y1\n"


@pytest.mark.parametrize("tool, keywords, message", [
    ("extract", dict(hfov=60, pitch=120, pano_format="cylindrical", pano_hfov=90),
     "the view shows nothing of the panorama"),
    ("insert", dict(hfov=30, pitch=89, pano_format="cylindrical", pano_hfov=90,
                    pano_size=(400, 200)),
     "nothing of the image lands in the panorama"),
])
def test_geometry_that_puts_nothing_in_the_result_is_refused_as_on_the_command_line(
        sources, tmp_path, tool, keywords, message):
    args = []
    for key, value in keywords.items():
        args += [f"--{key.replace('_', '-')}",
                 "x".join(map(str, value)) if isinstance(value, tuple) else value]
    done = run_cli(tool, sources["photo" if tool == "insert" else "pano"], tmp_path / "o.tif",
                   *args, check=False)
    assert done.returncode == 2 and message in done.stderr
    with pytest.raises(ValueError, match=message):
        kvfilters.TOOLS[tool](kvfilters.read(sources["photo" if tool == "insert" else "pano"]),
                              **keywords)


def test_wide_fisheyes_go_into_a_panorama_as_on_the_command_line(sources, tmp_path):
    expected = cli_pixels("insert", sources["photo"],
                          ["--format", "fisheye", "--hfov", 250, "--pano-size", "600x300"],
                          tmp_path)
    result = kvfilters.insert(kvfilters.read(sources["photo"]), format="fisheye", hfov=250,
                              pano_size=(600, 300))
    assert np.array_equal(result, expected)


def test_correct_with_a_lens_of_the_database_as_the_command_line(sources, tmp_path):
    lenses = kvfilters.find_lenses("EF", "24-105mm")
    if not lenses:
        pytest.skip("no lens database (liblensfun-data-v1)")
    lens = "Canon EF 24-105mm f/4L IS USM"
    assert lens in lenses and "Canon EOS 5D Mark III" in kvfilters.find_cameras("5D", "Mark", "III")
    args = ["--lens", lens, "--camera", "Canon EOS 5D Mark III", "--focal", 24, "--aperture", 4]
    expected = cli_pixels("correct", sources["photo16"], args, tmp_path)
    image, meta = kvfilters.read_with_metadata(sources["photo16"])
    keywords = dict(lens=lens, camera="Canon EOS 5D Mark III", focal=24, aperture=4, metadata=meta)
    assert np.array_equal(kvfilters.correct(image, **keywords), expected)
    no_vignetting = cli_pixels("correct", sources["photo16"], args + ["--no-vignetting"], tmp_path)
    assert np.array_equal(kvfilters.correct(image, no_vignetting=True, **keywords), no_vignetting)
    with pytest.raises(ValueError, match="leave out radial"):
        kvfilters.correct(image, radial=(0, 0, 0), **keywords)
    with pytest.raises(ValueError, match="focal needs lens"):
        kvfilters.correct(image, focal=24)
    with pytest.raises(ValueError, match="lens auto: "):
        kvfilters.correct(image, lens="auto")  # a file without EXIF names no lens
