"""norv.bulk against a real Dask cluster on this machine: a scheduler and two
worker processes on 127.0.0.1, converting a tree of the CCITT charts and
generated pages. Outputs are held to the norv converter's, byte for byte
where both write the same bytes (PBM, .qxr) and pixel for pixel where the
containers differ (PNG, TIFF)."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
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
    for to, ext in (("pbm", ".pbm"), ("tiff", ".tif")):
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
