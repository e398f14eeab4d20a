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

# The build's packing tool (zm-model-pack); ZM_MODEL_PACK points elsewhere.
MODEL_PACK = pathlib.Path(os.environ.get("ZM_MODEL_PACK", MODULE_DIR.parent / "tools" / "zm-model-pack" /
                                         "zm-model-pack"))


@pytest.fixture(scope="session")
def pack_model():
    """pack_model(path, {entry name: bytes or str, ...}) writes a model file as the build packs them.

    Skips the test when the build has no packing tool."""
    import subprocess
    import tempfile

    if not MODEL_PACK.is_file():
        pytest.skip(f"no packing tool at {MODEL_PACK}")

    def pack(path, entries):
        with tempfile.TemporaryDirectory() as work:
            args = [str(MODEL_PACK), str(path)]
            for i, (name, content) in enumerate(entries.items()):
                part = pathlib.Path(work) / f"entry{i}"
                part.write_bytes(content.encode() if isinstance(content, str) else content)
                args.append(f"{name}={part}")
            subprocess.run(args, check=True, capture_output=True)

    return pack


def run_python(code, cwd=None, address_space=None, timeout=120):
    """Runs `code` in a child interpreter that has imported the built zmsdk, so that a crash or a runaway
    allocation stays in the child; returns the finished process (text output). `address_space` (bytes) limits
    the child's address space from then on: an allocation beyond it fails instead of taking the machine's
    memory."""
    import subprocess
    import textwrap

    prelude = f"import resource, sys\nsys.path.insert(0, {str(MODULE_DIR)!r})\nimport zmsdk\n"
    if address_space is not None:
        prelude += f"resource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))\n"
    return subprocess.run(["/usr/bin/python3", "-c", prelude + textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


# The model files the build packs itself (models/CMakeLists.txt); the library names them when one is missing.
PACKED_MODEL_FILES = ["blink_detector_v1.zomerlin.enc", "body_pose_estimator_v1.zomerlin.enc",
                      "face_landmark_detector_v2.zomerlin.enc", "object_detector_v1.zomerlin.enc"]


def missing_model_message(file, script, models_path):
    """The error of a model file missing from `models_path`: the message naming the download script (which this
    project does not have), then what this build offers instead."""
    packed = ", ".join(PACKED_MODEL_FILES)
    has = f"This build packs {file} itself" if file in PACKED_MODEL_FILES else f"This build does not ship {file}"
    text = (f"Unable to open model file ({file}). Be sure to run {script} and set the modelsPath correctly. "
            f"No download scripts come with this library. {has}: the model files it packs ({packed}) are in "
            f"build/models of the build tree and in share/zmsdk/models under the installation prefix; point "
            f"models_path at that directory (it is \"{models_path}\").")
    if file.startswith("face_recognition_"):
        text += " Face recognition needs no model file with fr_model = LITE, whose network is compiled in."
    return text
