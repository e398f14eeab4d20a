#!/usr/bin/env python3
"""zmsdk demo: the library version (detection and identification follow)."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("ZMSDK_PYTHON_DIR", str(ROOT / "build" / "python")))

import zmsdk  # noqa: E402


def main():
    print("zmsdk", zmsdk.SDK.get_version())


if __name__ == "__main__":
    main()
