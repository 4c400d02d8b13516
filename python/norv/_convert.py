# SPDX-License-Identifier: Apache-2.0
"""One file's conversion, as norv.bulk runs it in a worker: the norv
converter makes the outputs into a temporary directory beside them, and they
are renamed into place only when it succeeded, so that an output either is
whole or is not there (and the pages of an input of several are all there
once the first is).

The converter's rules are the conversion's, and its bytes the outputs': black
is stored as the 1-bit, a two-colour input keeps its colours with the darker
as the 1-bit, a grey or colour one needs a threshold (BT.601 grey of the
stored samples), a resolution is the input's to the nearest dpi (else none);
an input of several pages (a multi-page TIFF, a PDF) gives NAME-001.qxr,
NAME-002.qxr, ... Decoding writes PBM, PNG, TIFF (G4) or a PDF of one page,
dated none so that the same page always gives the same bytes. Its rows
stream, so a worker's memory is bounded by the width as the converter's is,
and its limits (--max-pixels' default) are the run's.

Inputs are regular files only: an input is opened without blocking and
refused unless it is one, and the converter reads that open file (by
/dev/fd), so that a FIFO put there after the walk never stalls a worker.
"""
from __future__ import annotations

import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import BinaryIO, List, Optional

FORMATS = ("qxr", "pbm", "png", "tiff", "pdf")
EXTENSION = {"qxr": ".qxr", "pbm": ".pbm", "png": ".png", "tiff": ".tif", "pdf": ".pdf"}
# What a directory walk takes as inputs, by the output format's direction.
DECODE_INPUTS = (".qxr",)
ENCODE_INPUTS = (".pbm", ".png", ".tif", ".tiff", ".pdf")
TEMP_SUFFIX = ".tmp"
# How long the converter may take to say its version when a run checks it.
CHECK_SECONDS = 10


@dataclass(frozen=True)
class Job:
    source: str          # absolute path
    output: str          # absolute path; NAME.qxr stands for NAME-001.qxr ... too
    to: str              # one of FORMATS
    run: str             # the run's id, in the names of its temporary files
    threshold: Optional[int] = None
    force: bool = False  # convert even when the output is complete
    converter: Optional[str] = None  # the norv converter, on a path workers share
    max_pixels: Optional[str] = None  # the converter's --max-pixels (N or "none"), else its default


@dataclass
class Result:
    job: Job
    status: str          # "converted", "up to date" or "failed"
    pages: int = 0
    message: str = ""
    seconds: float = 0.0
    worker: str = ""
    outputs: List[str] = field(default_factory=list)


def page_outputs(output: str, pages: int) -> List[str]:
    """The files of an input of `pages` pages: NAME.ext, or NAME-001.ext ...
    The first is renamed into place last: when it is there, all are."""
    if pages == 1:
        return [output]
    stem, ext = os.path.splitext(output)
    return [f"{stem}-{i:03d}{ext}" for i in range(1, pages + 1)]


def up_to_date(job: Job) -> Optional[str]:
    """The output that makes the job's work done already, if any: it is a
    file (so it is whole) and is not older than the source."""
    try:
        source_time = os.stat(job.source).st_mtime_ns
    except OSError:
        return None
    candidates = [job.output] + ([page_outputs(job.output, 2)[0]] if job.to == "qxr" else [])
    for out in candidates:
        try:
            st = os.stat(out)
            if stat.S_ISREG(st.st_mode) and st.st_mtime_ns >= source_time:
                return out
        except OSError:
            pass
    return None


def _pages_there(output: str) -> List[str]:
    """NAME-001.ext, NAME-002.ext, ... as far as they go."""
    stem, ext = os.path.splitext(output)
    found: List[str] = []
    while os.path.exists(f"{stem}-{len(found) + 1:03d}{ext}"):
        found.append(f"{stem}-{len(found) + 1:03d}{ext}")
    return found


def temp_name(output: str, run: str) -> str:
    """The prefix of the run's temporary directory for `output`; mkdtemp adds
    8 characters and TEMP_SUFFIX (a pattern only bulk writes)."""
    return f".{os.path.basename(output)}.norv-{run}-"


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device")):
        if test(mode):
            return name
    return "not a regular file"


def not_regular(mode: int) -> Optional[str]:
    """Why a file of this st_mode is not taken as an input, or None."""
    return None if stat.S_ISREG(mode) else f"{_kind(mode)}, not a regular file"


def open_input(path: str) -> BinaryIO:
    """The regular file at path, open for reading. Opened without blocking,
    so that a FIFO put there after the walk is refused, not waited on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise OSError(f"cannot open the file: {e.strerror}") from None
    try:
        why = not_regular(os.fstat(fd).st_mode)
        if why is not None:
            raise ValueError(why)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _refuse_existing(path: str) -> None:
    """An output replaces only a regular file (an older output): a directory,
    device, FIFO or symbolic link there is not the run's to replace."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        kind = "a symbolic link" if stat.S_ISLNK(mode) else _kind(mode)
        raise FileExistsError(f"{path} is {kind}: left as it is")


class _Scratch:
    """A temporary directory beside an output, which the converter fills;
    commit() renames what it holds into place, and close() removes it with
    whatever was not renamed, and nothing else."""

    def __init__(self, output: str, run: str) -> None:
        _refuse_existing(output)  # before any work, as commit() checks again
        self.output = output
        self.path: Optional[str] = tempfile.mkdtemp(prefix=temp_name(output, run),
                                                    suffix=TEMP_SUFFIX,
                                                    dir=os.path.dirname(output))

    def target(self) -> str:
        assert self.path is not None
        return os.path.join(self.path, os.path.basename(self.output))

    def outputs(self) -> List[str]:
        """Where the converter's files go, the first (NAME.ext, NAME-001.ext) first."""
        assert self.path is not None
        return [os.path.join(os.path.dirname(self.output), name)
                for name in sorted(os.listdir(self.path))]

    def commit(self) -> List[str]:
        """Renames the files into place, the first last (the converter has
        flushed each to the disk)."""
        assert self.path is not None
        outputs = self.outputs()
        for output in reversed(outputs):
            _refuse_existing(output)
            os.replace(os.path.join(self.path, os.path.basename(output)), output)
        return outputs

    def close(self) -> None:
        if self.path is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            self.path = None


def _arguments(job: Job, source: str, target: str) -> List[str]:
    """The converter's command line for the job, reading `source` and
    writing `target` (pages beside it)."""
    limit = [] if job.max_pixels is None else ["--max-pixels", job.max_pixels]
    if job.to == "qxr":
        threshold = [] if job.threshold is None else ["--threshold", str(job.threshold)]
        return ["encode", *threshold, *limit, source, target]
    title = os.path.splitext(os.path.basename(job.output))[0]
    document = ["--title", title, "--date", "none"] if job.to == "pdf" else []
    return ["decode", "--to", job.to, *document, *limit, source, target]


def _run_converter(job: Job, scratch: _Scratch) -> None:
    if not job.converter:
        raise RuntimeError("the conversion needs the norv converter: put it on PATH or give "
                           "--converter PATH")
    with open_input(job.source) as f:
        source = f"/dev/fd/{f.fileno()}"
        done = subprocess.run([job.converter, "-q", *_arguments(job, source, scratch.target())],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, pass_fds=(f.fileno(),))
    if done.returncode == 0:
        return
    text = done.stderr.decode(errors="replace").strip()
    # "norv: /dev/fd/N: reason", a line each: the reason, about the output's
    # own name rather than the scratch directory's.
    lines = [line.removeprefix("norv: ").removeprefix(source + ": ") for line in text.splitlines()]
    reason = "; ".join(line for line in lines if line)
    assert scratch.path is not None
    reason = reason.replace(scratch.path, os.path.dirname(job.output))
    if done.returncode < 0:
        reason = f"the converter was killed by signal {-done.returncode}" + \
            (f": {reason}" if reason else "")
    raise RuntimeError(reason or f"the converter exited with {done.returncode}")


def converter_problem(converter: Optional[str]) -> Optional[str]:
    """Why this machine cannot run the converter at that path, or None.
    Run once on every worker before any file goes to them."""
    if not converter:
        return "no norv converter: put it on PATH or give --converter PATH"
    try:
        done = subprocess.run([converter, "--version"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=CHECK_SECONDS)
    except OSError as e:
        return f"cannot run {converter}: {e.strerror}"
    except subprocess.TimeoutExpired:
        return f"{converter} --version did not answer in {CHECK_SECONDS} s"
    if done.returncode != 0 or not done.stdout.startswith(b"norv "):
        return f"{converter} --version did not say a norv version (exit status " \
            f"{done.returncode})"
    return None


def convert(job: Job) -> Result:
    """Converts one file; never raises: a failure is a Result, and leaves no
    output behind and every file that was there before as it was."""
    start = time.perf_counter()
    worker = f"{socket.gethostname()}:{os.getpid()}"
    scratch: Optional[_Scratch] = None
    try:
        done = None if job.force else up_to_date(job)
        if done is not None:
            outputs = [done] if done == job.output else _pages_there(job.output)
            return Result(job, "up to date", pages=len(outputs), outputs=outputs, worker=worker)
        os.makedirs(os.path.dirname(job.output), exist_ok=True)
        scratch = _Scratch(job.output, job.run)
        _run_converter(job, scratch)
        outputs = scratch.commit()
        return Result(job, "converted", pages=len(outputs), outputs=outputs,
                      seconds=time.perf_counter() - start, worker=worker)
    except Exception as e:  # every failure is reported, none stops the run
        reason = str(e) or type(e).__name__
        if isinstance(e, OSError) and e.strerror:  # without "[Errno N] "
            reason = e.strerror + (f": {e.filename!r}" if e.filename is not None else "")
        reason = reason[len(job.source) + 2:] if reason.startswith(job.source + ": ") else reason
        return Result(job, "failed", message=reason, seconds=time.perf_counter() - start,
                      worker=worker)
    finally:  # on an interrupt too
        if scratch is not None:
            scratch.close()
