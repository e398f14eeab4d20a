"""The demo program enrols people, identifies the faces of photos and compares the largest faces of several."""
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


FACE_LINE = (r"  face (\d+): box \(-?\d+, -?\d+\) - \(-?\d+, -?\d+\), \d+ x \d+ pixels, score ([0-9.]+): "
             r"(\S+)(?: \(similarity (-?[0-9.]+), match probability ([0-9.]+)\))?")


def faces_of(stdout, photo):
    """{face number: (score, who, similarity, probability)} of the photo's block of the demo's output."""
    block = stdout.split(f"{photo}: ", 1)[1].split("\n/", 1)[0]
    return {int(n): (float(score), who, similarity and float(similarity), probability and float(probability))
            for n, score, who, similarity, probability in re.findall(FACE_LINE, block)}


def check_default_demo(stdout):
    """The demo's answer without arguments: the sample people enrolled, the faces of the default photos told."""
    for name, photo in (("obama", "obama.jpg"), ("obama", "obama1.jpg"), ("biden", "biden.jpg")):
        assert f"enrolled {name} from {FACES / photo}" in stdout
    assert re.search(r"two_people\.jpg: 1126 x 661 pixels, \d+ face\(s\)", stdout)
    expected = {"two_people.jpg": ["obama", "biden"], "obama2.jpg": ["obama"], "biden2.jpg": ["biden"]}
    for photo, people in expected.items():
        faces = faces_of(stdout, FACES / photo)
        # Faces in descending score; the confident ones are the people, left to right in two_people.jpg.
        found = [who for score, who, _, _ in faces.values() if score >= 0.9]
        assert found == people, (photo, faces)
        for score, who, similarity, probability in faces.values():
            if who != "unknown":
                assert 0.4 < similarity <= 1.0 and 0.0 < probability <= 1.0
    assert "compared" not in stdout  # only for photos given on the command line


# The demo without arguments runs as the README's first command (test_readme.py, through scripts/demo).


def test_demo_tells_unknown_faces_and_takes_its_own_enrolment():
    result = run_demo("--enroll", "biden=biden.jpg", str(FACES / "obama2.jpg"), "biden2.jpg")
    assert result.returncode == 0, result.stderr
    assert "enrolled obama" not in result.stdout
    assert [who for _, who, _, _ in faces_of(result.stdout, FACES / "obama2.jpg").values()] == ["unknown"]
    assert [who for _, who, _, _ in faces_of(result.stdout, FACES / "biden2.jpg").values()] == ["biden"]


def test_demo_refuses_a_malformed_enrolment():
    result = run_demo("--enroll", "biden.jpg")
    assert result.returncode == 2
    assert "expected NAME=PHOTO" in result.stderr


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


def check_attributes_of_two_people(stdout):
    """The demo's --attributes answer for two_people.jpg, with the model files the build packs."""
    faces = re.findall(r"face \d+: left eye (open|closed) \([0-9.]+\) and right eye (open|closed) \([0-9.]+\); "
                       r"head yaw -?[0-9.]+, pitch -?[0-9.]+, roll -?[0-9.]+ deg; chip quality ([0-9.]+)", stdout)
    assert len(faces) >= 2
    assert ("open", "open") in [f[:2] for f in faces]
    persons = re.findall(r"person: box \(-?\d+, -?\d+\), \d+ x \d+ pixels, probability ([0-9.]+)", stdout)
    assert len(persons) == 2 and all(float(p) > 0.9 for p in persons)
    assert "not measured" not in stdout and "not detected" not in stdout


# --attributes with the build's model files runs as a command of the README (test_readme.py, through
# scripts/demo).


def test_demo_attributes_without_model_files_say_why():
    env = dict(os.environ, ZMSDK_PYTHON_DIR=str(MODULE_DIR), ZMSDK_MODELS_DIR="/nonexistent",
               ZM_SHARED_DIR=str(FACES.parents[1]))
    result = subprocess.run([sys.executable, str(DEMO), "--attributes", str(FACES / "obama.jpg")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "face 1: not measured (Unable to open model file (face_landmark_detector_v2.zomerlin.enc)." in result.stdout
    assert "objects: not detected (Unable to open model file (object_detector_v1.zomerlin.enc)." in result.stdout
