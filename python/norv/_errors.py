# SPDX-License-Identifier: Apache-2.0
"""The exceptions of norv: one class for each of libnorv's statuses, in groups.

Every exception is a :class:`norv.Error`; ``status`` is libnorv's status,
``message`` libnorv's own sentence for it (``norv_strerror``, and after it
what libnorv says more: the system's reason a file failed, the size and the
limit of a limit), and ``str()`` says which file or object met it before
that sentence. An argument that the module refuses before libnorv sees it is
an :class:`ArgumentError` whose ``message`` names the argument and its range.

A file that libnorv could not open, create, read or write has the
:class:`OSError` of the system's errno as the ``__cause__``, of the subclass
Python gives that errno (:class:`FileNotFoundError`, :class:`PermissionError`,
:class:`IsADirectoryError`...), with the file's name. Only an ``Exception``
that a file object or a row generator raises becomes the ``__cause__``
otherwise; KeyboardInterrupt, SystemExit and the other BaseExceptions come
out unchanged.
"""

from __future__ import annotations

import enum
import os
from typing import Any, Dict, Optional, Tuple, Type


class Status(enum.IntEnum):
    """libnorv's statuses (``norv_status``)."""

    OK = 0
    ARGUMENT = 1
    STATE = 2
    NO_MEMORY = 3
    NOT_NORV = 4
    HEADER_TRUNCATED = 5
    BODY_TRUNCATED = 6
    READ = 7
    WRITE = 8
    OPEN = 9
    CREATE = 10
    WIDTH_LIMIT = 11
    HEIGHT_LIMIT = 12
    PIXEL_LIMIT = 13


class Error(Exception):
    """A failure that libnorv reported."""

    status: Status
    message: str
    name: str

    def __init__(self, status: int, message: str, name: str = "") -> None:
        self.status = Status(status)
        self.message = message
        self.name = name
        super().__init__(f"{name}: {message}" if name else message)


class ArgumentError(Error, ValueError):
    """A field out of range or a buffer too short (NORV_ERR_ARGUMENT); when
    the module checked it, ``message`` says which and what it may be."""


class StateError(Error):
    """A call out of its order, e.g. more rows than the height (NORV_ERR_STATE)."""


class OutOfMemoryError(Error, MemoryError):
    """The allocator gave no block (NORV_ERR_NO_MEMORY)."""


class FormatError(Error):
    """The input is not a whole file of this format."""


class NotNorvError(FormatError):
    """The input begins with neither header magic (NORV_ERR_NOT_NORV)."""


class TruncatedError(FormatError):
    """The input ends too early."""


class HeaderTruncatedError(TruncatedError):
    """The input ends inside the header (NORV_ERR_HEADER_TRUNCATED)."""


class BodyTruncatedError(TruncatedError):
    """The input ends before the last row (NORV_ERR_BODY_TRUNCATED)."""


class FileError(Error):
    """Reading or writing the file or file object failed; a file object's own
    exception, if it raised one, is the ``__cause__``."""


class ReadError(FileError):
    """NORV_ERR_READ."""


class WriteError(FileError):
    """NORV_ERR_WRITE."""


class OpenError(FileError):
    """The file to read cannot be opened (NORV_ERR_OPEN)."""


class CreateError(FileError):
    """The file to write cannot be created (NORV_ERR_CREATE)."""


class LimitError(Error):
    """The image is larger than a decoder limit; ``info`` is what its header says."""

    info: Any  # norv.Info

    def __init__(self, status: int, message: str, name: str = "", info: Any = None) -> None:
        super().__init__(status, message, name)
        self.info = info


class WidthLimitError(LimitError):
    """NORV_ERR_WIDTH_LIMIT."""


class HeightLimitError(LimitError):
    """NORV_ERR_HEIGHT_LIMIT."""


class PixelLimitError(LimitError):
    """NORV_ERR_PIXEL_LIMIT."""


_CLASSES: Dict[Status, Type[Error]] = {
    Status.ARGUMENT: ArgumentError,
    Status.STATE: StateError,
    Status.NO_MEMORY: OutOfMemoryError,
    Status.NOT_NORV: NotNorvError,
    Status.HEADER_TRUNCATED: HeaderTruncatedError,
    Status.BODY_TRUNCATED: BodyTruncatedError,
    Status.READ: ReadError,
    Status.WRITE: WriteError,
    Status.OPEN: OpenError,
    Status.CREATE: CreateError,
    Status.WIDTH_LIMIT: WidthLimitError,
    Status.HEIGHT_LIMIT: HeightLimitError,
    Status.PIXEL_LIMIT: PixelLimitError,
}


def error_for(status: int, name: str, cause: Optional[BaseException] = None,
              info: Optional[Tuple[Any, ...]] = None, message: Optional[str] = None,
              os_error: int = 0) -> Error:
    """The exception for a status, with libnorv's message (its strerror when
    None) and the errno of a file's failure; the extension raises what this
    returns."""
    from . import _norv
    from ._info import Info

    cls = _CLASSES.get(Status(status), Error)
    if message is None:
        message = _norv.strerror(status)
    if cause is None and os_error:
        # OSError picks its subclass from the errno.
        cause = OSError(os_error, os.strerror(os_error), name) if name else \
            OSError(os_error, os.strerror(os_error))
    if issubclass(cls, LimitError):
        error: Error = cls(status, message, name, Info._from_tuple(info) if info else None)
    else:
        error = cls(status, message, name)
    error.__cause__ = cause
    return error
