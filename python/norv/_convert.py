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

PBM and PNG are written as the rows decode, in memory bounded by the width;
a page stored bottom row first is held whole (1 bit a pixel) to be written
PNG top row first, and a TIFF page is held whole as Pillow writes it. What a
page holds is counted from its header before any row is decoded, and a page
over WORKER_MEMORY_BUDGET fails with the reason instead of taking the
machine's memory from the other workers.

Inputs are regular files only: an input is opened without blocking and
refused unless it is one, so that a FIFO or a device never stalls a worker.
"""

from __future__ import annotations

import io
import os
import socket
import stat
import struct
import subprocess
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from typing import IO, BinaryIO, Iterator, List, Optional, Tuple

import numpy as np

import norv

FORMATS = ("qxr", "pbm", "png", "tiff", "pdf")
EXTENSION = {"qxr": ".qxr", "pbm": ".pbm", "png": ".png", "tiff": ".tif", "pdf": ".pdf"}
# What a directory walk takes as inputs, by the output format's direction.
DECODE_INPUTS = (".qxr",)
ENCODE_INPUTS = (".pbm", ".png", ".tif", ".tiff")
DEFAULT_DPI = 0  # no resolution, as the converter stores for an input without one
TEMP_SUFFIX = ".tmp"
# What one worker may hold of a page it decodes, counted from the header
# (decoded_memory): with a worker per core, pages beyond it would take the
# machine's memory. A 600 dpi A3 page held for a TIFF takes about 80 MiB.
WORKER_MEMORY_BUDGET = 512 << 20
# Compressed PNG data is written in chunks of this size.
_IDAT_BYTES = 1 << 16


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
    """The output that makes the job's work done already, if any: it is a
    file (so it is whole) and is not older than the source."""
    try:
        source_time = os.stat(job.source).st_mtime_ns
    except OSError:
        return None
    candidates = [job.output] + ([page_outputs(job.output, 2)[0]] if job.to == "qxr" else [])
    for out in candidates:
        try:
            st = os.stat(out)
            if stat.S_ISREG(st.st_mode) and st.st_mtime_ns >= source_time:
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
    """The prefix of the run's temporary files for `output`; mkstemp adds 8
    characters and TEMP_SUFFIX (a pattern only bulk writes)."""
    return f".{os.path.basename(output)}.norv-{run}-"


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


_FILE_MODE = 0o666 & ~_umask()


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device")):
        if test(mode):
            return name
    return "not a regular file"


def not_regular(mode: int) -> Optional[str]:
    """Why a file of this st_mode is not taken as an input, or None."""
    return None if stat.S_ISREG(mode) else f"{_kind(mode)}, not a regular file"


def open_input(path: str) -> BinaryIO:
    """The regular file at path, open for reading. Opened without blocking,
    so that a FIFO put there after the walk is refused, not waited on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise OSError(f"cannot open the file: {e.strerror}") from None
    try:
        why = not_regular(os.fstat(fd).st_mode)
        if why is not None:
            raise ValueError(why)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _refuse_existing(path: str) -> None:
    """An output replaces only a regular file (an older output): a directory,
    device, FIFO or symbolic link there is not the run's to replace."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        kind = "a symbolic link" if stat.S_ISLNK(mode) else _kind(mode)
        raise FileExistsError(f"{path} is {kind}: left as it is")


class _Temps:
    """Temporary files beside outputs, renamed into place by commit();
    close() removes the ones not renamed, and nothing else."""

    def __init__(self, run: str) -> None:
        self.run = run
        self.made: List[Tuple[IO[bytes], str, str]] = []  # (file, temp, output)

    def new(self, output: str) -> IO[bytes]:
        _refuse_existing(output)
        fd, temp = tempfile.mkstemp(prefix=temp_name(output, self.run), suffix=TEMP_SUFFIX,
                                    dir=os.path.dirname(output))
        f = os.fdopen(fd, "wb")
        self.made.append((f, temp, output))
        return f

    def commit(self) -> None:
        """Flushes each to the disk, then renames them into place, the first last."""
        for f, temp, _ in self.made:
            f.flush()
            os.fsync(f.fileno())
            f.close()
            os.chmod(temp, _FILE_MODE)
        for _, temp, output in reversed(self.made):
            _refuse_existing(output)
            os.replace(temp, output)
            self.made.pop()

    def close(self) -> None:
        for f, temp, _ in self.made:
            try:
                f.close()  # flushing may fail as the writes did: the file goes all the same
            except OSError:
                pass
            try:
                os.remove(temp)
            except OSError:
                pass
        self.made = []


def decoded_memory(to: str, info: norv.Info) -> int:
    """Bytes a worker holds to write this page as `to`, beyond a few rows."""
    packed = info.height * ((info.width + 7) // 8)
    if to == "tiff":  # Pillow's "1" image takes a byte a pixel, beside the rows and the output
        return info.width * info.height + 2 * packed
    if to == "png" and info.orientation == 4:  # the rows, to be written the other way round
        return packed
    return 0  # PBM, PNG top row first: streamed


def _dark_row(row: np.ndarray, info: norv.Info) -> np.ndarray:
    """A packed row with 1 where the colour is the darker, pad bits 0."""
    if info.one_is_dark:
        return row
    inverted: np.ndarray = ~row
    if info.width % 8:
        inverted[..., -1] &= (0xFF << (8 - info.width % 8)) & 0xFF
    return inverted


def _write_pbm(out: IO[bytes], rows: Iterator[np.ndarray], info: norv.Info) -> None:
    header = b"P4\n%d %d\n" % (info.width, info.height)
    stride = (info.width + 7) // 8
    out.write(header)
    for i, row in enumerate(rows):
        if info.orientation == 4:  # rows of a fixed size: each goes to its place
            out.seek(len(header) + (info.height - 1 - i) * stride)
        out.write(_dark_row(row, info).tobytes())


def _png_chunk(out: IO[bytes], kind: bytes, data: bytes) -> None:
    out.write(struct.pack(">I", len(data)) + kind + data)
    out.write(struct.pack(">I", zlib.crc32(kind + data)))


def _write_png(out: IO[bytes], rows: Iterator[np.ndarray], info: norv.Info) -> None:
    """A PNG of 1 bit, grey when the colours are black and white (1 for
    white), else of the file's two colours and its bits."""
    grey = set(info.palette) == {norv.WHITE, norv.BLACK}
    out.write(b"\x89PNG\r\n\x1a\n")
    _png_chunk(out, b"IHDR", struct.pack(">IIBBBBB", info.width, info.height, 1,
                                         0 if grey else 3, 0, 0, 0))
    if not grey:
        _png_chunk(out, b"PLTE", bytes(info.palette[0] + info.palette[1]))
    if all(info.dpi):  # pixels per metre, rounded as Pillow does
        _png_chunk(out, b"pHYs", struct.pack(">IIB", int(info.dpi[0] / 0.0254 + 0.5),
                                             int(info.dpi[1] / 0.0254 + 0.5), 1))
    if info.orientation == 4:
        rows = iter(_held(rows, info))
    deflate = zlib.compressobj(6)
    pending = b""
    for row in rows:
        bits = ~_dark_row(row, info) if grey else row
        pending += deflate.compress(b"\0" + bits.tobytes())
        if len(pending) >= _IDAT_BYTES:
            _png_chunk(out, b"IDAT", pending)
            pending = b""
    _png_chunk(out, b"IDAT", pending + deflate.flush())
    _png_chunk(out, b"IEND", b"")


def _held(rows: Iterator[np.ndarray], info: norv.Info) -> np.ndarray:
    """The packed rows in one array, top row first: height x stride bytes."""
    held = np.empty((info.height, (info.width + 7) // 8), np.uint8)
    for i, row in enumerate(rows):
        held[info.height - 1 - i if info.orientation == 4 else i] = row
    return held


def _write_tiff(out: IO[bytes], rows: Iterator[np.ndarray], info: norv.Info) -> None:
    from PIL import Image

    held = _held(rows, info)
    if not info.one_is_dark:
        np.invert(held, out=held)
        if info.width % 8:
            held[:, -1] &= (0xFF << (8 - info.width % 8)) & 0xFF
    bits = held.tobytes()  # Pillow takes bytes only
    del held
    # Pillow's "1" is 0 for black: raw "1;I" makes a 1-bit black.
    im = Image.frombytes("1", (info.width, info.height), bits, "raw", "1;I")
    del bits
    # Through memory (a fraction of the image's): Pillow's own writes to a
    # file report a failure as "encoder error -2", without the reason.
    data = io.BytesIO()
    im.save(data, "TIFF", compression="group4", **_dpi_option(info))
    out.write(data.getbuffer())


_WRITERS = {"pbm": _write_pbm, "png": _write_png, "tiff": _write_tiff}


def _pdf(job: Job) -> bytes:
    """The page as a PDF, made by the norv converter (whose PDF writer is
    libqpdf's), titled after the output and without a date, so that the same
    page always gives the same bytes."""
    if not job.converter:
        raise RuntimeError("--to pdf needs the norv converter: put it on PATH or give "
                           "--converter PATH")
    open_input(job.source).close()  # the converter would wait on a FIFO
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


def _decode(job: Job, temps: _Temps) -> int:
    """Writes the page's output to a temporary file; the number of pages."""
    if job.to == "pdf":
        temps.new(job.output).write(_pdf(job))
        return 1
    with open_input(job.source) as f, norv.iter_rows(f, packed=True) as rows:
        need = decoded_memory(job.to, rows.info)
        if need > WORKER_MEMORY_BUDGET:
            raise MemoryError(f"a {rows.info.width} x {rows.info.height} page takes "
                              f"{need / (1 << 20):.0f} MiB to write as {job.to.upper()}, over "
                              f"a worker's budget of {WORKER_MEMORY_BUDGET >> 20} MiB")
        _WRITERS[job.to](temps.new(job.output), rows, rows.info)
    return 1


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


def _encode(job: Job, temps: _Temps) -> int:
    from PIL import Image

    pages = []
    with open_input(job.source) as f, Image.open(f) as im:
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            pixels, palette = _bilevel(im, job.threshold)
            pages.append(norv.encode(pixels, width=im.width, dpi=_dpi(im.info),
                                     palette=palette))
    for output, data in zip(page_outputs(job.output, len(pages)), pages):
        temps.new(output).write(data)
    return len(pages)


def convert(job: Job) -> Result:
    """Converts one file; never raises: a failure is a Result, and leaves no
    output behind and every file that was there before as it was."""
    start = time.perf_counter()
    worker = f"{socket.gethostname()}:{os.getpid()}"
    temps = _Temps(job.run)
    try:
        done = None if job.force else up_to_date(job)
        if done is not None:
            outputs = [done] if done == job.output else _pages_there(job.output)
            return Result(job, "up to date", pages=len(outputs), outputs=outputs, worker=worker)
        os.makedirs(os.path.dirname(job.output), exist_ok=True)
        pages = _encode(job, temps) if job.to == "qxr" else _decode(job, temps)
        outputs = [out for _, _, out in temps.made]
        temps.commit()
        return Result(job, "converted", pages=pages, outputs=outputs,
                      seconds=time.perf_counter() - start, worker=worker)
    except Exception as e:  # every failure is reported, none stops the run
        reason = str(e) or type(e).__name__
        if isinstance(e, OSError) and e.strerror:  # without "[Errno N] "
            reason = e.strerror + (f": {e.filename!r}" if e.filename is not None else "")
        reason = reason[len(job.source) + 2:] if reason.startswith(job.source + ": ") else reason
        return Result(job, "failed", message=reason, seconds=time.perf_counter() - start,
                      worker=worker)
    finally:  # on an interrupt too
        temps.close()
