# SPDX-License-Identifier: Apache-2.0
"""The format for Pillow: importing this module registers it.

    import norv.pillow
    im = Image.open("page.qxr")     # mode "1", im.info["dpi"]; pixels read at load()
    im.save("out.qxr", dpi=(300, 300))
    grey.save("out.qxr", threshold=128)   # mode "L": below 128 is black

The format is "NORV", also reached as "QXR" (``Image.open(...,
formats=["QXR"])``, ``save(..., format="QXR")``); its MIME type is
image/x-qxr. Opening reads the header only; ``load()`` decodes. The image
shows the picture: black where the file's darker palette colour is
(whichever bit stands for it), the top row first whatever the stored
orientation. ``im.info["norv"]`` holds the header's fields (a norv.Info).

A file that ends before its last row fails at ``load()``; with
``ImageFile.LOAD_TRUNCATED_IMAGES`` it loads the rows before its end and
leaves the rest of the picture white. ``ImageFile.Parser`` keeps what it is
fed and decodes it at ``close()``, as it does for PNG.

Saving writes mode "1" as black on white (palette entry 0 white, entry 1
black, black stored as 1-bits), and mode "L" only with ``threshold=N`` (a
pixel darker than N is black). ``dpi`` is the ``dpi=`` given, else the
image's own ``info["dpi"]``, else none (0, as the norv converter stores for
an image without one); ``orientation=4`` stores the rows
bottom first. A file holds one page: ``save_all=True`` writes an image of
one frame as usual and refuses several (save each frame to its own file).

A save is coded in memory and written in one piece, so a save that fails
(bad options, a mode it cannot write) writes nothing to the file object.
Image.save with a path opens and empties the file itself before any format
runs, and on failure removes only a file it created: an existing file is
left empty. To keep an existing file whatever happens, save to a BytesIO and
hand the bytes to a writer that replaces files whole, or write the pixels
with ``norv.encode(pixels, path)``.
"""

from __future__ import annotations

from typing import IO, Any

import numpy as np
from PIL import Image, ImageFile

import norv
from norv import _norv

FORMAT = "NORV"
ALIASES = ("QXR",)  # the extension's name, which users reach for too
MIME = "image/x-qxr"  # the type the desktop's shared-mime-info file declares
DESCRIPTION = "Norv Proprietary bilevel image"
_DEFAULT_DPI = (0, 0)  # none: nothing is invented, as PNG leaves out pHYs


def _accept(prefix: bytes) -> bool:
    # Pillow hands over the first 16 bytes: a magic with too few bytes after
    # it is still ours.
    try:
        norv.probe(prefix)
    except norv.HeaderTruncatedError:
        return True
    except norv.Error:
        return False
    return True


class NorvImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = DESCRIPTION

    def _open(self) -> None:
        try:
            info = norv.probe(self.fp.read(norv.HEADER_MAX_BYTES))
        except norv.Error as e:
            # Pillow's way of saying "not this format": the next plugin tries.
            raise SyntaxError(str(e)) from e
        if info.bits_per_pixel != 1:
            raise SyntaxError(f"{info.bits_per_pixel} bits per pixel; only 1 is read")
        if hasattr(Image.Image, "_mode"):  # Pillow 10.1 on made mode read-only
            self._mode = "1"
        else:
            self.mode = "1"
        self._size = (info.width, info.height)
        if all(info.dpi):  # a file without a resolution has no "dpi", as in PNG
            self.info["dpi"] = info.dpi
        self.info["norv"] = info
        self.tile = [("norv", (0, 0) + self.size, 0, None)]

    def load_seek(self, pos: int) -> None:
        # The seek ImageFile.load makes anyway. Having one tells
        # ImageFile.Parser that the decoder reads the file itself: the parser
        # then keeps what it is fed and opens it whole at close(), as for PNG,
        # rather than pushing bytes at a decoder that pulls them.
        self.fp.seek(pos)


def _rows_before_the_end(fd: IO[bytes], info: norv.Info) -> np.ndarray:
    """The packed rows of a file that ends early, in stored order: those it
    holds, then blank ones (the lighter colour's bit)."""
    blank = 0x00 if info.one_is_dark else 0xFF
    rows = np.full((info.height, (info.width + 7) // 8), blank, np.uint8)
    name = getattr(fd, "name", "")
    decoder = _norv.Decoder(name if isinstance(name, str) else "")
    decoder.set_reader(fd)
    decoder.read_header()
    # One row a call: a call that fails hands back none of its rows.
    try:
        for y in range(info.height):
            rows[y] = decoder.next_rows(1, True)[0]
    except norv.BodyTruncatedError:
        pass
    return rows


class _NorvDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes) -> tuple[int, int]:  # type: ignore[override]
        assert self.fd is not None and self.im is not None
        start = self.fd.tell()
        try:
            try:
                rows, info = norv.decode(self.fd, packed=True)
            except norv.BodyTruncatedError:
                if not ImageFile.LOAD_TRUNCATED_IMAGES:
                    raise
                self.fd.seek(start)
                info = norv.probe(self.fd)
                rows = _rows_before_the_end(self.fd, info)
        except norv.Error as e:
            # Pillow reports a broken image as OSError; keep libnorv's words.
            raise OSError(str(e)) from e
        if info.orientation == 4:
            rows = rows[::-1]
        # Pillow's "1" is 0 for black: raw "1" makes a 1-bit white, "1;I" black.
        self.set_as_raw(np.ascontiguousarray(rows).tobytes(), "1;I" if info.one_is_dark else "1")
        return -1, 0


def _save(im: Image.Image, fp: IO[bytes], filename: Any) -> None:
    options = getattr(im, "encoderinfo")  # set by Image.save
    if im.mode == "1":
        rows: np.ndarray = np.frombuffer(im.tobytes("raw", "1;I"), np.uint8)
        packed = True
    elif im.mode == "L":
        threshold = options.get("threshold")
        if threshold is None:
            raise OSError("cannot write mode L as NORV without threshold=N "
                          "(a pixel below N is black)")
        rows, packed = np.asarray(im) < threshold, False
    else:
        raise OSError(f"cannot write mode {im.mode} as NORV")
    width, height = im.size
    if packed:
        rows = rows.reshape(height, (width + 7) // 8)
    orientation = options.get("orientation", 1)
    if orientation == 4:
        rows = rows[::-1]  # the picture's bottom row is stored first
    dpi = options.get("dpi", im.info.get("dpi", _DEFAULT_DPI))
    try:
        data = norv.encode(rows, width=width, dpi=dpi, orientation=orientation,
                           palette=(norv.WHITE, norv.BLACK))
    except norv.Error as e:
        raise OSError(str(e)) from e
    fp.write(data)


def _save_all(im: Image.Image, fp: IO[bytes], filename: Any) -> None:
    # Pillow's save_all writes every frame into the one file it was given;
    # this format holds one page, so several frames cannot go there.
    images = [im, *getattr(im, "encoderinfo").get("append_images", [])]
    frames = sum(getattr(i, "n_frames", 1) for i in images)
    if frames > 1:
        raise OSError(f"cannot write {frames} frames as NORV: a file holds one page; "
                      "save each frame to its own file (as norv names pages NAME-001.qxr, ...)")
    _save(im, fp, filename)


for _name in (FORMAT, *ALIASES):
    Image.register_open(_name, NorvImageFile, _accept)
    Image.register_save(_name, _save)
    Image.register_save_all(_name, _save_all)
    Image.register_mime(_name, MIME)
Image.register_extensions(FORMAT, [".qxr"])
Image.register_decoder("norv", _NorvDecoder)
