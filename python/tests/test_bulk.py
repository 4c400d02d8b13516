# SPDX-License-Identifier: Apache-2.0
"""norv.bulk against a real Dask cluster on this machine: a scheduler and two
worker processes on 127.0.0.1, converting a tree of the CCITT charts and
generated pages, and images in every form the converter reads (made by
Pillow and img2pdf). Outputs are held to the norv converter's byte for byte:
bulk runs it, and must give what it gives by hand."""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import norv
from conftest import (BIN, CHART_NUMBERS, CHARTS, REFERENCE, make_page, norv_tool, read_pbm,
                      write_pbm)

distributed = pytest.importorskip("distributed")

PAGE_SIZE = (1728, 2376)  # A4 at 200 dpi, as a fax machine scans it
# The build's converter on PATH, where bulk looks for it.
ENV = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")


def start_cluster():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", scheduler_port=0,
                                       dashboard_address=None, silence_logs=40)
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def cluster():
    cluster, client = start_cluster()
    yield cluster
    client.close()
    cluster.close()


def bulk(*args: str | os.PathLike[str], cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "norv.bulk", "-q", *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, timeout=300, env=ENV)


def files_under(root: Path) -> set[str]:
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}


def make_tree(root: Path, pages: int) -> None:
    """root/charts/ccittN.qxr and root/pages/batchK/pageI.qxr, generated."""
    (root / "charts").mkdir(parents=True)
    for n in CHART_NUMBERS:
        shutil.copy(REFERENCE / f"ccitt{n}.qxr", root / "charts")
    scratch = root.parent / f"{root.name}-pbm"
    scratch.mkdir()
    for i in range(pages):
        batch = root / "pages" / f"batch{i % 3}"
        batch.mkdir(parents=True, exist_ok=True)
        make_page(scratch / f"page{i:02d}.pbm", *PAGE_SIZE, seed=i + 1)
        norv_tool("encode", "--xres", "200", "--yres", "200", scratch / f"page{i:02d}.pbm",
                  batch / f"page{i:02d}.qxr")
    shutil.rmtree(scratch)


@pytest.fixture(scope="module")
def tree(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("archive") / "src"
    make_tree(root, 10)
    (root / "notes.txt").write_text("not an image\n")
    return root


def expected_outputs(src: Path, ext: str) -> set[str]:
    return {str(Path(p).with_suffix(ext)) for p in files_under(src) if p.endswith(".qxr")}


@pytest.mark.parametrize("to", ["pbm", "png", "tiff"])
def test_decoded_tree_equals_norvs(to: str, tree: Path, cluster, tmp_path: Path) -> None:
    out = tmp_path / "out"
    ext = {"pbm": ".pbm", "png": ".png", "tiff": ".tif"}[to]
    done = bulk(tree, "--to", to, "--out", out, "--scheduler", cluster.scheduler_address)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("norv.bulk: 18 files: 18 converted, 0 already complete, "
                                  "0 failed; 1 other files left alone\n")
    assert files_under(out) == expected_outputs(tree, ext)
    for name in sorted(expected_outputs(tree, ext)):
        theirs = tmp_path / f"norv{ext}"
        norv_tool("decode", tree / Path(name).with_suffix(".qxr"), theirs)
        assert (out / name).read_bytes() == theirs.read_bytes(), name


def test_pdf_pages_are_the_converters(tree: Path, cluster, tmp_path: Path) -> None:
    """--to pdf runs the converter in the workers: each page's PDF is the one
    `norv decode PAGE -o NAME.pdf --title NAME --date none` writes, and qpdf
    finds nothing wrong in it."""
    out = tmp_path / "out"
    done = bulk(tree, "--to", "pdf", "--out", out, "--scheduler", cluster.scheduler_address,
                "--converter", BIN / "norv")
    assert done.returncode == 0, done.stdout + done.stderr
    assert files_under(out) == expected_outputs(tree, ".pdf")
    for name in sorted(expected_outputs(tree, ".pdf")):
        theirs = tmp_path / "theirs.pdf"
        norv_tool("decode", tree / Path(name).with_suffix(".qxr"), "-o", theirs,
                  "--title", Path(name).stem, "--date", "none")
        assert (out / name).read_bytes() == theirs.read_bytes(), name
    if shutil.which("qpdf"):
        check = subprocess.run(["qpdf", "--check", out / "charts" / "ccitt1.pdf"],
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr


def test_encoded_tree_equals_norvs(tree: Path, cluster, tmp_path: Path) -> None:
    # PBM, PNG and TIFF inputs, made by norv from the tree's files.
    src = tmp_path / "images"
    for n in CHART_NUMBERS:
        (src / "pbm").mkdir(parents=True, exist_ok=True)
        shutil.copy(CHARTS / f"ccitt{n}.pbm", src / "pbm")
    (src / "png").mkdir()
    (src / "tiff").mkdir()
    for i, page in enumerate(sorted((tree / "pages").rglob("*.qxr"))[:6]):
        norv_tool("decode", page, src / ("png" if i % 2 else "tiff") / page.with_suffix(
            ".png" if i % 2 else ".tif").name)
    # A fax of three pages in one TIFF: a file for each page.
    fax = [Image.open(CHARTS / f"ccitt{n}.pbm") for n in (1, 2, 3)]
    fax[0].save(src / "tiff" / "fax.tif", save_all=True, append_images=fax[1:],
                compression="group4", dpi=(200, 100))
    out = tmp_path / "out"
    done = bulk(src, "--to", "qxr", "--out", out, "--scheduler", cluster.scheduler_address)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("norv.bulk: 15 files: 15 converted, 0 already complete, "
                                  "0 failed\n17 pages in ")
    inputs = sorted(set(files_under(src)) - {"tiff/fax.tif"})
    assert files_under(out) == {str(Path(p).with_suffix(".qxr")) for p in inputs} | {
        f"tiff/fax-00{i}.qxr" for i in (1, 2, 3)}
    for name in inputs:
        theirs = tmp_path / "norv.qxr"
        norv_tool("encode", src / name, theirs)
        assert (out / name).with_suffix(".qxr").read_bytes() == theirs.read_bytes(), name
    for i in (1, 2, 3):
        norv_tool("encode", "--page", str(i), src / "tiff" / "fax.tif", tmp_path / "page.qxr")
        assert (out / "tiff" / f"fax-00{i}.qxr").read_bytes() == \
            (tmp_path / "page.qxr").read_bytes()
    # A PBM carries no resolution, so none is stored (bytes 14 to 17 of the
    # short header); the rest is the reference chart's, saved at 300 dpi.
    for n in CHART_NUMBERS:
        reference = bytearray((REFERENCE / f"ccitt{n}.qxr").read_bytes())
        reference[14:18] = bytes(4)
        assert (out / "pbm" / f"ccitt{n}.qxr").read_bytes() == bytes(reference)


def make_images(root: Path, charts) -> None:
    """root/png, root/tiff, root/pbm, root/pdf: the forms the converter reads,
    written by Pillow and img2pdf. The grey and colour ones lay a chart over
    gradients and noise, so that a threshold decides pixels of every value."""
    rng = np.random.default_rng(30)
    chart = charts[1][:240, :333]  # a width that leaves pad bits
    ramp = np.linspace(0, 255, chart.shape[1])[None, :].repeat(chart.shape[0], 0)
    grey = np.where(chart, 0, ramp).astype(np.uint8)
    rgb = np.stack([grey, rng.integers(0, 256, chart.shape, np.uint8),
                    255 - grey], axis=2).astype(np.uint8)
    rgba = np.dstack([rgb, rng.integers(0, 256, chart.shape, np.uint8)])
    for d in ("png", "tiff", "pbm", "pdf"):
        (root / d).mkdir(parents=True)
    bilevel = Image.fromarray(~chart)
    bilevel.save(root / "png" / "bilevel.png", dpi=(200, 200))
    Image.fromarray(grey).save(root / "png" / "grey8.png", dpi=(300, 150))
    Image.fromarray(rgb).save(root / "png" / "rgb.png")
    Image.fromarray(rgba).save(root / "png" / "rgba.png")
    Image.fromarray(rgb).quantize(16).save(root / "png" / "palette.png")
    two = Image.fromarray(chart.astype(np.uint8), "L").convert("P")
    two.putpalette([255, 250, 205, 0, 0, 128])  # lemon paper, navy ink
    two.save(root / "png" / "two_colours.png", dpi=(96, 96))
    Image.fromarray(grey.astype(np.uint16) * 257).save(root / "png" / "grey16.png")
    bilevel.save(root / "tiff" / "g4.tif", compression="group4", dpi=(200, 100))
    Image.fromarray(rgb).save(root / "tiff" / "lzw.tif", compression="tiff_lzw")
    bilevel.save(root / "tiff" / "pages.tif", save_all=True, compression="group4",
                 append_images=[Image.fromarray(~charts[n][:100 * n, :64 * n]) for n in (2, 3)])
    Image.fromarray(grey).save(root / "tiff" / "grey_pages.tif", save_all=True,
                               compression="tiff_lzw", append_images=[Image.fromarray(255 - grey)])
    write_pbm(root / "pbm" / "chart.pbm", charts[3][:500, :777])
    for n in (4, 5):
        Image.fromarray(~charts[n][:400, :600]).save(root / "pdf" / f"p{n}.tif",
                                                     compression="group4", dpi=(300, 300))
    subprocess.run(["img2pdf", "-o", root / "pdf" / "doc.pdf", root / "pdf" / "p4.tif",
                    root / "pdf" / "p5.tif"], check=True)
    for n in (4, 5):
        (root / "pdf" / f"p{n}.tif").unlink()


def norvs_outputs(args: list[str], src: Path, into: Path, ext: str) -> dict[str, bytes | str]:
    """Each input under src converted by `norv ARGS IN into/NAME.ext`: the
    bytes of every file it makes (named as under src), or its reason."""
    made: dict[str, bytes | str] = {}
    for name in sorted(files_under(src)):
        target = into / Path(name).with_suffix(ext)
        target.parent.mkdir(parents=True, exist_ok=True)
        done = subprocess.run([str(BIN / "norv"), "-q", *args, src / name, target],
                              capture_output=True, text=True)
        if done.returncode != 0:
            made[name] = done.stderr.strip().removeprefix(f"norv: {src / name}: ")
    for name in files_under(into):
        made[name] = (into / name).read_bytes()
    return made


def bulks_outputs(done: subprocess.CompletedProcess, src: Path, out: Path) -> dict[str, bytes | str]:
    made: dict[str, bytes | str] = {name: (out / name).read_bytes() for name in files_under(out)}
    for line in done.stdout.splitlines():
        if line.startswith(f"failed: {src}/"):
            path, reason = line.removeprefix("failed: ").split(": ", 1)
            made[str(Path(path).relative_to(src))] = reason
    return made


@pytest.mark.parametrize("threshold", [None, 128, 1, 256])
def test_every_input_encodes_as_norv_encodes_it(cluster, tmp_path: Path, charts,
                                                threshold) -> None:
    # Without a threshold the grey and colour images fail as they do in
    # norv, and the two-colour ones keep their colours; with one, every
    # image is the converter's, the pages of a TIFF and a PDF a file each.
    src = tmp_path / "src"
    make_images(src, charts)
    option = [] if threshold is None else ["--threshold", str(threshold)]
    out = tmp_path / "out"
    done = bulk(src, "--to", "qxr", *option, "--out", out, "--scheduler",
                cluster.scheduler_address)
    theirs = norvs_outputs(["encode", *option], src, tmp_path / "norv", ".qxr")
    ours = bulks_outputs(done, src, out)
    assert ours.keys() == theirs.keys(), done.stdout
    for name in sorted(theirs):
        assert ours[name] == theirs[name], name
    failed = [name for name, v in theirs.items() if isinstance(v, str)]
    assert done.returncode == (1 if failed else 0), done.stdout + done.stderr
    pages = {"tiff/pages-001.qxr", "tiff/pages-003.qxr", "pdf/doc-001.qxr", "pdf/doc-002.qxr"}
    assert pages <= ours.keys()
    assert ("tiff/grey_pages-002.qxr" in ours) == (threshold is not None)
    if threshold is None:
        assert set(failed) == {"png/grey8.png", "png/rgb.png", "png/rgba.png", "png/palette.png",
                               "png/grey16.png", "tiff/lzw.tif", "tiff/grey_pages.tif"}
    else:
        assert failed == []


@pytest.mark.parametrize("to,ext", [("pbm", ".pbm"), ("png", ".png"), ("tiff", ".tif"),
                                    ("pdf", ".pdf")])
def test_coloured_pages_decode_as_norv_decodes_them(cluster, tmp_path: Path, charts, to: str,
                                                    ext: str) -> None:
    # Coloured palettes either way round, both row orders, a resolution and
    # none: bulk's bytes are norv's (TIFF and PNG keep the colours).
    src = tmp_path / "src"
    src.mkdir()
    page = charts[6][:700, :901]
    for i, palette in enumerate([((255, 250, 205), (0, 0, 128)), ((0, 0, 128), (255, 250, 205)),
                                 (norv.BLACK, norv.WHITE)]):
        norv.encode(page, src / f"top{i}.qxr", dpi=(200, 100), palette=palette)
        norv.encode(page[::-1], src / f"bottom{i}.qxr", orientation=4, palette=palette)
    out = tmp_path / "out"
    done = bulk(src, "--to", to, "--out", out, "--scheduler", cluster.scheduler_address)
    assert done.returncode == 0, done.stdout + done.stderr
    for qxr in sorted(src.iterdir()):
        document = ["--title", qxr.stem, "--date", "none"] if to == "pdf" else []
        theirs = tmp_path / f"norv{ext}"
        norv_tool("decode", *document, qxr, theirs)
        assert (out / qxr.with_suffix(ext).name).read_bytes() == theirs.read_bytes(), qxr.name


def test_colours_and_orientation_show_as_the_picture(cluster, tmp_path: Path, charts) -> None:
    # The picture of a file stored bottom row first, with its palette the
    # other way round, is what Pillow shows of norv's TIFF of it.
    src = tmp_path / "src"
    src.mkdir()
    norv.encode(~charts[2][::-1], src / "upside.qxr", orientation=4,
                palette=(norv.BLACK, norv.WHITE))
    norv_tool("decode", src / "upside.qxr", tmp_path / "norv.tif")
    for to, ext in (("pbm", ".pbm"), ("tiff", ".tif"), ("png", ".png")):
        done = bulk(src, "--to", to, "--out", tmp_path / to, "--scheduler",
                    cluster.scheduler_address)
        assert done.returncode == 0, done.stdout + done.stderr
        with Image.open(tmp_path / to / f"upside{ext}") as ours, \
                Image.open(tmp_path / "norv.tif") as norvs:
            assert ours.tobytes() == norvs.tobytes()
    assert np.array_equal(read_pbm(tmp_path / "pbm" / "upside.pbm"), charts[2])


def test_failures_are_reported_and_leave_nothing(cluster, tmp_path: Path) -> None:
    src = tmp_path / "src"
    src.mkdir()
    data = (REFERENCE / "ccitt1.qxr").read_bytes()
    (src / "good.qxr").write_bytes(data)
    (src / "cut.qxr").write_bytes(data[:len(data) // 2])
    (src / "other.qxr").write_bytes(b"GIF89a" + bytes(50))
    out = tmp_path / "out"
    (out / "blocked").parent.mkdir(parents=True)
    (out / "blocked").write_text("a file where a directory should be\n")
    (src / "blocked").mkdir()
    (src / "blocked" / "page.qxr").write_bytes(data)
    done = bulk(src, tmp_path / "missing.qxr", "--to", "pbm", "--out", out, "--scheduler",
                cluster.scheduler_address)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert lines[0] == "norv.bulk: 5 files: 1 converted, 0 already complete, 4 failed"
    failures = dict(line.split(": ", 2)[1:] for line in lines[2:])
    assert failures.pop(str(src / "blocked" / "page.qxr")).endswith(f"'{out / 'blocked'}'")
    assert failures == {
        str(src / "cut.qxr"): "truncated or unreadable: the coded image ends early",
        str(src / "other.qxr"): "not a Norv Proprietary file",
        str(tmp_path / "missing.qxr"): "cannot open the file: No such file or directory",
    }
    assert files_under(out) == {"good.pbm", "blocked"}  # nothing half-written, no temporaries


def test_a_killed_worker_loses_nothing(tmp_path: Path) -> None:
    src = tmp_path / "src"
    make_tree(src, 40)
    total = 48
    out = tmp_path / "out"
    cluster, client = start_cluster()
    try:
        pids = client.run(os.getpid)
        run = subprocess.Popen([sys.executable, "-m", "norv.bulk", "-q", str(src), "--to", "png",
                                "--out", str(out), "--scheduler", cluster.scheduler_address],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        deadline = time.monotonic() + 120
        while len([p for p in out.rglob("*.png")]) < 4 and time.monotonic() < deadline:
            time.sleep(0.02)
        done_before = len(list(out.rglob("*.png")))
        victim = sorted(pids.values())[0]
        os.kill(victim, signal.SIGKILL)
        stdout, stderr = run.communicate(timeout=300)
    finally:
        client.close()
        cluster.close()
    assert 4 <= done_before < total, "the run should still have been going when killed"
    assert run.returncode == 0, stdout + stderr
    assert stdout.startswith(f"norv.bulk: {total} files: {total} converted, 0 already "
                             "complete, 0 failed\n"), stdout
    # Every output once and whole: no temporaries, no second copies.
    assert files_under(out) == expected_outputs(src, ".png")
    for name in sorted(expected_outputs(src, ".png")):
        pixels, _ = norv.decode(src / Path(name).with_suffix(".qxr"))
        with Image.open(out / name) as im:
            assert np.array_equal(~np.asarray(im.convert("1")), pixels), name


def test_a_repeated_run_does_no_work(tree: Path, cluster, tmp_path: Path) -> None:
    tree = shutil.copytree(tree, tmp_path / "src")
    out = tmp_path / "out"
    first = bulk(tree, "--to", "pbm", "--out", out, "--scheduler", cluster.scheduler_address)
    assert first.returncode == 0, first.stdout + first.stderr
    before = {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.rglob("*.pbm")}
    # No scheduler is even asked: a wrong address would fail.
    again = bulk(tree, "--to", "pbm", "--out", out, "--scheduler", "tcp://127.0.0.1:9")
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.startswith("norv.bulk: 18 files: 0 converted, 18 already complete, "
                                   "0 failed")
    assert {p: (p.stat().st_ino, p.stat().st_mtime_ns) for p in out.rglob("*.pbm")} == before
    # An input newer than its output is converted again, alone.
    touched = tree / "charts" / "ccitt3.qxr"
    os.utime(touched, ns=(time.time_ns(), time.time_ns() + 10**9))
    third = bulk(tree, "--to", "pbm", "--out", out, "--scheduler", cluster.scheduler_address)
    assert third.stdout.startswith("norv.bulk: 18 files: 1 converted, 17 already complete"), \
        third.stdout
    forced = bulk(tree, "--to", "pbm", "--out", out, "--force", "--scheduler",
                  cluster.scheduler_address)
    assert forced.stdout.startswith("norv.bulk: 18 files: 18 converted, 0 already complete"), \
        forced.stdout
    assert all(p.stat().st_mtime_ns > before[p][1] for p in before)  # each written anew


def test_local_workers_and_single_files(tmp_path: Path) -> None:
    out = tmp_path / "out"
    done = bulk(REFERENCE / "ccitt1.qxr", REFERENCE / "ccitt2.qxr", "--to", "pbm", "--out", out,
                "--workers", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    assert files_under(out) == {"ccitt1.pbm", "ccitt2.pbm"}
    norv_tool("decode", REFERENCE / "ccitt2.qxr", tmp_path / "norv.pbm")
    assert (out / "ccitt2.pbm").read_bytes() == (tmp_path / "norv.pbm").read_bytes()


def test_command_line_errors(tmp_path: Path) -> None:
    for args in ([REFERENCE, "--out", tmp_path, "--to", "jpeg"],
                 [REFERENCE, "--to", "pbm"],
                 ["--to", "pbm", "--out", tmp_path],
                 [REFERENCE, "--out", tmp_path, "--to", "qxr", "--threshold", "300"],
                 [REFERENCE, "--out", tmp_path, "--to", "pbm", "--workers", "0"],
                 [REFERENCE, "--out", tmp_path, "--to", "pbm", "--max-pixels", "0"]):
        done = bulk(*args)
        assert done.returncode == 2, args
        assert done.stderr.startswith("usage: python3 -m norv.bulk"), done.stderr
    assert files_under(tmp_path) == set()


def closed_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def no_workers():
    """A scheduler that has no worker."""
    cluster = distributed.LocalCluster(n_workers=0, host="127.0.0.1", scheduler_port=0,
                                       dashboard_address=None, silence_logs=40)
    yield cluster.scheduler_address
    cluster.close()


@pytest.mark.parametrize("case", ["no converter", "not norv", "not on the workers",
                                  "refused", "no workers"])
def test_a_setup_failure_is_said_once(case: str, cluster, no_workers, tmp_path: Path) -> None:
    # Said once on standard error, before any file is given out, no
    # traceback, exit status 3, and DIR not made.
    not_norv = tmp_path / "norv"
    not_norv.write_text("#!/bin/sh\necho 'something else 2.0'\n")
    not_norv.chmod(0o755)
    args, env, said = {
        "no converter": (["--workers", "1"], dict(os.environ, PATH="/nonexistent"),
                         "the conversions need the norv converter: put it on PATH or give "
                         "--converter PATH"),
        "not norv": (["--workers", "1", "--converter", not_norv], ENV,
                     f"{not_norv} --version did not say a norv version (exit status 0)"),
        "not on the workers": (["--scheduler", cluster.scheduler_address, "--converter",
                                tmp_path / "nowhere" / "norv"], ENV,
                               "2 of 2 workers cannot run the converter: cannot run "
                               f"{tmp_path / 'nowhere' / 'norv'}: No such file or directory"),
        "refused": (["--scheduler", f"tcp://127.0.0.1:{closed_port()}"], ENV, None),
        "no workers": (["--scheduler", no_workers], ENV,
                       f"the scheduler at {no_workers} has no workers (waited 10 s)"),
    }[case]
    done = subprocess.run([sys.executable, "-m", "norv.bulk", "-q", REFERENCE, "--to", "pbm",
                           "--out", tmp_path / "out", *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 3, done.stdout + done.stderr
    assert done.stdout == ""
    assert "Traceback" not in done.stderr
    lines = [line for line in done.stderr.splitlines() if line.startswith("norv.bulk: ")]
    if said is None:
        assert len(lines) == 1 and lines[0].startswith("norv.bulk: cannot reach the scheduler at "
                                                       "tcp://127.0.0.1:"), done.stderr
        assert lines[0].endswith(": Connection refused"), done.stderr
    else:
        assert lines == [f"norv.bulk: {said}"], done.stderr
    assert not (tmp_path / "out").exists()


def test_version() -> None:
    done = subprocess.run([sys.executable, "-m", "norv.bulk", "--version"], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"norv.bulk {norv.__version__}\n")


def test_a_file_found_written_when_retried_counts_as_converted() -> None:
    # Its worker wrote it and died before telling: the retry finds it
    # complete, and the summary counts it as converted and says so.
    from norv._convert import Job, Result
    from norv.bulk import Plan, summary

    results = [Result(Job("/src/a.qxr", "/out/a.pbm", "pbm", "r"), "converted", pages=1),
               Result(Job("/src/b.qxr", "/out/b.pbm", "pbm", "r"), "up to date", pages=1)]
    text, status = summary(Plan(), results, 2.0, 2)
    assert status == 0
    assert text.splitlines() == [
        "norv.bulk: 2 files: 2 converted, 0 already complete, 0 failed",
        "2 pages in 2.0 s (1.0 pages/s) on 2 workers",
        "1 of the converted found written when their turn came: by a worker that died before "
        "it reported them (or by another run)"]


def test_a_cluster_started_as_the_readme_says(tmp_path: Path) -> None:
    # The README's commands, on 127.0.0.1 and on a port of the system's choice.
    address_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host",
                                  "127.0.0.1", "--port", "0", "--no-dashboard",
                                  "--scheduler-file", str(address_file)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = None
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-m", "dask", "worker", address,
                                   "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with distributed.Client(address) as client:
            client.wait_for_workers(2, timeout=60)
        out = tmp_path / "out"
        done = bulk(REFERENCE, "--to", "tiff", "--out", out, "--scheduler", address)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.splitlines()[1].endswith(" on 2 workers")
        assert files_under(out) == {f"ccitt{n}.tif" for n in CHART_NUMBERS}
    finally:
        for p in (worker, scheduler):
            if p is not None:
                p.terminate()
                p.wait(timeout=60)


def test_temporaries_of_a_killed_worker_go_at_the_end(tmp_path: Path) -> None:
    # What a worker killed while writing leaves: its run's temporary
    # directories go with the pages in them, another run's (still writing,
    # perhaps) stay, and so do the outputs.
    from norv._convert import TEMP_SUFFIX, Job, temp_name
    from norv.bulk import remove_stale_temps

    out = tmp_path / "page.qxr"
    out.write_bytes(b"an output\n")
    ours = tmp_path / f"{temp_name(str(out), 'a' * 12)}x1y2z3_4{TEMP_SUFFIX}"
    theirs = tmp_path / f"{temp_name(str(out), 'b' * 12)}x1y2z3_4{TEMP_SUFFIX}"
    for scratch in (ours, theirs):
        scratch.mkdir()
        (scratch / "page-001.qxr").write_bytes(b"a page\n")
    remove_stale_temps([Job("/src/page.tif", str(out), "qxr", "a" * 12)], "a" * 12)
    assert files_under(tmp_path) == {"page.qxr", f"{theirs.name}/page-001.qxr"}


def test_a_failure_leaves_what_was_there(cluster, tmp_path: Path) -> None:
    # Outputs older than their inputs, so that the run converts again: a file
    # whose input fails stays as it was; a link, a directory and a FIFO where
    # an output goes are not the run's to replace; a user's file named like a
    # temporary one, but not in bulk's pattern, stays.
    src, out, elsewhere = tmp_path / "src", tmp_path / "out", tmp_path / "elsewhere.pbm"
    src.mkdir()
    out.mkdir()
    data = (REFERENCE / "ccitt1.qxr").read_bytes()
    (src / "cut.qxr").write_bytes(data[:len(data) // 2])
    for name in ("link", "dir", "fifo", "good"):
        (src / f"{name}.qxr").write_bytes(data)
    (out / "cut.pbm").write_bytes(b"an older output\n")
    elsewhere.write_bytes(b"not the run's\n")
    (out / "link.pbm").symlink_to(elsewhere)
    (out / "dir.pbm").mkdir()
    os.mkfifo(out / "fifo.pbm")
    lookalike = out / ".good.pbm.norv-mine.tmp"
    lookalike.write_bytes(b"the user's\n")
    for p in (out / "cut.pbm", elsewhere):
        os.utime(p, ns=(0, 0))
    before = {p.name: os.lstat(p) for p in out.iterdir()}
    done = bulk(src, "--to", "pbm", "--out", out, "--scheduler", cluster.scheduler_address)
    assert done.returncode == 1, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "norv.bulk: 5 files: 1 converted, 0 already complete, 4 failed"
    assert lines[2:] == [
        f"failed: {src / 'cut.qxr'}: truncated or unreadable: the coded image ends early",
        f"failed: {src / 'dir.qxr'}: {out / 'dir.pbm'} is a directory: left as it is",
        f"failed: {src / 'fifo.qxr'}: {out / 'fifo.pbm'} is a FIFO: left as it is",
        f"failed: {src / 'link.qxr'}: {out / 'link.pbm'} is a symbolic link: left as it is",
    ]
    after = {p.name: os.lstat(p) for p in out.iterdir()}
    assert set(after) == set(before) | {"good.pbm"}
    for name, st in before.items():
        assert (after[name].st_ino, after[name].st_mode, after[name].st_mtime_ns) == \
            (st.st_ino, st.st_mode, st.st_mtime_ns), name
    assert (out / "cut.pbm").read_bytes() == b"an older output\n"
    assert elsewhere.read_bytes() == b"not the run's\n"
    assert lookalike.read_bytes() == b"the user's\n"


def run_bulk_for(seconds: float, *args: str | os.PathLike[str]) -> subprocess.CompletedProcess:
    """bulk with a deadline: what would wait forever fails the test instead."""
    return subprocess.run([sys.executable, "-m", "norv.bulk", "-q", *map(str, args)],
                          capture_output=True, text=True, timeout=seconds, env=ENV)


def test_only_regular_files_are_inputs(tmp_path: Path) -> None:
    # A FIFO named like an input is skipped (opening one would wait for a
    # writer forever), in a tree or by name; so is a link to a directory. A
    # link to a file is an input under the link's name; a link to nothing is
    # a failure, named by the link.
    src = tmp_path / "src"
    src.mkdir()
    shutil.copy(REFERENCE / "ccitt2.qxr", tmp_path / "target.qxr")
    os.mkfifo(src / "fifo.qxr")
    os.mkfifo(tmp_path / "named.qxr")
    (src / "linked.qxr").symlink_to(tmp_path / "target.qxr")
    (src / "dangling.qxr").symlink_to(tmp_path / "nowhere.qxr")
    (tmp_path / "tree").mkdir()
    (src / "tree").symlink_to(tmp_path / "tree")
    out = tmp_path / "out"
    done = run_bulk_for(120, src, tmp_path / "named.qxr", "--to", "pbm", "--out", out,
                        "--workers", "1")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.splitlines()[0] == \
        "norv.bulk: 5 files: 1 converted, 0 already complete, 1 failed, 3 skipped"
    assert done.stdout.splitlines()[2:] == [
        f"failed: {src / 'dangling.qxr'}: a symbolic link to {tmp_path / 'nowhere.qxr'}, "
        "which cannot be opened: No such file or directory",
        f"skipped: {tmp_path / 'named.qxr'}: a FIFO, not a regular file",
        f"skipped: {src / 'fifo.qxr'}: a FIFO, not a regular file",
        f"skipped: {src / 'tree'}: a symbolic link to a directory, not followed",
    ]
    assert files_under(out) == {"linked.pbm"}
    norv_tool("decode", tmp_path / "target.qxr", tmp_path / "norv.pbm")
    assert (out / "linked.pbm").read_bytes() == (tmp_path / "norv.pbm").read_bytes()
    # Only the FIFO: skipped, nothing failed.
    alone = run_bulk_for(120, tmp_path / "named.qxr", "--to", "pbm", "--out", out)
    assert alone.returncode == 0, alone.stdout + alone.stderr
    assert alone.stdout.splitlines()[0] == \
        "norv.bulk: 1 files: 0 converted, 0 already complete, 0 failed, 1 skipped"


CONVERT_IN_A_WORKER = """
import resource, sys
from norv._convert import Job, convert
limit, file_limit = int(sys.argv[4]), int(sys.argv[6])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
if file_limit:  # a write past it fails with EFBIG (Python ignores SIGXFSZ)
    resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
r = convert(Job(sys.argv[1], sys.argv[2], sys.argv[3], "0123456789ab", converter=sys.argv[5]))
print(r.status, r.message, sep=": ")
"""


def convert_in_a_worker(source: Path, output: Path, to: str, limit: int = 0,
                        timeout: float = 300, file_limit: int = 0) -> str:
    """A worker's conversion in a process of its own, its address space (or
    the size of a file it writes) limited when limit (file_limit) is not 0:
    "status: message"."""
    done = subprocess.run([sys.executable, "-c", CONVERT_IN_A_WORKER, str(source), str(output),
                           to, str(limit), str(BIN / "norv"), str(file_limit)],
                          capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("to,name", [("pbm", "x.pbm"), ("png", "x.png"), ("pdf", "x.pdf"),
                                     ("qxr", "x.qxr")])
def test_a_worker_does_not_wait_on_a_fifo(tmp_path: Path, to: str, name: str) -> None:
    # A FIFO where the walk saw a file: refused at once, in each direction.
    fifo = tmp_path / ("in.png" if to == "qxr" else "in.qxr")
    os.mkfifo(fifo)
    assert convert_in_a_worker(fifo, tmp_path / name, to, timeout=60) == \
        "failed: a FIFO, not a regular file"
    assert files_under(tmp_path) == set()


WHITE_SIDE = 65536
WHITE_STRIDE = WHITE_SIDE // 8


@pytest.fixture(scope="module")
def huge_white(tmp_path_factory) -> Path:
    """A 62-byte file of a 65536 x 65536 white page, at 200 dpi."""
    path = tmp_path_factory.mktemp("huge") / "white.qxr"
    row = bytes(WHITE_STRIDE)
    norv.encode((row for _ in range(WHITE_SIDE)), path, width=WHITE_SIDE, height=WHITE_SIDE,
                dpi=200)
    assert path.stat().st_size == 62
    return path


def png_rows(path: Path, stride: int):
    """The filtered rows of a PNG's image data, a block at a time, read with
    zlib alone (the picture is too big for Pillow's memory)."""
    data = path.read_bytes()
    inflate = zlib.decompressobj()
    at, block = 8, 64 * (stride + 1)
    pending = b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        if data[at + 4:at + 8] == b"IDAT":
            pending += inflate.decompress(data[at + 8:at + 8 + length])
            while len(pending) >= block:
                yield pending[:block]
                pending = pending[block:]
        at += 12 + length
    pending += inflate.flush()
    if pending:
        yield pending


ADDRESS_SPACE = 256 << 20  # well under one copy of the page's bits (512 MiB)


def test_a_huge_page_streams_in_bounded_memory(huge_white: Path, tmp_path: Path,
                                               monkeypatch) -> None:
    # The worker converts the page in an address space of 256 MiB: PBM and
    # PNG as the rows come. Each output is checked a block at a time.
    pbm = tmp_path / "white.pbm"
    assert convert_in_a_worker(huge_white, pbm, "pbm", ADDRESS_SPACE) == "converted:"
    header = b"P4\n65536 65536\n"
    assert pbm.stat().st_size == len(header) + WHITE_SIDE * WHITE_STRIDE
    zeros = bytes(1 << 23)
    with open(pbm, "rb") as f:
        assert f.read(len(header)) == header
        while block := f.read(len(zeros)):
            assert block == zeros[:len(block)]
    pbm.unlink()

    png = tmp_path / "white.png"
    assert convert_in_a_worker(huge_white, png, "png", ADDRESS_SPACE) == "converted:"
    check = subprocess.run(["pngcheck", "-q", png], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr  # chunks, CRCs, zlib stream
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    with Image.open(png) as im:  # Pillow reads the header only
        assert (im.size, im.mode) == ((WHITE_SIDE, WHITE_SIDE), "1")
        assert im.info["dpi"] == pytest.approx((200, 200), abs=0.01)
    row = b"\0" + b"\xff" * WHITE_STRIDE  # filter 0, then white: grey 1
    total = 0
    for block in png_rows(png, WHITE_STRIDE):
        assert block == row * (len(block) // len(row))
        total += len(block)
    assert total == WHITE_SIDE * len(row)


def test_a_huge_tiff_streams_in_bounded_memory(huge_white: Path, tmp_path: Path) -> None:
    # The converter writes TIFF as the rows come too: the page takes the same
    # 256 MiB address space (the limit holds for the converter the worker runs).
    tif = tmp_path / "white.tif"
    assert convert_in_a_worker(huge_white, tif, "tiff", ADDRESS_SPACE) == "converted:"
    info = subprocess.run(["tiffinfo", tif], capture_output=True, text=True)
    assert info.returncode == 0, info.stdout + info.stderr
    assert "Image Width: 65536 Image Length: 65536" in info.stdout
    assert "CCITT Group 4" in info.stdout


def test_a_page_over_the_pixel_limit_is_refused_before_it_decodes(tmp_path: Path) -> None:
    # One more column than the converter's default limit of 2^32 pixels: its
    # reason, nothing written; --max-pixels none lifts the limit, as norv's does.
    src = tmp_path / "src"
    src.mkdir()
    width = WHITE_SIDE + 8
    norv.encode((bytes(width // 8) for _ in range(WHITE_SIDE)), src / "wide.qxr", width=width,
                height=WHITE_SIDE)
    out = tmp_path / "out"
    done = bulk(src, "--to", "pbm", "--out", out, "--workers", "1")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.splitlines()[1] == (
        f"failed: {src / 'wide.qxr'}: the image is 65544 x 65536 = 4295491584 pixels, more than "
        "the limit of 4294967296 (--max-pixels N raises it, --max-pixels none lifts it)")
    assert files_under(out) == set()
    lifted = bulk(src, "--to", "tiff", "--max-pixels", "none", "--out", out, "--workers", "1")
    assert lifted.returncode == 0, lifted.stdout + lifted.stderr
    norv_tool("decode", "--max-pixels", "none", src / "wide.qxr", tmp_path / "norv.tif")
    assert (out / "wide.tif").read_bytes() == (tmp_path / "norv.tif").read_bytes()


def test_unreadable_inputs_are_failures() -> None:
    # Run as nobody (dropped to from root; as another user the modes alone
    # keep it out): a directory it cannot list and a file it cannot open are
    # failures, named with the reason, and the exit status says so.
    with tempfile.TemporaryDirectory(prefix="norv-bulk-") as top:
        base = Path(top)
        src, home = base / "src", base / "home"
        (src / "sub").mkdir(parents=True)
        home.mkdir()
        for p in (base, src):
            p.chmod(0o755)
        shutil.copy(REFERENCE / "ccitt1.qxr", src / "a.qxr")
        shutil.copy(REFERENCE / "ccitt2.qxr", src / "sub" / "b.qxr")
        shutil.copy(REFERENCE / "ccitt3.qxr", src / "c.qxr")
        (src / "a.qxr").chmod(0o644)
        (src / "sub").chmod(0o300)  # may be entered, not listed
        (src / "c.qxr").chmod(0o200)
        drop = None
        if os.geteuid() == 0:
            nobody = 65534
            os.chown(home, nobody, nobody)

            def drop() -> None:
                os.setgroups([])
                os.setgid(nobody)
                os.setuid(nobody)
        env = dict(ENV, HOME=str(home), TMPDIR=str(home))
        done = subprocess.run([sys.executable, "-m", "norv.bulk", "-q", str(src), "--to", "pbm",
                               "--out", str(home / "out"), "--workers", "1"],
                              capture_output=True, text=True, timeout=300, cwd=home, env=env,
                              preexec_fn=drop)
        assert done.returncode == 1, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert lines[0] == "norv.bulk: 3 files: 1 converted, 0 already complete, 2 failed"
        assert lines[2:] == [f"failed: {src / 'c.qxr'}: cannot open the file: Permission denied",
                             f"failed: {src / 'sub'}: cannot read the directory: "
                             "Permission denied"]
        assert files_under(home / "out") == {"a.pbm"}


def bulk_temps(root: Path) -> set[str]:
    from norv.bulk import TEMP
    return {str(p.relative_to(root)) for p in root.rglob(".*") if TEMP.fullmatch(p.name)}


def start_bulk(*args: str | os.PathLike[str]) -> subprocess.Popen:
    """bulk in a process group of its own, with its local workers."""
    return subprocess.Popen([sys.executable, "-m", "norv.bulk", "-q", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, env=ENV)


def wait_for(condition, seconds: float = 120) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def group_gone(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def test_the_next_run_removes_what_a_killed_run_left(huge_white: Path, tmp_path: Path) -> None:
    # bulk and its workers killed while the huge page's PNG is being written
    # leave its temporary file; the next run removes it, but not the one of a
    # run still going (whose lock this test holds), nor a user's file.
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    os.link(huge_white, src / "white.qxr")
    killed = start_bulk(src, "--to", "png", "--out", out, "--workers", "1")
    wait_for(lambda: bulk_temps(out))
    os.killpg(killed.pid, signal.SIGKILL)
    killed.communicate(timeout=60)
    wait_for(lambda: group_gone(killed.pid))
    left = bulk_temps(out)
    assert len(left) == 1 and next(iter(left)).startswith(".white.png.norv-"), left
    assert list(out.glob(".norv-bulk-*.lock")), "the killed run's lock is left too"

    going = "0123456789ab"
    lock = os.open(out / f".norv-bulk-{going}.lock", os.O_RDWR | os.O_CREAT)
    fcntl.flock(lock, fcntl.LOCK_EX)
    theirs = out / f".small.png.norv-{going}-abcd_123.tmp"
    theirs.write_bytes(b"a run still writing\n")
    mine = out / ".white.png.norv-run.tmp"
    mine.write_bytes(b"the user's\n")
    try:
        done = bulk(src, "--to", "png", "--out", out, "--workers", "1")
    finally:
        os.close(lock)
    assert done.returncode == 0, done.stdout + done.stderr
    assert bulk_temps(out) == {theirs.name}
    assert mine.read_bytes() == b"the user's\n"
    assert sorted(p.name for p in out.glob(".norv-bulk-*")) == [f".norv-bulk-{going}.lock"]
    assert files_under(out) == {"white.png", theirs.name, mine.name,
                                f".norv-bulk-{going}.lock"}
    (out / "white.png").unlink()


def test_ctrl_c_stops_the_run(tmp_path: Path) -> None:
    # SIGINT to bulk's process group, as Ctrl-C sends it, in the middle of a
    # run: the run stops, exits 130, and leaves whole outputs, no temporary
    # files, no lock and no process.
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    total = 240
    for i in range(total):
        shutil.copy(REFERENCE / f"ccitt{i % 8 + 1}.qxr", src / f"page{i:03d}.qxr")
    run = start_bulk(src, "--to", "png", "--out", out, "--workers", "2")
    wait_for(lambda: len(list(out.glob("*.png"))) >= 8)
    os.killpg(run.pid, signal.SIGINT)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 130, stdout + stderr
    assert stderr.splitlines()[-1].startswith("norv.bulk: interrupted after "), stderr
    assert "Traceback" not in stderr  # the workers were stopped, not interrupted
    wait_for(lambda: group_gone(run.pid), 60)
    outputs = set(files_under(out))
    assert 8 <= len(outputs) < total
    assert all(name.endswith(".png") for name in outputs), outputs
    for name in sorted(outputs):
        with Image.open(out / name) as im:
            pixels, _ = norv.decode(src / Path(name).with_suffix(".qxr"))
            assert np.array_equal(~np.asarray(im.convert("1")), pixels), name
    # The run goes on where it stopped.
    again = bulk(src, "--to", "png", "--out", out, "--workers", "2")
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.startswith(f"norv.bulk: {total} files: {total - len(outputs)} "
                                   f"converted, {len(outputs)} already complete, 0 failed")


@pytest.mark.parametrize("palette", [(norv.WHITE, norv.BLACK), ((255, 250, 205), (0, 0, 128)),
                                     ((0, 0, 128), (255, 250, 205))])
def test_png_is_the_converters_picture(cluster, tmp_path: Path, charts, palette) -> None:
    # The PNG written as the rows come, in both row orders and with colours
    # other than black and white, shows what norv's PNG shows, dpi included.
    src = tmp_path / "src"
    src.mkdir()
    page = charts[4][:, :1723]  # a width that leaves pad bits in the last byte
    norv.encode(page, src / "top.qxr", dpi=(200, 100), palette=palette)
    norv.encode(page[::-1], src / "bottom.qxr", dpi=(200, 100), orientation=4, palette=palette)
    done = bulk(src, "--to", "png", "--out", tmp_path / "out", "--scheduler",
                cluster.scheduler_address)
    assert done.returncode == 0, done.stdout + done.stderr
    for name in ("top", "bottom"):
        check = subprocess.run(["pngcheck", "-q", tmp_path / "out" / f"{name}.png"],
                               capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        norv_tool("decode", src / f"{name}.qxr", tmp_path / "norv.png")
        with Image.open(tmp_path / "out" / f"{name}.png") as ours, \
                Image.open(tmp_path / "norv.png") as norvs:
            assert ours.size == norvs.size == (1723, page.shape[0])
            assert ours.convert("RGB").tobytes() == norvs.convert("RGB").tobytes(), name
            assert ours.info["dpi"] == pytest.approx(norvs.info["dpi"], abs=0.01)


@pytest.mark.parametrize("to,source,reason", [
    ("pbm", "ccitt1.qxr", "write error: File too large"),
    ("png", "ccitt1.qxr", "write error: File too large"),
    ("tiff", "ccitt1.qxr", "write error: File too large"),
    ("qxr", "ccitt1.pbm", "write error"),  # the converter's encoder says no more
    ("pdf", "ccitt1.qxr", "write error: File too large"),
])
def test_a_write_that_fails_leaves_the_older_output(tmp_path: Path, to: str, source: str,
                                                    reason: str) -> None:
    # Writes fail past 1 KiB (as on a full disk): the conversion fails with
    # the reason, its temporary file goes, and the older output stays.
    src = (CHARTS if source.endswith(".pbm") else REFERENCE) / source
    output = tmp_path / f"page.{to}"
    output.write_bytes(b"an older output\n")
    os.utime(output, ns=(0, 0))
    status = convert_in_a_worker(src, output, to, file_limit=1024)
    assert status.split("\n")[0].startswith(f"failed: {reason}"), status
    assert files_under(tmp_path) == {output.name}
    assert output.read_bytes() == b"an older output\n"
