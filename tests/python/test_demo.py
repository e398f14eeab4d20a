"""The demo program finds the faces of a photo."""
import os
import re
import subprocess
import sys

from conftest import FACES, MODELS_DIR, MODULE_DIR, ROOT

DEMO = ROOT / "examples" / "demo.py"


def run_demo(*args):
    env = dict(os.environ, ZMSDK_PYTHON_DIR=str(MODULE_DIR), ZMSDK_MODELS_DIR=str(MODELS_DIR),
               ZM_SHARED_DIR=str(FACES.parents[1]))
    return subprocess.run([sys.executable, str(DEMO), *args], env=env, capture_output=True, text=True, timeout=300)


def test_demo_prints_the_faces_of_the_default_photo():
    result = run_demo()
    assert result.returncode == 0, result.stderr
    assert re.search(r"two_people\.jpg: 1126 x 661 pixels, \d+ face\(s\)", result.stdout)
    faces = re.findall(r"face \d+: box \(-?\d+, -?\d+\) - \(-?\d+, -?\d+\), \d+ x \d+ pixels, score ([0-9.]+)",
                       result.stdout)
    assert sum(float(score) >= 0.9 for score in faces) == 2


def test_demo_reports_an_unreadable_photo():
    result = run_demo("/no/such/photo.jpg")
    assert result.returncode == 1
    assert "cannot read the image (FILE_READ_FAIL)" in result.stderr
