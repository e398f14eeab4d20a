"""SDK face operations from Python: aligned chips, faceprints, similarity and match probability, head
orientation, chip quality, saved chips and the faceprint JSON, on the shared test photos and made-up inputs."""
import itertools
import math
import re

import numpy as np
import pytest
from PIL import Image

import zmsdk
from conftest import FACES, missing_model_message

MISSING_ZMV5 = ("face_recognition_cpu_v5.zomerlin.enc", "download_face_recognition_zmv5_cpu.sh")
MISSING_LANDMARKS = ("face_landmark_detector_v2.zomerlin.enc", "download_face_landmarks_v2.sh")
MODEL_NAMES = {zmsdk.LITE: "lite", zmsdk.LITE_V2: "lite_v2", zmsdk.FULL: "zmv4", zmsdk.ZMV5: "zmv5"}
# Photo, which face (by box order from the left), person.
PHOTO_FACES = [("biden.jpg", 0, "biden"), ("biden2.jpg", 0, "biden"), ("obama.jpg", 0, "obama"),
               ("obama1.jpg", 0, "obama"), ("obama2.jpg", 0, "obama"), ("two_people.jpg", 0, "obama"),
               ("two_people.jpg", 1, "biden")]


def lite_sdk(packed=False, models_path=None):
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    options.fr_vector_compression = packed
    if models_path is not None:
        options.models_path = str(models_path)
    return zmsdk.SDK(options)


@pytest.fixture(scope="module")
def sdk():
    s = lite_sdk()
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    return s


@pytest.fixture(scope="module")
def face(sdk):
    found, f = sdk.detect_largest_face()
    assert found
    return f


def slot_bytes(faceprint):
    return faceprint.get_quantized_vector().tobytes()


def faces_of_photos(s):
    """Every labelled face of the test photos: (label, person, face), the SDK's image left at that photo."""
    for name, index, person in PHOTO_FACES:
        assert s.set_image(str(FACES / name)) == zmsdk.NO_ERROR
        faces = sorted(s.detect_faces(), key=lambda f: f.top_left.x)
        faces = [f for f in faces if f.score >= 0.9]
        yield f"{name}[{index}]", person, faces[index]


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "packed"])
def photo_faceprints(request):
    s = lite_sdk(packed=request.param)
    prints = []
    for label, person, f in faces_of_photos(s):
        code, fp = s.get_face_feature_vector(f)
        assert code == zmsdk.NO_ERROR, label
        prints.append((label, person, fp))
    return request.param, prints


# ---------------------------------------------------------------- registration

def test_overloads_are_tried_in_table_order():
    forms = {
        "extract_aligned_face": [
            "face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks, margin_left: int = 0, margin_top: int = 0, "
            "margin_right: int = 0, margin_bottom: int = 0, scale: float = 1.0) -> numpy.ndarray[numpy.uint8]",
            "buffer_pointer: int, face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks, margin_left: int = 0, "
            "margin_top: int = 0, margin_right: int = 0, margin_bottom: int = 0, scale: float = 1.0, "
            "width: Optional[int] = None, height: Optional[int] = None) -> zmsdk.ERRORCODE"],
        "get_face_feature_vector": [
            "aligned_face_image: numpy.ndarray[numpy.uint8]) -> Tuple[zmsdk.ERRORCODE, zmsdk.Faceprint]",
            "face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks) -> Tuple[zmsdk.ERRORCODE, zmsdk.Faceprint]"],
        "get_face_feature_vectors": [
            "aligned_face_images: List[numpy.ndarray[numpy.uint8]]) -> Tuple[zmsdk.ERRORCODE, "
            "List[zmsdk.Faceprint]]",
            "aligned_face_images: List[int]) -> Tuple[zmsdk.ERRORCODE, List[zmsdk.Faceprint]]"],
    }
    for name, signatures in forms.items():
        doc = getattr(zmsdk.SDK, name).__doc__
        for i, form in enumerate(signatures, start=1):
            assert f"{i}. {name}(self: zmsdk.SDK, {form}" in doc


def test_static_methods_and_their_signatures():
    assert zmsdk.SDK.faceprint_to_json.__doc__.startswith(
        "faceprint_to_json(faceprint: zmsdk.Faceprint) -> str")
    assert zmsdk.SDK.json_to_faceprint.__doc__.startswith(
        "json_to_faceprint(json_string: str) -> Tuple[zmsdk.ERRORCODE, zmsdk.Faceprint]")
    assert "save_face_image(self: zmsdk.SDK, face_image: numpy.ndarray[numpy.uint8], filepath: " \
           "Union[str, bytes, os.PathLike], height: Optional[int] = None, width: Optional[int] = None) -> None" \
           in zmsdk.SDK.save_face_image.__doc__


# ---------------------------------------------------------------- aligned chips

MARGINS_4 = {"margin_left": 4, "margin_top": 4, "margin_right": 4, "margin_bottom": 4}
CHIP_SIZES = [
    # kwargs, shape of the array form, whether the address form's formula agrees
    ({}, (112, 112, 3), True),
    ({"scale": 0.5}, (56, 56, 3), True),
    ({"margin_left": 10, "margin_top": 10, "margin_right": 10, "margin_bottom": 10}, (132, 132, 3), True),
    ({"margin_left": 5, "scale": 1.5}, (168, 175, 3), True),
    ({"margin_left": 0, "margin_right": 1, "margin_bottom": 1, "scale": 0.5}, (56, 56, 3), True),
    # float(120) * 2.05f rounds up to 246 in single precision; int(120 * 2.05) is 245.
    ({"margin_left": 4, "margin_right": 4, "scale": 2.05}, (229, 246, 3), False),
    # Scales just below and above integer products: the chip is cut with the scale rounded to single
    # precision, the caller's buffer is sized with its own double.
    ({**MARGINS_4, "scale": 0.3}, (36, 36, 3), True),
    ({**MARGINS_4, "scale": 0.29999999999}, (36, 36, 3), False),
    ({**MARGINS_4, "scale": 0.30000000001}, (36, 36, 3), True),
    ({"scale": 0.49999999999}, (56, 56, 3), False),
    ({"scale": 0.50000000001}, (56, 56, 3), True),
    ({**MARGINS_4, "scale": 2.05}, (246, 246, 3), False),
    ({**MARGINS_4, "scale": 2.0500000001}, (246, 246, 3), True),
    ({"scale": 2.05}, (229, 229, 3), True),
    ({"scale": 2.9999999999}, (336, 336, 3), False),
    ({"scale": 3.0000000001}, (336, 336, 3), True),
    ({"margin_top": 4, "margin_bottom": 4, "scale": 0.29999999999}, (36, 33, 3), False),
    # The other way: single precision gives a chip a pixel smaller than the buffer, whose rows the
    # caller would read sheared.
    ({"scale": 31 / 112 + 1e-9}, (30, 30, 3), False),
]
REFUSED_SIZES = [
    {"scale": 0.0}, {"scale": -1.0}, {"scale": math.nan}, {"scale": 0.008},
    {"margin_left": -56, "margin_right": -56}, {"margin_top": -200}, {"margin_left": 32655},
]


def formula_shape(margin_left=0, margin_top=0, margin_right=0, margin_bottom=0, scale=1.0):
    return int((112 + margin_top + margin_bottom) * scale), int((112 + margin_left + margin_right) * scale), 3


@pytest.mark.parametrize("kwargs,shape,agrees", CHIP_SIZES, ids=[str(c[0]) for c in CHIP_SIZES])
def test_chip_sizes(sdk, face, kwargs, shape, agrees):
    chip = sdk.extract_aligned_face(face, **kwargs)
    assert chip.shape == shape and chip.dtype == np.uint8
    assert chip.flags.writeable and chip.flags.c_contiguous and chip.flags.owndata is False
    assert chip.strides == (3 * shape[1], 3, 1)
    assert chip.any()

    expected = formula_shape(**kwargs)
    assert (expected == shape) == agrees
    size = int(np.prod(expected))
    buffer = np.full(size + 4096, 0xA5, np.uint8)  # guard bytes: more than a row and a column of any chip here
    code = sdk.extract_aligned_face(buffer.ctypes.data, face, **kwargs)
    assert (buffer[size:] == 0xA5).all(), "written past the buffer"
    if agrees:
        assert code == zmsdk.NO_ERROR
        assert np.array_equal(buffer[:size].reshape(shape), chip)
    else:
        # The chip would not fit a buffer sized by the documented formula.
        assert code == zmsdk.FAILED
        assert (buffer == 0xA5).all()


@pytest.mark.parametrize("kwargs,shape,agrees", CHIP_SIZES, ids=[str(c[0]) for c in CHIP_SIZES])
def test_every_chip_size_has_a_buffer_the_address_form_fills(sdk, face, kwargs, shape, agrees, capfd):
    # A buffer of the chip's own size (the array form's shape), given with its sides, always takes the chip; a
    # buffer sized by the formula where that misses the chip is refused, and the log says both sizes.
    chip = sdk.extract_aligned_face(face, **kwargs)
    height, width = shape[:2]
    buffer = np.full(chip.size + 4096, 0xA5, np.uint8)
    capfd.readouterr()
    assert sdk.extract_aligned_face(buffer.ctypes.data, face, **kwargs, width=width, height=height) == zmsdk.NO_ERROR
    assert np.array_equal(buffer[:chip.size].reshape(shape), chip)
    assert (buffer[chip.size:] == 0xA5).all(), "written past the buffer"
    formula = formula_shape(**kwargs)
    if not agrees:
        assert sdk.extract_aligned_face(buffer.ctypes.data, face, **kwargs) == zmsdk.FAILED
        warning = f"The face chip buffer is {formula[1]} x {formula[0]} pixels, but margins "
        logged = [line for line in capfd.readouterr().out.splitlines() if warning in line]
        assert len(logged) == 1 and "[warning]" in logged[0]
        assert f"give a chip of {width} x {height} pixels" in logged[0]
    # Sides that are not the chip's are refused with nothing written, whatever the buffer holds.
    buffer[:] = 0xA5
    assert sdk.extract_aligned_face(buffer.ctypes.data, face, **kwargs, width=width + 1, height=height) == \
        zmsdk.FAILED
    assert (buffer == 0xA5).all()


@pytest.mark.parametrize("sides", [{"width": 246}, {"height": 246}], ids=["width alone", "height alone"])
def test_buffer_sides_come_both_or_neither(sdk, face, sides):
    buffer = np.full(246 * 246 * 3, 0xA5, np.uint8)
    with pytest.raises(ValueError, match="both the buffer's width and height, or neither"):
        sdk.extract_aligned_face(buffer.ctypes.data, face, **MARGINS_4, scale=2.05, **sides)
    assert (buffer == 0xA5).all()


@pytest.mark.parametrize("kwargs", REFUSED_SIZES, ids=str)
def test_refused_chip_sizes(sdk, face, kwargs):
    with pytest.raises(ValueError, match="no usable face chip"):
        sdk.extract_aligned_face(face, **kwargs)
    buffer = np.full(200 * 200 * 3, 0xA5, np.uint8)
    assert sdk.extract_aligned_face(buffer.ctypes.data, face, **kwargs) == zmsdk.FAILED
    assert (buffer == 0xA5).all()


def test_chip_of_a_face_that_cannot_be_aligned_is_zero(sdk):
    chip = sdk.extract_aligned_face(zmsdk.FaceBoxAndLandmarks())
    assert chip.shape == (112, 112, 3) and not chip.any()
    buffer = np.full(112 * 112 * 3, 7, np.uint8)
    assert sdk.extract_aligned_face(buffer.ctypes.data, zmsdk.FaceBoxAndLandmarks()) == zmsdk.FAILED
    assert (buffer == 7).all()


NULL_ADDRESSES = [
    ("extract_aligned_face", lambda s, f: s.extract_aligned_face(0, f)),
    ("extract_aligned_face with margins", lambda s, f: s.extract_aligned_face(0, f, 1, 2, 3, 4, 0.5)),
    ("get_face_feature_vectors", lambda s, f: s.get_face_feature_vectors([0])),
    ("get_face_feature_vectors, second of two",
     lambda s, f: s.get_face_feature_vectors([s.extract_aligned_face(f).ctypes.data, 0])),
    ("set_image", lambda s, f: s.set_image(0, 2, 2, zmsdk.bgr, 0)),
]


@pytest.mark.parametrize("call", [c[1] for c in NULL_ADDRESSES], ids=[c[0] for c in NULL_ADDRESSES])
def test_null_address_raises_runtime_error_before_any_work(call):
    # The image library's refusal of a null buffer reaches Python as RuntimeError.
    s = lite_sdk()
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    found, f = s.detect_largest_face()
    assert found
    with pytest.raises(RuntimeError, match="^address 0 is not a buffer$"):
        call(s, f)
    assert s.get_image_properties().width == 910  # the image stays


def test_chip_arrays_are_accepted_as_they_are(sdk, face):
    chip = sdk.extract_aligned_face(face)
    code, fp = sdk.get_face_feature_vector(chip)
    assert code == zmsdk.NO_ERROR and len(fp.feature_vector) == 128
    code, quality = sdk.estimate_face_image_quality(chip)
    assert code == zmsdk.NO_ERROR and 0.0 < quality < 1.0
    chip[:] = 0  # the array owns its memory
    assert chip.base is not None and sdk.extract_aligned_face(face).any()


FLAT_CHIPS = [("black", 0), ("dark", 1), ("grey", 128), ("white", 255)]


@pytest.mark.parametrize("level", [c[1] for c in FLAT_CHIPS], ids=[c[0] for c in FLAT_CHIPS])
def test_chips_without_contrast_score_at_the_bottom(sdk, level):
    # Only the DC term (none at all for black): the bottom of the scale, about 4.9e-14, never NaN, so the
    # suggested "< 0.999" filter takes them out.
    code, quality = sdk.estimate_face_image_quality(np.full((112, 112, 3), level, np.uint8))
    assert code == zmsdk.NO_ERROR
    assert quality == pytest.approx(1 / (math.exp(30.652851) + 1), rel=0.01)


def test_chip_of_a_face_that_cannot_be_aligned_is_filtered_by_quality(sdk):
    chip = sdk.extract_aligned_face(zmsdk.FaceBoxAndLandmarks())
    code, quality = sdk.estimate_face_image_quality(chip)
    assert code == zmsdk.NO_ERROR and quality < 0.999


def test_images_beyond_the_warps_addressing(face):
    s = lite_sdk()
    small = np.array(Image.open(FACES / "obama.jpg").convert("RGB"))
    large = np.zeros((small.shape[0], 33000, 3), np.uint8)
    large[:, 32000:32000 + small.shape[1]] = small
    assert s.set_image(small, small.shape[1], small.shape[0], zmsdk.rgb) == zmsdk.NO_ERROR
    found, f = s.detect_largest_face()
    expected = s.extract_aligned_face(f)
    assert s.set_image(large, large.shape[1], large.shape[0], zmsdk.rgb) == zmsdk.NO_ERROR
    moved = zmsdk.FaceBoxAndLandmarks()
    moved.landmarks = [pt(p.x + 32000, p.y) for p in f.landmarks]
    chip = s.extract_aligned_face(moved)
    assert np.abs(chip.astype(int) - expected.astype(int)).max() <= 3


def pt(x, y):
    p = zmsdk.Point()
    p.x, p.y = x, y
    return p


# ---------------------------------------------------------------- faceprints

@pytest.mark.parametrize("packed,length", [(False, 128), (True, 64)], ids=["plain", "packed"])
def test_largest_face_feature_vector_on_every_photo(packed, length):
    s = lite_sdk(packed)
    for name in ["biden.jpg", "biden2.jpg", "obama.jpg", "obama1.jpg", "obama2.jpg", "two_people.jpg"]:
        assert s.set_image(str(FACES / name)) == zmsdk.NO_ERROR
        code, fp, found = s.get_largest_face_feature_vector()
        assert (code, found) == (zmsdk.NO_ERROR, True), name
        assert len(fp.feature_vector) == length
        assert fp.model_name == "lite" and fp.sdk_version == zmsdk.SDK.get_version()
        assert fp.model_options.fr_vector_compression == packed
        # The same faceprint as the face form on the largest face.
        assert slot_bytes(s.get_face_feature_vector(s.detect_largest_face()[1])[1]) == slot_bytes(fp)
        if not packed:
            assert abs(sum(v * v for v in fp.feature_vector) - 1.0) < 1e-5


def test_largest_face_feature_vector_without_a_face():
    s = lite_sdk()
    grey = np.full((200, 240, 3), 128, np.uint8)
    assert s.set_image(grey, 240, 200, zmsdk.rgb) == zmsdk.NO_ERROR
    code, fp, found = s.get_largest_face_feature_vector()
    assert (code, found) == (zmsdk.NO_FACE_IN_FRAME, False)
    assert (fp.feature_vector, fp.sdk_version, fp.model_name) == ([], "", "")
    assert fp.model_options.fr_vector_compression is False


def test_face_form_without_landmarks_keeps_a_default_faceprint(sdk):
    code, fp = sdk.get_face_feature_vector(zmsdk.FaceBoxAndLandmarks())
    assert code == zmsdk.FAILED
    assert (fp.feature_vector, fp.model_name) == ([], "")


def test_feature_vectors_of_lists(sdk, face):
    chip = sdk.extract_aligned_face(face)
    grey = np.full((112, 112, 3), 128, np.uint8)
    code, single = sdk.get_face_feature_vector(chip)
    code, prints = sdk.get_face_feature_vectors([chip, grey, chip])
    assert code == zmsdk.NO_ERROR and len(prints) == 3
    assert slot_bytes(prints[0]) == slot_bytes(single) == slot_bytes(prints[2])
    assert slot_bytes(prints[1]) != slot_bytes(single)
    code, by_address = sdk.get_face_feature_vectors([chip.ctypes.data, grey.ctypes.data])
    assert code == zmsdk.NO_ERROR
    assert [slot_bytes(p) for p in by_address] == [slot_bytes(p) for p in prints[:2]]
    assert sdk.get_face_feature_vectors([]) == (zmsdk.NO_ERROR, [])
    with pytest.raises(RuntimeError, match="address 0"):
        sdk.get_face_feature_vectors([chip.ctypes.data, 0])


def test_read_only_and_short_chips_are_refused(sdk, face):
    chip = sdk.extract_aligned_face(face)
    read_only = chip.copy()
    read_only.flags.writeable = False
    from_bytes = np.frombuffer(chip.tobytes(), np.uint8)
    for call in [lambda a: sdk.get_face_feature_vector(a), lambda a: sdk.estimate_face_image_quality(a),
                 lambda a: sdk.get_face_feature_vectors([chip, a]),
                 lambda a: sdk.save_face_image(a, "/nonexistent/never")]:
        for array in (read_only, from_bytes):
            with pytest.raises(ValueError, match="array is not writeable"):
                call(array)
    with pytest.raises(ValueError, match="fewer bytes"):
        sdk.get_face_feature_vector(chip.ravel()[:100])
    # A read-only array of another type is cast into a new writable one.
    as_int = chip.astype(np.int32)
    as_int.flags.writeable = False
    assert sdk.get_face_feature_vector(as_int)[0] == zmsdk.NO_ERROR


def test_missing_recognition_model_raises_on_every_call_that_needs_it(tmp_path):
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.ZMV5
    options.models_path = str(tmp_path)
    s = zmsdk.SDK(options)
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    found, f = s.detect_largest_face()
    chip = s.extract_aligned_face(f)
    calls = {
        "get_largest_face_feature_vector": lambda: s.get_largest_face_feature_vector(),
        "get_face_feature_vector(chip)": lambda: s.get_face_feature_vector(chip),
        "get_face_feature_vector(face)": lambda: s.get_face_feature_vector(f),
        "get_face_feature_vectors(chips)": lambda: s.get_face_feature_vectors([chip]),
        "get_face_feature_vectors(addresses)": lambda: s.get_face_feature_vectors([chip.ctypes.data]),
        "estimate_face_image_quality": lambda: s.estimate_face_image_quality(chip),
    }
    for label, call in calls.items():
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == missing_model_message(*MISSING_ZMV5, tmp_path), label
    # No chip: the recognizer is not needed, so it is not created.
    assert s.get_face_feature_vectors([]) == (zmsdk.NO_ERROR, [])
    assert s.estimate_head_orientation(f)[0] == zmsdk.NO_ERROR
    # A read-only chip is refused before anything is processed.
    read_only = chip.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        s.get_face_feature_vectors([chip, read_only])
    with pytest.raises(RuntimeError) as error:
        s.get_face_landmarks(f)
    assert str(error.value) == missing_model_message(*MISSING_LANDMARKS, tmp_path)


# ---------------------------------------------------------------- similarity

def test_photos_every_same_person_pair_above_every_other_pair(sdk, photo_faceprints):
    packed, prints = photo_faceprints
    same, other = [], []
    for (la, pa, fa), (lb, pb, fb) in itertools.combinations(prints, 2):
        code, probability, similarity = sdk.get_similarity(fa, fb)
        assert code == zmsdk.NO_ERROR
        assert fa.compare(fb) == (code, probability, similarity)
        (same if pa == pb else other).append((similarity, probability, la, lb))
    assert min(s[0] for s in same) > max(o[0] for o in other)
    assert min(s[1] for s in same) > max(o[1] for o in other)
    # Each with itself: exactly 1.0 at most, a near-certain match.
    for label, _, fp in prints:
        code, probability, similarity = fp.compare(fp)
        assert code == zmsdk.NO_ERROR and 0.999 < similarity <= 1.0 and probability > 0.99, label


def test_photo_faceprints_survive_json_bit_for_bit(photo_faceprints):
    packed, prints = photo_faceprints
    for label, _, fp in prints:
        text = zmsdk.SDK.faceprint_to_json(fp)
        assert text.startswith('{"feature_vector":[') and text.endswith('"}') and " " not in text
        code, back = zmsdk.SDK.json_to_faceprint(text)
        assert code == zmsdk.NO_ERROR, label
        assert slot_bytes(back) == slot_bytes(fp)
        assert (back.model_name, back.sdk_version) == (fp.model_name, fp.sdk_version)
        assert back.model_options.fr_vector_compression == packed


def test_photo_faceprints_survive_every_route_bit_for_bit(photo_faceprints):
    # Packed LITE faceprints of these photos hold NaN slot patterns, which a
    # plain float conversion would change.
    from test_faceprint_slots import ROUTES
    packed, prints = photo_faceprints
    for label, _, fp in prints:
        for route, through in ROUTES.items():
            assert slot_bytes(through(fp)) == slot_bytes(fp), (label, route)
    if packed:
        nan_slots = sum(any(v != v for v in fp.feature_vector) for _, _, fp in prints)
        assert nan_slots > 0


def faceprint(values, model="lite", packed=False):
    fp = zmsdk.Faceprint()
    fp.feature_vector = values
    fp.model_name = model
    fp.model_options.fr_vector_compression = packed
    return fp


def packed_faceprint(pairs, model="lite"):
    fp = faceprint([0.0] * len(pairs), model, packed=True)
    fp.set_quantized_vector(np.array(pairs, np.int16).ravel())
    return fp


EDGE_PROBABILITIES = [
    (zmsdk.LITE, 0.0, 0.0171521), (zmsdk.LITE_V2, 0.0, 3.97018e-05), (zmsdk.FULL, 0.0, 0.00133780),
    (zmsdk.ZMV5, 0.0, 0.000364290), (zmsdk.LITE, 0.4, 0.736628), (zmsdk.LITE_V2, 0.4, 0.966978),
    (zmsdk.FULL, 0.4, 0.962408), (zmsdk.ZMV5, 0.4, 0.925844), (zmsdk.LITE, 1.0, 0.999824),
    (zmsdk.LITE_V2, 1.0, 1.0), (zmsdk.FULL, 1.0, 1.0), (zmsdk.ZMV5, 1.0, 1.0),
    (zmsdk.LITE, 1.0005, 0.999824), (zmsdk.ZMV5, 0.3033, 0.5), (zmsdk.LITE, 0.3190, 0.5),
]


@pytest.mark.parametrize("model,similarity,probability", EDGE_PROBABILITIES,
                         ids=[f"{m.name}-{s}" for m, s, _ in EDGE_PROBABILITIES])
def test_calibration_rows_at_the_edge_similarities(sdk, model, similarity, probability):
    # Unit vectors (1, 0) and (s, sqrt(1 - s^2)): their similarity is s.
    second = [similarity, math.sqrt(max(0.0, 1.0 - similarity * similarity))]
    code, p, s = sdk.get_similarity(faceprint([1.0, 0.0], MODEL_NAMES[model]), faceprint(second, "unread"))
    assert code == zmsdk.NO_ERROR
    assert s == pytest.approx(min(similarity, 1.0), abs=1e-7)  # rounding above 1 is reported as 1
    # The crossings at probability 0.5 are given to four digits.
    assert p == pytest.approx(probability, rel=1e-5, abs=5e-4 if probability == 0.5 else 1e-10)


SIMILARITY_CASES = [
    ("plain", faceprint([0.6, 0.8]), faceprint([0.8, 0.6]), zmsdk.NO_ERROR, 0.96),
    ("packed (1000, -100)", packed_faceprint([(1000, -100), (32752, 0)]),
     packed_faceprint([(1000, -100), (32752, 0)]), zmsdk.NO_ERROR, (1000 ** 2 + 100 ** 2 + 32752 ** 2) / 2 ** 30),
    ("packed (4660, -50)", packed_faceprint([(4660, -50), (32434, 0)]),
     packed_faceprint([(4660, -50), (32434, 0)]), zmsdk.NO_ERROR, (4660 ** 2 + 50 ** 2 + 32434 ** 2) / 2 ** 30),
    ("first's flag reads packed", packed_faceprint([(16384, 16384), (16384, 16384)]),
     faceprint(packed_faceprint([(16384, 16384), (16384, 16384)]).feature_vector), zmsdk.NO_ERROR, 1.0),
    ("unequal lengths", faceprint([1.0, 0.0]), faceprint([1.0]), zmsdk.FAILED, 0.0),
    ("packed against plain of another length", packed_faceprint([(1, 2)]), faceprint([1.0, 0.0]), zmsdk.FAILED,
     0.0),
    ("NaN", faceprint([1.0, 0.0]), faceprint([math.nan, 0.0]), zmsdk.FAILED, 0.0),
    ("infinities that cancel", faceprint([math.inf, math.inf]), faceprint([1.0, -1.0]), zmsdk.FAILED, 0.0),
    ("+inf slot", faceprint([1.0, 0.0]), faceprint([math.inf, 0.0]), zmsdk.FAILED, 0.0),
    ("scaled past unit length", faceprint([1.0, 0.0]), faceprint([3.0, 0.0]), zmsdk.FAILED, 0.0),
    ("all zeros", faceprint([1.0, 0.0]), faceprint([0.0, 0.0]), zmsdk.FAILED, 0.0),
    ("packed, scaled to length 1.25", packed_faceprint([(32767, 16384)]), packed_faceprint([(32767, 16384)]),
     zmsdk.FAILED, 0.0),
    # A template averaged from several faceprints is shorter than 1, and so is its similarity.
    ("packed, a template of length 0.5", packed_faceprint([(16384, 0)]), packed_faceprint([(16384, 0)]),
     zmsdk.NO_ERROR, 0.25),
    # (0.71, 0.71), of length 1.004: what text with two decimals gives back.
    ("text with two decimals", faceprint([1.0, 0.0]), faceprint([0.71, 0.71]), zmsdk.NO_ERROR,
     float(np.float32(0.71))),
]


@pytest.mark.parametrize("label,first,second,code,similarity", SIMILARITY_CASES,
                         ids=[c[0] for c in SIMILARITY_CASES])
def test_similarity_table(sdk, label, first, second, code, similarity):
    result = sdk.get_similarity(first, second)
    assert first.compare(second) == result
    assert result[0] == code
    assert result[2] == pytest.approx(similarity, rel=1e-6)
    if code == zmsdk.FAILED:
        assert result[1:] == (0.0, 0.0)
    else:
        assert 0.0 < result[1] < 1.0


@pytest.mark.parametrize("name", ["", "LITE", "zmv4 "])
def test_unknown_model_name_of_the_first_faceprint_raises(sdk, name):
    with pytest.raises(RuntimeError, match=f"^Unsupported model name: {name}$"):
        sdk.get_similarity(faceprint([1.0], name), faceprint([1.0]))
    with pytest.raises(RuntimeError, match="^Unsupported model name: $"):
        zmsdk.Faceprint().compare(faceprint([1.0]))
    assert sdk.get_similarity(faceprint([1.0]), faceprint([1.0], name))[0] == zmsdk.NO_ERROR


# ---------------------------------------------------------------- orientation, quality, saving, JSON

def test_head_orientation(sdk, face):
    code, yaw, pitch, roll = sdk.estimate_head_orientation(face)
    assert code == zmsdk.NO_ERROR
    assert all(abs(a) < 0.8 for a in (yaw, pitch, roll))
    assert sdk.estimate_head_orientation(zmsdk.FaceBoxAndLandmarks()) == (zmsdk.FAILED, 0.0, 0.0, 0.0)


def test_save_face_image(sdk, face, tmp_path):
    chip = sdk.extract_aligned_face(face)
    assert sdk.save_face_image(chip, str(tmp_path / "chip")) is None
    saved = np.asarray(Image.open(tmp_path / "chip.jpg").convert("RGB"))
    assert saved.shape == (112, 112, 3)
    assert np.abs(saved.astype(int) - chip.astype(int)).mean() < 8  # RGB stays RGB through the BGR file
    wide = sdk.extract_aligned_face(face, margin_left=10, margin_right=30)
    assert sdk.save_face_image(wide, str(tmp_path / "wide"), height=112, width=152) is None
    assert Image.open(tmp_path / "wide.jpg").size == (152, 112)
    assert sdk.save_face_image(chip, str(tmp_path / "no" / "dir" / "chip")) is None
    assert not (tmp_path / "no").exists()
    with pytest.raises(ValueError, match="fewer bytes"):
        sdk.save_face_image(chip.ravel(), str(tmp_path / "big"), height=113)
    with pytest.raises(ValueError):
        sdk.save_face_image(chip, str(tmp_path / "huge"), height=2 ** 32 - 1, width=2 ** 32 - 1)
    with pytest.raises(TypeError):
        sdk.save_face_image(chip, str(tmp_path / "negative"), height=-1)


SAVED_SIZES = [
    # label, chip kwargs, array view, height, width, saved (width, height)
    ("a 304 x 304 chip, size from its shape", {"margin_left": 96, "margin_top": 96, "margin_right": 96,
                                                "margin_bottom": 96}, None, None, None, (304, 304)),
    ("a 304 x 304 chip with its size", {"margin_left": 96, "margin_top": 96, "margin_right": 96,
                                         "margin_bottom": 96}, None, 304, 304, (304, 304)),
    ("a wide chip, size from its shape", {"margin_left": 10, "margin_right": 30}, None, None, None, (152, 112)),
    ("a wide chip as packed rows", {"margin_left": 10, "margin_right": 30}, "rows", None, None, (152, 112)),
    ("a flat standard chip", {}, "flat", None, None, (112, 112)),
    ("a flat wide chip with its size", {"margin_left": 10, "margin_right": 30}, "flat", 112, 152, (152, 112)),
]


def view(chip, how):
    return {None: chip, "rows": chip.reshape(chip.shape[0], -1), "flat": chip.ravel()}[how]


@pytest.mark.parametrize("kwargs,how,height,width,saved", [r[1:] for r in SAVED_SIZES],
                         ids=[r[0] for r in SAVED_SIZES])
def test_saved_chip_takes_its_size_from_the_array(sdk, face, tmp_path, kwargs, how, height, width, saved):
    chip = sdk.extract_aligned_face(face, **kwargs)
    sides = {k: v for k, v in (("height", height), ("width", width)) if v is not None}
    assert sdk.save_face_image(view(chip, how), tmp_path / "chip", **sides) is None
    with Image.open(tmp_path / "chip.jpg") as image:
        assert image.size == saved
        assert np.abs(np.asarray(image.convert("RGB")).astype(int) - chip.astype(int)).mean() < 8


SAVED_DISAGREEMENTS = [
    ("a 304 x 304 chip told 112 x 112", (304, 304, 3), 112, 112),
    ("a 304 x 304 chip told 300 high", (304, 304, 3), 300, None),
    ("a 112 x 152 chip told swapped", (112, 152, 3), 152, 112),
    ("four channels", (112, 112, 4), None, None),
]


@pytest.mark.parametrize("shape,height,width", [r[1:] for r in SAVED_DISAGREEMENTS],
                         ids=[r[0] for r in SAVED_DISAGREEMENTS])
def test_saved_chip_whose_size_disagrees_is_refused(sdk, tmp_path, shape, height, width):
    sides = {k: v for k, v in (("height", height), ("width", width)) if v is not None}
    with pytest.raises(ValueError, match=re.escape(str(shape))):
        sdk.save_face_image(np.zeros(shape, np.uint8), tmp_path / "chip", **sides)
    assert not (tmp_path / "chip.jpg").exists()


@pytest.mark.parametrize("call", [lambda s, c: s.get_face_feature_vector(c),
                                  lambda s, c: s.get_face_feature_vectors([c]),
                                  lambda s, c: s.estimate_face_image_quality(c)],
                         ids=["get_face_feature_vector", "get_face_feature_vectors", "estimate_face_image_quality"])
def test_chip_readers_refuse_a_chip_of_another_size(sdk, face, call):
    # They read a standard 112 x 112 chip: a larger one would be read as its first 37632 bytes.
    chip = sdk.extract_aligned_face(face, margin_left=96, margin_top=96, margin_right=96, margin_bottom=96)
    with pytest.raises(ValueError, match=r"shape \(304, 304, 3\) disagrees .* expected shape \(112, 112, 3\)"):
        call(sdk, chip)


def test_default_options_say_what_this_build_offers(tmp_path, monkeypatch, capfd):
    # The default model, ZMV5, is not part of this project: the notice and the error name its download script,
    # then what there is instead.
    monkeypatch.chdir(tmp_path)
    capfd.readouterr()
    sdk = zmsdk.SDK()
    log = capfd.readouterr().out
    assert "[info] You will need to run download_face_recognition_zmv5_cpu.sh before you can use the face " \
           "recognition functions." in log
    message = missing_model_message(*MISSING_ZMV5, "./")
    advice = message.split("correctly. ", 1)[1]
    assert f"[info] {advice}" in log
    assert sdk.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    with pytest.raises(RuntimeError) as error:
        sdk.get_largest_face_feature_vector()
    assert str(error.value) == message
    assert "fr_model = LITE" in message and "share/zmsdk/models" in message


def test_json_to_faceprint_failures():
    code, fp = zmsdk.SDK.json_to_faceprint('{"model_name":"lite","model_options":"none","sdk_version":"x"}')
    assert code == zmsdk.FAILED
    assert (fp.feature_vector, fp.model_name, fp.sdk_version) == ([], "", "")
    with pytest.raises(RuntimeError):
        zmsdk.SDK.json_to_faceprint("{not json")
