"""One file's conversion, as norv.bulk runs it in a worker: to or from the
format through the norv module, PNG and TIFF through Pillow, each output
written to a temporary file beside it and renamed into place, so that an
output either is whole or is not there.

The conversions follow the norv converter's: black is stored as the 1-bit
(palette entry 0 white, entry 1 black), a two-colour input keeps its colours
with the darker as the 1-bit, a grey or colour one needs a threshold, a
resolution is the input's to the nearest dpi (else none: 0, which decoding
writes as no resolution at all); an input of several
pages (a multi-page TIFF) gives NAME-001.qxr, NAME-002.qxr, ... Decoding
writes the picture top row first, a PBM pixel 1 where the colour is the
darker, a PNG 1-bit (with the file's two colours when they are not black and
white) and a TIFF with G4 compression.
"""

from __future__ import annotations

import os
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

import norv

FORMATS = ("qxr", "pbm", "png", "tiff", "pdf")
EXTENSION = {"qxr": ".qxr", "pbm": ".pbm", "png": ".png", "tiff": ".tif", "pdf": ".pdf"}
# What a directory walk takes as inputs, by the output format's direction.
DECODE_INPUTS = (".qxr",)
ENCODE_INPUTS = (".pbm", ".png", ".tif", ".tiff")
DEFAULT_DPI = 0  # no resolution, as the converter stores for an input without one
TEMP_SUFFIX = ".tmp"


@dataclass(frozen=True)
class Job:
    source: str          # absolute path
    output: str          # absolute path; NAME.qxr stands for NAME-001.qxr ... too
    to: str              # one of FORMATS
    run: str             # the run's id, in the names of its temporary files
    threshold: Optional[int] = None
    force: bool = False  # convert even when the output is complete
    converter: Optional[str] = None  # --to pdf: the norv converter, on a path workers share


@dataclass
class Result:
    job: Job
    status: str          # "converted", "up to date" or "failed"
    pages: int = 0
    message: str = ""
    seconds: float = 0.0
    worker: str = ""
    outputs: List[str] = field(default_factory=list)


def page_outputs(output: str, pages: int) -> List[str]:
    """The files of an input of `pages` pages: NAME.ext, or NAME-001.ext ...
    The first is renamed into place last: when it is there, all are."""
    if pages == 1:
        return [output]
    stem, ext = os.path.splitext(output)
    return [f"{stem}-{i:03d}{ext}" for i in range(1, pages + 1)]


def up_to_date(job: Job) -> Optional[str]:
    """The output that makes the job's work done already, if any: it exists
    (so it is whole) and is not older than the source."""
    try:
        source_time = os.stat(job.source).st_mtime_ns
    except OSError:
        return None
    candidates = [job.output] + ([page_outputs(job.output, 2)[0]] if job.to == "qxr" else [])
    for out in candidates:
        try:
            if os.stat(out).st_mtime_ns >= source_time:
                return out
        except OSError:
            pass
    return None


def _pages_there(output: str) -> List[str]:
    """NAME-001.ext, NAME-002.ext, ... as far as they go."""
    stem, ext = os.path.splitext(output)
    found: List[str] = []
    while os.path.exists(f"{stem}-{len(found) + 1:03d}{ext}"):
        found.append(f"{stem}-{len(found) + 1:03d}{ext}")
    return found


def temp_name(output: str, run: str) -> str:
    return f".{os.path.basename(output)}.norv-{run}-"


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


_FILE_MODE = 0o666 & ~_umask()


def _write_atomically(pieces: List[Tuple[str, bytes]], run: str) -> None:
    """Writes each (path, bytes) to a temporary file beside it, flushed to
    the disk, then renames them into place, the first last."""
    temps: List[Tuple[str, str]] = []
    try:
        for path, data in pieces:
            fd, temp = tempfile.mkstemp(prefix=temp_name(path, run), suffix=TEMP_SUFFIX,
                                        dir=os.path.dirname(path))
            temps.append((temp, path))
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(temp, _FILE_MODE)
        for temp, path in reversed(temps):
            os.replace(temp, path)
        temps = []
    finally:
        for temp, _ in temps:
            try:
                os.remove(temp)
            except OSError:
                pass


def _picture(source: str) -> Tuple[np.ndarray, norv.Info]:
    """The packed rows top row first, and the header."""
    rows, info = norv.decode(source, packed=True)
    return (rows[::-1] if info.orientation == 4 else rows), info


def _dark_ones(rows: np.ndarray, info: norv.Info) -> np.ndarray:
    """Packed rows with 1 where the colour is the darker, pad bits 0."""
    if info.one_is_dark:
        return rows
    inverted: np.ndarray = ~rows
    if info.width % 8:
        inverted[:, -1] &= (0xFF << (8 - info.width % 8)) & 0xFF
    return inverted


def _encode_image(to: str, rows: np.ndarray, info: norv.Info) -> bytes:
    import io

    from PIL import Image

    size = (info.width, info.height)
    out = io.BytesIO()
    if to == "png" and set(info.palette) != {norv.WHITE, norv.BLACK}:
        im = Image.frombytes("P", size, rows.tobytes(), "raw", "P;1")
        im.putpalette(list(info.palette[0] + info.palette[1]))
        im.save(out, "PNG", **_dpi_option(info))
        return out.getvalue()
    # Pillow's "1" is 0 for black: raw "1;I" makes a 1-bit black.
    im = Image.frombytes("1", size, _dark_ones(rows, info).tobytes(), "raw", "1;I")
    if to == "png":
        im.save(out, "PNG", **_dpi_option(info))
    else:
        im.save(out, "TIFF", compression="group4", **_dpi_option(info))
    return out.getvalue()


def _pdf(job: Job) -> bytes:
    """The page as a PDF, made by the norv converter (whose PDF writer is
    libqpdf's), titled after the output and without a date, so that the same
    page always gives the same bytes."""
    if not job.converter:
        raise RuntimeError("--to pdf needs the norv converter: put it on PATH or give "
                           "--converter PATH")
    title = os.path.splitext(os.path.basename(job.output))[0]
    with tempfile.TemporaryDirectory(prefix="norv-bulk-") as scratch:
        pdf = os.path.join(scratch, "page.pdf")
        done = subprocess.run([job.converter, "-q", "decode", job.source, "-o", pdf,
                               "--title", title, "--date", "none"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip().removeprefix("norv: ") or
                               f"norv exited with {done.returncode}")
        with open(pdf, "rb") as f:
            return f.read()


def _decode(job: Job) -> List[Tuple[str, bytes]]:
    if job.to == "pdf":
        return [(job.output, _pdf(job))]
    rows, info = _picture(job.source)
    if job.to == "pbm":
        data = b"P4\n%d %d\n" % (info.width, info.height) + _dark_ones(rows, info).tobytes()
    else:
        data = _encode_image(job.to, rows, info)
    return [(job.output, data)]


def _dpi_option(info) -> dict:
    """Pillow's dpi= for a decoded page: none when the file holds none (0)."""
    return {"dpi": info.dpi} if all(info.dpi) else {}


def _dpi(info: dict) -> Tuple[float, float]:
    dpi = info.get("dpi")
    return (dpi[0], dpi[1]) if dpi else (DEFAULT_DPI, DEFAULT_DPI)


def _bilevel(im, threshold: Optional[int]):
    """The page as (bool pixels or packed rows, palette): 1 for the darker of
    two colours."""
    if im.mode == "1":  # Pillow's 0 is black: packed "1;I" has a 1-bit for it
        packed = np.frombuffer(im.tobytes("raw", "1;I"), np.uint8)
        return packed.reshape(im.height, (im.width + 7) // 8), (norv.WHITE, norv.BLACK)
    rgb = im.convert("RGBA")
    colours = rgb.getcolors(2)
    if colours is not None and all(c[1][3] == 255 for c in colours):
        by_darkness = sorted((c[1][:3] for c in colours),
                             key=lambda c: -(c[0] * 299 + c[1] * 587 + c[2] * 114))
        light, dark = by_darkness[0], by_darkness[-1]
        pixels = np.all(np.asarray(rgb)[:, :, :3] == dark, axis=2)
        if light == dark:  # one colour: black stays black, anything else white
            return pixels if dark == norv.BLACK else ~pixels, (norv.WHITE, norv.BLACK)
        return pixels, (light, dark)
    if threshold is None:
        raise ValueError(f"a {im.mode} image of more than two colours: give --threshold N "
                         "(a pixel whose grey is below N is black)")
    from PIL import Image

    white = Image.new("RGBA", im.size, (255, 255, 255, 255))
    grey = Image.alpha_composite(white, rgb).convert("L")
    return np.asarray(grey) < threshold, (norv.WHITE, norv.BLACK)


def _encode(job: Job) -> List[Tuple[str, bytes]]:
    from PIL import Image

    pages = []
    with Image.open(job.source) as im:
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            pixels, palette = _bilevel(im, job.threshold)
            pages.append(norv.encode(pixels, width=im.width, dpi=_dpi(im.info),
                                     palette=palette))
    return list(zip(page_outputs(job.output, len(pages)), pages))


def convert(job: Job) -> Result:
    """Converts one file; never raises: a failure is a Result, and leaves no
    output behind."""
    start = time.perf_counter()
    worker = f"{socket.gethostname()}:{os.getpid()}"
    try:
        done = None if job.force else up_to_date(job)
        if done is not None:
            outputs = [done] if done == job.output else _pages_there(job.output)
            return Result(job, "up to date", pages=len(outputs), outputs=outputs, worker=worker)
        os.makedirs(os.path.dirname(job.output), exist_ok=True)
        pieces = _encode(job) if job.to == "qxr" else _decode(job)
        _write_atomically(pieces, job.run)
        return Result(job, "converted", pages=len(pieces), outputs=[p for p, _ in pieces],
                      seconds=time.perf_counter() - start, worker=worker)
    except Exception as e:  # every failure is reported, none stops the run
        reason = str(e) or type(e).__name__
        reason = reason[len(job.source) + 2:] if reason.startswith(job.source + ": ") else reason
        return Result(job, "failed", message=reason, seconds=time.perf_counter() - start,
                      worker=worker)
