"""Makes the built zmsdk module importable and shares the test photo paths."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The build puts the module in <build>/python; ZMSDK_PYTHON_DIR points elsewhere.
MODULE_DIR = pathlib.Path(os.environ.get("ZMSDK_PYTHON_DIR", ROOT / "build" / "python"))
sys.path.insert(0, str(MODULE_DIR))

# The model files the build packs (<build>/models); ZMSDK_MODELS_DIR points elsewhere.
MODELS_DIR = pathlib.Path(os.environ.get("ZMSDK_MODELS_DIR", MODULE_DIR.parent / "models"))

SHARED = pathlib.Path(os.environ.get("ZM_SHARED_DIR", ROOT.parent / "shared"))
FACES = SHARED / "testdata" / "faces"


@pytest.fixture(scope="session")
def faces_dir():
    return FACES


@pytest.fixture(scope="session")
def models_dir():
    """A `models_path` holding the model files packed by the build."""
    return MODELS_DIR
