# SPDX-License-Identifier: Apache-2.0
"""The package's types: the extension's stub against the module itself
(mypy's stubtest), the package under mypy, and a program using the public
API under mypy --strict."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import norv

HERE = Path(__file__).parent
PACKAGE = Path(norv.__file__).parent


def mypy(tmp_path: Path, module: str, *args: str) -> subprocess.CompletedProcess[str]:
    # Run in tmp_path, where mypy's cache goes.
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                          cwd=tmp_path)


def test_the_stub_matches_the_extension(tmp_path: Path) -> None:
    done = mypy(tmp_path, "mypy.stubtest", "norv._norv", "--allowlist",
                str(HERE / "stubtest-allowlist.txt"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_package_type_checks(tmp_path: Path) -> None:
    done = mypy(tmp_path, "mypy", str(PACKAGE))
    assert done.returncode == 0, done.stdout + done.stderr
    public = [str(PACKAGE / f) for f in ("__init__.py", "_errors.py", "_info.py")]
    done = mypy(tmp_path, "mypy", "--strict", *public)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_user_program_gets_the_right_types(tmp_path: Path) -> None:
    done = mypy(tmp_path, "mypy", "--strict", str(HERE / "typing_user.py"))
    assert done.returncode == 0, done.stdout + done.stderr
