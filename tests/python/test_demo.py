"""The demo program finds the faces of photos and compares the largest faces of several."""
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


def test_demo_attributes_print_each_face_and_the_objects():
    result = run_demo("--attributes")
    assert result.returncode == 0, result.stderr
    faces = re.findall(r"face \d+: left eye (open|closed) \([0-9.]+\) and right eye (open|closed) \([0-9.]+\); "
                       r"head yaw -?[0-9.]+, pitch -?[0-9.]+, roll -?[0-9.]+ deg; chip quality ([0-9.]+)",
                       result.stdout)
    assert len(faces) >= 2
    assert ("open", "open") in [f[:2] for f in faces]
    persons = re.findall(r"person: box \(-?\d+, -?\d+\), \d+ x \d+ pixels, probability ([0-9.]+)", result.stdout)
    assert len(persons) == 2 and all(float(p) > 0.9 for p in persons)


def test_demo_attributes_without_model_files_say_why():
    env = dict(os.environ, ZMSDK_PYTHON_DIR=str(MODULE_DIR), ZMSDK_MODELS_DIR="/nonexistent",
               ZM_SHARED_DIR=str(FACES.parents[1]))
    result = subprocess.run([sys.executable, str(DEMO), "--attributes", str(FACES / "obama.jpg")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "face 1: not measured (Unable to open model file (face_landmark_detector_v2.zomerlin.enc)." in result.stdout
    assert "objects: not detected (Unable to open model file (object_detector_v1.zomerlin.enc)." in result.stdout
