# SPDX-License-Identifier: Apache-2.0
"""norv.decode against the C API on the same 300-dpi page, and 8 threads
decoding (and encoding) 8 pages against one thread doing the same.

    BUILD=build-all/x86_64
    $BUILD/python-env/venv/bin/python python/bench/decode_speed.py $BUILD/bin

(the interpreter of the venv that python.install makes, or any with norv).
Prints a table of medians in milliseconds.
"""

import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import norv

WIDTH, HEIGHT = 2480, 3508  # A4 at 300 dpi
RUNS = 21


def median_ms(f, runs=RUNS):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times)


def page(bin_dir: Path, seed: int, where: Path) -> bytes:
    pbm = where / f"page{seed}.pbm"
    with open(pbm, "wb") as out:
        subprocess.run([str(bin_dir / "norv_make_page"), str(WIDTH), str(HEIGHT), str(seed)],
                       stdout=out, check=True)
    qxr = where / f"page{seed}.qxr"
    subprocess.run([str(bin_dir / "norv"), "-q", "encode", str(pbm), str(qxr)], check=True)
    return qxr.read_bytes()


def in_threads(work, items, threads, repeat=10):
    """Each page `repeat` times, the pages shared out over the threads."""
    chunks = [items[i::threads] for i in range(threads)]
    def run(chunk):
        for _ in range(repeat):
            for item in chunk:
                work(item)
    pool = [threading.Thread(target=run, args=(c,)) for c in chunks]
    for t in pool:
        t.start()
    for t in pool:
        t.join()


def main() -> None:
    bin_dir = Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        where = Path(tmp)
        pages = [page(bin_dir, seed, where) for seed in range(1, 9)]
        data = pages[0]
        # Warm up: the processor's clock, the allocator, the caches.
        warm = time.perf_counter()
        while time.perf_counter() - warm < 2:
            norv.decode(data, packed=True)
        c = subprocess.run([str(bin_dir / "norv_py_decode_timing"), str(where / "page1.qxr"),
                            str(RUNS)], check=True, capture_output=True, text=True).stdout
        c_ms = float(c.split("median ")[1].split(" ms")[0])
        path = where / "page1.qxr"
        rows = [
            ("C API, norv_decode_memory (packed)", c_ms),
            ("norv.decode(bytes, packed=True)", median_ms(lambda: norv.decode(data, packed=True))),
            ("norv.decode(path, packed=True)", median_ms(lambda: norv.decode(path, packed=True))),
            ("norv.decode(bytes) (bool)", median_ms(lambda: norv.decode(data))),
            ("norv.iter_rows(bytes, packed=True)",
             median_ms(lambda: sum(1 for _ in norv.iter_rows(data, packed=True)))),
        ]
        print(f"page {WIDTH} x {HEIGHT}, {len(data)} bytes; medians of {RUNS} runs\n")
        print("| decode | ms | / C API |\n|---|---:|---:|")
        for name, ms in rows:
            print(f"| {name} | {ms:.2f} | {ms / c_ms:.2f} |")

        pixels = [norv.decode(p)[0] for p in pages]
        print("\n| 8 pages, each 10 times | 1 thread ms | 8 threads ms | speed-up |\n"
              "|---|---:|---:|---:|")
        for name, work, items in [
            ("norv.decode(bytes, packed=True)", lambda d: norv.decode(d, packed=True), pages),
            ("norv.decode(bytes) (bool)", norv.decode, pages),
            ("norv.encode(bool array)", norv.encode, pixels),
        ]:
            one = median_ms(lambda: in_threads(work, items, 1), 5)
            eight = median_ms(lambda: in_threads(work, items, 8), 5)
            print(f"| {name} | {one:.1f} | {eight:.1f} | {one / eight:.2f} |")


if __name__ == "__main__":
    main()
