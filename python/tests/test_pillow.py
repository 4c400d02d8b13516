# SPDX-License-Identifier: Apache-2.0
"""The Pillow plugin, held to Pillow's own PBM and TIFF readers: the image of
a .qxr equals, pixel for pixel, the image Pillow gives for the PBM and the
TIFF that the norv converter makes of the same file."""

from __future__ import annotations

import io
import os
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageFile, UnidentifiedImageError

import norv
import norv.pillow  # registers the format
from conftest import CHART_NUMBERS, CHARTS, REFERENCE, TEST_DATA, norv_tool, write_pbm


def same_image(a: Image.Image, b: Image.Image) -> bool:
    return a.mode == b.mode and a.size == b.size and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("n", CHART_NUMBERS)
def test_charts_equal_pillows_pbm_and_tiff(n: int, tmp_path: Path) -> None:
    qxr = REFERENCE / f"ccitt{n}.qxr"
    norv_tool("decode", qxr, tmp_path / "page.pbm")
    norv_tool("decode", qxr, tmp_path / "page.tif")
    with Image.open(qxr) as ours, Image.open(tmp_path / "page.pbm") as pbm, \
            Image.open(tmp_path / "page.tif") as tiff:
        assert ours.format == "NORV" and ours.mode == "1" and ours.size == (1728, 2376)
        assert ours.info["dpi"] == (300, 300) == tiff.info["dpi"]
        assert same_image(ours, pbm)
        assert same_image(ours, tiff)


class Counting(io.BytesIO):
    def __init__(self, data: bytes) -> None:
        super().__init__(data)
        self.bytes_read = 0

    def read(self, n: int | None = -1) -> bytes:
        out = super().read(n)
        self.bytes_read += len(out)
        return out

    def readinto(self, b) -> int:  # type: ignore[override]
        n = super().readinto(b)
        self.bytes_read += n
        return n


def test_open_reads_the_header_only() -> None:
    data = (REFERENCE / "ccitt2.qxr").read_bytes()
    f = Counting(data)
    im = Image.open(f)
    assert im.size == (1728, 2376) and im.mode == "1" and im.info["dpi"] == (300, 300)
    assert im.info["norv"] == norv.probe(data)
    assert f.bytes_read <= 64  # Pillow's 16 bytes to choose a plugin, then our header
    im.load()
    assert f.bytes_read >= len(data)
    # A body cut short: the size is known, load() tells libnorv's reason.
    cut = Image.open(io.BytesIO(data[:len(data) // 3]))
    assert cut.size == (1728, 2376)
    with pytest.raises(OSError, match="the file ends before its last row"):
        cut.load()


def test_black_is_black_whatever_the_palette(tmp_path: Path, charts) -> None:
    norv_tool("decode", REFERENCE / "ccitt3.qxr", tmp_path / "page.pbm")
    page = charts[3]
    for name, pixels, palette in [
        ("as stored", page, (norv.WHITE, norv.BLACK)),
        ("palette the other way", ~page, (norv.BLACK, norv.WHITE)),
        ("dark blue on yellow", page, ((250, 240, 60), (20, 20, 90))),
        ("yellow on dark blue", ~page, ((20, 20, 90), (250, 240, 60))),
    ]:
        data = norv.encode(pixels, palette=palette)
        with Image.open(io.BytesIO(data)) as ours, Image.open(tmp_path / "page.pbm") as pbm:
            assert same_image(ours, pbm), name


def test_a_row_at_the_run_bound_opens_and_one_over_it_is_not_saved(tmp_path: Path) -> None:
    # Row 1 of the file: 16381 runs of one black pixel, the most a row may have.
    with Image.open(TEST_DATA / "row-at-bound.qxr") as im:
        pixels = np.array(im)
    assert pixels.shape == (3, 70000)
    black = ~pixels  # mode "1": a black pixel is 0
    assert black[1].sum() == 16381 and black[1, 0:32762:2].all()
    assert black[0].sum() == 70000 - (2 * 16381 + 70000) // 2 and not black[2].any()
    # One run more: Pillow's save fails as Pillow's do, with libnorv's reason
    # and its error as the cause, and leaves no file.
    black[1, 32762] = True
    with pytest.raises(OSError, match="row 1 has 16382 runs of 1-bits") as e:
        Image.fromarray(~black).save(tmp_path / "busy.qxr")
    assert isinstance(e.value.__cause__, norv.ArgumentError)
    assert not (tmp_path / "busy.qxr").exists()


def test_bottom_row_first_shows_top_row_first(tmp_path: Path, charts) -> None:
    page = charts[4]
    stored = tmp_path / "bottom-first.qxr"
    norv.encode(page[::-1], stored, orientation=4)
    norv_tool("decode", stored, tmp_path / "page.tif")  # orientation 4 in its tag
    with Image.open(stored) as ours, Image.open(tmp_path / "page.tif") as tiff:
        assert same_image(ours, tiff)
        assert np.array_equal(~np.asarray(ours), page)  # Pillow's True is white


def test_other_files_fall_through(tmp_path: Path, charts) -> None:
    write_pbm(tmp_path / "page.pbm", charts[1][:100])
    Image.fromarray(np.zeros((4, 4), np.uint8)).save(tmp_path / "page.png")
    (tmp_path / "text.qxr").write_bytes(b"not an image at all\n")
    (tmp_path / "cut.qxr").write_bytes((REFERENCE / "ccitt1.qxr").read_bytes()[:20])
    (tmp_path / "empty.qxr").write_bytes(b"")
    with Image.open(tmp_path / "page.pbm") as im:
        assert im.format == "PPM"
    with Image.open(tmp_path / "page.png") as im:
        assert im.format == "PNG"
    for name in ("text.qxr", "cut.qxr", "empty.qxr"):
        with pytest.raises(UnidentifiedImageError):
            Image.open(tmp_path / name)


@pytest.mark.parametrize("n", CHART_NUMBERS)
def test_save_of_pillows_pbm_is_the_reference(n: int, tmp_path: Path) -> None:
    with Image.open(CHARTS / f"ccitt{n}.pbm") as pbm:
        pbm.save(tmp_path / "page.qxr")  # by the extension; a PBM has no resolution
        buffer = io.BytesIO()
        pbm.save(buffer, format="NORV", dpi=(300, 300))
    reference = (REFERENCE / f"ccitt{n}.qxr").read_bytes()
    # Without dpi= none is stored (bytes 14 to 17 of the short header).
    undated = bytearray(reference)
    undated[14:18] = bytes(4)
    assert (tmp_path / "page.qxr").read_bytes() == bytes(undated)
    assert buffer.getvalue() == reference
    with Image.open(tmp_path / "page.qxr") as reopened:
        assert "dpi" not in reopened.info


def test_save_and_reopen_keep_pixels_and_dpi(tmp_path: Path, charts) -> None:
    original = Image.fromarray(~charts[5])  # Pillow's True is white
    assert original.mode == "1"
    original.save(tmp_path / "a.qxr", dpi=(200, 400))
    with Image.open(tmp_path / "a.qxr") as a:
        assert a.info["dpi"] == (200, 400) and same_image(a, original)
        a.save(tmp_path / "b.qxr")  # the opened image's dpi goes on
        a.save(tmp_path / "c.qxr", orientation=4)
    with Image.open(tmp_path / "b.qxr") as b, Image.open(tmp_path / "c.qxr") as c:
        assert b.info["dpi"] == (200, 400) and same_image(b, original)
        assert c.info["norv"].orientation == 4 and same_image(c, original)
    assert norv.decode(tmp_path / "c.qxr")[0][0].tolist() == charts[5][-1].tolist()
    # Fractional dpi, as PNG and TIFF carry, go to the nearest.
    original.save(tmp_path / "d.qxr", dpi=(299.9994, 150.5))
    assert norv.probe(tmp_path / "d.qxr").dpi == (300, 151)


def test_save_of_grey_needs_a_threshold(tmp_path: Path) -> None:
    grey = Image.fromarray(np.array([[0, 100, 127, 128, 200, 255]], np.uint8))
    with pytest.raises(OSError, match="threshold"):
        grey.save(tmp_path / "g.qxr")
    grey.save(tmp_path / "g.qxr", threshold=128)
    pixels, info = norv.decode(tmp_path / "g.qxr")
    assert pixels.tolist() == [[True, True, True, False, False, False]] and info.one_is_dark
    with pytest.raises(OSError, match="mode RGB"):
        grey.convert("RGB").save(tmp_path / "rgb.qxr")


class FillsUp(io.BytesIO):
    """A file on a disk with `room` bytes left: a write that does not fit
    raises ENOSPC and writes nothing."""

    def __init__(self, data: bytes, room: int) -> None:
        super().__init__(data)
        self.seek(0, io.SEEK_END)
        self.room = room

    def write(self, b) -> int:  # type: ignore[override]
        if len(b) > self.room:
            raise OSError(28, "No space left on device")
        self.room -= len(b)
        return super().write(b)


OLD = b"an older file"


def _noise() -> Image.Image:
    rng = np.random.default_rng(3)
    return Image.fromarray(rng.random((600, 1000)) < 0.3)


# Saves that fail: options refused, a mode without its option, a full disk.
SAVE_FAILURES = [
    ("orientation=2", lambda im, fp: im.save(fp, format="NORV", orientation=2), 10 ** 9),
    ("dpi=70000", lambda im, fp: im.save(fp, format="NORV", dpi=(70000, 70000)), 10 ** 9),
    ("L without threshold", lambda im, fp: im.convert("L").save(fp, format="NORV"), 10 ** 9),
    ("save_all of two frames", lambda im, fp: im.save(fp, format="NORV", save_all=True,
                                                      append_images=[im]), 10 ** 9),
    ("a full disk", lambda im, fp: im.save(fp, format="NORV"), 1000),
]


@pytest.mark.parametrize("name,save,room", SAVE_FAILURES, ids=[f[0] for f in SAVE_FAILURES])
def test_a_failed_save_writes_nothing(name: str, save, room: int) -> None:
    # The file is coded whole first: a failure mid-file leaves no header
    # and no part of a body after what the file held.
    fp = FillsUp(OLD, room)
    with pytest.raises(OSError):
        save(_noise(), fp)
    assert fp.getvalue() == OLD


@pytest.mark.parametrize("kind", ["new", "symlink", "fifo", "device"])
def test_a_failed_save_to_a_path_removes_nothing_it_did_not_make(tmp_path: Path,
                                                                 kind: str) -> None:
    path = tmp_path / "out.qxr"
    reader = -1
    if kind == "symlink":
        (tmp_path / "target.qxr").write_bytes(OLD)
        path.symlink_to("target.qxr")
    elif kind == "fifo":
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    elif kind == "device":
        try:
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 7))  # a full device
        except PermissionError:
            pytest.skip("making a device node needs root")
    names = sorted(os.listdir(tmp_path))
    try:
        for name, save, _ in SAVE_FAILURES[:-1]:
            with pytest.raises(OSError):
                save(_noise(), path)
            assert sorted(os.listdir(tmp_path)) == (names if kind != "new" else []), name
            if kind == "new":
                continue
            mode = os.lstat(path).st_mode
            assert {"symlink": stat.S_ISLNK, "fifo": stat.S_ISFIFO,
                    "device": stat.S_ISCHR}[kind](mode), name
        if kind == "device":
            with pytest.raises(OSError) as e:
                _noise().save(path)
            assert e.value.errno == 28
            assert os.lstat(path).st_rdev == os.makedev(1, 7)
    finally:
        if reader >= 0:
            os.close(reader)


def test_entry_point_registers_the_format() -> None:
    # In a fresh interpreter: Pillow alone does not know the format; loading
    # the package's entry point registers it.
    program = (
        "import sys\n"
        "from importlib.metadata import entry_points\n"
        "from PIL import Image, UnidentifiedImageError\n"
        "try:\n"
        "    Image.open(sys.argv[1]); sys.exit('opened without the plugin')\n"
        "except UnidentifiedImageError:\n"
        "    pass\n"
        "(ep,) = [e for e in entry_points(group='pillow.plugins') if e.name == 'norv']\n"
        "ep.load()\n"
        "with Image.open(sys.argv[1]) as im:\n"
        "    im.load(); print(im.format, im.mode, im.size)\n")
    out = subprocess.run([sys.executable, "-c", program, str(REFERENCE / "ccitt1.qxr")],
                         check=True, capture_output=True, text=True, cwd=os.sep).stdout
    assert out == "NORV 1 (1728, 2376)\n"


# Pillow's conventions, as its own PNG and TIFF plugins keep them.

@pytest.mark.parametrize("piece", [1, 7, 4096, 1 << 30], ids=lambda n: f"{n} bytes a feed")
def test_parser_gives_the_image_that_open_gives(piece: int) -> None:
    data = (REFERENCE / "ccitt2.qxr").read_bytes()
    with ImageFile.Parser() as parser:
        for i in range(0, len(data), piece):
            parser.feed(data[i:i + piece])
    im = parser.image
    with Image.open(CHARTS / "ccitt2.pbm") as pbm:
        assert im.format == "NORV" and im.info["dpi"] == (300, 300)
        assert same_image(im, pbm)


def test_parser_of_a_cut_file_says_why() -> None:
    data = (REFERENCE / "ccitt2.qxr").read_bytes()
    for cut, reason in [(data[:10], "cannot parse this image"),  # Pillow's: no header yet
                        (data[:len(data) // 2], "the file ends before its last row")]:
        parser = ImageFile.Parser()
        parser.feed(cut)
        with pytest.raises(OSError, match=reason):
            parser.close()


@pytest.mark.parametrize("name", ["NORV", "QXR", "qxr"])
def test_either_name_opens_and_saves_with_the_mime_type(name: str) -> None:
    reference = (REFERENCE / "ccitt6.qxr").read_bytes()
    with Image.open(REFERENCE / "ccitt6.qxr", formats=[name]) as im:
        assert im.format == "NORV"
        assert im.get_format_mimetype() == "image/x-qxr"  # the desktop's shared-mime-info type
        saved = io.BytesIO()
        im.save(saved, format=name)
    assert saved.getvalue() == reference
    assert Image.MIME[name.upper()] == "image/x-qxr"
    with pytest.raises(UnidentifiedImageError):  # and only this format's names open it
        Image.open(REFERENCE / "ccitt6.qxr", formats=["PNG", "TIFF"])


def test_save_all_writes_one_page_or_says_the_format_holds_one(tmp_path: Path) -> None:
    page = _noise()
    one, plain = io.BytesIO(), io.BytesIO()
    page.save(one, format="NORV", save_all=True)  # one frame: the usual file
    page.save(plain, format="NORV")
    assert one.getvalue() == plain.getvalue()
    # Two pages in Pillow's own multi-page TIFF: refused, nothing written.
    page.save(tmp_path / "two.tif", save_all=True, append_images=[page.rotate(180)])
    with Image.open(tmp_path / "two.tif") as tiff:
        assert tiff.n_frames == 2
        with pytest.raises(OSError, match="2 frames .*holds one page"):
            tiff.save(tmp_path / "two.qxr", save_all=True)
        with pytest.raises(OSError, match="3 frames .*holds one page"):
            page.save(tmp_path / "three.qxr", save_all=True, append_images=[tiff])
        tiff.save(tmp_path / "first.qxr")  # without save_all, the current frame, as Pillow does
    assert sorted(os.listdir(tmp_path)) == ["first.qxr", "two.tif"]
    with Image.open(tmp_path / "first.qxr") as first:
        assert same_image(first, page)


def _rows_before_the_end(data: bytes) -> int:
    # libnorv's count of the rows it decoded before the end it met.
    rows = norv.iter_rows(data, packed=True)
    with pytest.raises(norv.BodyTruncatedError):
        for _ in rows:
            pass
    return rows.rows_done


CUTS = [("the header only", lambda n: 28), ("a third", lambda n: n // 3),
        ("all but 1 byte", lambda n: n - 1), ("all but 3 bytes", lambda n: n - 3)]


@pytest.mark.parametrize("how", ["open", "path", "parser"])
@pytest.mark.parametrize("stored", ["top first", "bottom first, 1 white"])
@pytest.mark.parametrize("name,cut", CUTS, ids=[c[0] for c in CUTS])
def test_load_truncated_images_gives_the_rows_that_decoded(monkeypatch, tmp_path: Path, charts,
                                                           how: str, stored: str, name: str,
                                                           cut) -> None:
    page = charts[7]  # True is black, the top row first
    height = page.shape[0]
    if stored == "top first":
        data = norv.encode(page)
    else:
        data = norv.encode(~page[::-1], orientation=4, palette=(norv.BLACK, norv.WHITE))
    data = data[:cut(len(data))]
    good = _rows_before_the_end(data)
    if name in ("the header only", "a third"):
        assert (good == 0) == (name == "the header only") and good < height
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    if how in ("open", "path"):
        (tmp_path / "cut.qxr").write_bytes(data)
        im = Image.open(io.BytesIO(data) if how == "open" else tmp_path / "cut.qxr")
        im.load()
    else:
        with ImageFile.Parser() as parser:
            parser.feed(data)
        im = parser.image
    shown = ~np.asarray(im)  # True for black
    # The rest is blank: white, the page's paper, whichever bit stands for it.
    expected = np.zeros_like(page)
    picture_rows = slice(0, good) if stored == "top first" else slice(height - good, height)
    expected[picture_rows] = page[picture_rows]
    assert np.array_equal(shown, expected)


class FailsAfter(io.BytesIO):
    """A file whose disk fails after `good` bytes."""

    def __init__(self, data: bytes, good: int) -> None:
        super().__init__(data)
        self.good = good

    def read(self, n: int | None = -1) -> bytes:
        if self.tell() >= self.good:
            raise OSError(5, "Input/output error")
        return super().read(n if n is not None and 0 <= n <= self.good - self.tell()
                            else self.good - self.tell())

    def readinto(self, b) -> int:  # type: ignore[override]
        data = self.read(len(b))
        b[:len(data)] = data
        return len(data)


def test_load_truncated_images_still_reports_a_failing_read(monkeypatch) -> None:
    # Only an end of the file is a truncation; a read that fails is not.
    data = (REFERENCE / "ccitt4.qxr").read_bytes()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    im = Image.open(FailsAfter(data, len(data) // 2))
    with pytest.raises(OSError) as e:
        im.load()
    assert isinstance(e.value.__cause__, norv.ReadError)
    assert isinstance(e.value.__cause__.__cause__, OSError)
    assert e.value.__cause__.__cause__.errno == 5
