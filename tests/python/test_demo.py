"""The demo program finds the faces of photos and compares the largest faces of several."""
import os
import re
import subprocess
import sys

from conftest import FACES, MODULE_DIR, ROOT

DEMO = ROOT / "examples" / "demo.py"


def run_demo(*args):
    env = dict(os.environ, ZMSDK_PYTHON_DIR=str(MODULE_DIR), ZM_SHARED_DIR=str(FACES.parents[1]))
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


def test_demo_compares_the_largest_faces_of_several_photos():
    photos = [str(FACES / name) for name in ("obama.jpg", "obama1.jpg", "biden.jpg")]
    result = run_demo(*photos)
    assert result.returncode == 0, result.stderr
    for photo in photos:
        assert re.search(re.escape(photo) + r": \d+ x \d+ pixels, 1 face\(s\)", result.stdout)
    pairs = dict(((a, b), (float(s), float(p))) for a, b, s, p in re.findall(
        r"  (\S+) - (\S+): similarity (-?[0-9.]+), match probability ([0-9.]+)", result.stdout))
    assert len(pairs) == 3
    same = pairs.pop((photos[0], photos[1]))  # both Obama
    assert all(same[0] > other[0] and same[1] > other[1] for other in pairs.values())


def test_demo_with_one_photo_compares_nothing():
    result = run_demo(str(FACES / "obama.jpg"))
    assert result.returncode == 0, result.stderr
    assert "compared" not in result.stdout
