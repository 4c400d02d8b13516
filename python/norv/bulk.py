# SPDX-License-Identifier: Apache-2.0
"""Bulk conversion of an archive, on the local cores or a Dask cluster:

    python3 -m norv.bulk SRC... --to qxr|pbm|png|tiff|pdf --out DIR
                         [--scheduler tcp://HOST:PORT | --workers N]

Each SRC is a file or a directory. The files under a directory keep their
place below it: SRC/a/b.qxr becomes DIR/a/b.pbm; a file given by name goes
to DIR/NAME.ext. In a directory, the inputs are the *.qxr files for --to
pbm, png, tiff or pdf, and the *.pbm, *.png, *.tif, *.tiff and *.pdf files for
--to qxr; other files are counted and left alone. An output that exists and is not
older than its input is complete, and is skipped (--force converts again).
Inputs are regular files (or symbolic links to them): a FIFO, device or
socket with an input's name, and a link to a directory, are reported as
skipped, with the reason; a directory or file that cannot be read, and a
link to nothing (named by the link), are reported as failed.

The conversions are the norv converter's, run by the workers of a Dask
cluster (so the outputs are its bytes): by default a cluster of one process per local core, started and
stopped for the run; with --scheduler, the workers of a running cluster,
which must reach SRC and DIR by the same paths as this machine (a shared
file system). Each output is written to a temporary file beside it and
renamed into place: an output is whole or absent, whatever fails or is
killed, and a failure leaves what was there as it was. A worker that dies
takes its files with it to another worker; a file it had written before it
died is found complete there, and counted as converted. A run holds a lock in DIR while
it goes (.norv-bulk-RUN.lock); the temporary files of a run that holds none
(killed, say) are removed by the next run over the same outputs.

Ctrl-C (SIGINT) stops the run: the files not yet converted are given up,
outputs are whole or absent, and the exit status is 130.

A setup failure (no converter, a scheduler not reached, a worker that cannot
run the converter) is reported once, before any file is given out, with exit
status 3.

A progress line on a terminal (not with --quiet), then a summary; exit
status 0 when every file was converted, complete or skipped, 1 when any
failed, 2 for a wrong command line, 3 when the run could not start, 130 when
interrupted.
"""

from __future__ import annotations

import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import norv
from norv._convert import (DECODE_INPUTS, ENCODE_INPUTS, EXTENSION, FORMATS, TEMP_SUFFIX, Job,
                           Result, convert, converter_problem, not_regular, up_to_date)

# Files handed to the scheduler ahead of the results: enough to keep every
# worker busy, few enough that an archive of millions costs little memory.
IN_FLIGHT_PER_WORKER = 8
MIN_IN_FLIGHT = 64
SETUP_FAILED = 3   # nothing was converted: the run could not start
INTERRUPTED = 130  # as a shell reports a command stopped by SIGINT
# How long a run waits to reach a scheduler, and for it to have a worker.
CONNECT_SECONDS = 10

# The names only bulk gives its files: a run's lock in DIR, and a temporary
# directory beside an output (temp_name, then mkdtemp's 8 characters).
LOCK = re.compile(r"\.norv-bulk-([0-9a-f]{12})\.lock")
TEMP = re.compile(r"\..+\.norv-([0-9a-f]{12})-[a-z0-9_]{8}" + re.escape(TEMP_SUFFIX))


def _threshold(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 256:
        raise argparse.ArgumentTypeError("takes a number from 0 to 256")
    return value


def _max_pixels(text: str) -> str:
    if text != "none" and not (text.isdigit() and int(text) >= 1):
        raise argparse.ArgumentTypeError("takes a number of pixels from 1, or none")
    return text


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="python3 -m norv.bulk", description="Convert files and trees of files to or from "
        "the Norv Proprietary format, on the local cores or a Dask cluster.",
        epilog="Formats: qxr (from PBM, PNG, TIFF and PDF), pbm, png, tiff, pdf (from .qxr, "
        "a PDF of one page each). Every conversion is the norv converter's, run in the "
        "workers.")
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
                   help="the norv converter, at a path the workers reach (default: norv "
                   "on PATH)")
    p.add_argument("--max-pixels", type=_max_pixels, metavar="N|none",
                   help="refuse an image of more than N pixels (width x height), as the "
                   "converter's option; default: the converter's")
    p.add_argument("--force", action="store_true", help="convert complete outputs again")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    p.add_argument("-V", "--version", action="version", version=f"norv.bulk {norv.__version__}")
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
        self.unreadable: List[Result] = []  # directories and files that cannot be read
        self.skipped: List[Result] = []     # not regular files, with the reason
        self.ignored = 0


def _walk(root: Path, exclude: Path, plan: Plan) -> Iterator[Path]:
    def unreadable(e: OSError) -> None:
        plan.unreadable.append(_noted(e.filename, "failed",
                                      f"cannot read the directory: {e.strerror}"))

    for directory, subdirs, files in os.walk(root, onerror=unreadable):
        here = Path(directory)
        kept = []
        for d in sorted(subdirs):
            if (here / d).is_symlink():  # os.walk does not follow them
                plan.skipped.append(_noted(str(here / d), "skipped",
                                           "a symbolic link to a directory, not followed"))
            elif (here / d).resolve() != exclude:
                kept.append(d)
        subdirs[:] = kept
        for name in sorted(files):
            yield here / name


def _noted(path: str, status: str, message: str) -> Result:
    """A file or directory reported without a job: failed or skipped."""
    return Result(Job(os.path.abspath(path), "", "", ""), status, message=message)


def _input_problem(path: Path) -> Optional[Result]:
    """Why path is not an input (failed or skipped), or None for a regular file."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        if path.is_symlink():
            return _noted(str(path), "failed", f"a symbolic link to {os.readlink(path)}, "
                                               f"which cannot be opened: {e.strerror}")
        return _noted(str(path), "failed", f"cannot open the file: {e.strerror}")
    why = not_regular(mode)
    return None if why is None else _noted(str(path), "skipped", why)


def make_plan(sources: Sequence[str], to: str, out: Path, run: str,
              threshold: Optional[int], force: bool, converter: Optional[str] = None,
              max_pixels: Optional[str] = None) -> Plan:
    plan = Plan()
    inputs = ENCODE_INPUTS if to == "qxr" else DECODE_INPUTS
    out = out.resolve()
    owners: Dict[str, str] = {}

    def add(source: Path, relative: Path) -> None:
        problem = _input_problem(source)
        if problem is not None:
            (plan.skipped if problem.status == "skipped" else plan.unreadable).append(problem)
            return
        output = str(out / relative.with_suffix(EXTENSION[to]))
        # A link is the input by its own name: its target may be anywhere.
        job = Job(os.path.abspath(source), output, to, run, threshold, force, converter,
                  max_pixels)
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
            for f in _walk(src, out, plan):
                if f.suffix.lower() in inputs and not f.name.startswith("."):
                    add(f, f.relative_to(src))
                else:
                    plan.ignored += 1
        else:
            add(src, Path(src.name))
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


def run_jobs(client, jobs: List[Job], progress: Progress, results: List[Result]) -> None:
    """Runs the jobs on the cluster, a bounded number at a time, adding their
    results to `results` as they come. Interrupted, it cancels the futures
    still out before the interrupt goes on."""
    from distributed import as_completed

    workers = max(1, len(client.scheduler_info().get("workers", {})))
    window = max(MIN_IN_FLIGHT, IN_FLIGHT_PER_WORKER * workers)
    waiting = iter(jobs)
    job_of = {}

    def submit(job: Job):
        f = client.submit(convert, job, pure=False)
        job_of[f.key] = job
        return f

    out: List = []
    try:
        out = [submit(j) for _, j in zip(range(window), waiting)]
        # Results come gathered in batches: fetching each alone would cost a
        # round trip to a worker per file.
        pending = as_completed(out, with_results=True, raise_errors=False)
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
                f = submit(following)
                out.append(f)
                pending.add(f)
    except KeyboardInterrupt:
        client.cancel([f for f in out if f.key in job_of])
        raise


def _matching(directory: str, pattern: re.Pattern[str]) -> Iterator[Tuple[str, re.Match[str]]]:
    """(name, match) of the names in a directory that match the pattern whole;
    none when the directory cannot be listed."""
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        m = pattern.fullmatch(name)
        if m:
            yield name, m


def _temps_beside(jobs: List[Job]) -> Iterator[Tuple[str, str]]:
    """(path, run) of the temporary directories of any run beside the jobs' outputs."""
    for directory in sorted({os.path.dirname(j.output) for j in jobs}):
        for name, m in _matching(directory, TEMP):
            yield os.path.join(directory, name), m.group(1)


def _remove(path: str) -> None:
    """Removes a lock, or a temporary directory with what it holds."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    except OSError:
        pass


def remove_stale_temps(jobs: List[Job], run: str) -> None:
    """Removes what the run's killed workers left: temporary directories of
    this run (no other run's) beside its outputs."""
    for path, of in _temps_beside(jobs):
        if of == run:
            _remove(path)


def hold_lock(out: Path, run: str) -> int:
    """The run's lock in out, held (flock) until its descriptor closes. Locked
    under another name and renamed into place, so that no run sees it
    unlocked and takes the run for dead."""
    fd, temp = tempfile.mkstemp(prefix=f".norv-bulk-{run}.", dir=out)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.rename(temp, out / f".norv-bulk-{run}.lock")
    except BaseException:
        os.close(fd)
        _remove(temp)
        raise
    return fd


def release_lock(fd: int, out: Path, run: str) -> None:
    _remove(str(out / f".norv-bulk-{run}.lock"))
    os.close(fd)


def _alive(run: str, directory: str) -> bool:
    """Whether the run holds its lock, in directory or above (its DIR)."""
    here = Path(directory)
    for d in (here, *here.parents):
        try:
            fd = os.open(d / f".norv-bulk-{run}.lock", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        finally:
            os.close(fd)
        return False
    return False


def remove_leftovers(jobs: List[Job], out: Path, run: str) -> None:
    """Removes the temporary directories of runs that died beside the jobs' outputs
    (a run that holds no lock is not going on), and the dead runs' locks."""
    dead = set()
    for path, of in _temps_beside(jobs):
        if of != run and (of in dead or not _alive(of, os.path.dirname(path))):
            dead.add(of)
            _remove(path)
    for name, m in _matching(str(out), LOCK):
        if m.group(1) != run and not _alive(m.group(1), str(out)):
            _remove(str(out / name))


def summary(plan: Plan, results: List[Result], seconds: float, workers: int) -> Tuple[str, int]:
    # A job planned because its output was missing, whose worker found it
    # there, was converted in this run by a worker that died before telling
    # (or by a run beside this one): converted all the same, and said so.
    converted = [r for r in results if r.status in ("converted", "up to date")]
    found = sum(r.status == "up to date" for r in results)
    failed = [r for r in results if r.status == "failed"] + plan.clashes + plan.unreadable
    complete = len(plan.complete)
    pages = sum(r.pages for r in converted)
    total = len(results) + len(plan.complete) + len(plan.clashes) + len(plan.unreadable) + \
        len(plan.skipped)
    lines = [f"norv.bulk: {total} files: {len(converted)} converted, {complete} already "
             f"complete, {len(failed)} failed"
             + (f", {len(plan.skipped)} skipped" if plan.skipped else "")
             + (f"; {plan.ignored} other files left alone" if plan.ignored else "")]
    if converted:
        lines.append(f"{pages} pages in {seconds:.1f} s ({pages / max(seconds, 1e-9):.1f} pages/s) "
                     f"on {workers} workers")
    if found:
        lines.append(f"{found} of the converted found written when their turn came: by a worker "
                     "that died before it reported them (or by another run)")
    for r in sorted(failed + plan.skipped, key=lambda r: (r.status, r.job.source)):
        lines.append(f"{r.status}: {r.job.source}: {r.message}")
    return "\n".join(lines), (1 if failed else 0)


class SetupError(Exception):
    """The run cannot start: said once, and nothing is converted."""


def _reach(address: str) -> None:
    """Fails at once when a tcp:// scheduler's port refuses (the client
    would try again for CONNECT_SECONDS)."""
    m = re.fullmatch(r"tcp://\[?([^\]]*)\]?:(\d+)/?", address)
    if m is None:
        return
    try:
        socket.create_connection((m.group(1), int(m.group(2))), timeout=CONNECT_SECONDS).close()
    except OSError as e:
        raise SetupError(f"cannot reach the scheduler at {address}: "
                         f"{e.strerror or type(e).__name__}") from None


def _cluster(args: argparse.Namespace):
    from distributed import Client, LocalCluster

    if args.scheduler:
        _reach(args.scheduler)
        try:
            client = Client(args.scheduler, timeout=CONNECT_SECONDS)
        except (OSError, ValueError, TimeoutError) as e:
            raise SetupError(f"cannot reach the scheduler: {e}") from None
        try:
            client.wait_for_workers(1, timeout=CONNECT_SECONDS)
        except (OSError, TimeoutError):
            client.close()
            raise SetupError(f"the scheduler at {args.scheduler} has no workers (waited "
                             f"{CONNECT_SECONDS} s)") from None
        return client, None
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    # Ctrl-C reaches the whole process group: the workers start with SIGINT
    # ignored (Python keeps it so, and so do the converters they run), and
    # this process stops them in order. A Ctrl-C in the second or so they
    # take to start is lost.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        cluster = LocalCluster(n_workers=args.workers or cores or 1, threads_per_worker=1,
                               processes=True, host="127.0.0.1", dashboard_address=None)
    finally:
        signal.signal(signal.SIGINT, previous)
    return Client(cluster), cluster


def _converter(args: argparse.Namespace) -> str:
    """The converter's absolute path, checked here when the workers are
    this machine's."""
    converter = args.converter or shutil.which("norv")
    if not converter:
        raise SetupError("the conversions need the norv converter: put it on PATH or give "
                         "--converter PATH")
    converter = os.path.abspath(converter)
    if not args.scheduler:
        problem = converter_problem(converter)
        if problem:
            raise SetupError(problem)
    return converter


def _check_workers(client, converter: str) -> int:
    """The number of workers, once each has run the converter; else the
    reasons of those that cannot, in one SetupError."""
    try:
        problems = client.run(converter_problem, converter)
    except Exception as e:  # a worker without norv installed cannot even take the check
        raise SetupError(f"the workers cannot run norv.bulk: {type(e).__name__}: {e}") from None
    bad = {worker: why for worker, why in problems.items() if why}
    if bad:
        raise SetupError(f"{len(bad)} of {len(problems)} workers cannot run the converter: "
                         + "; ".join(sorted(set(bad.values()))))
    return len(problems)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    results: List[Result] = []
    try:
        return _run(args, results)
    except SetupError as e:
        print(f"norv.bulk: {e}", file=sys.stderr)
        return SETUP_FAILED
    except KeyboardInterrupt:
        done = sum(r.status == "converted" for r in results)
        print(f"norv.bulk: interrupted after {done} files converted; a run again goes on "
              "from there", file=sys.stderr)
        return INTERRUPTED


def _run(args: argparse.Namespace, results: List[Result]) -> int:
    out = Path(args.out)
    run = uuid.uuid4().hex[:12]
    converter = _converter(args)
    plan = make_plan(args.sources, args.to, out, run, args.threshold, args.force, converter,
                     args.max_pixels)
    seconds = 0.0
    workers = 0
    remove_leftovers(plan.jobs + plan.complete, out, run)
    if plan.jobs:
        client, cluster = _cluster(args)
        lock = None
        try:
            workers = _check_workers(client, converter)
            out.mkdir(parents=True, exist_ok=True)
            lock = hold_lock(out, run)
            start = time.monotonic()  # pages per second of the workers, not of their start
            progress = Progress(len(plan.jobs), not args.quiet)
            try:
                run_jobs(client, plan.jobs, progress, results)
                seconds = time.monotonic() - start
            finally:
                progress.end()
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
            if lock is not None:  # once the local workers are gone: none is writing
                remove_stale_temps(plan.jobs, run)
                release_lock(lock, out, run)
    text, status = summary(plan, results, seconds, workers)
    print(text)
    return status


if __name__ == "__main__":
    sys.exit(main())
