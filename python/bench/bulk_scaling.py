# SPDX-License-Identifier: Apache-2.0
"""norv.bulk's throughput in pages per second on 1, 2, 4 and all local
workers (a LocalCluster of that many processes, started by norv.bulk).

    BUILD=build-all/x86_64
    $BUILD/python-env/venv/bin/python python/bench/bulk_scaling.py $BUILD/bin [PAGES] [FORMAT...]

PAGES 300-dpi pages (default 120) are made with norv_make_page and the norv
converter, then converted to each FORMAT (default pbm png tiff) once per
worker count. The rate is norv.bulk's own: pages over the time from the
first file handed to the workers to the last result, so the cluster's start
(a second or two) is left out; the wall time of the whole command is given
beside it.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WIDTH, HEIGHT = 2480, 3508


def main() -> None:
    bin_dir = Path(sys.argv[1])
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    formats = sys.argv[3:] or ["pbm", "png", "tiff"]
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, 2, 4, cores})
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "src"
        scratch = Path(tmp) / "pbm"
        scratch.mkdir()
        for i in range(pages):
            with open(scratch / f"page{i:03d}.pbm", "wb") as out:
                subprocess.run([str(bin_dir / "norv_make_page"), str(WIDTH), str(HEIGHT),
                                str(i + 1)], stdout=out, check=True)
        for i in range(0, pages, 40):
            (src / f"box{i // 40}").mkdir(parents=True)
            names = [str(scratch / f"page{j:03d}.pbm") for j in range(i, min(i + 40, pages))]
            subprocess.run([str(bin_dir / "norv"), "-q", "encode", "-j", "6", "--out-dir",
                            str(src / f"box{i // 40}"), *names], check=True)
        shutil.rmtree(scratch)
        print(f"{pages} pages of {WIDTH} x {HEIGHT}, {cores} cores\n")
        print("| to | workers | pages/s | speed-up | wall s |\n|---|---:|---:|---:|---:|")
        for to in formats:
            base = None
            for n in counts:
                out = Path(tmp) / f"out-{to}-{n}"
                t = time.monotonic()
                done = subprocess.run([sys.executable, "-m", "norv.bulk", "-q", str(src), "--to",
                                       to, "--out", str(out), "--workers", str(n),
                                       "--converter", str(bin_dir / "norv")],
                                      check=True, capture_output=True, text=True).stdout
                wall = time.monotonic() - t
                rate = float(re.search(r"\(([\d.]+) pages/s\)", done).group(1))
                base = base or rate
                print(f"| {to} | {n} | {rate:.1f} | {rate / base:.2f} | {wall:.1f} |")
                shutil.rmtree(out)


if __name__ == "__main__":
    main()
