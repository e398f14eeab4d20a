"""SDK attributes, objects and pose from Python: blink, mask, glasses, passive and active spoof, objects, body
pose and its drawing. Without model files (what needs no network, and the messages of the models that are
missing), with stand-in networks packed here (each gives fixed values, so the facade's own arithmetic shows), and
with the model files the build packs on the shared test photos."""
import math
import re
import warnings

import numpy as np
import pytest
from PIL import Image

import zmsdk
from conftest import FACES, missing_model_message, run_python

PHOTOS = ["biden.jpg", "biden2.jpg", "obama.jpg", "obama1.jpg", "obama2.jpg", "two_people.jpg"]
DEPRECATED = "detect_spoof() is deprecated due to suboptimal performance."
DEPRECATED_PATTERN = "^" + re.escape(DEPRECATED) + "$"


def missing(file, script):
    """The start of the error of a missing model file: the text naming its download script."""
    return f"Unable to open model file ({file}). Be sure to run {script} and set the modelsPath correctly"


MISSING_OBJECTS = ("object_detector_v1.zomerlin.enc", "download_object_detector_v1.sh")
MISSING_POSE = ("body_pose_estimator_v1.zomerlin.enc", "download_body_pose_estimator.sh")
MISSING_LANDMARKS = missing("face_landmark_detector_v2.zomerlin.enc", "download_face_landmarks_v2.sh")
MISSING_BLINK = ("blink_detector_v1.zomerlin.enc", "download_blink_detector_v1.sh")
MISSING_SPOOF = ("spoof_v5.zomerlin.enc", "download_spoof.sh")
MISSING_MASK = ("mask_detector_v2.zomerlin.enc", "download_mask_detector_v2.sh")


def make_sdk(models_path):
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    options.models_path = str(models_path)
    return zmsdk.SDK(options)


def point(x, y):
    p = zmsdk.Point()
    p.x, p.y = x, y
    return p


def box(label, x, y, w, h, probability=0.9):
    b = zmsdk.BoundingBox()
    b.label, b.probability = label, probability
    b.top_left = point(x, y)
    b.width, b.height = w, h
    return b


def face_box(x0, y0, x1, y1, landmarks=()):
    f = zmsdk.FaceBoxAndLandmarks()
    f.top_left, f.bottom_right = point(x0, y0), point(x1, y1)
    f.landmarks = list(landmarks)
    f.score = 1.0
    return f


def set_pixels(sdk, pixels):
    height, width = pixels.shape[:2]
    assert sdk.set_image(np.ascontiguousarray(pixels, dtype=np.uint8), width, height, zmsdk.rgb) == zmsdk.NO_ERROR


def read_rgb(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(int)


@pytest.fixture
def no_models_path(tmp_path_factory):
    """A models_path that holds no model file."""
    return tmp_path_factory.mktemp("no_models")


@pytest.fixture
def no_models(no_models_path):
    """An SDK whose models_path holds no model file."""
    return make_sdk(no_models_path)


@pytest.fixture
def work(tmp_path, monkeypatch):
    """An empty working directory, where the person crop tmp.jpg goes."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def obama_face():
    s = make_sdk("/nonexistent")
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    found, f = s.detect_largest_face()
    assert found
    return f


def turned(sdk, face, nose_shift):
    """`face` with its nose moved `nose_shift` pixels to the side, and its yaw in radians."""
    g = face_box(face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y, face.landmarks)
    marks = list(face.landmarks)
    marks[2] = point(marks[2].x + nose_shift, marks[2].y)
    g.landmarks = marks
    code, yaw, _, _ = sdk.estimate_head_orientation(g)
    assert code == zmsdk.NO_ERROR
    return g, yaw


def zero_blink(state):
    return (state.is_left_eye_closed, state.is_right_eye_closed, state.left_eye_score, state.right_eye_score,
            state.left_eye_aspect_ratio, state.right_eye_aspect_ratio) == (False, False, 0, 0, 0, 0)


# ---------------------------------------------------------------- registration and labels

def test_methods_and_their_signatures():
    forms = [
        "get_object_label_string(object_label: zmsdk.OBJECTLABEL) -> str",
        "detect_objects(self: zmsdk.SDK) -> List[zmsdk.BoundingBox]",
        "estimate_pose(self: zmsdk.SDK, bounding_boxes: List[zmsdk.BoundingBox]) -> List[List[zmsdk.Landmark]]",
        "draw_pose(self: zmsdk.SDK, filepath: Union[str, bytes, os.PathLike], landmarks: "
        "List[List[zmsdk.Landmark]]) -> None",
        "detect_blink(self: zmsdk.SDK, target_face: zmsdk.FaceBoxAndLandmarks) -> "
        "Tuple[zmsdk.ERRORCODE, zmsdk.BlinkState]",
        "check_spoof_image_face_size(self: zmsdk.SDK, face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks, "
        "image_properties: zmsdk.ImageProperties, active_spoof_state: zmsdk.ACTIVESPOOFSTAGE) -> zmsdk.ERRORCODE",
        "detect_active_spoof(self: zmsdk.SDK, near_face_landmarks: List[zmsdk.Point[106]], far_face_landmarks: "
        "List[zmsdk.Point[106]]) -> Tuple[zmsdk.ERRORCODE, float, zmsdk.SPOOFLABEL]",
        "detect_spoof(self: zmsdk.SDK, face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks, threshold: float = 0.5) "
        "-> Tuple[zmsdk.ERRORCODE, zmsdk.SPOOFLABEL, float]",
        "detect_mask(self: zmsdk.SDK, face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks) -> "
        "Tuple[zmsdk.ERRORCODE, zmsdk.MASKLABEL]",
        "detect_glasses(self: zmsdk.SDK, face_box_and_landmarks: zmsdk.FaceBoxAndLandmarks) -> "
        "Tuple[zmsdk.ERRORCODE, zmsdk.GLASSESLABEL, float]",
    ]
    for signature in forms:
        name = signature.split("(")[0]
        doc = getattr(zmsdk.SDK, name).__doc__
        assert doc.splitlines()[0] == signature
        assert ":Parameters:" in doc or name in ("detect_objects",)
        assert ":Returns:" in doc or name == "draw_pose"
    # Registration order among the SDK's methods, with the neighbours of other areas.
    names = [n for n in zmsdk.SDK.__dict__ if not n.startswith("_")]
    assert names.index("get_version") < names.index("get_object_label_string") < names.index("faceprint_to_json")
    assert names.index("set_image") < names.index("detect_objects") < names.index("get_largest_face_feature_vector")
    assert (names.index("estimate_head_orientation") < names.index("estimate_pose") < names.index("draw_pose")
            < names.index("estimate_face_image_quality"))
    assert names.index("save_face_image") < names.index("detect_blink")
    assert (names.index("detect_blink") < names.index("check_spoof_image_face_size")
            < names.index("detect_active_spoof") < names.index("detect_spoof") < names.index("detect_mask")
            < names.index("detect_glasses"))


@pytest.mark.parametrize("label,name", [(zmsdk.background, "background"), (zmsdk.person, "person"),
                                        (zmsdk.chair, "chair"), (zmsdk.tvmonitor, "tvmonitor")],
                         ids=["background", "person", "chair", "tvmonitor"])
def test_object_label_strings(label, name):
    assert zmsdk.SDK.get_object_label_string(label) == name
    assert zmsdk.SDK.get_object_label_string(object_label=label) == name


def test_object_label_outside_the_classes_raises():
    with pytest.raises(RuntimeError, match="^Unexpected object class encountered!$"):
        zmsdk.SDK.get_object_label_string(zmsdk.OBJECTLABEL(21))
    with pytest.raises(TypeError):
        zmsdk.SDK.get_object_label_string(15)


# ---------------------------------------------------------------- active spoof (no network)

# Face boxes in an image 720 pixels high: NEAR expects 720 x 480 = 345,600 and takes 0.9 to 1.4 of it, FAR
# expects 360 x 240 = 86,400 and takes 0.8 to 1.1 of it; 721 rows halve to 360 as well.
FACE_SIZES = [
    ("near lower bound", zmsdk.ACTIVESPOOFSTAGE.NEAR, 720, 576, 540, zmsdk.NO_ERROR),        # 311,040
    ("near upper bound", zmsdk.ACTIVESPOOFSTAGE.NEAR, 720, 672, 720, zmsdk.NO_ERROR),        # 483,840
    ("near too far", zmsdk.ACTIVESPOOFSTAGE.NEAR, 720, 500, 600, zmsdk.FACE_TOO_FAR),        # 300,000
    ("near too close", zmsdk.ACTIVESPOOFSTAGE.NEAR, 720, 500, 1000, zmsdk.FACE_TOO_CLOSE),   # 500,000
    ("far lower bound", zmsdk.ACTIVESPOOFSTAGE.FAR, 720, 288, 240, zmsdk.NO_ERROR),          # 69,120
    ("far upper bound", zmsdk.ACTIVESPOOFSTAGE.FAR, 720, 396, 240, zmsdk.NO_ERROR),          # 95,040
    ("far too far", zmsdk.ACTIVESPOOFSTAGE.FAR, 720, 300, 230, zmsdk.FACE_TOO_FAR),          # 69,000
    ("far too close", zmsdk.ACTIVESPOOFSTAGE.FAR, 720, 400, 240, zmsdk.FACE_TOO_CLOSE),      # 96,000
    ("far odd height", zmsdk.ACTIVESPOOFSTAGE.FAR, 721, 360, 240, zmsdk.NO_ERROR),           # 86,400
    ("far height 200", zmsdk.ACTIVESPOOFSTAGE.FAR, 200, 66, 100, zmsdk.NO_ERROR),            # 6,600 of 6,600
    ("NaN area", zmsdk.ACTIVESPOOFSTAGE.NEAR, 720, math.nan, 500, zmsdk.FACE_TOO_FAR),
]


@pytest.mark.parametrize("stage,height,w,h,code", [r[1:] for r in FACE_SIZES], ids=[r[0] for r in FACE_SIZES])
def test_face_size_table(no_models, stage, height, w, h, code):
    properties = zmsdk.ImageProperties()
    properties.width, properties.height, properties.channels = 1280, height, 3
    assert no_models.check_spoof_image_face_size(face_box(10, 20, 10 + w, 20 + h), properties, stage) == code
    assert no_models.check_spoof_image_face_size(face_box_and_landmarks=face_box(0, 0, w, h),
                                                 image_properties=properties, active_spoof_state=stage) == code


def test_face_size_messages_at_debug_level(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("ZM_LOG_LEVEL", "DEBUG")
    s = make_sdk(tmp_path)
    properties = zmsdk.ImageProperties()
    properties.height = 720
    capfd.readouterr()
    assert s.check_spoof_image_face_size(face_box(0, 0, 500, 1000), properties,
                                         zmsdk.ACTIVESPOOFSTAGE.NEAR) == zmsdk.FACE_TOO_CLOSE
    assert s.check_spoof_image_face_size(face_box(0, 0, 300, 230), properties,
                                         zmsdk.ACTIVESPOOFSTAGE.FAR) == zmsdk.FACE_TOO_FAR
    out = capfd.readouterr().out
    assert ("[debug] Face was closer to the camera than expected. For near image, face should be 8-9 inches from "
            "camera.") in out
    assert ("[debug] Face was further away from the camera than expected. For far image, face should be ~18 inches "
            "from camera.") in out


def spoof_landmarks(nose_width, face_width):
    """106 points whose distance ratio |77 - 83| / |10 - 26| is nose_width / face_width."""
    points = [point(0, 0) for _ in range(106)]
    points[77], points[83] = point(0, 60), point(nose_width, 60)
    points[10], points[26] = point(0, 30), point(face_width, 30)
    return points


# Whole-number distances, so every ratio is one correctly rounded float division.
ACTIVE_SPOOF = [
    ("identical captures", (30, 100), (30, 100), 1.0, zmsdk.FAKE),
    ("near ratio 1.1 times", (11, 10), (10, 10), float(np.float32(11) / np.float32(10)), zmsdk.REAL),
    ("score equal to the threshold", (21, 20), (10, 10), float(np.float32(1.05)), zmsdk.FAKE),
    ("score above the threshold", (106, 100), (10, 10), float(np.float32(1.06)), zmsdk.REAL),
    ("closer face is narrower", (10, 10), (12, 10), float(np.float32(1) / (np.float32(12) / np.float32(10))),
     zmsdk.FAKE),
    ("near face width 0", (10, 0), (10, 10), math.inf, zmsdk.FAKE),
    ("both widths 0", (0, 0), (10, 10), math.nan, zmsdk.FAKE),
]


@pytest.mark.parametrize("near,far,score,label", [r[1:] for r in ACTIVE_SPOOF], ids=[r[0] for r in ACTIVE_SPOOF])
def test_active_spoof_table(no_models, near, far, score, label):
    code, got, got_label = no_models.detect_active_spoof(spoof_landmarks(*near), spoof_landmarks(*far))
    assert code == zmsdk.NO_ERROR and got_label == label
    assert type(got) is float
    if math.isnan(score):
        assert math.isnan(got)
    else:
        assert got == score


@pytest.mark.parametrize("count", [0, 105, 107])
def test_active_spoof_needs_exactly_106_points(no_models, count):
    with pytest.raises(TypeError):
        no_models.detect_active_spoof([point(1, 1)] * count, spoof_landmarks(1, 1))
    with pytest.raises(TypeError):
        no_models.detect_active_spoof(far_face_landmarks=[point(1, 1)] * count,
                                      near_face_landmarks=spoof_landmarks(1, 1))


def test_active_spoof_takes_any_sequence(no_models):
    near = tuple(spoof_landmarks(11, 10))
    code, score, label = no_models.detect_active_spoof(near, spoof_landmarks(1, 1))
    assert (code, label) == (zmsdk.NO_ERROR, zmsdk.REAL)


# ---------------------------------------------------------------- without model files

def test_blink_at_an_extreme_yaw_returns_before_the_landmarks(obama_face, tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("ZM_LOG_LEVEL", "DEBUG")
    s = make_sdk(tmp_path)
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    turns = {}
    for sign in (1, -1):  # the first nose shift each way that turns the head past 47 degrees
        for shift in range(0, 200, 2):
            face, yaw = turned(s, obama_face, sign * shift)
            if abs(math.degrees(yaw)) > 47:
                turns[sign] = (face, yaw)
                break
    assert set(turns) == {1, -1}
    for face, yaw in turns.values():
        capfd.readouterr()
        code, state = s.detect_blink(face)
        assert code == zmsdk.EXTREME_FACE_ANGLE and zero_blink(state)
        lines = [line for line in capfd.readouterr().out.splitlines() if "Yaw is too extreme" in line]
        assert len(lines) == 1 and "[debug] Yaw is too extreme for blink detection: " in lines[0]
        assert lines[0].endswith(f"{np.float32(np.float64(yaw) * 57.2958):.6f} deg")
    # Within the limit the landmarks come next: their model is missing here.
    face, yaw = turned(s, obama_face, 40)
    assert 30 < abs(math.degrees(yaw)) < 45
    with pytest.raises(RuntimeError, match=r"^" + MISSING_LANDMARKS.replace("(", r"\(").replace(")", r"\)")):
        s.detect_blink(face)


def test_empty_faces_fail_without_creating_a_model(no_models):
    set_pixels(no_models, np.full((200, 300, 3), 90))
    empty = zmsdk.FaceBoxAndLandmarks()
    code, state = no_models.detect_blink(empty)
    assert code == zmsdk.FAILED and zero_blink(state)
    assert no_models.detect_mask(empty) == (zmsdk.FAILED, zmsdk.NO_MASK)
    assert no_models.detect_glasses(empty) == (zmsdk.FAILED, zmsdk.NO_GLASSES, 0.0)
    with pytest.warns(DeprecationWarning):
        assert no_models.detect_spoof(empty) == (zmsdk.FAILED, zmsdk.REAL, 0.0)
    # Four landmarks are not enough either.
    four = face_box(10, 10, 100, 100, [point(20, 20), point(60, 20), point(40, 40), point(30, 60)])
    assert no_models.detect_mask(four) == (zmsdk.FAILED, zmsdk.NO_MASK)
    assert no_models.detect_blink(four)[0] == zmsdk.FAILED


def test_deprecation_warning_on_every_call(no_models):
    set_pixels(no_models, np.full((200, 300, 3), 90))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        no_models.detect_spoof(zmsdk.FaceBoxAndLandmarks())
        no_models.detect_spoof(zmsdk.FaceBoxAndLandmarks(), 0.1)
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, DEPRECATED)] * 2
    assert all(w.filename == __file__ for w in caught)  # stack level 1: the caller's line


def test_deprecation_warning_turned_into_an_error_raises_before_any_work(no_models, obama_face):
    assert no_models.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        # The spoof model is missing: doing any work would raise RuntimeError instead.
        with pytest.raises(DeprecationWarning, match=DEPRECATED_PATTERN):
            no_models.detect_spoof(obama_face)
    with pytest.warns(DeprecationWarning), pytest.raises(RuntimeError, match="download_spoof.sh"):
        no_models.detect_spoof(obama_face)


MISSING_MODEL_CALLS = [
    ("detect_objects", lambda s, f: s.detect_objects(), MISSING_OBJECTS),
    ("estimate_pose", lambda s, f: s.estimate_pose([box(zmsdk.person, 300, 50, 200, 300)]), MISSING_POSE),
    ("draw_pose", lambda s, f: s.draw_pose("pose", [[]]), MISSING_POSE),
    ("detect_blink", lambda s, f: s.detect_blink(f),
     ("face_landmark_detector_v2.zomerlin.enc", "download_face_landmarks_v2.sh")),
    ("detect_spoof", lambda s, f: s.detect_spoof(f), MISSING_SPOOF),
    ("detect_mask", lambda s, f: s.detect_mask(f), MISSING_MASK),
]


@pytest.mark.parametrize("call,missing_file", [r[1:] for r in MISSING_MODEL_CALLS],
                         ids=[r[0] for r in MISSING_MODEL_CALLS])
def test_missing_model_messages(no_models, no_models_path, obama_face, tmp_path, monkeypatch, call, missing_file):
    message = missing_model_message(*missing_file, no_models_path)
    monkeypatch.chdir(tmp_path)
    assert no_models.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for _ in range(2):  # the slot stays empty: the next call tries again
            with pytest.raises(RuntimeError) as raised:
                call(no_models, obama_face)
            assert str(raised.value) == message
    assert not (tmp_path / "pose.jpg").exists()


def test_missing_blink_model_after_the_landmarks(tmp_path, models_dir, obama_face):
    landmarks = models_dir / "face_landmark_detector_v2.zomerlin.enc"
    if not landmarks.is_file():
        pytest.skip("the build's landmark model file is missing")
    (tmp_path / landmarks.name).symlink_to(landmarks)
    s = make_sdk(tmp_path)
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    with pytest.raises(RuntimeError, match="download_blink_detector_v1.sh"):
        s.detect_blink(obama_face)


def test_glasses_need_no_model_file(no_models, obama_face):
    assert no_models.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    code, label, score = no_models.detect_glasses(obama_face)
    assert code == zmsdk.NO_ERROR and type(score) is float
    assert label == (zmsdk.GLASSES if score > 0 else zmsdk.NO_GLASSES)


DEGENERATE_BOXES = [
    ("NaN corner", (math.nan, 20, 100, 100)),
    ("NaN width", (10, 20, math.nan, 100)),
    ("infinite height", (10, 20, 100, math.inf)),
    ("right of the image", (700, 20, 100, 100)),
    ("below the image", (10, 500, 100, 100)),
    ("left of the image", (-300, 20, 100, 100)),
    ("zero width", (10, 20, 0, 100)),
    ("negative height", (10, 20, 100, -150)),
    ("wholly above the image", (10, -300, 100, 200)),
    ("crop wider than a JPEG holds", (-1e6, 20, 2e6, 100)),
]


@pytest.mark.parametrize("x,y,w,h", [r[1] for r in DEGENERATE_BOXES], ids=[r[0] for r in DEGENERATE_BOXES])
def test_degenerate_person_boxes_give_empty_lists_without_the_network(no_models, tmp_path, monkeypatch, x, y, w, h):
    monkeypatch.chdir(tmp_path)
    set_pixels(no_models, np.full((480, 640, 3), 90))
    # The pose model is missing: running it would raise.
    assert no_models.estimate_pose([box(zmsdk.person, x, y, w, h), box(zmsdk.chair, 0, 0, 50, 50)]) == [[]]
    assert not (tmp_path / "tmp.jpg").exists()


def test_person_box_asking_for_gigabytes_of_border_gives_an_empty_list(tmp_path):
    # The box touches a 640 x 480 image, but its crop would be 65024 x 64864 pixels (12.6 GB), almost all white
    # border. Run in a child with a bounded address space, so that a crop that is tried fails there.
    result = run_python("""
        import numpy as np
        options = zmsdk.ConfigurationOptions()
        options.fr_model = zmsdk.LITE
        s = zmsdk.SDK(options)
        assert s.set_image(np.full((480, 640, 3), 90, np.uint8), 640, 480, zmsdk.rgb) == zmsdk.NO_ERROR
        b = zmsdk.BoundingBox()
        b.label = zmsdk.person
        b.top_left.x = b.top_left.y = -40000
        b.width, b.height = 40640, 40480
        print(s.estimate_pose([b]))
        """, cwd=tmp_path, address_space=4 << 30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "[[]]"  # after the SDK's own log lines
    assert list(tmp_path.iterdir()) == []


def test_pose_without_person_boxes_or_image(no_models, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert no_models.estimate_pose([]) == []
    assert no_models.estimate_pose([box(zmsdk.chair, 10, 10, 50, 50), box(zmsdk.dog, 0, 0, 9, 9)]) == []
    # No image: every person box lies outside it.
    assert no_models.estimate_pose([box(zmsdk.person, 10, 10, 50, 50)] * 2) == [[], []]
    assert list(tmp_path.iterdir()) == []


def test_pose_with_a_label_outside_the_classes_raises_before_any_crop(no_models, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    set_pixels(no_models, np.full((480, 640, 3), 90))
    with pytest.raises(RuntimeError, match="^Unexpected object class encountered!$"):
        no_models.estimate_pose([box(zmsdk.chair, 0, 0, 5, 5), box(zmsdk.OBJECTLABEL(21), 10, 10, 50, 50)])
    assert list(tmp_path.iterdir()) == []


def test_draw_pose_without_an_image_raises(no_models, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Error, must set image before calling SDK::drawPose$"):
        no_models.draw_pose(str(tmp_path / "pose"), [])
    assert list(tmp_path.iterdir()) == []


def test_draw_pose_with_no_poses_writes_the_image_in_its_colours(no_models, tmp_path):
    pixels = np.zeros((120, 160, 3), np.uint8)
    pixels[:, :80] = (200, 30, 30)  # red left half
    pixels[:, 80:] = (30, 30, 200)  # blue right half
    set_pixels(no_models, pixels)
    no_models.draw_pose(str(tmp_path / "plain"), [])
    written = read_rgb(tmp_path / "plain.jpg")
    assert written.shape == pixels.shape
    assert np.abs(written[10:-10, 10:70] - (200, 30, 30)).max() < 20
    assert np.abs(written[10:-10, 90:-10] - (30, 30, 200)).max() < 20


def test_failed_drawing_write_is_logged_and_returns_none(no_models, tmp_path, capfd):
    set_pixels(no_models, np.full((40, 40, 3), 90))
    capfd.readouterr()
    assert no_models.draw_pose(str(tmp_path / "no" / "such" / "dir" / "pose"), []) is None
    assert "[warning] Failed to write the pose drawing" in capfd.readouterr().out


def test_objects_and_pose_arguments_are_checked(no_models):
    with pytest.raises(TypeError):
        no_models.estimate_pose("person")
    with pytest.raises(TypeError):
        no_models.estimate_pose([1, 2])
    with pytest.raises(TypeError):
        no_models.draw_pose("x", [zmsdk.Landmark()])


# ---------------------------------------------------------------- stand-in networks

def constant_net(input_blob, output_blob, values, w, h=0, c=0):
    """A network that ignores its input and always gives `values` under `output_blob`: {entry: content}."""
    shape = f"0={w}" + (f" 1={h}" if h else "") + (f" 2={c}" if c else "")
    param = f"7767517\n2 2\nInput {input_blob} 0 1 {input_blob}\nMemoryData {output_blob} 0 1 {output_blob} {shape}\n"
    return param, np.asarray(values, dtype="<f4").tobytes()


def pack_constant(pack_model, path, *args, **kwargs):
    param, weights = constant_net(*args, **kwargs)
    pack_model(path, {"model.zm": weights, "params.zm": param})


def pack_spoof(pack_model, path, score):
    entries = {}
    for prefix, input_blob, output_blob, width in (("cdc", "input", "256", 1024),
                                                   ("morvek_resnet", "input_1_blob", "pool5_blob", 2048),
                                                   ("ensemble", "input", "4", 1)):
        param, weights = constant_net(input_blob, output_blob, [score if width == 1 else 0.5] * width, width)
        entries[f"{prefix}_p.zm"], entries[f"{prefix}_b.zm"] = param, weights
    pack_model(path / "spoof_v5.zomerlin.enc", entries)


@pytest.mark.parametrize("outputs,label", [((0.7, 0.3), zmsdk.MASK), ((0.3, 0.7), zmsdk.NO_MASK),
                                           ((0.5, 0.5), zmsdk.NO_MASK), ((math.nan, 0.0), zmsdk.NO_MASK)],
                         ids=["mask", "no mask", "equal", "NaN"])
def test_mask_with_a_stand_in_network(pack_model, tmp_path, obama_face, outputs, label):
    pack_constant(pack_model, tmp_path / "mask_detector_v2.zomerlin.enc", "input.1", "358", outputs, 2)
    s = make_sdk(tmp_path)
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    assert s.detect_mask(obama_face) == (zmsdk.NO_ERROR, label)
    assert s.detect_mask(face_box_and_landmarks=obama_face) == (zmsdk.NO_ERROR, label)


SPOOF_THRESHOLDS = [
    ("threshold equal to the score", 0.25, 0.25, zmsdk.NO_ERROR, zmsdk.FAKE, 0.25),
    ("threshold just below", 0.25, float(np.nextafter(np.float32(0.25), np.float32(0))), zmsdk.NO_ERROR, zmsdk.REAL,
     0.25),
    ("default threshold 0.5", 0.25, None, zmsdk.NO_ERROR, zmsdk.FAKE, 0.25),
    ("live score", 0.75, None, zmsdk.NO_ERROR, zmsdk.REAL, 0.75),
    ("NaN threshold", 0.25, math.nan, zmsdk.NO_ERROR, zmsdk.REAL, 0.25),
    ("NaN score", math.nan, 0.5, zmsdk.FAILED, zmsdk.REAL, 0.0),
    ("infinite score", -math.inf, 0.5, zmsdk.FAILED, zmsdk.REAL, 0.0),
]


@pytest.mark.parametrize("score,threshold,code,label,reported", [r[1:] for r in SPOOF_THRESHOLDS],
                         ids=[r[0] for r in SPOOF_THRESHOLDS])
def test_spoof_with_a_stand_in_network(pack_model, tmp_path, obama_face, score, threshold, code, label, reported):
    pack_spoof(pack_model, tmp_path, score)
    s = make_sdk(tmp_path)
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    with pytest.warns(DeprecationWarning, match=DEPRECATED_PATTERN):
        result = s.detect_spoof(obama_face) if threshold is None else s.detect_spoof(obama_face, threshold)
    assert result == (code, label, reported)
    assert type(result[2]) is float


def test_spoof_branch_of_the_wrong_width_fails(pack_model, tmp_path, obama_face):
    entries = {}
    for prefix, input_blob, output_blob, width in (("cdc", "input", "256", 1000),
                                                   ("morvek_resnet", "input_1_blob", "pool5_blob", 2048),
                                                   ("ensemble", "input", "4", 1)):
        entries[f"{prefix}_p.zm"], entries[f"{prefix}_b.zm"] = constant_net(input_blob, output_blob, [0.1] * width,
                                                                            width)
    pack_model(tmp_path / "spoof_v5.zomerlin.enc", entries)
    s = make_sdk(tmp_path)
    assert s.set_image(str(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    with pytest.warns(DeprecationWarning):
        assert s.detect_spoof(obama_face, 0.9) == (zmsdk.FAILED, zmsdk.REAL, 0.0)


def test_objects_with_a_stand_in_network(pack_model, tmp_path):
    rows = [15, 0.9, 0.25, 0.5, 0.75, 1.0,
            9, 0.4, -0.1, 0.0, 0.2, 0.5]
    pack_constant(pack_model, tmp_path / "object_detector_v1.zomerlin.enc", "data", "detection_out", rows, 6, 2)
    s = make_sdk(tmp_path)
    assert s.detect_objects() == []  # no image yet
    set_pixels(s, np.full((480, 640, 3), 90))
    person, chair = s.detect_objects()
    assert (person.label, person.top_left.x, person.top_left.y, person.width, person.height) == (
        zmsdk.person, 160, 240, 320, 240)
    assert person.probability == pytest.approx(0.9)
    assert (chair.label, chair.top_left.x, chair.width, chair.height) == (zmsdk.chair, -64, 192, 240)


@pytest.mark.parametrize("width,height", [(3300, 100), (100, 3300)], ids=["3300x100", "100x3300"])
def test_objects_of_elongated_images(pack_model, tmp_path, width, height):
    # The network input's short side rounds to 0 pixels in the resize rule; it is kept at 1.
    pack_constant(pack_model, tmp_path / "object_detector_v1.zomerlin.enc", "data", "detection_out",
                  [15, 0.9, 0.25, 0.5, 0.75, 1.0], 6, 1)
    for model in (zmsdk.ACCURATE, zmsdk.FAST):
        options = zmsdk.ConfigurationOptions()
        options.models_path = str(tmp_path)
        options.obj_model = model
        s = zmsdk.SDK(options)
        set_pixels(s, np.full((height, width, 3), 90))
        (person,) = s.detect_objects()
        assert (person.label, person.top_left.x, person.top_left.y) == (zmsdk.person, width / 4, height / 2)


# A heatmap of 16 x 26 cells per joint whose maximum is at column 1, row 1: each joint is found at 1/16 of the
# crop's width and 1/26 of its height.
HEATMAP = (16, 26)


def pack_pose(pack_model, path):
    w, h = HEATMAP
    maps = np.zeros((17, h, w), np.float32)
    maps[:, 1, 1] = 0.9
    pack_constant(pack_model, path / "body_pose_estimator_v1.zomerlin.enc", "data", "conv7_fwd", maps.ravel(), w, h, 17)


def test_pose_crops_with_a_stand_in_network(pack_model, tmp_path, monkeypatch):
    """The two crops of a 640 x 480 image: a box at (10, 20) of 100 x 200 gives L = 30, a crop at (-20, -10) of
    160 x 260, white 20 columns on the left and 10 rows on top; a box at (600, 100) of 100 x 100 is clipped to 40
    wide, L = 12, a crop at (588, 88) of 64 x 124 taking columns 588 to 639, white 12 columns on the right."""
    pack_pose(pack_model, tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    s = make_sdk(tmp_path)
    pixels = np.full((480, 640, 3), 40, np.uint8)
    set_pixels(s, pixels)
    first, second = s.estimate_pose([box(zmsdk.person, 10, 20, 100, 200), box(zmsdk.chair, 300, 300, 20, 20),
                                     box(zmsdk.person, 600, 100, 100, 100)])
    assert [j.label for j in first][:3] == ["nose", "left eye", "right eye"] and len(first) == 17
    assert {(j.point.x, j.point.y, round(j.score, 4)) for j in first} == {(160 / 16 - 20, 260 / 26 - 10, 0.9)}
    assert {(j.point.x, j.point.y) for j in second} == {
        (64 / 16 + 588, float(np.float32(np.float32(124) / np.float32(26)) + np.float32(88)))}
    # tmp.jpg holds the last crop, and nothing else is left beside it.
    assert [p.name for p in work.iterdir()] == ["tmp.jpg"]
    crop = read_rgb(work / "tmp.jpg")
    assert crop.shape == (124, 64, 3)
    assert np.abs(crop[:, :48] - 40).max() < 12
    assert np.abs(crop[:, 56:] - 255).max() < 12
    # The first crop, alone.
    assert len(s.estimate_pose([box(zmsdk.person, 10, 20, 100, 200)])) == 1
    crop = read_rgb(work / "tmp.jpg")
    assert crop.shape == (260, 160, 3)
    assert np.abs(crop[:6, :] - 255).max() < 12 and np.abs(crop[:, :16] - 255).max() < 12
    assert np.abs(crop[14:, 24:] - 40).max() < 12


def test_person_crop_replaces_a_planted_link_without_following_it(pack_model, tmp_path, monkeypatch):
    pack_pose(pack_model, tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    (work / "tmp.jpg").symlink_to(victim)
    s = make_sdk(tmp_path)
    set_pixels(s, np.full((480, 640, 3), 40))
    assert len(s.estimate_pose([box(zmsdk.person, 100, 100, 100, 200)])) == 1
    assert victim.read_bytes() == b"keep me"
    assert not (work / "tmp.jpg").is_symlink()
    assert read_rgb(work / "tmp.jpg").shape == (260, 160, 3)
    assert [p.name for p in work.iterdir()] == ["tmp.jpg"]


def test_pose_model_is_created_once_and_only_when_needed(pack_model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = make_sdk(tmp_path)
    set_pixels(s, np.full((480, 640, 3), 40))
    assert s.estimate_pose([box(zmsdk.chair, 10, 10, 50, 50)]) == []
    with pytest.raises(RuntimeError, match="download_body_pose_estimator.sh"):
        s.estimate_pose([box(zmsdk.person, 10, 10, 50, 50)])
    pack_pose(pack_model, tmp_path)
    assert len(s.estimate_pose([box(zmsdk.person, 10, 10, 50, 50)])[0]) == 17  # tried again, now found


# ---------------------------------------------------------------- the build's model files

@pytest.fixture(scope="module")
def real_models(models_dir):
    names = ["object_detector_v1.zomerlin.enc", "body_pose_estimator_v1.zomerlin.enc",
             "face_landmark_detector_v2.zomerlin.enc", "blink_detector_v1.zomerlin.enc"]
    if not all((models_dir / n).is_file() for n in names):
        pytest.skip(f"the build's model files are missing from {models_dir}")
    return models_dir


@pytest.fixture(scope="module")
def two_people(real_models):
    s = make_sdk(real_models)
    assert s.set_image(str(FACES / "two_people.jpg")) == zmsdk.NO_ERROR
    faces = [f for f in s.detect_faces() if f.score >= 0.9]
    assert len(faces) == 2
    persons = [b for b in s.detect_objects() if b.label == zmsdk.person and b.probability >= 0.5]
    return s, faces, persons


def inside(p, x0, y0, x1, y1, slack=0.0):
    return x0 - slack <= p.x <= x1 + slack and y0 - slack <= p.y <= y1 + slack


def test_objects_find_the_two_people(two_people):
    s, faces, persons = two_people
    assert len(persons) == 2
    for b in persons:
        assert b.probability > 0.9
    # Each face lies within its own person box.
    for f in faces:
        centre = point((f.top_left.x + f.bottom_right.x) / 2, (f.top_left.y + f.bottom_right.y) / 2)
        owners = [b for b in persons
                  if inside(centre, b.top_left.x, b.top_left.y, b.top_left.x + b.width, b.top_left.y + b.height)]
        assert len(owners) == 1
    assert len({id(b) for b in persons}) == 2


def test_objects_without_an_image(real_models):
    assert make_sdk(real_models).detect_objects() == []


def test_pose_joints_lie_in_their_person_boxes(two_people, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s, faces, persons = two_people
    poses = s.estimate_pose(persons)
    assert len(poses) == 2
    for b, joints in zip(persons, poses):
        assert len(joints) == 17
        confident = [j for j in joints if j.score >= 0.5]
        assert len(confident) >= 5
        for j in confident:
            assert inside(j.point, b.top_left.x, b.top_left.y, b.top_left.x + b.width, b.top_left.y + b.height,
                          slack=0.05 * b.width), (j.label, j.point.x, j.point.y)
        # The nose falls within the face in that box.
        nose = joints[0]
        assert nose.label == "nose" and nose.score >= 0.5
        assert sum(inside(nose.point, f.top_left.x, f.top_left.y, f.bottom_right.x, f.bottom_right.y)
                   for f in faces) == 1
    assert (tmp_path / "tmp.jpg").is_file()


def segment_distance(px, py, a, b):
    ax, ay, bx, by = a.point.x, a.point.y, b.point.x, b.point.y
    dx, dy = bx - ax, by - ay
    length = dx * dx + dy * dy
    t = np.clip(((px - ax) * dx + (py - ay) * dy) / length, 0, 1) if length else 0
    return np.hypot(px - (ax + t * dx), py - (ay + t * dy))


SKELETON = [(0, 1), (1, 3), (0, 2), (2, 4), (5, 6), (5, 7), (7, 9), (6, 8), (8, 10), (5, 11), (6, 12), (11, 12),
            (11, 13), (12, 14), (13, 15), (14, 16)]


def test_draw_pose_puts_the_skeleton_where_the_joints_are(two_people, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s, faces, persons = two_people
    poses = s.estimate_pose(persons)
    s.draw_pose(str(tmp_path / "plain"), [])
    s.draw_pose(str(tmp_path / "pose"), poses)
    plain = read_rgb(tmp_path / "plain.jpg")
    drawn = read_rgb(tmp_path / "pose.jpg")
    assert drawn.shape == plain.shape == (661, 1126, 3)
    # Every drawn joint is a green dot.
    drawn_joints = [j for joints in poses for j in joints if j.score >= 0.2]
    assert drawn_joints
    for j in drawn_joints:
        x, y = int(round(j.point.x)), int(round(j.point.y))
        if not (3 <= x < 1126 - 3 and 3 <= y < 661 - 3):
            continue
        r, g, b = drawn[y, x]
        assert g > 180 and r < 120 and b < 120, (j.label, r, g, b)
    # Every changed pixel lies on a drawn line or dot.
    ys, xs = np.nonzero(np.abs(drawn - plain).max(axis=2) > 80)
    assert len(xs) > 100
    nearest = np.full(xs.shape, np.inf)
    for joints in poses:
        for j in joints:
            if j.score >= 0.2:
                nearest = np.minimum(nearest, np.hypot(xs - j.point.x, ys - j.point.y))
        for a, b in SKELETON:
            if joints[a].score >= 0.2 and joints[b].score >= 0.2:
                nearest = np.minimum(nearest, segment_distance(xs, ys, joints[a], joints[b]))
    assert nearest.max() < 8
    # Lines are red: the middle of each drawn segment.
    for joints in poses:
        for a, b in SKELETON:
            ja, jb = joints[a], joints[b]
            x, y = int(round((ja.point.x + jb.point.x) / 2)), int(round((ja.point.y + jb.point.y) / 2))
            if (ja.score >= 0.2 and jb.score >= 0.2 and 0 <= x < 1126 and 0 <= y < 661
                    and math.hypot(ja.point.x - jb.point.x, ja.point.y - jb.point.y) > 20):
                r, g, b_ = drawn[y, x]
                assert r > 150 and g < 120, (ja.label, jb.label, r, g, b_)


@pytest.mark.parametrize("photo", PHOTOS)
def test_blink_reports_open_eyes_on_the_photos(real_models, photo):
    s = make_sdk(real_models)
    assert s.set_image(str(FACES / photo)) == zmsdk.NO_ERROR
    faces = [f for f in s.detect_faces() if f.score >= 0.9]
    assert faces
    for f in faces:
        code, state = s.detect_blink(target_face=f)
        assert code == zmsdk.NO_ERROR
        assert not state.is_left_eye_closed and not state.is_right_eye_closed
        assert state.left_eye_score >= 0.3 and state.right_eye_score >= 0.3
        assert 0 < state.left_eye_aspect_ratio < 1 and 0 < state.right_eye_aspect_ratio < 1


def test_eager_modules_load_at_construction(real_models, tmp_path):
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    options.models_path = str(real_models)
    for flag in ("object_detector", "bodypose_estimator", "liveness", "active_spoof"):
        setattr(options.initialize_module, flag, True)
    s = zmsdk.SDK(options)
    assert s.set_image(str(FACES / "two_people.jpg")) == zmsdk.NO_ERROR
    assert any(b.label == zmsdk.person for b in s.detect_objects())
    options.models_path = str(tmp_path)
    options.initialize_module.object_detector = False
    options.initialize_module.liveness = False
    options.initialize_module.active_spoof = False
    with pytest.raises(RuntimeError, match="download_body_pose_estimator.sh"):
        zmsdk.SDK(options)
