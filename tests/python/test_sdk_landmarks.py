"""106 landmarks from Python with the landmark network the build packs (models_path = the build's
model directory), on the faces of the shared test photos: the points the blink and active-spoof
checks read land on their parts of the face."""
import math

import numpy as np
import pytest
from PIL import Image

import zmsdk
from conftest import FACES

# The blink check's open-eye boundary (lid over corner distance).
OPEN_EYE_RATIO = 0.22
# Photo, face count, lowest eye aspect ratio of its open eyes: the boundary, except for a broad
# smile, which narrows the lids (biden2.jpg: about 0.21 on one eye, where the blink network decides).
PHOTOS = [("biden.jpg", 1, OPEN_EYE_RATIO), ("biden2.jpg", 1, 0.2), ("obama.jpg", 1, OPEN_EYE_RATIO),
          ("obama1.jpg", 1, OPEN_EYE_RATIO), ("obama2.jpg", 1, OPEN_EYE_RATIO),
          ("two_people.jpg", 2, OPEN_EYE_RATIO)]


@pytest.fixture(scope="module")
def sdk(models_dir):
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    options.models_path = str(models_dir)
    return zmsdk.SDK(options)


def distance(a, b):
    return math.hypot(a.x - b.x, a.y - b.y)


def centroid(points, first, last):
    chosen = points[first:last + 1]
    return sum(p.x for p in chosen) / len(chosen), sum(p.y for p in chosen) / len(chosen)


def spoof_ratio(p):
    """The active-spoof check's ratio: nose width over face width."""
    return distance(p[77], p[83]) / distance(p[10], p[26])


def landmarks_of(sdk, pixels):
    """(face, 106 points) for each face of an RGB array, faces from the left."""
    height, width = pixels.shape[:2]
    assert sdk.set_image(np.array(pixels, np.uint8).reshape(-1), width, height, zmsdk.rgb) == zmsdk.NO_ERROR
    found = []
    for face in sorted(sdk.detect_faces(), key=lambda f: f.top_left.x):
        code, points = sdk.get_face_landmarks(face)
        assert code == zmsdk.NO_ERROR
        assert len(points) == 106
        found.append((face, points))
    return found


def photo(name):
    return np.asarray(Image.open(FACES / name).convert("RGB"))


@pytest.mark.parametrize("name,faces,open_ratio", PHOTOS, ids=[p[0] for p in PHOTOS])
def test_points_lie_on_their_parts_of_the_face(sdk, name, faces, open_ratio):
    found = landmarks_of(sdk, photo(name))
    assert len(found) == faces
    for face, p in found:
        eye1, eye2, nose = face.landmarks[0], face.landmarks[1], face.landmarks[2]
        eyes = distance(eye1, eye2)
        # Each eye's ten points centre on the detector's eye.
        for (first, last), eye in (((33, 42), eye1), ((87, 96), eye2)):
            cx, cy = centroid(p, first, last)
            assert math.hypot(cx - eye.x, cy - eye.y) < eyes / 5
        # Nose wings either side of the nose tip, 77 on the first eye's side.
        assert p[77].x < nose.x < p[83].x
        # The chin (0) is the lowest contour point along the face's own downward axis (square to the
        # eye line, as heads tilt), up to 5% of the eye distance: the chin's bottom is flat.
        down = ((eye1.y - eye2.y) / eyes, (eye2.x - eye1.x) / eyes)
        depth = [down[0] * q.x + down[1] * q.y for q in p[:33]]
        assert all(depth[0] > d - 0.05 * eyes for d in depth[1:])
        # These eyes are open: the blink check's eye aspect ratios.
        assert distance(p[33], p[40]) / distance(p[35], p[39]) >= open_ratio
        assert distance(p[94], p[87]) / distance(p[89], p[93]) >= open_ratio


@pytest.mark.parametrize("name,faces", [(p[0], p[1]) for p in PHOTOS], ids=[p[0] for p in PHOTOS])
def test_a_flat_picture_keeps_its_proportions_at_half_size(sdk, name, faces):
    """What the active-spoof check relies on: the same picture at half size gives the same
    nose-to-face ratio, within 5%."""
    full = photo(name)
    image = Image.fromarray(full)
    half = np.asarray(image.resize((image.width // 2, image.height // 2), Image.BILINEAR))
    a, b = landmarks_of(sdk, full), landmarks_of(sdk, half)
    assert len(a) == len(b) == faces
    for (_, pa), (_, pb) in zip(a, b):
        ratio = spoof_ratio(pa)
        assert 0.2 < ratio < 0.4
        assert spoof_ratio(pb) == pytest.approx(ratio, rel=0.05)
