# SPDX-License-Identifier: Apache-2.0
"""What the suites share: where the test data and the build's programs are, and
PBM read and written here, by a reader independent of the package's."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest


def _dir(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.exit(f"{variable} is not set: run the suites from ctest", returncode=2)
    return Path(value)


CHARTS = _dir("NORV_CHARTS_DIR")        # ccitt1.pbm ... ccitt8.pbm, made at configure time
TEST_DATA = _dir("NORV_TEST_DATA")      # tests/data: the reference .qxr files
BIN = _dir("NORV_BIN_DIR")              # the build's norv and norv_make_page
REFERENCE = TEST_DATA / "reference"
CHART_NUMBERS = range(1, 9)


def read_pbm(path: Path) -> np.ndarray:
    """A raw PBM (P4) as a bool array, True for black."""
    data = path.read_bytes()
    assert data[:2] == b"P4", path
    fields: list[int] = []
    i = 2
    while len(fields) < 2:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            i = data.index(b"\n", i) + 1
            continue
        j = i
        while data[j:j + 1].isdigit():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    width, height = fields
    stride = (width + 7) // 8
    rows = np.frombuffer(data, np.uint8, height * stride, i + 1).reshape(height, stride)
    return np.unpackbits(rows, axis=1, count=width).astype(bool)


def write_pbm(path: Path, pixels: np.ndarray) -> None:
    height, width = pixels.shape
    path.write_bytes(b"P4\n%d %d\n" % (width, height) + np.packbits(pixels, axis=1).tobytes())


def norv_tool(*args: str | os.PathLike[str]) -> None:
    """Runs the build's converter, which must succeed."""
    subprocess.run([str(BIN / "norv"), "-q", *map(str, args)], check=True)


def make_page(path: Path, width: int, height: int, seed: int) -> None:
    """A synthetic scanned page (lines of glyph-like marks) as raw PBM."""
    with open(path, "wb") as out:
        subprocess.run([str(BIN / "norv_make_page"), str(width), str(height), str(seed)],
                       stdout=out, check=True)


@pytest.fixture(scope="session")
def charts() -> dict[int, np.ndarray]:
    return {n: read_pbm(CHARTS / f"ccitt{n}.pbm") for n in CHART_NUMBERS}
