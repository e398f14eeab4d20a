"""Makes the built zmsdk module importable and shares the test photo paths."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The build puts the module in <build>/python; ZMSDK_PYTHON_DIR points elsewhere.
MODULE_DIR = pathlib.Path(os.environ.get("ZMSDK_PYTHON_DIR", ROOT / "build" / "python"))
sys.path.insert(0, str(MODULE_DIR))

SHARED = pathlib.Path(os.environ.get("ZM_SHARED_DIR", ROOT.parent / "shared"))
FACES = SHARED / "testdata" / "faces"


@pytest.fixture(scope="session")
def faces_dir():
    return FACES
