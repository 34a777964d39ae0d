"""The package's build backend: builds its pure-Python wheel (and source archive) with the
standard library alone.

pip builds a package in an isolated environment that sees none of the system's packages, so a
backend that needs setuptools would have pip download it, which fails on a machine without a
network. This backend needs nothing, so ``pip install ./python`` works offline on any Python
3.9 or later. It reads the name, version, summary and Python requirement from the
``[project]`` table of pyproject.toml and packs the ``quvarion`` directory.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from typing import Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "quvarion"


def _project() -> Dict[str, str]:
    """The plain string fields of the [project] table."""
    fields: Dict[str, str] = {}
    in_project = False
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as file:
        for line in file:
            header = re.match(r"\s*\[([^\]]+)\]", line)
            if header:
                in_project = header.group(1).strip() == "project"
                continue
            field = re.match(r'\s*([A-Za-z-]+)\s*=\s*"([^"]*)"', line)
            if in_project and field:
                fields[field.group(1)] = field.group(2)
    return fields


def _metadata() -> str:
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project.get('description', '')}"]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        return "\n".join(lines) + "\n\n" + readme.read()


def _sources() -> List[Tuple[str, str]]:
    """(path in the archive, path on disk) of every file of the package."""
    files = []
    for directory, subdirectories, names in os.walk(os.path.join(ROOT, PACKAGE)):
        subdirectories[:] = sorted(d for d in subdirectories if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".py", ".typed")):
                path = os.path.join(directory, name)
                files.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return files


def _dist_name() -> str:
    project = _project()
    return f"{project['name']}-{project['version']}"


def _write_wheel(directory: str, contents: List[Tuple[str, bytes]]) -> str:
    dist_info = f"{_dist_name()}.dist-info"
    contents = contents + [
        (f"{dist_info}/METADATA", _metadata().encode()),
        (f"{dist_info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: quvarion_build\n"
                               b"Root-Is-Purelib: true\nTag: py3-none-any\n"),
        (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode()),
    ]
    record = []
    for name, data in contents:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    wheel_name = f"{_dist_name()}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in contents:
            wheel.writestr(name, data)
        wheel.writestr(f"{dist_info}/RECORD", "\n".join(record) + "\n")
    return wheel_name


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    contents = []
    for name, path in _sources():
        with open(path, "rb") as file:
            contents.append((name, file.read()))
    return _write_wheel(wheel_directory, contents)


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """A wheel whose .pth file puts this source directory on the path."""
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", (ROOT + "\n").encode())])


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    base = _dist_name()
    names = ["pyproject.toml", "README.md", "build_backend/quvarion_build.py"]
    with tarfile.open(os.path.join(sdist_directory, f"{base}.tar.gz"), "w:gz") as archive:
        for name in names + [name for name, _ in _sources()]:
            archive.add(os.path.join(ROOT, name), arcname=f"{base}/{name}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return f"{base}.tar.gz"
