# SPDX-License-Identifier: Apache-2.0
"""A program written against norv's public types; mypy --strict checks it
(it is never run). assert_type fails the check when a type differs."""

import io
import os
from typing import Any, Iterator, assert_type

import numpy as np
import numpy.typing as npt

import norv


def use(data: bytes) -> None:
    info = norv.probe(data)
    assert_type(info, norv.Info)
    assert_type(info.dpi, tuple[int, int])
    assert_type(info.one_is_dark, bool)
    pixels, same = norv.decode(io.BytesIO(data), packed=True, max_pixels=1 << 20)
    assert_type(pixels, npt.NDArray[Any])
    assert_type(same, norv.Info)
    rows = norv.iter_rows("page.qxr")
    assert_type(rows.info, norv.Info)
    for row in rows:
        assert_type(row, npt.NDArray[Any])
    many: Iterator[npt.NDArray[Any]] = rows
    assert_type(next(many), npt.NDArray[Any])
    assert_type(norv.encode(np.zeros((2, 2), bool)), bytes)
    assert_type(norv.encode(pixels, "out.qxr", width=9, dpi=(200, 100)), None)
    assert_type(norv.encode(pixels, io.BytesIO(), width=9), None)
    # Paths in bytes: a destination as it is, a source as an os.PathLike.
    assert_type(norv.encode(pixels, b"caf\xe9.qxr", width=9), None)
    with os.scandir(b".") as entries:
        for entry in entries:
            assert_type(norv.probe(entry), norv.Info)
    try:
        norv.decode(data)
    except norv.LimitError as e:
        assert_type(e.status, norv.Status)
        assert_type(e.message, str)
