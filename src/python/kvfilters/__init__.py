"""KVFilters for Python: lens repair, projections, views out of panoramas and
into them, on numpy arrays and image files.

Images are numpy arrays of H x W or H x W x C (C: 1 grey, 2 grey and alpha,
3 RGB, 4 RGBA, alpha last) of uint8, uint16 or float32 (full scale 1.0). An
array whose rows hold whole pixels one after another is read where it lies;
any other layout is copied first. Results are new arrays of the source's
sample type (grey comes back as RGB), owned by Python.

The tools take their options as keywords named as the command line's options
(``pano_hfov=`` for ``--pano-hfov``), with the command line's defaults; each
tool's docstring lists them from the tool's parameter table. Errors raise
ValueError (bad arguments: nothing was run), RuntimeError (the tool failed),
MemoryError, or Cancelled (a KeyboardInterrupt) when the progress callback
returned False or Ctrl-C was pressed, each with the tool's message. The GIL is
released while a tool runs; progress(caption, percent) is called on the
calling thread (percent -1 when a caption opens).

``python3 -m kvfilters ARGS`` runs the command line; ``kvfilters.dask`` runs
batches on a Dask cluster.
"""

import dataclasses
import os

from . import _kvfilters as _kv
from . import _options

Cancelled = _kv.Cancelled

__all__ = ["Cancelled", "Metadata", "read", "read_with_metadata", "write", "remap",
           "perspective", "correct", "extract", "insert", "optimize", "find_lenses",
           "find_cameras", "TOOLS",
           "tool_runs_overlap"]


@dataclasses.dataclass
class Metadata:
    """What an image file carries besides its pixels: the ICC profile, the EXIF
    block (TIFF header first) and the XMP packet, as they are written back; the
    file's format and the orientation reading found (upright: turned so)."""

    icc: bytes = b""
    exif: bytes = b""
    xmp: str = ""
    format: str = ""
    orientation: int = 1
    upright: bool = False

    def for_result(self, view=None):
        """The metadata the command line gives a geometric tool's result: this
        less its panorama and view tags; with view=(yaw, pitch, roll, hfov,
        rectilinear) the tags of a view out of a panorama, as extract's."""
        exif, xmp = _kv.with_tags(bytes(self.exif), str(self.xmp),
                                  None if view is None else tuple(view))
        return dataclasses.replace(self, exif=exif, xmp=xmp)


def _path(path):
    return os.fsdecode(os.fspath(path))


def read_with_metadata(path, *, auto_orient=True, max_pixels=1000000000, progress=None):
    """The pixels of an image file (TIFF, PNG, JPEG, PSD) and its Metadata.

    auto_orient=False keeps pixels stored under an EXIF orientation as they
    are stored (--no-auto-orient); max_pixels refuses larger images."""
    pixels, meta = _kv.read(_path(path), auto_orient, int(max_pixels), progress)
    return pixels, Metadata(**meta)


def read(path, *, auto_orient=True, max_pixels=1000000000, progress=None):
    """The pixels of an image file as an array (see read_with_metadata)."""
    return read_with_metadata(path, auto_orient=auto_orient, max_pixels=max_pixels,
                              progress=progress)[0]


def write(path, image, metadata=None, *, psd_layered=False, quality=95, background=(0, 0, 0),
          progress=None):
    """Writes image to path in the format of its extension (.tif, .tiff, .png,
    .jpg, .jpeg, .psd), atomically, with metadata's ICC profile, EXIF and XMP
    (EXIF gets the output's size, orientation 1). JPEG is written at quality
    (--quality), alpha composited over background (--background, 8-bit red,
    green, blue) with a warning; PSD refuses float; psd_layered writes one
    layer with its mask."""
    m = metadata or Metadata()
    _kv.write(_path(path), image, bytes(m.icc), bytes(m.exif), str(m.xmp), bool(psd_layered),
              int(quality), tuple(background), progress)


def optimize(script, *, dry_run=False, progress=None):
    """Fits the orientations and lens parameters that a script's "v" lines
    name to its control points and rewrites the script with the report behind
    an end line "*" (kvfilters optimize SCRIPT). Returns the optimizer's
    summary; with dry_run=True the script is left as it is and the new text is
    returned instead. Cancelled (progress returning False, or Ctrl-C) stops
    the solver after writing the values reached."""
    summary, report = _kv.optimize(_path(script), bool(dry_run), progress)
    return report if dry_run else summary


def find_lenses(*words):
    """The lenses of the lens database whose maker and model hold every word
    (case ignored), by the names lens= takes (kvfilters lens find)."""
    return _kv.find_lenses(" ".join(words))


def find_cameras(*words):
    """The cameras of the lens database whose maker and model hold every word."""
    return _kv.find_cameras(" ".join(words))


def tool_runs_overlap():
    """Whether two threads' tool calls run at the same time (False while the
    library's run state is process-wide: calls then take turns)."""
    return _kv.tool_runs_overlap()


def _run(tool, image, progress, options):
    params, images = _options.parameters(tool, options)
    return _kv.run(tool, image, params, images.get("psf"), images.get("noise"), images.get("lens"),
                   progress)


def remap(image, *, progress=None, **options):
    return _run("remap", image, progress, options)


def perspective(image, *, progress=None, **options):
    return _run("perspective", image, progress, options)


def correct(image, *, progress=None, **options):
    return _run("correct", image, progress, options)


def extract(pano, *, progress=None, **options):
    return _run("extract", pano, progress, options)


def insert(image, *, progress=None, **options):
    return _run("insert", image, progress, options)


_SUMMARIES = {
    "remap": "Converts image from one projection to another (kvfilters remap).",
    "perspective": "Turns the view of a normal or fisheye image (kvfilters perspective).",
    "correct": "Corrects lens distortion, centre shifts, shear, size, fall-off and frame, "
               "and filters in the frequency domain (kvfilters correct).",
    "extract": "Renders a view out of a panorama (kvfilters extract).",
    "insert": "Renders image into a panorama and merges it with a buffer (kvfilters insert); "
              "the result has alpha.",
}


def _docstring(tool):
    lines = [_SUMMARIES[tool], ""]
    required = _options.REQUIRED[tool]
    if required:
        lines += ["Required: " + ", ".join(r.replace("-", "_") for r in required) + ".", ""]
    lines.append("Options of the command line:")
    for form, meaning in _options.FORMS[tool] + _options.RESAMPLING:
        lines.append(f"  {form}: {meaning}")
    lines += ["", "Parameters (the tool's table):"]
    for name, kind, help_text in _kv.parameters(tool):
        lines.append(f"  {name.replace('-', '_')} ({kind}): {help_text}")
    lines += ["", "progress(caption, percent) -> bool: False stops the run (Cancelled)."]
    return "\n".join(lines)


# The tools by name, for batches and front ends; adding a tool is a line here
# and a converter in _options.
TOOLS = {"remap": remap, "perspective": perspective, "correct": correct, "extract": extract,
         "insert": insert}

for _name, _function in TOOLS.items():
    _function.__doc__ = _docstring(_name)
del _name, _function
