# SPDX-License-Identifier: Apache-2.0
"""norv's API: every kind of source and destination, byte-exact round trips
against the reference charts, limits, and errors with libnorv's messages."""

from __future__ import annotations

import errno
import fcntl
import io
import os
import resource
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import norv
from norv import _norv
from conftest import CHART_NUMBERS, REFERENCE, TEST_DATA, norv_tool, read_pbm

SAMPLE = REFERENCE / "ccitt1.qxr"


class ReadOnly(io.RawIOBase):
    """A stream with read() and no readinto(), seek() or tell(), like a socket
    wrapper: what a pipe gives."""

    def __init__(self, data: bytes, piece: int = 1000) -> None:
        self._data, self._at, self._piece = data, 0, piece

    def read(self, n: int = -1) -> bytes:  # type: ignore[override]
        n = min(n, self._piece)
        out = self._data[self._at:self._at + n]
        self._at += len(out)
        return out

    readinto = None  # type: ignore[assignment]

    def seekable(self) -> bool:
        return False


class PartialWriter(io.RawIOBase):
    """A raw stream that takes at most 7 bytes a call, as a raw file may."""

    def __init__(self) -> None:
        self.data = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, b) -> int:  # type: ignore[override]
        piece = bytes(memoryview(b)[:7])
        self.data += piece
        return len(piece)


def sources(path: Path):
    """The same file as each kind of source."""
    data = path.read_bytes()
    return {
        "str": str(path),
        "pathlib": path,
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "BytesIO": io.BytesIO(data),
        "file": open(path, "rb"),
        "buffered": io.BufferedReader(io.FileIO(path)),
        "read-only stream": ReadOnly(data),
    }


@pytest.mark.parametrize("kind", list(sources(SAMPLE)))
def test_every_source_gives_the_same_image(kind: str, charts) -> None:
    src = sources(SAMPLE)[kind]
    info = norv.probe(src)
    assert info == norv.Info(1728, 2376, (300, 300), 1, (norv.WHITE, norv.BLACK), "short", 1)
    if kind == "read-only stream":  # probe took its header: it cannot seek back
        src = ReadOnly(SAMPLE.read_bytes())
    pixels, decoded_info = norv.decode(src)
    assert decoded_info == info
    assert pixels.dtype == np.bool_ and pixels.shape == (2376, 1728)
    assert np.array_equal(pixels, charts[1])


@pytest.mark.parametrize("n", CHART_NUMBERS)
def test_reference_charts_round_trip_byte_for_byte(n: int, charts) -> None:
    reference = (REFERENCE / f"ccitt{n}.qxr").read_bytes()
    page = charts[n]
    packed, info = norv.decode(reference, packed=True)
    assert packed.dtype == np.uint8 and packed.shape == (page.shape[0], (page.shape[1] + 7) // 8)
    assert np.array_equal(packed, np.packbits(page, axis=1))
    pixels, _ = norv.decode(reference)
    assert np.array_equal(pixels, page)
    # The encoder from bools, from packed rows, and row by row: the reference bytes.
    assert norv.encode(page, dpi=300) == reference
    assert norv.encode(packed, width=info.width, dpi=info.dpi) == reference
    assert norv.encode(iter(page), height=page.shape[0]) == reference
    assert norv.encode((r.tobytes() for r in packed), width=info.width,
                       height=info.height) == reference


def test_destinations(tmp_path: Path, charts) -> None:
    reference = SAMPLE.read_bytes()
    page = charts[1]
    out = tmp_path / "out.qxr"
    assert norv.encode(page, out) is None
    assert out.read_bytes() == reference
    norv.encode(page, str(out))
    assert out.read_bytes() == reference
    buffer = io.BytesIO()
    norv.encode(page, buffer)
    assert buffer.getvalue() == reference
    with open(out, "wb") as f:
        norv.encode(page, f)
    assert out.read_bytes() == reference
    partial = PartialWriter()
    norv.encode(page, partial)
    assert bytes(partial.data) == reference


# Widths about the byte boundaries and past the short header's 16 bits.
@pytest.mark.parametrize("width,height", [(1, 1), (7, 3), (8, 2), (9, 5), (63, 40), (1729, 17),
                                          (70000, 3), (3, 70000)])
def test_random_images_round_trip(width: int, height: int) -> None:
    rng = np.random.default_rng(width * 1000 + height)
    # Runs, not noise: like a page, and cheap to code at any size.
    pixels = np.cumsum(rng.random((height, width)) < 0.05, axis=1) % 2 == 1
    data = norv.encode(pixels, dpi=(200, 100), orientation=4,
                       palette=((10, 20, 30), (200, 210, 220)))
    info = norv.probe(data)
    assert info == norv.Info(width, height, (200, 100), 4, ((10, 20, 30), (200, 210, 220)),
                             "long" if max(width, height) > 65535 else "short", 1)
    assert not info.one_is_dark
    back, _ = norv.decode(data)
    assert np.array_equal(back, pixels)
    packed, _ = norv.decode(data, packed=True)
    assert np.array_equal(packed, np.packbits(pixels, axis=1))  # the pad bits are 0
    assert np.array_equal(np.array(list(norv.iter_rows(io.BytesIO(data)))), pixels)
    assert norv.encode(packed, width=width, dpi=(200, 100), orientation=4,
                       palette=((10, 20, 30), (200, 210, 220))) == data


def test_iter_rows(charts) -> None:
    data = SAMPLE.read_bytes()
    with norv.iter_rows(ReadOnly(data), packed=True) as rows:
        assert rows.info.height == 2376 and rows.rows_done == 0
        first = next(rows)
        assert first.shape == (216,) and rows.rows_done == 1
        rest = list(rows)
        assert rows.rows_done == 2376
    assert np.array_equal(np.array([first] + rest), np.packbits(charts[1], axis=1))
    # Rows of a truncated file come until the break, then the error.
    rows = norv.iter_rows(data[:len(data) // 2])
    got = []
    with pytest.raises(norv.BodyTruncatedError):
        for row in rows:
            got.append(row)
    assert 0 < len(got) < 2376
    assert np.array_equal(np.array(got), charts[1][:len(got)])


def test_encode_checks_its_input() -> None:
    page = np.zeros((4, 10), bool)
    with pytest.raises(TypeError):
        norv.encode(np.zeros((4, 2), np.uint8))  # packed without width=
    with pytest.raises(TypeError):
        norv.encode(np.zeros((4, 10), np.float32))
    with pytest.raises(ValueError):
        norv.encode(np.zeros((4, 1), np.uint8), width=10)  # rows of 1 byte for 10 pixels
    with pytest.raises(ValueError):
        norv.encode(np.zeros(10, bool))
    with pytest.raises(TypeError):
        norv.encode(page, 42)
    with pytest.raises(TypeError):
        norv.decode(42)
    with pytest.raises(norv.ArgumentError) as e:
        norv.encode(page, orientation=2)
    assert isinstance(e.value, ValueError)
    with pytest.raises(norv.ArgumentError):
        norv.encode(page, dpi=70000)  # a short header holds 16-bit resolutions
    # Rows given one by one: too few and too many are the encoder's state errors.
    with pytest.raises(norv.StateError):
        norv.encode(iter(page), height=5)
    with pytest.raises(norv.StateError):
        norv.encode(iter(page), height=3)
    with pytest.raises(ValueError):
        norv.encode(iter([np.zeros(10, bool), np.zeros(9, bool)]), height=2)


# ---- rows every reader of the format holds ------------------------------------

MAX_RUNS = 16381  # NORV_MAX_ONE_RUNS_PER_ROW


def busy_rows(width: int, runs: int) -> np.ndarray:
    """Row 1 of three has `runs` runs of one black pixel at the even pixels
    from 0, under a row 0 black from past them to the end: a row at the bound
    then fills the 32768 changes a reader of the format holds."""
    pixels = np.zeros((3, width), bool)
    pixels[0, (2 * runs + width) // 2:] = True
    pixels[1, 0:2 * runs:2] = True
    return pixels


def test_a_row_with_more_runs_than_a_reader_holds_is_refused(tmp_path: Path) -> None:
    over = busy_rows(70000, MAX_RUNS + 1)
    message = f"row 1 has {MAX_RUNS + 1} runs of 1-bits, more than the {MAX_RUNS} that a " \
        "reader of the format holds"
    out = tmp_path / "busy.qxr"
    for name, call in [
        ("bool rows", lambda: norv.encode(over)),
        ("packed rows", lambda: norv.encode(np.packbits(over, axis=1), width=70000)),
        ("rows one by one", lambda: norv.encode(iter(over), height=3)),
        ("to a path", lambda: norv.encode(over, out)),
        ("every other pixel", lambda: norv.encode(np.tile([True, False], (2, 35000)))),
    ]:
        with pytest.raises(norv.ArgumentError) as e:
            call()
        assert isinstance(e.value, ValueError), name
        assert e.value.status == norv.Status.ARGUMENT, name
        if name != "every other pixel":
            assert e.value.message == message, name
        else:
            assert e.value.message.startswith("row 0 has 35000 runs of 1-bits"), name
    assert not out.exists()


def test_a_row_at_the_bound_is_written_and_read_back() -> None:
    pixels = busy_rows(70000, MAX_RUNS)
    data = norv.encode(pixels, dpi=300)
    assert data == (TEST_DATA / "row-at-bound.qxr").read_bytes()
    back, _ = norv.decode(data)
    assert np.array_equal(back, pixels)
    assert np.array_equal(np.array(list(norv.iter_rows(io.BytesIO(data)))), pixels)
    # The widest row never counted: every other pixel of 32762.
    every_other = np.tile([True, False], (2, MAX_RUNS))
    assert np.array_equal(norv.decode(norv.encode(every_other))[0], every_other)


def test_limits() -> None:
    tall = norv.encode(np.zeros((70000, 2), bool))
    wide = norv.encode(np.zeros((2, 5000), bool))
    assert norv.decode(tall, max_height=70000)[0].shape == (70000, 2)
    assert norv.decode(wide, max_width=5000, max_pixels=10000)[0].shape == (2, 5000)
    for data, limits, error in [
        (tall, dict(max_height=69999), norv.HeightLimitError),
        (wide, dict(max_width=4999), norv.WidthLimitError),
        (wide, dict(max_pixels=9999), norv.PixelLimitError),
    ]:
        for call in (lambda: norv.decode(data, **limits),
                     lambda: norv.decode(data, packed=True, **limits),
                     lambda: norv.iter_rows(io.BytesIO(data), **limits)):
            with pytest.raises(error) as e:
                call()
            assert isinstance(e.value, norv.LimitError)
            assert e.value.info == norv.probe(data)  # what was refused, from its header
            # libnorv's sentence, then the size and the limit.
            limit = min(limits.values())
            assert e.value.message.startswith(_norv.strerror(e.value.status) + ": ")
            assert f", the limit {limit}" in e.value.message


def tall_row(y: int) -> bytes:
    """Row y of the tall page: 16 pixels that differ from the row above."""
    return (((y + 1) * 2654435761) % 2**32 >> 16).to_bytes(2, "big")


@pytest.fixture(scope="module")
def tall_page() -> tuple[bytes, np.ndarray]:
    """16 x 1,100,000, taller than 2^20 rows, written a row at a time."""
    height = 1_100_000
    data = norv.encode((tall_row(y) for y in range(height)), width=16, height=height)
    packed = np.frombuffer(b"".join(tall_row(y) for y in range(height)), np.uint8)
    return data, np.unpackbits(packed.reshape(height, 2), axis=1).astype(bool)


def test_default_limits_take_a_tall_page(tall_page, tmp_path: Path) -> None:
    data, pixels = tall_page
    assert norv.DEFAULT_MAX_HEIGHT == 2**32 - 1 and norv.DEFAULT_MAX_PIXELS == 2**32
    # The rows, whose memory does not grow with the height.
    with norv.iter_rows(io.BytesIO(data), packed=True) as rows:
        got = np.array(list(rows))
    assert np.array_equal(got, np.packbits(pixels, axis=1))
    # The whole image: 17.6 million pixels, within the pixel bound.
    back, info = norv.decode(data)
    assert info.height == 1_100_000 and np.array_equal(back, pixels)
    # The converter reads it too, the same pixels.
    (tmp_path / "tall.qxr").write_bytes(data)
    norv_tool("decode", tmp_path / "tall.qxr", tmp_path / "tall.pbm")
    assert np.array_equal(read_pbm(tmp_path / "tall.pbm"), pixels)


def test_whole_image_forms_refuse_a_page_over_the_pixel_bound() -> None:
    # 2^20 x 4097 blank rows: just over 2^32 pixels, a real file of a few KB.
    width, height = 2**20, 4097
    blank = bytes(width // 8)
    data = norv.encode((blank for _ in range(height)), width=width, height=height)
    for packed in (False, True):
        with pytest.raises(norv.PixelLimitError) as e:
            norv.decode(data, packed=packed)
        assert e.value.info == norv.probe(data)
        assert e.value.message.endswith(f"{width} x {height} pixels, the limit {2**32} "
                                        "for a whole image")
    # A bound of the caller's own holds for the rows too; by default they come.
    with pytest.raises(norv.PixelLimitError):
        norv.iter_rows(data, max_pixels=2**32)
    count = 0
    for row in norv.iter_rows(data, packed=True):
        assert not row.any()
        count += 1
    assert count == height


def rows_that_decode(source: bytes | io.RawIOBase) -> int:
    """How many rows libnorv decodes of a file, taken one call per row."""
    d = _norv.Decoder("")
    if isinstance(source, bytes):
        d.set_memory(source)
    else:
        d.set_reader(source)
    d.read_header()
    try:
        while len(d.next_rows(1, True)) == 1:
            pass
    except (norv.TruncatedError, norv.ReadError):
        pass
    return d.rows_done


def test_iter_rows_hands_out_every_row_before_the_error(charts) -> None:
    for n in (1, 4, 7):
        data = (REFERENCE / f"ccitt{n}.qxr").read_bytes()
        for fraction in (0.1, 1 / 3, 0.5, 0.9):
            cut = data[:int(len(data) * fraction)]
            decoded = rows_that_decode(cut)
            assert 0 < decoded < charts[n].shape[0]
            for packed, source in [(False, cut), (True, cut), (False, ReadOnly(cut, 777))]:
                got = []
                rows = norv.iter_rows(source, packed=packed)
                with pytest.raises(norv.BodyTruncatedError):
                    for row in rows:
                        got.append(row)
                assert len(got) == decoded, (n, fraction, packed)
                assert rows.rows_done == decoded
                want = charts[n][:decoded]
                assert np.array_equal(np.array(got), np.packbits(want, axis=1) if packed else want)
    # A file object's error comes after the rows, as the error's cause: ccitt7
    # is read in two blocks of 32 KiB, the second of them failing.
    data = (REFERENCE / "ccitt7.qxr").read_bytes()
    decoded = rows_that_decode(Failing(data, 50000))
    assert 0 < decoded < charts[7].shape[0]
    got = []
    with pytest.raises(norv.ReadError) as e:
        for row in norv.iter_rows(Failing(data, 50000)):
            got.append(row)
    assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == 5
    assert len(got) == decoded
    assert np.array_equal(np.array(got), charts[7][:decoded])


class Stopping(io.RawIOBase):
    """A stream that gives `after` bytes of `data`, then raises what
    read_error() makes from readinto, and what write_error() makes from any
    write."""

    def __init__(self, data: bytes = b"", after: int = 0) -> None:
        self._data, self._after = data, after

    def read_error(self) -> BaseException:
        raise NotImplementedError

    def write_error(self) -> BaseException:
        raise NotImplementedError

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def readinto(self, b) -> int:  # type: ignore[override]
        if self._after <= 0:
            raise self.read_error()
        n = min(len(b), self._after, len(self._data))
        b[:n] = self._data[:n]
        self._data, self._after = self._data[n:], self._after - n
        return n

    def write(self, b) -> int:  # type: ignore[override]
        raise self.write_error()


class Failing(Stopping):
    """A stream whose read or write fails after some bytes."""

    def read_error(self) -> BaseException:
        return OSError(5, "the disk went away")

    def write_error(self) -> BaseException:
        return OSError(28, "no space left")


def test_errors_carry_libnorv_messages(tmp_path: Path) -> None:
    data = SAMPLE.read_bytes()
    page = np.zeros((3, 3), bool)
    cases = [
        (lambda: norv.probe(b"P4\n1 1\n\0"), norv.NotNorvError, norv.FormatError),
        (lambda: norv.decode(b"GIF89a" + bytes(100)), norv.NotNorvError, norv.FormatError),
        (lambda: norv.probe(data[:20]), norv.HeaderTruncatedError, norv.TruncatedError),
        (lambda: norv.decode(data[:20]), norv.HeaderTruncatedError, norv.TruncatedError),
        (lambda: norv.decode(data[:-10]), norv.BodyTruncatedError, norv.TruncatedError),
        (lambda: norv.decode(tmp_path / "missing.qxr"), norv.OpenError, norv.FileError),
        (lambda: norv.probe(tmp_path / "missing.qxr"), norv.OpenError, norv.FileError),
        (lambda: norv.decode(Failing(data, 5000)), norv.ReadError, norv.FileError),
        (lambda: norv.encode(page, tmp_path / "no" / "dir.qxr"), norv.CreateError, norv.FileError),
        (lambda: norv.encode(page, Failing()), norv.WriteError, norv.FileError),
    ]
    for call, error, group in cases:
        with pytest.raises(error) as e:
            call()
        assert isinstance(e.value, group) and isinstance(e.value, norv.Error)
        assert e.value.message.startswith(_norv.strerror(e.value.status))
        assert str(e.value).endswith(e.value.message)
    # Paths are named with the system's reason; a file object's own error is the cause.
    with pytest.raises(norv.OpenError) as e:
        norv.decode(tmp_path / "missing.qxr")
    assert str(e.value) == \
        f"{tmp_path / 'missing.qxr'}: cannot open the file: No such file or directory"
    with pytest.raises(norv.ReadError) as e:
        norv.decode(Failing(data, 5000))
    assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == 5
    with pytest.raises(norv.WriteError) as e:
        norv.encode(page, Failing())
    assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == 28


def python_open_error(path: Path, mode: str) -> OSError | None:
    """What Python's own open() raises for the path (None: it opens, and what
    it created is gone again)."""
    try:
        with open(path, mode):
            pass
    except OSError as error:
        return error
    if mode == "xb":
        os.remove(path)
    return None


def test_a_files_failure_has_the_systems_oserror_as_its_cause(tmp_path: Path) -> None:
    page = np.zeros((3, 3), bool)
    (tmp_path / "plain").write_bytes(b"x")
    closed = tmp_path / "closed"
    closed.mkdir()
    (closed / "page.qxr").write_bytes(SAMPLE.read_bytes())
    (closed / "page.qxr").chmod(0)
    closed.chmod(0o500)  # refused to anyone but root
    opens = [tmp_path / "missing.qxr", tmp_path / "plain" / "page.qxr", closed / "page.qxr"]
    creates = [tmp_path / "no" / "dir.qxr", tmp_path / "plain" / "page.qxr",
               closed / "new.qxr", Path("/sys/page.qxr")]
    cases = [(lambda p=p: norv.decode(p), p, "rb", norv.OpenError) for p in opens] + \
            [(lambda p=p: norv.encode(page, p), p, "xb", norv.CreateError) for p in creates]
    try:
        for call, path, mode, error in cases:
            expected = python_open_error(path, mode)
            if expected is None:
                call()  # where Python opens the file, so does libnorv
                continue
            with pytest.raises(error) as e:
                call()
            cause = e.value.__cause__
            assert type(cause) is type(expected), path  # FileNotFoundError, PermissionError...
            assert cause.errno == expected.errno and cause.filename == str(path)
            assert e.value.message == f"{_norv.strerror(e.value.status)}: {expected.strerror}"
    finally:
        closed.chmod(0o700)
    # A directory is read as none, and replaced by no file.
    with pytest.raises(norv.ReadError) as e:
        norv.decode(tmp_path)
    assert isinstance(e.value.__cause__, IsADirectoryError)
    with pytest.raises(norv.CreateError) as e:
        norv.encode(page, tmp_path)
    assert isinstance(e.value.__cause__, IsADirectoryError)
    assert e.value.__cause__.filename == str(tmp_path)
    # A full device fails its write.
    with pytest.raises(norv.WriteError) as e:
        norv.encode(page, "/dev/full")
    assert type(e.value.__cause__) is OSError and e.value.__cause__.errno == errno.ENOSPC
    assert str(e.value) == "/dev/full: write error: No space left on device"


def test_a_failed_encode_leaves_no_file(tmp_path: Path) -> None:
    out = tmp_path / "out.qxr"

    def rows():
        yield np.zeros(8, bool)
        raise KeyError("the scanner jammed")

    with pytest.raises(KeyError):
        norv.encode(rows(), out, height=2)
    assert not out.exists()


# ---- a failed encode leaves every destination as it was -----------------------

OLD = b"an older file"


class FileSizeLimit:
    """Writes past `limit` bytes fail (EFBIG) rather than kill the process: a
    disk that fills up mid-file."""

    def __init__(self, limit: int) -> None:
        self.limit = limit

    def __enter__(self) -> None:
        self._saved = resource.getrlimit(resource.RLIMIT_FSIZE)
        self._signal = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, self._saved[1]))

    def __exit__(self, *exc: object) -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, self._saved)
        signal.signal(signal.SIGXFSZ, self._signal)


def _raising_rows():
    yield np.zeros(300, bool)
    raise KeyError("the scanner jammed")


def _big_page() -> np.ndarray:
    rng = np.random.default_rng(7)
    return rng.random((600, 1000)) < 0.3


# Each failure the encoder may meet, as (name, call on dst, what it raises).
FAILURES = [
    ("orientation=2", lambda dst: norv.encode(np.zeros((4, 8), bool), dst, orientation=2),
     norv.ArgumentError),
    ("dpi=70000", lambda dst: norv.encode(np.zeros((4, 8), bool), dst, dpi=70000),
     norv.ArgumentError),
    ("rows that raise", lambda dst: norv.encode(_raising_rows(), dst, height=2), KeyError),
    ("too few rows", lambda dst: norv.encode(iter([np.zeros(8, bool)]), dst, height=3),
     norv.StateError),
    ("a write that fails", lambda dst: norv.encode(_big_page(), dst), norv.WriteError),
]


class Destination:
    """A destination a test made, and what must hold of it after a failure."""

    def __init__(self, kind: str, tmp_path: Path) -> None:
        self.kind, self.dir = kind, tmp_path
        self.path = tmp_path / "out.qxr"
        self.target = tmp_path / "target.qxr"
        self._reader = -1
        if kind == "file":
            self.path.write_bytes(OLD)
        elif kind == "symlink":
            self.target.write_bytes(OLD)
            self.path.symlink_to("target.qxr")
        elif kind == "fifo":
            os.mkfifo(self.path)
            # A reader that never blocks the writer's open.
            self._reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        elif kind == "device":
            # A full device of our own (1, 7): every write fails with ENOSPC.
            try:
                os.mknod(self.path, 0o600 | stat.S_IFCHR, os.makedev(1, 7))
            except PermissionError:
                pytest.skip("making a device node needs root")
        self.names = sorted(os.listdir(tmp_path))

    def close(self) -> None:
        if self._reader >= 0:
            os.close(self._reader)

    def check_unchanged(self) -> None:
        assert sorted(os.listdir(self.dir)) == self.names, "something left or removed"
        mode = os.lstat(self.path).st_mode if self.kind != "new" else None
        if self.kind == "file":
            assert stat.S_ISREG(mode) and self.path.read_bytes() == OLD
        elif self.kind == "symlink":
            assert stat.S_ISLNK(mode) and os.readlink(self.path) == "target.qxr"
            assert self.target.read_bytes() == OLD
        elif self.kind == "fifo":
            assert stat.S_ISFIFO(mode)
        elif self.kind == "device":
            assert stat.S_ISCHR(mode) and os.lstat(self.path).st_rdev == os.makedev(1, 7)


@pytest.mark.parametrize("kind", ["file", "symlink", "new", "fifo", "device"])
@pytest.mark.parametrize("name,call,error", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_encode_leaves_the_destination_as_it_was(tmp_path: Path, kind: str, name: str,
                                                          call, error) -> None:
    if kind == "fifo" and name == "a write that fails":
        pytest.skip("a FIFO has no size to limit, and a full one blocks the writer")
    dst = Destination(kind, tmp_path)
    expected = error
    if kind == "device" and error is not norv.ArgumentError:
        expected = norv.WriteError  # the header's write to the full device fails first
    # The failing write to a file: a file system that fills up mid-file.
    limit = FileSizeLimit(8192) if name == "a write that fails" and kind != "device" else None
    try:
        with pytest.raises(expected):
            if limit is not None:
                with limit:
                    call(dst.path)
            else:
                call(dst.path)
        dst.check_unchanged()
    finally:
        dst.close()


def test_an_encode_replaces_whole_and_keeps_links(tmp_path: Path, charts) -> None:
    reference = SAMPLE.read_bytes()
    page = charts[1]
    dst = Destination("symlink", tmp_path)
    norv.encode(page, dst.path)
    assert os.readlink(dst.path) == "target.qxr"
    assert dst.target.read_bytes() == reference
    assert sorted(os.listdir(tmp_path)) == dst.names
    (tmp_path / "sub").mkdir()
    fifo = Destination("fifo", tmp_path / "sub")
    try:
        norv.encode(np.zeros((2, 8), bool), fifo.path)
        assert stat.S_ISFIFO(os.lstat(fifo.path).st_mode)
        assert os.read(fifo._reader, 1000) == norv.encode(np.zeros((2, 8), bool))
    finally:
        fifo.close()


def test_a_reader_cannot_reenter_its_decoder() -> None:
    data = SAMPLE.read_bytes()
    rows: list = []

    class Reentrant(io.BytesIO):
        def readinto(self, b):  # type: ignore[override]
            if rows:
                next(rows[0])
            return super().readinto(b)

    reader = norv.iter_rows(Reentrant(data))
    rows.append(reader)
    with pytest.raises(norv.ReadError) as e:
        next(reader)
    assert isinstance(e.value.__cause__, RuntimeError)


def test_threads_decode_and_encode_at_once(charts) -> None:
    files = {n: (REFERENCE / f"ccitt{n}.qxr").read_bytes() for n in CHART_NUMBERS}
    failures: list[str] = []

    def work(n: int) -> None:
        for _ in range(3):
            pixels, _ = norv.decode(files[n])
            if not np.array_equal(pixels, charts[n]):
                failures.append(f"decode {n}")
            if norv.encode(pixels) != files[n]:
                failures.append(f"encode {n}")

    threads = [threading.Thread(target=work, args=(n,)) for n in CHART_NUMBERS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_version() -> None:
    assert norv.library_version() == "1.0.0"


class Interrupting(Stopping):
    """A stream that gives `after` bytes of `data`, then raises `error` from
    read/readinto/write, as Ctrl-C does while a call waits in them."""

    def __init__(self, error: BaseException, data: bytes = b"", after: int = 0) -> None:
        super().__init__(data, after)
        self._error = error

    def read_error(self) -> BaseException:
        return self._error

    def write_error(self) -> BaseException:
        return self._error


class InterruptingReadOnly(ReadOnly):
    """The same through read(), for a stream without readinto()."""

    def __init__(self, error: BaseException, data: bytes, after: int) -> None:
        super().__init__(data[:after])
        self._error = error

    def read(self, n: int = -1) -> bytes:  # type: ignore[override]
        out = super().read(n)
        if not out:
            raise self._error
        return out


def _rows_then(error: BaseException):
    yield np.zeros(8, bool)
    raise error


def _decode_all_rows(src) -> None:
    for _ in norv.iter_rows(src):
        pass


# Each door's callbacks into Python: the file object's read, readinto and
# write, and a generator of rows.
INTERRUPTED_CALLS = {
    "decode readinto": lambda err, data: norv.decode(Interrupting(err, data, 5000)),
    "decode read": lambda err, data: norv.decode(InterruptingReadOnly(err, data, 5000)),
    "decode header": lambda err, data: norv.decode(Interrupting(err, data, 0)),
    "iter_rows readinto": lambda err, data: _decode_all_rows(Interrupting(err, data, 5000)),
    "iter_rows read": lambda err, data: _decode_all_rows(InterruptingReadOnly(err, data, 5000)),
    "probe read": lambda err, data: norv.probe(Interrupting(err, data, 0)),
    "encode write": lambda err, data: norv.encode(np.zeros((3, 3), bool), Interrupting(err)),
    "encode rows": lambda err, data: norv.encode(_rows_then(err), height=2),
}


@pytest.mark.parametrize("call", list(INTERRUPTED_CALLS))
@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_and_exits_from_callbacks_come_out_unchanged(call: str, kind) -> None:
    data = SAMPLE.read_bytes()
    raised = kind("stop")
    caught_as_norv_error = False
    with pytest.raises(kind) as e:
        try:
            INTERRUPTED_CALLS[call](raised, data)
        except norv.Error:
            caught_as_norv_error = True
    assert not caught_as_norv_error
    assert e.value is raised and e.value.__cause__ is None
    # Its traceback still runs into the callback that raised it.
    assert e.traceback[-1].name in ("read", "readinto", "write", "_rows_then")


def test_exceptions_from_callbacks_stay_the_cause() -> None:
    data = SAMPLE.read_bytes()
    for error in (OSError(5, "gone"), ValueError("bad"), MemoryError()):
        for call, group in [(lambda: norv.decode(Interrupting(error, data, 5000)), norv.ReadError),
                            (lambda: norv.decode(InterruptingReadOnly(error, data, 5000)),
                             norv.ReadError),
                            (lambda: norv.encode(np.zeros((3, 3), bool), Interrupting(error)),
                             norv.WriteError)]:
            with pytest.raises(group) as e:
                call()
            assert e.value.__cause__ is error


class BytesPath:
    """An os.PathLike whose path is bytes, as os.DirEntry of a bytes scan is."""

    def __init__(self, path: bytes) -> None:
        self._path = path

    def __fspath__(self) -> bytes:
        return self._path


# Names that are not UTF-8 (Latin-1, stray bytes), and one that is.
FILE_NAMES = [b"caf\xe9.qxr", b"\xff\xfe \x80.qxr", "café.qxr".encode()]


@pytest.mark.parametrize("name", FILE_NAMES)
def test_paths_of_every_kind_and_any_bytes(tmp_path: Path, name: bytes, charts) -> None:
    reference = SAMPLE.read_bytes()
    page = charts[1]
    folder = os.fsencode(tmp_path)
    full = os.path.join(folder, name)
    destinations = {
        "bytes": full,
        "str": os.fsdecode(full),
        "pathlib": Path(os.fsdecode(full)),
        "bytes PathLike": BytesPath(full),
    }
    for kind, dst in destinations.items():
        assert norv.encode(page, dst) is None, kind
        assert os.listdir(folder) == [name], kind
        with open(full, "rb") as f:
            assert f.read() == reference, kind
        if kind != "bytes":  # bytes as a source are the file's contents
            src = dst
            assert norv.probe(src) == norv.probe(reference), kind
            assert np.array_equal(norv.decode(src)[0], page), kind
            assert np.array_equal(np.array(list(norv.iter_rows(src, packed=True))),
                                  np.packbits(page, axis=1)), kind
        os.remove(full)
    with os.scandir(folder) as entries:
        assert list(entries) == []
    norv.encode(page, full)
    with os.scandir(folder) as entries:
        entry = next(entries)  # an os.PathLike[bytes]
        assert np.array_equal(norv.decode(entry)[0], page)
        assert norv.probe(entry).width == 1728
    # Errors name the file as os.fsdecode does.
    missing = os.path.join(folder, b"missing-" + name)
    for src in (os.fsdecode(missing), BytesPath(missing)):
        with pytest.raises(norv.OpenError) as e:
            norv.decode(src)
        assert e.value.name == os.fsdecode(missing)
        assert str(e.value) == \
            f"{os.fsdecode(missing)}: cannot open the file: No such file or directory"
    with pytest.raises(norv.CreateError) as e:
        norv.encode(page, os.path.join(missing, b"x.qxr"))
    assert e.value.name == os.fsdecode(os.path.join(missing, b"x.qxr"))


def test_a_file_object_opened_by_a_bytes_name_is_named(tmp_path: Path) -> None:
    full = os.path.join(os.fsencode(tmp_path), b"caf\xe9.qxr")
    with open(full, "wb") as f:
        f.write(SAMPLE.read_bytes()[:-10])
    with open(full, "rb") as f:
        with pytest.raises(norv.BodyTruncatedError) as e:
            norv.decode(f)
    assert e.value.name == os.fsdecode(full)


def test_a_null_byte_in_a_path_is_refused(tmp_path: Path) -> None:
    page = np.zeros((2, 2), bool)
    for path in (str(tmp_path / "a\0b.qxr"), os.fsencode(tmp_path / "a\0b.qxr")):
        with pytest.raises(ValueError, match="null byte"):
            norv.encode(page, path)
    with pytest.raises(ValueError, match="null byte"):
        norv.decode(str(tmp_path / "a\0b.qxr"))
    assert list(tmp_path.iterdir()) == []


SMALL = np.zeros((4, 10), bool)
SMALL_FILE = norv.encode(SMALL)
DPI = "dpi must be from 0 to 65535 in an image of at most 65535 x 65535 pixels"

# Arguments out of their range or of a wrong type: the exception and the whole
# message, which names the argument and what it may be.
BAD_ARGUMENTS = [
    (lambda: norv.encode(SMALL, dpi=-1), norv.ArgumentError, f"{DPI}, not -1"),
    (lambda: norv.encode(SMALL, dpi=-0.6), norv.ArgumentError, f"{DPI}, not -0.6"),
    (lambda: norv.encode(SMALL, dpi=(300, -1)), norv.ArgumentError, f"{DPI}, not (300, -1)"),
    (lambda: norv.encode(SMALL, dpi=70000), norv.ArgumentError, f"{DPI}, not 70000"),
    (lambda: norv.encode(SMALL, dpi=65535.5), norv.ArgumentError, f"{DPI}, not 65535.5"),
    (lambda: norv.encode(np.zeros((1, 65536), bool), dpi=2**32), norv.ArgumentError,
     "dpi must be from 0 to 4294967295, not 4294967296"),
    (lambda: norv.encode(SMALL, dpi=float("nan")), norv.ArgumentError, f"{DPI}, not nan"),
    (lambda: norv.encode(SMALL, dpi=float("inf")), norv.ArgumentError, f"{DPI}, not inf"),
    (lambda: norv.encode(SMALL, dpi="300"), TypeError,
     "dpi must be a number or a pair of numbers (x, y), not '300'"),
    (lambda: norv.encode(SMALL, dpi=(300,)), TypeError,
     "dpi must be a number or a pair of numbers (x, y), not (300,)"),
    (lambda: norv.encode(SMALL, dpi=(300, None)), TypeError,
     "dpi must be a number or a pair of numbers (x, y), not (300, None)"),
    (lambda: norv.encode(SMALL, orientation=2), norv.ArgumentError,
     "orientation must be 1 (the first row is the top) or 4 (the bottom), not 2"),
    (lambda: norv.encode(SMALL, orientation=-1), norv.ArgumentError,
     "orientation must be 1 (the first row is the top) or 4 (the bottom), not -1"),
    (lambda: norv.encode(SMALL, orientation=1.0), TypeError,
     "orientation must be an integer, not float"),
    (lambda: norv.encode(SMALL, palette=((256, 0, 0), norv.BLACK)), norv.ArgumentError,
     "palette[0] must be (red, green, blue), each from 0 to 255, not (256, 0, 0)"),
    (lambda: norv.encode(SMALL, palette=(norv.WHITE, (0, -1, 0))), norv.ArgumentError,
     "palette[1] must be (red, green, blue), each from 0 to 255, not (0, -1, 0)"),
    (lambda: norv.encode(SMALL, palette=(norv.WHITE, (0, 0))), norv.ArgumentError,
     "palette[1] must be (red, green, blue), each from 0 to 255, not (0, 0)"),
    (lambda: norv.encode(SMALL, palette=(norv.WHITE, (0, 0, 0.5))), TypeError,
     "palette[1] must be (red, green, blue) of integers, not (0, 0, 0.5)"),
    (lambda: norv.encode(SMALL, palette=(norv.WHITE, 0)), TypeError,
     "palette[1] must be (red, green, blue) of integers, not 0"),
    (lambda: norv.encode(SMALL, palette=(norv.WHITE,)), norv.ArgumentError,
     "palette must be two colours (of a 0-bit and of a 1-bit), not 1"),
    (lambda: norv.encode(SMALL, palette=None), TypeError,
     "palette must be two colours (of a 0-bit and of a 1-bit), not None"),
    (lambda: norv.encode(np.zeros((4, 2), np.uint8), width=-1), norv.ArgumentError,
     "width must be from 0 to 268435455, not -1"),
    (lambda: norv.encode(np.zeros((4, 2), np.uint8), width=2**28), norv.ArgumentError,
     "width must be from 0 to 268435455, not 268435456"),
    (lambda: norv.encode(np.zeros((4, 2), np.uint8), width=9.0), TypeError,
     "width must be an integer, not float"),
    (lambda: norv.encode(iter(SMALL), height=-1), norv.ArgumentError,
     "height must be from 0 to 4294967295, not -1"),
    (lambda: norv.encode(iter(SMALL), height=2**32), norv.ArgumentError,
     "height must be from 0 to 4294967295, not 4294967296"),
    (lambda: norv.encode(SMALL, height=5), ValueError, "height=5 but the array has 4 rows"),
    (lambda: norv.decode(SMALL_FILE, max_width=-1), norv.ArgumentError,
     "max_width must be from 0 to 4294967295, not -1"),
    (lambda: norv.decode(SMALL_FILE, max_height=2**32), norv.ArgumentError,
     "max_height must be from 0 to 4294967295, not 4294967296"),
    (lambda: norv.decode(SMALL_FILE, max_pixels=-1), norv.ArgumentError,
     "max_pixels must be from 0 to 18446744073709551615, not -1"),
    (lambda: norv.decode(SMALL_FILE, max_pixels=2**64), norv.ArgumentError,
     "max_pixels must be from 0 to 18446744073709551615, not 18446744073709551616"),
    (lambda: norv.decode(SMALL_FILE, max_width="10"), TypeError,
     "max_width must be an integer, not str"),
    (lambda: norv.iter_rows(SMALL_FILE, max_height=-5), norv.ArgumentError,
     "max_height must be from 0 to 4294967295, not -5"),
]


@pytest.mark.parametrize("call,error,message", BAD_ARGUMENTS,
                         ids=[message for _, _, message in BAD_ARGUMENTS])
def test_bad_arguments_name_the_argument(call, error, message: str) -> None:
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message
    if error is norv.ArgumentError:  # a range the format sets, as libnorv's own refusals
        assert isinstance(e.value, ValueError) and e.value.status == norv.Status.ARGUMENT
        assert e.value.message == message and e.value.__cause__ is None


def test_arguments_at_the_ends_of_their_ranges() -> None:
    # The short header's 16-bit resolutions, and the long header's 32-bit ones.
    for image, dpi in [(SMALL, 0), (SMALL, 65535), (SMALL, (65535.4, 0.4)),
                       (np.zeros((1, 65536), bool), 2**32 - 1),
                       (np.zeros((65536, 1), bool), (70000, 1))]:
        expected = (dpi, dpi) if isinstance(dpi, int) else (65535, 0)
        if image.shape == (65536, 1):
            expected = (70000, 1)
        assert norv.probe(norv.encode(image, dpi=dpi)).dpi == expected
    black_white = ((0, 0, 0), (255, 255, 255))
    data = norv.encode(SMALL, orientation=np.int64(4), palette=[list(c) for c in black_white])
    assert norv.probe(data).palette == black_white and norv.probe(data).orientation == 4
    assert norv.decode(norv.encode(np.zeros((0, 0), bool)))[0].shape == (0, 0)
    for limits in (dict(max_width=2**32 - 1), dict(max_height=2**32 - 1),
                   dict(max_pixels=2**64 - 1)):
        assert norv.decode(SMALL_FILE, **limits)[0].shape == (4, 10)
    with pytest.raises(norv.WidthLimitError):
        norv.decode(SMALL_FILE, max_width=0)


def test_a_bad_argument_leaves_the_destination_alone(tmp_path: Path) -> None:
    out = tmp_path / "page.qxr"
    out.write_bytes(b"what was there")
    for arguments in (dict(dpi=-1), dict(dpi=70000), dict(orientation=2),
                      dict(palette=((0, 0, 256), norv.BLACK)), dict(dpi="300")):
        with pytest.raises((ValueError, TypeError)):
            norv.encode(SMALL, out, **arguments)
        assert out.read_bytes() == b"what was there", arguments
        assert list(tmp_path.iterdir()) == [out], arguments


def test_ctrl_c_while_decode_waits_in_a_pipe() -> None:
    # A real SIGINT, delivered while the reader blocks in read() on a pipe
    # that has given part of a file.
    program = ("import sys, norv\n"
               "print('reading', flush=True)\n"
               "try:\n"
               "    norv.decode(sys.stdin.buffer)\n"
               "except norv.Error as e:\n"
               "    print('norv.Error', repr(e), flush=True)\n"
               "    sys.exit(3)\n")
    read_end, write_end = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", program], stdin=read_end,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout is not None and child.stdout.readline() == b"reading\n"
        os.write(write_end, SAMPLE.read_bytes()[:5000])
        # Until the child took every byte and sleeps in its next read (bounded).
        for _ in range(1000):
            unread = struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0]
            with open(f"/proc/{child.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if unread == 0 and state == "S":
                break
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        os.close(read_end)
        os.close(write_end)
        if child.poll() is None:
            child.kill()
    assert b"norv.Error" not in out
    assert err.rstrip().endswith(b"KeyboardInterrupt"), err
    assert child.returncode == -signal.SIGINT
