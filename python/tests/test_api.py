"""norv's API: every kind of source and destination, byte-exact round trips
against the reference charts, limits, and errors with libnorv's messages."""

from __future__ import annotations

import io
import os
import resource
import signal
import stat
import threading
from pathlib import Path

import numpy as np
import pytest

import norv
from norv import _norv
from conftest import CHART_NUMBERS, REFERENCE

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
            assert e.value.message == _norv.strerror(e.value.status)


def test_default_limits_refuse_a_bomb() -> None:
    # 1 x 2^20 + 1 rows: above the default height, refused from its header.
    bomb = norv.encode(np.zeros((norv.DEFAULT_MAX_HEIGHT + 1, 1), bool))
    with pytest.raises(norv.HeightLimitError):
        norv.decode(bomb)
    assert norv.decode(bomb, max_height=norv.DEFAULT_MAX_HEIGHT + 1)[0].shape == (2**20 + 1, 1)


class Failing(io.RawIOBase):
    """A stream whose read or write fails after some bytes."""

    def __init__(self, data: bytes = b"", after: int = 0) -> None:
        self._data, self._after = data, after

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return True

    def readinto(self, b) -> int:  # type: ignore[override]
        if self._after <= 0:
            raise OSError(5, "the disk went away")
        n = min(len(b), self._after, len(self._data))
        b[:n] = self._data[:n]
        self._data, self._after = self._data[n:], self._after - n
        return n

    def write(self, b) -> int:  # type: ignore[override]
        raise OSError(28, "no space left")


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
        assert e.value.message == _norv.strerror(e.value.status)
        assert str(e.value).endswith(e.value.message)
    # Paths are named; a file object's own error is the cause.
    with pytest.raises(norv.OpenError) as e:
        norv.decode(tmp_path / "missing.qxr")
    assert str(e.value) == f"{tmp_path / 'missing.qxr'}: cannot open the file"
    with pytest.raises(norv.ReadError) as e:
        norv.decode(Failing(data, 5000))
    assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == 5
    with pytest.raises(norv.WriteError) as e:
        norv.encode(page, Failing())
    assert isinstance(e.value.__cause__, OSError) and e.value.__cause__.errno == 28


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
