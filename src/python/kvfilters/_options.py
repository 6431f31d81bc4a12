"""Keyword arguments named as the command line's options, turned into the
parameters of the tool's table (the names of the host's parameter list).

Each option of the command line is a keyword here, its dashes as
underscores (``pano_hfov`` for ``--pano-hfov``; ``from_`` or ``**{"from": ...}``
for ``--from``). Options that the command line writes as ``WxH`` or ``A,B,C``
take a tuple (or that text); names of projections and modes are the command
line's, or the numbers the records store. Every parameter of the table is a
keyword too (``pano_width``, ``turn_x``, ``radial_red_a``), set as it stands.
"""

import os

from . import _kvfilters as _kv

_COLOURS = ("red", "green", "blue")


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


def _numbers(name, value, counts):
    """A number or a sequence of them (or "a,b,c"), of one of the counts."""
    if isinstance(value, (str, bytes)):
        parts = [p for p in _text(value).split(",")]
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        parts = [value]
    else:
        try:
            parts = list(value)
        except TypeError:
            parts = [value]
    try:
        numbers = [float(p) for p in parts]
    except (TypeError, ValueError):
        raise ValueError(f"{name}: expected numbers, got {value!r}") from None
    if len(numbers) not in counts:
        words = " or ".join(str(c) for c in counts)
        raise ValueError(f"{name}: expected {words} numbers, got {value!r}")
    return numbers


def _size(name, value):
    """(W, H), or "WxH"."""
    if isinstance(value, (str, bytes)):
        text = _text(value)
        w, sep, h = text.lower().partition("x")
        if not sep:
            raise ValueError(f"{name}: expected WxH or (W, H), got {value!r}")
        value = (w, h)
    try:
        w, h = value
        w, h = int(w), int(h)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: expected WxH or (W, H), got {value!r}") from None
    return w, h


def _choice(name, value, pairs):
    """A name of pairs [(number, name)] (or its number)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return value
    text = _text(value)
    for number, label in pairs:
        if text == label:
            return number
    names = ", ".join(label for _, label in pairs)
    raise ValueError(f"{name}: expected {names}, got {value!r}")


def _first_words(kind):
    return [(n, label.split()[0]) for n, label in _kv.choices(kind)]


def _projection(name, value, kind, what):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return value
    number = _kv.projection_number(kind, _text(value))
    if number < 0:
        raise ValueError(f"{name}: expected {what}, got {value!r}")
    return number


def _interpolator(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return value
    number = _kv.interpolator_number(_text(value))
    if number < 0:
        raise ValueError(
            f"interpolator: expected an interpolator number from 0 to "
            f"{_kv.interpolator_count() - 1} or an interpolator name, got {value!r}")
    return number


def _radial(params, channels, name, value):
    v = _numbers(name, value, (3, 4))
    d = v[3] if len(v) == 4 else 1.0 - (v[0] + v[1] + v[2])
    params["radial"] = 1
    for colour in channels:
        for letter, number in zip("abcd", (v[0], v[1], v[2], d)):
            params[f"radial-{colour}-{letter}"] = number


def _per_channel(params, switch, prefix, name, value):
    v = _numbers(name, value, (1, 3))
    params[switch] = 1
    for colour, number in zip(_COLOURS, v * 3 if len(v) == 1 else v):
        params[f"{prefix}-{colour}"] = number


def _lens(params, options):
    if "radial" in options:
        _radial(params, _COLOURS, "radial", options.pop("radial"))
    for colour in _COLOURS:
        key = f"radial_{colour}"
        if key in options:
            _radial(params, (colour,), key.replace("_", "-"), options.pop(key))
    if "radial_mode" in options:
        params["radial-mode"] = _choice("radial-mode", options.pop("radial_mode"),
                                        _kv.choices("radial-mode"))
    if "shift_v" in options:
        _per_channel(params, "vertical-shift", "vertical-shift", "shift-v", options.pop("shift_v"))
    if "shift_h" in options:
        _per_channel(params, "horizontal-shift", "horizontal-shift", "shift-h",
                     options.pop("shift_h"))
    if "shear" in options:
        g, t = _numbers("shear", options.pop("shear"), (2,))
        params.update({"shear": 1, "shear-x": g, "shear-y": t})


def _cut_frame(params, options):
    if "cut_frame" in options:
        w, h = _size("cut-frame", options.pop("cut_frame"))
        params.update({"cut-frame": 1, "frame-width": w, "frame-height": h})


def _view(params, options, panorama_size):
    if "format" in options:
        params["format"] = _projection("format", options.pop("format"), "image",
                                       "a view projection (see help(kvfilters))")
    if "pano_format" in options:
        params["pano-format"] = _projection("pano-format", options.pop("pano_format"), "image",
                                            "a panorama projection (see help(kvfilters))")
    if "pano_param" in options:
        values = _numbers("pano-param", options.pop("pano_param"), (1, 2))
        params["pano-param-count"] = len(values)
        for i, v in enumerate(values):
            params[f"pano-param-{i + 1}"] = v
    if panorama_size and "pano_size" in options:
        params["pano-width"], params["pano-height"] = _size("pano-size", options.pop("pano_size"))
    if not panorama_size and "size" in options:
        params["width"], params["height"] = _size("size", options.pop("size"))


def _read_image(name, value):
    if isinstance(value, (str, bytes, os.PathLike)):
        from . import read
        return read(value)
    return value


def remap(options):
    params = {}
    if "from_" in options:
        options["from"] = options.pop("from_")
    for key in ("from", "to"):
        if key in options:
            params[key] = _projection(key, options.pop(key), "remap", "a remap projection")
    return params, {}


def perspective(options):
    params = {}
    if "format" in options:
        params["format"] = _projection("format", options.pop("format"), "perspective",
                                       "normal or fisheye")
    if "turn" in options:
        params["turn-x"], params["turn-y"] = _numbers("turn", options.pop("turn"), (2,))
    if "by_point" in options:
        params["turn-by-point"] = 1 if options.pop("by_point") else 0
    if "size" in options:
        params["width"], params["height"] = _size("size", options.pop("size"))
    return params, {}


_LENS_OPTIONS = ("camera", "focal", "aperture", "distance", "no_vignetting", "no_tca",
                 "metadata")
_RADIAL_OPTIONS = ("radial", "radial_red", "radial_green", "radial_blue")


def _lens_request(options):
    """correct --lens auto|NAME and its options; metadata (a Metadata) gives
    the photograph's EXIF, which auto and the defaults read."""
    if "lens" not in options:
        for name in _LENS_OPTIONS:
            if name in options and name != "metadata":
                raise ValueError(f"{name} needs lens")
        options.pop("metadata", None)
        return None
    for name in _RADIAL_OPTIONS:
        if name in options:
            raise ValueError(f"lens sets the radial distortion: leave out {name}")
    meta = options.pop("metadata", None)
    request = {
        "lens": str(options.pop("lens")), "camera": str(options.pop("camera", "")),
        "focal": float(options.pop("focal", 0.0)), "aperture": float(options.pop("aperture", 0.0)),
        "distance": float(options.pop("distance", 0.0)),
        "vignetting": not options.pop("no_vignetting", False),
        "tca": not options.pop("no_tca", False),
        "exif": bytes(meta.exif) if meta else b"", "xmp": str(meta.xmp) if meta else "",
        "orientation": int(meta.orientation) if meta else 1,
        "upright": bool(meta.upright) if meta else False,
    }
    if not request["lens"] or len(request["lens"]) > 255:
        raise ValueError(f"lens: expected auto or a name of 1 to 255 characters, "
                         f"got {request['lens']!r}")
    return request


def correct(options):
    params = {}
    images = {}
    lens = _lens_request(options)
    if lens is not None:
        images["lens"] = lens
    _lens(params, options)
    fourier = options.pop("fourier", None)
    if fourier is not None:
        params["fourier"] = 1
        params["fourier-mode"] = _choice("fourier", fourier, _first_words("fourier-mode"))
    if "resize" in options:
        w, h = _size("resize", options.pop("resize"))
        if params.get("fourier-mode") != 4:
            params["resize"] = 1
        params.update({"resize-width": w, "resize-height": h})
    if "luminance" in options:
        _per_channel(params, "luminance", "luminance", "luminance", options.pop("luminance"))
    _cut_frame(params, options)
    if "psf" in options:
        images["psf"] = _read_image("psf", options.pop("psf"))
    if "noise" in options:
        noise = options.pop("noise")
        if isinstance(noise, str) and noise == "internal":
            params["fourier-noise"] = 2
        else:
            params["fourier-noise"] = 3
            images["noise"] = _read_image("noise", noise)
    if "frame" in options:
        params["fourier-frame"] = options.pop("frame")
    return params, images


def extract(options):
    params = {}
    _view(params, options, panorama_size=False)
    _lens(params, options)
    return params, {}


def insert(options):
    params = {}
    _view(params, options, panorama_size=True)
    _lens(params, options)
    _cut_frame(params, options)
    blend, paste = options.pop("blend", False), options.pop("paste", False)
    if blend and paste:
        raise ValueError("blend and paste exclude each other")
    if blend or paste:
        params["blend-mode"] = 1 if paste else 0
    if "colour" in options:
        params["colour-correct"] = _choice("colour", options.pop("colour"),
                                           _kv.choices("colour-correct"))
    return params, {}


# What each tool's command requires.
REQUIRED = {
    "remap": ("from", "to", "hfov"),
    "perspective": ("hfov",),
    "correct": (),
    "extract": ("hfov",),
    "insert": ("hfov",),
}

# The command line's options that are not the table's parameters, with what
# they stand for, for the docstrings.
FORMS = {
    "remap": [("from_, to", "projection names (normal, cylindrical, equirect, fisheye-h, "
                            "fisheye-v, mirror and their aliases) or numbers")],
    "perspective": [("format", "normal or fisheye (or 0, 6)"),
                    ("turn=(X, Y)", "turn_x, turn_y"), ("by_point=True", "turn_by_point=1"),
                    ("size=(W, H)", "width, height (default the source's size)")],
    "correct": [("radial=(A, B, C[, D])", "radial_{red,green,blue}_{a,b,c,d}, D = 1-(A+B+C)"),
                ("radial_red, radial_green, radial_blue", "one channel's (A, B, C[, D])"),
                ("radial_mode", "radial, vertical or horizontal"),
                ("shift_v=V or (R, G, B)", "vertical_shift_{red,green,blue}"),
                ("shift_h=H or (R, G, B)", "horizontal_shift_{red,green,blue}"),
                ("shear=(G, T)", "shear_x, shear_y"),
                ("resize=(W, H)", "resize_width, resize_height (0 for one side keeps the "
                                  "aspect ratio)"),
                ("luminance=L or (R, G, B)", "luminance_{red,green,blue}"),
                ("cut_frame=(W, H)", "frame_width, frame_height"),
                ("fourier", "add, remove or resize"),
                ("psf, noise", "images (arrays or file paths); noise='internal' is the default"),
                ("filter_factor, frame", "filter_factor, fourier_frame"),
                ("lens='auto' or 'MAKER MODEL'", "the lens database's distortion, lateral "
                                                 "colour and vignetting (kvfilters.find_lenses)"),
                ("camera, focal, aperture, distance, no_vignetting, no_tca",
                 "with lens: as --camera, --focal, --aperture, --distance, --no-vignetting, "
                 "--no-tca"),
                ("metadata", "with lens: the photograph's Metadata, whose EXIF auto reads")],
    "extract": [("format, pano_format", "the command line's projection names (see "
                                         "'kvfilters extract --help') or numbers"),
                ("size=(W, H)", "width, height (default 500 x 400)"),
                ("pano_param=V or (V, V)", "pano_param_count, pano_param_1, pano_param_2"),
                ("radial, radial_mode, shift_v, shift_h, shear", "as for correct")],
    "insert": [("format, pano_format", "the command line's projection names (see "
                                        "'kvfilters insert --help') or numbers"),
               ("pano_size=(W, H)", "pano_width, pano_height (default: the image keeps its "
                                    "resolution)"),
               ("pano_param=V or (V, V)", "pano_param_count, pano_param_1, pano_param_2"),
               ("blend=True, paste=True", "blend_mode 0 or 1"),
               ("colour", "none, image, buffer or both"),
               ("cut_frame=(W, H)", "frame_width, frame_height"),
               ("radial, radial_mode, shift_v, shift_h, shear", "as for correct")],
}

RESAMPLING = [("interpolator", "a number or a name: spline36, bilinear, nearest, sinc256, "
                               "aa-box, aa-triangle, aa-lanczos3, ..."),
              ("fast", "off, some or fast (fast_transform 0, 6, 40)"),
              ("max_pixels", "the largest result, pixels (default 1000000000)"),
              ("threads", "threads to run on, 1 to 256 (default the process's)")]

CONVERTERS = {"remap": remap, "perspective": perspective, "correct": correct,
              "extract": extract, "insert": insert}


def parameters(tool, options):
    """(table parameters, images) of the keyword arguments of a call."""
    options = dict(options)
    given = {k.rstrip("_").replace("_", "-") for k in options}
    for name in REQUIRED[tool]:
        if name not in given:
            raise ValueError(f"option '{name.replace('-', '_')}' is required")
    params, images = CONVERTERS[tool](options)
    if "interpolator" in options:
        params["interpolator"] = _interpolator(options.pop("interpolator"))
    if "fast" in options:
        params["fast-transform"] = _choice("fast", options.pop("fast"),
                                           _kv.choices("fast-transform"))
    for key, value in options.items():
        params[key.replace("_", "-")] = value
    return params, images
