"""Bulk conversion of an archive, on the local cores or a Dask cluster:

    python3 -m norv.bulk SRC... --to qxr|pbm|png|tiff --out DIR
                         [--scheduler tcp://HOST:PORT | --workers N]

Each SRC is a file or a directory. The files under a directory keep their
place below it: SRC/a/b.qxr becomes DIR/a/b.pbm; a file given by name goes
to DIR/NAME.ext. In a directory, the inputs are the *.qxr files for --to
pbm, png or tiff, and the *.pbm, *.png, *.tif and *.tiff files for --to qxr;
other files are counted and left alone. An output that exists and is not
older than its input is complete, and is skipped (--force converts again).

The conversions run in the workers of a Dask cluster through the norv
module: by default a cluster of one process per local core, started and
stopped for the run; with --scheduler, the workers of a running cluster,
which must reach SRC and DIR by the same paths as this machine (a shared
file system). Each output is written to a temporary file beside it and
renamed into place: an output is whole or absent, whatever fails or is
killed. A worker that dies takes its files with it to another worker.

A progress line on a terminal (not with --quiet), then a summary; exit
status 0 when every file was converted or complete, 1 when any failed, 2 for
a wrong command line.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import time
import uuid
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

from norv._convert import (DECODE_INPUTS, ENCODE_INPUTS, EXTENSION, FORMATS, TEMP_SUFFIX, Job,
                           Result, convert, temp_name, up_to_date)

# Files handed to the scheduler ahead of the results: enough to keep every
# worker busy, few enough that an archive of millions costs little memory.
IN_FLIGHT_PER_WORKER = 8
MIN_IN_FLIGHT = 64


def _threshold(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 256:
        raise argparse.ArgumentTypeError("takes a number from 0 to 256")
    return value


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="python3 -m norv.bulk", description="Convert files and trees of files to or from "
        "the Norv Proprietary format, on the local cores or a Dask cluster.",
        epilog="Formats: qxr (from PBM, PNG and TIFF), pbm, png, tiff, pdf (from .qxr; pdf "
        "through the norv converter, a PDF of one page each).")
    p.add_argument("sources", nargs="+", metavar="SRC", help="a file, or a directory to walk")
    p.add_argument("--to", required=True, choices=FORMATS, help="the output format")
    p.add_argument("--out", required=True, metavar="DIR", help="where the outputs go")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                       help="the scheduler of a running Dask cluster")
    where.add_argument("--workers", type=int, metavar="N",
                       help="local worker processes (default: one per core)")
    p.add_argument("--threshold", type=_threshold, metavar="N",
                   help="--to qxr: a grey or colour pixel is black when its grey (0-255) is "
                   "below N; without it, such an image must have at most two colours")
    p.add_argument("--converter", metavar="PATH",
                   help="--to pdf: the norv converter, at a path the workers reach "
                   "(default: norv on PATH)")
    p.add_argument("--force", action="store_true", help="convert complete outputs again")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    args = p.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        p.error("--workers takes a number from 1")
    return args


class Plan:
    """The jobs of a run, the outputs already complete and the files left out."""

    def __init__(self) -> None:
        self.jobs: List[Job] = []
        self.complete: List[Job] = []
        self.clashes: List[Result] = []
        self.ignored = 0


def _walk(root: Path, exclude: Path) -> Iterator[Path]:
    for directory, subdirs, files in os.walk(root):
        here = Path(directory)
        subdirs[:] = sorted(d for d in subdirs if (here / d).resolve() != exclude)
        for name in sorted(files):
            yield here / name


def make_plan(sources: Sequence[str], to: str, out: Path, run: str,
              threshold: Optional[int], force: bool, converter: Optional[str] = None) -> Plan:
    plan = Plan()
    inputs = ENCODE_INPUTS if to == "qxr" else DECODE_INPUTS
    out = out.resolve()
    owners: Dict[str, str] = {}

    def add(source: Path, relative: Path) -> None:
        output = str(out / relative.with_suffix(EXTENSION[to]))
        job = Job(str(source.resolve()), output, to, run, threshold, force, converter)
        if output in owners:
            plan.clashes.append(Result(job, "failed", message=f"{owners[output]} makes the same "
                                       f"output {output}"))
            return
        owners[output] = job.source
        if not force and up_to_date(job) is not None:
            plan.complete.append(job)
        else:
            plan.jobs.append(job)

    for s in sources:
        src = Path(s)
        if src.is_dir():
            for f in _walk(src, out):
                if f.suffix.lower() in inputs and not f.name.startswith("."):
                    add(f, f.relative_to(src))
                else:
                    plan.ignored += 1
        else:
            add(src, Path(src.name))  # a missing file fails in its worker, with the reason
    return plan


class Progress:
    """One line on a terminal, redrawn at most a few times a second."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.enabled = total, enabled and sys.stderr.isatty()
        self.done = self.failed = self.pages = 0
        self.start = time.monotonic()
        self._drawn = 0.0

    def add(self, result: Result) -> None:
        self.done += 1
        self.pages += result.pages
        self.failed += result.status == "failed"
        now = time.monotonic()
        if self.enabled and (now - self._drawn > 0.2 or self.done == self.total):
            self._drawn = now
            width = 30
            filled = width * self.done // max(1, self.total)
            rate = self.pages / max(1e-9, now - self.start)
            sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/"
                             f"{self.total} files, {rate:.1f} pages/s"
                             + (f", {self.failed} failed" if self.failed else "") + "\x1b[K")
            sys.stderr.flush()

    def end(self) -> None:
        if self.enabled and self._drawn:
            sys.stderr.write("\n")


def run_jobs(client, jobs: List[Job], progress: Progress) -> List[Result]:
    """Runs the jobs on the cluster, a bounded number at a time."""
    from distributed import as_completed

    workers = max(1, len(client.scheduler_info().get("workers", {})))
    window = max(MIN_IN_FLIGHT, IN_FLIGHT_PER_WORKER * workers)
    waiting = iter(jobs)
    job_of = {}

    def submit(job: Job):
        f = client.submit(convert, job, pure=False)
        job_of[f.key] = job
        return f

    results: List[Result] = []
    first = [submit(j) for _, j in zip(range(window), waiting)]
    # Results come gathered in batches: fetching each alone would cost a round
    # trip to a worker per file.
    pending = as_completed(first, with_results=True, raise_errors=False)
    for future, outcome in pending:
        job = job_of.pop(future.key)
        if isinstance(outcome, Result):
            result = outcome
        else:  # the task itself failed: the worker could not run it, or kept dying
            result = Result(job, "failed", message=f"{type(outcome).__name__}: {outcome}")
        future.release()
        results.append(result)
        progress.add(result)
        following = next(waiting, None)
        if following is not None:
            pending.add(submit(following))
    return results


def remove_stale_temps(jobs: List[Job], run: str) -> None:
    """Removes what the run's killed workers left: temporary files of this
    run (no other run's) beside its outputs."""
    for directory in sorted({os.path.dirname(j.output) for j in jobs}):
        try:
            names = os.listdir(directory)
        except OSError:
            continue
        for name in names:
            if name.startswith(".") and f".norv-{run}-" in name and name.endswith(TEMP_SUFFIX):
                try:
                    os.remove(os.path.join(directory, name))
                except OSError:
                    pass


def summary(plan: Plan, results: List[Result], seconds: float, workers: int) -> Tuple[str, int]:
    # A job planned because its output was missing, whose worker found it
    # there, was converted in this run by a worker that died before telling
    # (or by a run beside this one): converted all the same.
    converted = [r for r in results if r.status in ("converted", "up to date")]
    failed = [r for r in results if r.status == "failed"] + plan.clashes
    complete = len(plan.complete)
    pages = sum(r.pages for r in converted)
    total = len(results) + len(plan.complete) + len(plan.clashes)
    lines = [f"norv.bulk: {total} files: {len(converted)} converted, {complete} already "
             f"complete, {len(failed)} failed"
             + (f"; {plan.ignored} other files left alone" if plan.ignored else "")]
    if converted:
        lines.append(f"{pages} pages in {seconds:.1f} s ({pages / max(seconds, 1e-9):.1f} pages/s) "
                     f"on {workers} workers")
    for r in sorted(failed, key=lambda r: r.job.source):
        lines.append(f"failed: {r.job.source}: {r.message}")
    return "\n".join(lines), (1 if failed else 0)


def _cluster(args: argparse.Namespace):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cluster = LocalCluster(n_workers=args.workers or cores or 1, threads_per_worker=1,
                           processes=True, host="127.0.0.1", dashboard_address=None)
    return Client(cluster), cluster


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    out = Path(args.out)
    run = uuid.uuid4().hex[:12]
    converter = args.converter or shutil.which("norv")
    if converter:
        converter = os.path.abspath(converter)
    plan = make_plan(args.sources, args.to, out, run, args.threshold, args.force, converter)
    results: List[Result] = []
    seconds = 0.0
    workers = 0
    if plan.jobs:
        out.mkdir(parents=True, exist_ok=True)
        client, cluster = _cluster(args)
        try:
            workers = len(client.scheduler_info().get("workers", {}))
            start = time.monotonic()  # pages per second of the workers, not of their start
            progress = Progress(len(plan.jobs), not args.quiet)
            try:
                results = run_jobs(client, plan.jobs, progress)
                seconds = time.monotonic() - start
            finally:
                progress.end()
                remove_stale_temps(plan.jobs, run)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    text, status = summary(plan, results, seconds, workers)
    print(text)
    return status


if __name__ == "__main__":
    sys.exit(main())
