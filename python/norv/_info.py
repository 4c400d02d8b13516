# SPDX-License-Identifier: Apache-2.0
"""What a header says: norv.Info."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Literal, Tuple

Colour = Tuple[int, int, int]

WHITE: Colour = (255, 255, 255)
BLACK: Colour = (0, 0, 0)


def _luma(c: Colour) -> int:
    # Integer ITU-R 601 weights, as Pillow's convert("L") uses.
    return c[0] * 299 + c[1] * 587 + c[2] * 114


@dataclass(frozen=True)
class Info:
    """The fields of a header.

    Rows are in the order the file stores them: with ``orientation`` 1 the
    first row is the top of the picture, with 4 its bottom. ``palette[0]`` is
    the colour of a 0-bit, ``palette[1]`` that of a 1-bit.
    """

    width: int
    height: int
    dpi: Tuple[int, int]
    orientation: int
    palette: Tuple[Colour, Colour]
    header_kind: Literal["short", "long"]
    bits_per_pixel: int = 1

    @property
    def one_is_dark(self) -> bool:
        """Whether the 1-bit is the darker colour (ties count as dark), as in a
        file that stores black as 1; False when the palette is the other way
        round."""
        return _luma(self.palette[1]) <= _luma(self.palette[0])

    @classmethod
    def _from_tuple(cls, t: Tuple[Any, ...]) -> "Info":
        width, height, xres, yres, orientation, palette, bpp, kind = t
        zero, one = palette
        return cls(width, height, (xres, yres), orientation,
                   ((zero[0], zero[1], zero[2]), (one[0], one[1], one[2])), kind, bpp)
