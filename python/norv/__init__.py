# SPDX-License-Identifier: Apache-2.0
"""Read and write Norv Proprietary (.qxr) bilevel images, over libnorv.

    info = norv.probe("page.qxr")              # the header only
    pixels, info = norv.decode("page.qxr")     # bool array, height x width
    packed, info = norv.decode(data, packed=True)   # uint8, height x (width + 7) // 8
    for row in norv.iter_rows(fileobj): ...    # one row at a time, for tall images
    norv.encode(pixels, "out.qxr", dpi=300)    # or dst=None for the bytes

A source is a path (str or os.PathLike, of str or bytes), a bytes-like
object holding the whole file, or a binary file object read from its current
position; a destination is a path (str, bytes or os.PathLike), a binary file
object, or None for the bytes. Paths are passed to the system as os.fsencode
makes them, so a name need not be UTF-8; messages name it as os.fsdecode does.

An argument outside what the format holds (a negative width, a dpi above
65535 in a short header, a palette value above 255...) raises ArgumentError,
a ValueError, that names the argument and its range; one of a wrong type
raises TypeError.

Pixels are the file's bits: True (or a 1-bit in packed rows, leftmost pixel
in the top bit) is the colour ``info.palette[1]``, in the stored row order
(``info.orientation`` 4: the first row is the bottom of the picture). The
encoder's default palette stores white as 0 and black as 1.

Decoding and encoding release the GIL; every object may be used from any
thread, each call on its own objects.
"""

from __future__ import annotations

import importlib.metadata
import itertools
import math
import numbers
import operator
import os
from typing import Any, Iterable, Iterator, Optional, Protocol, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _norv
from ._errors import (ArgumentError, BodyTruncatedError, CreateError, Error, FileError,
                      FormatError, HeaderTruncatedError, HeightLimitError, LimitError,
                      NotNorvError, OpenError, OutOfMemoryError, PixelLimitError, ReadError,
                      StateError, Status, TruncatedError, WidthLimitError, WriteError)
from ._info import BLACK, WHITE, Colour, Info

__all__ = [
    "probe", "decode", "iter_rows", "encode", "RowReader", "Info", "Status", "library_version",
    "Error", "ArgumentError", "StateError", "OutOfMemoryError", "FormatError", "NotNorvError",
    "TruncatedError", "HeaderTruncatedError", "BodyTruncatedError", "FileError", "ReadError",
    "WriteError", "OpenError", "CreateError", "LimitError", "WidthLimitError",
    "HeightLimitError", "PixelLimitError", "HEADER_MAX_BYTES", "MAX_WIDTH",
    "DEFAULT_MAX_WIDTH", "DEFAULT_MAX_HEIGHT", "DEFAULT_MAX_PIXELS", "WHITE", "BLACK",
]

# The distribution's, which setup.py (or the Debian package) takes from norv.h.
__version__: str = importlib.metadata.version(__name__)

HEADER_MAX_BYTES: int = _norv.HEADER_MAX_BYTES
MAX_WIDTH: int = _norv.MAX_WIDTH
DEFAULT_MAX_WIDTH: int = _norv.DEFAULT_MAX_WIDTH
DEFAULT_MAX_HEIGHT: int = _norv.DEFAULT_MAX_HEIGHT
DEFAULT_MAX_PIXELS: int = _norv.DEFAULT_MAX_PIXELS



class Readable(Protocol):
    """A binary file object to read: read(n) gives bytes (readinto is used when there)."""

    def read(self, size: int = ..., /) -> bytes: ...


class Writable(Protocol):
    """A binary file object to write: write(b) takes bytes (and may say how many)."""

    def write(self, data: bytes, /) -> Any: ...


# bytes are a source's contents, so a source's path in bytes comes as an
# os.PathLike (os.DirEntry of a bytes scan, or the caller's own).
SourcePath = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
DestinationPath = Union[SourcePath, bytes]
Source = Union[SourcePath, bytes, bytearray, memoryview, Readable]
Destination = Union[DestinationPath, Writable, None]
Pixels = npt.NDArray[Any]

# Rows decoded per call into libnorv while iterating: enough to make the
# call's cost vanish, few enough that a chunk of a wide image stays small.
_CHUNK_BYTES = 1 << 20
_CHUNK_ROWS = 64


def library_version() -> str:
    """The version of libnorv the module is linked with, e.g. "1.0.0"."""
    return _norv.version()


def _is_buffer(obj: object) -> bool:
    try:
        memoryview(obj)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def _name_of(obj: object) -> str:
    """A path's or a file object's name for messages, as os.fsdecode gives it."""
    if isinstance(obj, (str, os.PathLike)):
        return os.fsdecode(obj)
    name = getattr(obj, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else ""


# What the header's fields and libnorv's arguments hold.
_UINT32_MAX = (1 << 32) - 1
_UINT64_MAX = (1 << 64) - 1
_SHORT_HEADER_MAX = 65535


def _integer(name: str, value: Any) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _bad_argument(message: str) -> ArgumentError:
    return ArgumentError(Status.ARGUMENT, message)


def _count(name: str, value: Any, top: int) -> int:
    n = _integer(name, value)
    if not 0 <= n <= top:
        raise _bad_argument(f"{name} must be from 0 to {top}, not {n}")
    return n


def _decoder(src: Source, max_width: Optional[int], max_height: Optional[int],
             max_pixels: Optional[int]) -> "_norv.Decoder":
    limits = (DEFAULT_MAX_WIDTH if max_width is None else
              _count("max_width", max_width, _UINT32_MAX),
              DEFAULT_MAX_HEIGHT if max_height is None else
              _count("max_height", max_height, _UINT32_MAX),
              DEFAULT_MAX_PIXELS if max_pixels is None else
              _count("max_pixels", max_pixels, _UINT64_MAX))
    d = _norv.Decoder(_name_of(src))
    if max_width is not None or max_height is not None or max_pixels is not None:
        d.set_limits(*limits)
    if isinstance(src, (str, os.PathLike)):
        d.set_file(os.fsencode(src))
    elif _is_buffer(src):
        d.set_memory(src)
    elif hasattr(src, "read"):
        d.set_reader(src)
    else:
        raise TypeError(f"a source is a path, bytes or a binary file object, not {type(src).__name__}")
    return d


def probe(src: Source) -> Info:
    """The header's fields. Reads at most HEADER_MAX_BYTES; a file object is
    put back where it was when it can seek."""
    if isinstance(src, (str, os.PathLike)):
        return Info._from_tuple(_decoder(src, None, None, None).read_header())
    if isinstance(src, (bytes, bytearray, memoryview)) or _is_buffer(src):
        return Info._from_tuple(_norv.probe(src, ""))
    if not hasattr(src, "read"):
        raise TypeError(f"a source is a path, bytes or a binary file object, not {type(src).__name__}")
    seekable = getattr(src, "seekable", None)
    start = getattr(src, "tell")() if seekable is not None and seekable() else None
    head = b""
    while len(head) < HEADER_MAX_BYTES:
        more = src.read(HEADER_MAX_BYTES - len(head))
        if not more:
            break
        head += more
    if start is not None:
        getattr(src, "seek")(start)
    return Info._from_tuple(_norv.probe(head, _name_of(src)))


def decode(src: Source, *, packed: bool = False, max_width: Optional[int] = None,
           max_height: Optional[int] = None,
           max_pixels: Optional[int] = None) -> Tuple[Pixels, Info]:
    """The whole image and its header: a bool array of height x width, or with
    packed=True a uint8 array of height x (width + 7) // 8 (the bits after the
    last pixel of a row are 0). The limits (default DEFAULT_MAX_WIDTH, ...)
    refuse a larger image with a LimitError before its pixels are allocated:
    a PixelLimitError above max_pixels (for an image to read all the same,
    iter_rows takes any height). The bool array takes a byte a pixel, the
    packed one a bit."""
    d = _decoder(src, max_width, max_height, max_pixels)
    info = Info._from_tuple(d.read_header())
    return d.decode_image(bool(packed)), info


class RowReader(Iterator[Pixels]):
    """The rows of an image one at a time (``info`` holds the header), in
    memory that does not grow with the height: each row is a bool array of
    ``info.width``, or with packed=True a uint8 array of (width + 7) // 8.
    When the input fails (a file cut short, a read error), every row decoded
    before the failure is handed out first, and the next one raises."""

    info: Info

    def __init__(self, src: Source, packed: bool, max_width: Optional[int],
                 max_height: Optional[int], max_pixels: Optional[int]) -> None:
        self._decoder: Optional[_norv.Decoder] = _decoder(src, max_width, max_height, max_pixels)
        self.info = Info._from_tuple(self._decoder.read_header())
        if max_pixels is not None:
            self._decoder.check_pixels()
        self._packed = bool(packed)
        row_bytes = self.info.width if not packed else (self.info.width + 7) // 8
        self._chunk_rows = max(1, min(_CHUNK_ROWS, _CHUNK_BYTES // max(1, row_bytes)))
        self._chunk: Pixels = np.empty((0, 0))
        self._next = 0

    @property
    def rows_done(self) -> int:
        """Rows handed out so far."""
        return self._decoder.rows_done - (len(self._chunk) - self._next) if self._decoder else self.info.height

    def __iter__(self) -> "RowReader":
        return self

    def __next__(self) -> Pixels:
        if self._next == len(self._chunk):
            if self._decoder is None:
                raise StopIteration
            self._chunk = self._decoder.next_rows(self._chunk_rows, self._packed)
            self._next = 0
            if len(self._chunk) == 0:
                self.close()
                raise StopIteration
        row: Pixels = self._chunk[self._next]
        self._next += 1
        return row

    def close(self) -> None:
        """Gives back the decoder and closes a file it opened."""
        self._decoder = None

    def __enter__(self) -> "RowReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def iter_rows(src: Source, *, packed: bool = False, max_width: Optional[int] = None,
              max_height: Optional[int] = None, max_pixels: Optional[int] = None) -> RowReader:
    """The rows of the image one at a time; the header is read at once (and
    the limits applied), the rows as they are asked for. By default any
    height is taken, since the memory does not grow with it; max_pixels
    applies only when it is given."""
    return RowReader(src, packed, max_width, max_height, max_pixels)


def _resolution(dpi: "Dpi", width: int, height: int) -> Tuple[int, int]:
    """The resolutions the header stores: a short header (width and height
    both at most 65535) holds 16 bits of each, a long one 32."""
    pair: Any = (dpi, dpi) if isinstance(dpi, numbers.Real) else dpi
    try:
        x, y = pair
    except (TypeError, ValueError):
        x = y = None
    if not (isinstance(x, numbers.Real) and isinstance(y, numbers.Real)):
        raise TypeError(f"dpi must be a number or a pair of numbers (x, y), not {dpi!r}")
    short = width <= _SHORT_HEADER_MAX and height <= _SHORT_HEADER_MAX
    top = _SHORT_HEADER_MAX if short else _UINT32_MAX
    # To the nearest dpi, halves up, as images carry fractional ones (PNG, TIFF).
    rounded = [math.floor(float(v) + 0.5) if math.isfinite(v) else -1 for v in (x, y)]
    if not all(0 <= r <= top for r in rounded):
        where = (f" in an image of at most {_SHORT_HEADER_MAX} x {_SHORT_HEADER_MAX} pixels"
                 if short else "")
        raise _bad_argument(f"dpi must be from 0 to {top}{where}, not {dpi!r}")
    return rounded[0], rounded[1]


def _palette(palette: Any) -> Tuple[Colour, Colour]:
    what = "palette must be two colours (of a 0-bit and of a 1-bit)"
    try:
        colours = tuple(palette)
    except TypeError:
        raise TypeError(f"{what}, not {palette!r}") from None
    if len(colours) != 2:
        raise _bad_argument(f"{what}, not {len(colours)}")
    out = []
    for i, colour in enumerate(colours):
        try:
            rgb = tuple(operator.index(c) for c in colour)
        except TypeError:
            raise TypeError(f"palette[{i}] must be (red, green, blue) of integers, "
                            f"not {colour!r}") from None
        if len(rgb) != 3 or not all(0 <= c <= 255 for c in rgb):
            raise _bad_argument(f"palette[{i}] must be (red, green, blue), each from 0 to 255, "
                                f"not {colour!r}")
        out.append((rgb[0], rgb[1], rgb[2]))
    return out[0], out[1]


def _as_rows(image: Any, width: Optional[int]) -> Tuple[Pixels, bool]:
    """A 2-D C-contiguous array and whether it is packed."""
    a = np.asarray(image)
    if a.ndim != 2:
        raise ValueError(f"an image is a 2-D array, not {a.ndim}-D")
    if a.dtype == np.bool_:
        if width is not None and width != a.shape[1]:
            raise ValueError(f"width={width} but the bool array is {a.shape[1]} wide")
        return np.ascontiguousarray(a), False
    if a.dtype == np.uint8 and width is not None:
        if a.shape[1] < (width + 7) // 8:
            raise ValueError(f"packed rows of width {width} hold {(width + 7) // 8} bytes, "
                             f"not {a.shape[1]}")
        return np.ascontiguousarray(a), True
    raise TypeError("pixels are a bool array, or packed uint8 rows with width=")


Dpi = Union[int, float, Tuple[float, float]]


@overload
def encode(image: Any, dst: None = None, *, width: Optional[int] = None,
           height: Optional[int] = None, dpi: Dpi = 300, orientation: int = 1,
           palette: Tuple[Colour, Colour] = (WHITE, BLACK)) -> bytes: ...


@overload
def encode(image: Any, dst: Union[DestinationPath, Writable], *, width: Optional[int] = None,
           height: Optional[int] = None, dpi: Dpi = 300, orientation: int = 1,
           palette: Tuple[Colour, Colour] = (WHITE, BLACK)) -> None: ...


def encode(image: Any, dst: Destination = None, *, width: Optional[int] = None,
           height: Optional[int] = None, dpi: Dpi = 300, orientation: int = 1,
           palette: Tuple[Colour, Colour] = (WHITE, BLACK)) -> Optional[bytes]:
    """Writes an image: the file's bytes when dst is None, else None.

    image: a 2-D bool array (True is a 1-bit), a 2-D uint8 array of packed
    rows with width=, or an iterable of rows (each a 1-D bool array, or
    packed bytes-like with width=) with height= (and width= for packed rows),
    for images too tall to hold. dpi: one number or (x, y). orientation: 1
    (the first row is the top) or 4 (the bottom). palette: the colours of a
    0-bit and of a 1-bit. The arguments are checked before dst is opened.

    A path dst that names a regular file, or nothing, is written to a
    temporary file beside it and renamed over it only when the whole file
    is written: if writing fails, whatever raises, the path keeps what it
    held (an existing file unchanged, a new path absent). A symbolic link
    is followed and stays; a device or a FIFO is written in place and never
    removed."""
    if width is not None:
        width = _count("width", width, MAX_WIDTH)
    if height is not None:
        height = _count("height", height, _UINT32_MAX)
    orientation = _integer("orientation", orientation)
    if orientation not in (1, 4):
        raise _bad_argument("orientation must be 1 (the first row is the top) or 4 (the bottom), "
                            f"not {orientation}")
    colours = _palette(palette)
    whole: Optional[Pixels] = None
    packed = False
    rows: Optional[Iterable[Any]] = None
    if isinstance(image, np.ndarray) or height is None:
        whole, packed = _as_rows(image, width)
        if height is not None and height != whole.shape[0]:
            raise ValueError(f"height={height} but the array has {whole.shape[0]} rows")
        height = whole.shape[0]
        width = whole.shape[1] if not packed else width
    else:
        rows = image
        if width is None:
            it = iter(image)
            first = next(it, None)
            if first is None or np.asarray(first).dtype != np.bool_:
                raise TypeError("rows of packed bytes need width=")
            width = np.asarray(first).shape[0]
            rows = itertools.chain([first], it)
    assert width is not None
    width = _count("width", width, MAX_WIDTH)  # also one taken from the rows
    xres, yres = _resolution(dpi, width, height)
    path = dst if isinstance(dst, (str, bytes, os.PathLike)) else None
    e = _norv.Encoder(os.fsdecode(path) if path is not None else _name_of(dst))
    if dst is None:
        e.set_memory()
    elif path is not None:
        e.set_file(os.fsencode(path))
    elif hasattr(dst, "write"):
        e.set_writer(dst)
    else:
        raise TypeError(f"a destination is a path, a binary file object or None, not "
                        f"{type(dst).__name__}")
    try:
        e.start(width, height, xres, yres, orientation, colours)
        if whole is not None:
            if packed:
                e.push_packed(whole)
            else:
                e.push_bool(whole)
        else:
            assert rows is not None
            for row in rows:
                r = np.asarray(row)
                if r.dtype == np.bool_:
                    e.push_bool(r.reshape(1, -1))
                else:
                    e.push_packed(np.frombuffer(memoryview(row).cast("B"), np.uint8).reshape(1, -1))
        e.finish()
    except BaseException:
        # Freed now, not with the traceback: its temporary file goes with it.
        del e
        raise
    return e.memory() if dst is None else None
