"""norv.bulk against a real Dask cluster on this machine: a scheduler and two
worker processes on 127.0.0.1, converting a tree of the CCITT charts and
generated pages. Outputs are held to the norv converter's, byte for byte
where both write the same bytes (PBM, .qxr) and pixel for pixel where the
containers differ (PNG, TIFF)."""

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
from conftest import BIN, CHART_NUMBERS, CHARTS, REFERENCE, make_page, norv_tool, read_pbm

distributed = pytest.importorskip("distributed")

PAGE_SIZE = (1728, 2376)  # A4 at 200 dpi, as a fax machine scans it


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
                          capture_output=True, text=True, cwd=cwd, timeout=300)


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
        if to == "pbm":
            assert (out / name).read_bytes() == theirs.read_bytes(), name
        else:
            with Image.open(out / name) as ours, Image.open(theirs) as norvs:
                assert ours.size == norvs.size, name
                assert ours.convert("RGB").tobytes() == norvs.convert("RGB").tobytes(), name
                assert ours.info["dpi"] == pytest.approx(norvs.info["dpi"], abs=0.01), name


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
    # Without a converter the pages fail, and say why.
    env = dict(os.environ, PATH="/nonexistent")
    lost = subprocess.run([sys.executable, "-m", "norv.bulk", "-q", str(tree / "charts"),
                           "--to", "pdf", "--out", str(tmp_path / "none"), "--scheduler",
                           cluster.scheduler_address], capture_output=True, text=True, env=env,
                          timeout=300)
    assert lost.returncode != 0
    assert "needs the norv converter" in lost.stdout + lost.stderr
    assert not (tmp_path / "none").exists() or files_under(tmp_path / "none") == set()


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
        str(src / "cut.qxr"): "the file ends before its last row",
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
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
                 [REFERENCE, "--out", tmp_path, "--to", "pbm", "--workers", "0"]):
        done = bulk(*args)
        assert done.returncode == 2, args
        assert done.stderr.startswith("usage: python3 -m norv.bulk"), done.stderr
    assert files_under(tmp_path) == set()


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
    # What a worker killed while writing leaves: its run's temporaries go,
    # another run's (still writing, perhaps) stay, and so do the outputs.
    from norv._convert import TEMP_SUFFIX, Job, temp_name
    from norv.bulk import remove_stale_temps

    out = tmp_path / "page.pbm"
    out.write_bytes(b"P4\n1 1\n\0")
    ours = tmp_path / f"{temp_name(str(out), 'a' * 12)}x1y2z3_4{TEMP_SUFFIX}"
    theirs = tmp_path / f"{temp_name(str(out), 'b' * 12)}x1y2z3_4{TEMP_SUFFIX}"
    ours.write_bytes(b"P4\n")
    theirs.write_bytes(b"P4\n")
    remove_stale_temps([Job("/src/page.qxr", str(out), "pbm", "a" * 12)], "a" * 12)
    assert files_under(tmp_path) == {"page.pbm", theirs.name}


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
        f"failed: {src / 'cut.qxr'}: the file ends before its last row",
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
                          capture_output=True, text=True, timeout=seconds)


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


def test_a_page_over_the_budget_is_refused_before_it_decodes(huge_white: Path,
                                                            tmp_path: Path) -> None:
    # TIFF holds the page whole (a byte a pixel in Pillow): over the worker's
    # budget, refused from the header, with what it would take.
    assert convert_in_a_worker(huge_white, tmp_path / "white.tif", "tiff", ADDRESS_SPACE) == (
        "failed: a 65536 x 65536 page takes 5120 MiB to write as TIFF, over a worker's "
        "budget of 512 MiB")
    assert files_under(tmp_path) == set()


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
        env = dict(os.environ, HOME=str(home), TMPDIR=str(home))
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
                            start_new_session=True)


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
    ("pbm", "ccitt1.qxr", "File too large"),
    ("png", "ccitt1.qxr", "File too large"),
    ("tiff", "ccitt1.qxr", "File too large"),
    ("qxr", "ccitt1.pbm", "File too large"),
    ("pdf", "ccitt1.qxr", "write error: File too large"),  # the converter's, to its scratch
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
    assert status.split("\n")[0] == f"failed: {reason}", status
    assert files_under(tmp_path) == {output.name}
    assert output.read_bytes() == b"an older output\n"
