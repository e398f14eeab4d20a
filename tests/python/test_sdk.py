"""SDK: registration, construction, image input through every set_image form, and face detection."""
import ctypes
import os
import pathlib
import pickle
import subprocess

import numpy as np
import pytest
from PIL import Image

import zmsdk
from conftest import FACES, MODULE_DIR, run_python
from test_module import SDK_METHODS, SDK_METHODS_BUILT

PHOTOS = sorted(p.name for p in FACES.glob("*.jpg"))
# Faces each photo shows clearly (people in the background may add more).
FACES_AT_LEAST = {"biden.jpg": 1, "biden2.jpg": 1, "obama.jpg": 1, "obama1.jpg": 1, "obama2.jpg": 1,
                  "two_people.jpg": 2}


@pytest.fixture(scope="module")
def sdk():
    return zmsdk.SDK()


def rgb_pixels(name):
    with Image.open(FACES / name) as image:
        return np.asarray(image.convert("RGB")).copy()


def faces_of(sdk):
    return [(f.top_left.x, f.top_left.y, f.bottom_right.x, f.bottom_right.y, f.score) for f in sdk.detect_faces()]


def size_of(sdk):
    p = sdk.get_image_properties()
    return p.width, p.height, p.channels, p.is_GPU_image


# ---------------------------------------------------------------- registration

def test_sdk_methods_come_in_table_order():
    registered = [k for k in vars(zmsdk.SDK) if k == "__init__" or not k.startswith("_")]
    assert registered == [m for m in SDK_METHODS if m in registered]
    assert set(SDK_METHODS_BUILT) <= set(registered)


def test_set_image_forms_are_tried_in_table_order():
    doc = zmsdk.SDK.set_image.__doc__
    forms = ["pixel_array: numpy.ndarray[numpy.uint8], width: int, height: int, color_code: zmsdk.COLORCODE)",
             "pointer: int, width: int, height: int, color_code: zmsdk.COLORCODE, stride: int)",
             "image_filepath: Union[str, bytes, os.PathLike])", "encoded_image_buffer: List[int])"]
    for i, form in enumerate(forms, start=1):
        assert f"{i}. set_image(self: zmsdk.SDK, {form} -> zmsdk.ERRORCODE" in doc


def test_constructor_docstrings():
    doc = zmsdk.SDK.__init__.__doc__
    assert "1. __init__(self: zmsdk.SDK) -> None\n\nInitialize the SDK using default configuration options." in doc
    assert "2. __init__(self: zmsdk.SDK, configuration_options: zmsdk.ConfigurationOptions) -> None" in doc
    assert "**configuration_options** - custom configuration options." in doc


# ---------------------------------------------------------------- construction

def test_constructors():
    assert isinstance(zmsdk.SDK(), zmsdk.SDK)
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    assert isinstance(zmsdk.SDK(configuration_options=options), zmsdk.SDK)
    with pytest.raises(TypeError):
        zmsdk.SDK(options, options)


@pytest.mark.parametrize("flags", [(True, False), (False, True), (True, True)], ids=["detector", "recognizer", "both"])
def test_gpu_flags_refuse_construction(flags):
    options = zmsdk.ConfigurationOptions()
    options.enable_GPU.face_detector, options.enable_GPU.face_recognizer = flags
    with pytest.raises(RuntimeError, match="^SDK has not been built with GPU support. Please download the GPU "
                                           "enabled SDK, or disable the GPU flag$"):
        zmsdk.SDK(options)


@pytest.mark.parametrize("models_path", ["{models}\0", "{models}/blink_detector_v1.zomerlin.enc\0/x", "\0{models}"],
                         ids=["nul-at-the-end", "model-file-nul-directory", "nul-first"])
def test_models_path_with_nul_refuses_construction(models_dir, models_path):
    options = zmsdk.ConfigurationOptions()
    options.models_path = models_path.format(models=models_dir)
    options.initialize_module.object_detector = True
    with pytest.raises(RuntimeError, match="^The models path must not contain a NUL character$"):
        zmsdk.SDK(options)


def test_sdk_instance_refuses_attributes_and_pickling(sdk):
    with pytest.raises(AttributeError):
        sdk.image = None
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match="cannot pickle 'zmsdk.SDK' object"):
            pickle.dumps(sdk, protocol)


def test_image_properties_need_an_image():
    with pytest.raises(RuntimeError, match="^Error, must set image before calling SDK::getImageProperties$"):
        zmsdk.SDK().get_image_properties()


# ---------------------------------------------------------------- set_image routing

PHOTO = FACES / "biden2.jpg"
PHOTO_BYTES = PHOTO.read_bytes()
PHOTO_SIZE = (1200, 1200, 3, False)
NOT_AN_IMAGE = b"this is not an image" * 10
# A 2 x 1 colour PFM image: OpenCV decodes it only from a file, so the encoded form refuses it.
PFM_BYTES = b"PF\n2 1\n-1.0\n" + np.linspace(0, 1, 6, dtype="<f4").tobytes()

ROUTES = [
    ("str-path", (str(PHOTO),), zmsdk.NO_ERROR),
    ("bytes-path", (os.fsencode(PHOTO),), zmsdk.NO_ERROR),
    ("missing-file", ("/no/such/photo.jpg",), zmsdk.FILE_READ_FAIL),
    # The file system would stop at the NUL and read the photo.
    ("str-path-with-nul", (str(PHOTO) + "\0.png",), zmsdk.FILE_READ_FAIL),
    ("bytes-path-with-nul", (os.fsencode(PHOTO) + b"\0.png",), zmsdk.FILE_READ_FAIL),
    ("bytes-taken-as-path", (PHOTO_BYTES,), zmsdk.FILE_READ_FAIL),
    ("int-list", (list(PHOTO_BYTES),), zmsdk.NO_ERROR),
    ("bytearray", (bytearray(PHOTO_BYTES),), zmsdk.NO_ERROR),
    ("tuple", (tuple(PHOTO_BYTES),), zmsdk.NO_ERROR),
    ("1d-uint8-array", (np.frombuffer(PHOTO_BYTES, dtype=np.uint8).copy(),), zmsdk.NO_ERROR),
    ("empty-list", ([],), zmsdk.FAILED),
    ("not-an-image", (bytearray(NOT_AN_IMAGE),), zmsdk.FAILED),
    ("pfm-list", (list(PFM_BYTES),), zmsdk.UNSUPPORTED_IMAGE_FORMAT),
]


@pytest.mark.parametrize("args, code", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_set_image_routing(args, code):
    sdk = zmsdk.SDK()
    assert sdk.set_image(*args) == code
    if code == zmsdk.NO_ERROR:
        assert size_of(sdk) == PHOTO_SIZE
    else:
        with pytest.raises(RuntimeError):
            sdk.get_image_properties()


BAD_CALLS = [
    ("byte-over-255", ([0, 256],)),
    ("negative-byte", ([-1],)),
    ("float-bytes", ([1.5],)),
    ("nothing", ()),
    ("none", (None,)),
    ("int", (5,)),
    ("array-negative-width", (np.zeros(12, np.uint8), -1, 2, zmsdk.bgr)),
    ("array-width-65536", (np.zeros(12, np.uint8), 65536, 1, zmsdk.bgr)),
    ("array-float-height", (np.zeros(12, np.uint8), 2, 2.0, zmsdk.bgr)),
    ("array-int-colour", (np.zeros(12, np.uint8), 2, 2, 0)),
    ("array-too-many", (np.zeros(12, np.uint8), 2, 2, zmsdk.bgr, 0, 0)),
    ("address-negative", (-8, 2, 2, zmsdk.bgr, 0)),
    ("address-stride-65536", (8, 2, 2, zmsdk.bgr, 65536)),
    ("path-keyword-with-list", (), {"image_filepath": [1, 2]}),
    ("unknown-keyword", (), {"path": "x.jpg"}),
]


@pytest.mark.parametrize("args, kwargs", [(r[1], r[2] if len(r) > 2 else {}) for r in BAD_CALLS],
                         ids=[r[0] for r in BAD_CALLS])
def test_set_image_refuses_arguments_that_fit_no_form(args, kwargs):
    with pytest.raises(TypeError):
        zmsdk.SDK().set_image(*args, **kwargs)


def test_keywords_select_the_form():
    sdk = zmsdk.SDK()
    assert sdk.set_image(image_filepath=str(PHOTO)) == zmsdk.NO_ERROR
    assert sdk.set_image(encoded_image_buffer=list(PHOTO_BYTES)) == zmsdk.NO_ERROR
    pixels = np.arange(6, dtype=np.uint8)
    assert sdk.set_image(pixel_array=pixels, width=2, height=1, color_code=zmsdk.rgb) == zmsdk.NO_ERROR
    assert size_of(sdk) == (2, 1, 3, False)


# Raw layouts: (colour code, width, height, bytes read).
LAYOUTS = [
    (zmsdk.bgr, 2, 1, 6), (zmsdk.rgb, 3, 2, 18), (zmsdk.bgra, 2, 2, 16), (zmsdk.rgba, 1, 3, 12),
    (zmsdk.gray, 5, 4, 20), (zmsdk.yuv_i420, 4, 2, 12), (zmsdk.yuv_nv12, 640, 480, 460800),
]


@pytest.mark.parametrize("code, width, height, nbytes", LAYOUTS, ids=[c[0].name for c in LAYOUTS])
def test_pixel_array_layouts(code, width, height, nbytes):
    sdk = zmsdk.SDK()
    assert sdk.set_image(np.full(nbytes, 128, np.uint8), width, height, code) == zmsdk.NO_ERROR
    assert size_of(sdk) == (width, height, 3, False)


@pytest.mark.parametrize("code, width, height, nbytes", LAYOUTS, ids=[c[0].name for c in LAYOUTS])
def test_pixel_array_with_fewer_bytes_than_read_is_refused(code, width, height, nbytes):
    sdk = zmsdk.SDK()
    sdk.set_image(np.zeros(3, np.uint8), 1, 1, zmsdk.rgb)
    with pytest.raises(ValueError, match=f"^array has fewer bytes than the call reads: the array holds "
                                         f"{nbytes - 1} bytes, the call reads {nbytes}$"):
        sdk.set_image(np.zeros(nbytes - 1, np.uint8), width, height, code)
    assert size_of(sdk) == (1, 1, 3, False)


def test_array_size_counts_bytes_after_conversion():
    # 6 int32 elements are 24 bytes but only 6 uint8 after the cast: too few for 2 x 2 bgr.
    with pytest.raises(ValueError, match="holds 6 bytes, the call reads 12"):
        zmsdk.SDK().set_image(np.zeros(6, np.int32), 2, 2, zmsdk.bgr)


def test_read_only_uint8_array_is_refused():
    sdk = zmsdk.SDK()
    pixels = np.frombuffer(bytes(6), dtype=np.uint8)
    assert not pixels.flags.writeable
    # The text stays, and says how to mend it.
    with pytest.raises(ValueError, match=r"^array is not writeable\. .*pass a writable copy instead, "
                                         r"np\.array\(x\)$"):
        sdk.set_image(pixels, 2, 1, zmsdk.bgr)
    assert sdk.set_image(np.array(pixels), 2, 1, zmsdk.bgr) == zmsdk.NO_ERROR
    assert size_of(sdk) == (2, 1, 3, False)


@pytest.mark.parametrize("pixels", [
    np.frombuffer(bytes(48), dtype=np.float64),  # read-only, cast into a new writable array
    np.frombuffer(bytes(24), dtype=np.uint8).reshape(2, 12)[:1, ::2],  # read-only, strided: copied
    [[[0, 1, 2], [3, 4, 5]]],  # any array-like
], ids=["read-only-float", "read-only-strided", "nested-list"])
def test_converted_arrays_are_accepted(pixels):
    sdk = zmsdk.SDK()
    assert sdk.set_image(pixels, 2, 1, zmsdk.rgb) == zmsdk.NO_ERROR
    assert size_of(sdk) == (2, 1, 3, False)


# An array with an image's shape must have the image's the call is told: with width and height swapped (the
# same bytes) it would be read as another, scrambled image.
SHAPE_DISAGREEMENTS = [
    # label, array shape, width, height, colour code, expected shape in the message
    ("width and height swapped", (640, 480, 3), 640, 480, zmsdk.bgr, "(480, 640, 3)"),
    ("a row short", (99, 100, 3), 100, 100, zmsdk.rgb, "(100, 100, 3)"),
    ("packed rows, swapped", (30, 60), 30, 20, zmsdk.rgb, "(20, 30, 3)"),
    ("rgba pixels told as bgra, swapped", (50, 80, 4), 50, 80, zmsdk.bgra, "(80, 50, 4)"),
    ("grey, swapped", (50, 80, 1), 50, 80, zmsdk.gray, "(80, 50)"),
    ("yuv without its chroma rows", (100, 100), 100, 100, zmsdk.yuv_i420, "(150, 100)"),
]


@pytest.mark.parametrize("shape,width,height,code,expected", [r[1:] for r in SHAPE_DISAGREEMENTS],
                         ids=[r[0] for r in SHAPE_DISAGREEMENTS])
def test_pixel_array_whose_shape_disagrees_is_refused(shape, width, height, code, expected):
    sdk = zmsdk.SDK()
    assert sdk.set_image(np.zeros(3, np.uint8), 1, 1, zmsdk.rgb) == zmsdk.NO_ERROR
    with pytest.raises(ValueError) as refused:
        sdk.set_image(np.zeros(shape, np.uint8), width, height, code)
    message = str(refused.value)
    assert str(shape) in message and f"{width} pixels wide and " in message and expected in message
    assert size_of(sdk) == (1, 1, 3, False)  # the previous image stays


PIXEL_ARRAY_SHAPES = [
    # label, array shape, width, height, colour code
    ("(height, width, 3)", (20, 30, 3), 30, 20, zmsdk.bgr),
    ("(height, width x 3)", (20, 90), 30, 20, zmsdk.rgb),
    ("flat", (1800,), 30, 20, zmsdk.rgb),
    ("flat, longer than read", (2000,), 30, 20, zmsdk.rgb),
    ("(height, width, 4)", (20, 30, 4), 30, 20, zmsdk.rgba),
    ("grey (height, width)", (20, 30), 30, 20, zmsdk.gray),
    ("grey (height, width, 1)", (20, 30, 1), 30, 20, zmsdk.gray),
    ("yuv (height x 1.5, width)", (30, 30), 30, 20, zmsdk.yuv_nv12),
]


@pytest.mark.parametrize("shape,width,height,code", [r[1:] for r in PIXEL_ARRAY_SHAPES],
                         ids=[r[0] for r in PIXEL_ARRAY_SHAPES])
def test_pixel_array_shapes_that_agree(shape, width, height, code):
    sdk = zmsdk.SDK()
    assert sdk.set_image(np.zeros(shape, np.uint8), width, height, code) == zmsdk.NO_ERROR
    assert size_of(sdk) == (width, height, 3, False)


def test_swapped_sides_no_longer_scramble_a_photo():
    sdk = zmsdk.SDK()
    pixels = rgb_pixels("obama.jpg")
    height, width = pixels.shape[:2]
    assert sdk.set_image(pixels, width, height, zmsdk.rgb) == zmsdk.NO_ERROR
    assert len(sdk.detect_faces()) >= 1
    with pytest.raises(ValueError, match=rf"shape \({height}, {width}, 3\) disagrees"):
        sdk.set_image(pixels, height, width, zmsdk.rgb)
    assert size_of(sdk) == (width, height, 3, False)


# ---------------------------------------------------------------- paths

class PathLike:
    """Any os.PathLike, not only pathlib's."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


PATH_KINDS = [("str", str), ("pathlib.Path", pathlib.Path), ("os.PathLike", PathLike),
              ("bytes", lambda p: os.fsencode(str(p)))]


@pytest.mark.parametrize("kind", [k[1] for k in PATH_KINDS], ids=[k[0] for k in PATH_KINDS])
def test_every_path_argument_takes_path_objects(kind, tmp_path):
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    options.models_path = kind(tmp_path)
    assert options.models_path == str(tmp_path)
    sdk = zmsdk.SDK(options)
    assert sdk.set_image(kind(FACES / "obama.jpg")) == zmsdk.NO_ERROR
    assert sdk.get_image_properties().width == 910
    assert sdk.set_image(kind(tmp_path / "missing.jpg")) == zmsdk.FILE_READ_FAIL
    found, face = sdk.detect_largest_face()
    assert sdk.save_face_image(sdk.extract_aligned_face(face), kind(tmp_path / "chip")) is None
    assert Image.open(tmp_path / "chip.jpg").size == (112, 112)
    assert sdk.draw_pose(kind(tmp_path / "pose"), []) is None
    assert Image.open(tmp_path / "pose.jpg").size == (910, sdk.get_image_properties().height)


def test_database_path_takes_path_objects(tmp_path):
    # The matcher is one per process: a child process of its own.
    result = run_python(f"""
        import pathlib
        options = zmsdk.ConfigurationOptions()
        options.fr_model = zmsdk.LITE
        options.dbms = zmsdk.SQLITE
        sdk = zmsdk.SDK(options)
        print(sdk.create_database_connection(pathlib.Path({str(tmp_path / "people.db")!r})))
        """)
    assert result.returncode == 0, result.stderr
    assert "ERRORCODE.NO_ERROR" in result.stdout
    assert (tmp_path / "people.db").is_file()


@pytest.mark.parametrize("value", [3, None, ["a"]], ids=["int", "None", "list"])
def test_other_objects_are_no_paths(value):
    with pytest.raises(TypeError):
        zmsdk.SDK().save_face_image(np.zeros((112, 112, 3), np.uint8), value)
    with pytest.raises(TypeError):
        zmsdk.ConfigurationOptions().models_path = value


# ---------------------------------------------------------------- noise a caller cannot silence

def test_no_thread_pool_warning_under_a_cpu_limit(tmp_path):
    # One warning line per process on standard error when the SDK asks for a thread per hardware thread
    # while the process may use fewer (taskset, a container's CPU set or quota).
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("one CPU: nothing to limit")
    result = subprocess.run(
        ["taskset", "-c", str(cpus[0]), "/usr/bin/python3", "-c", f"""
import sys
sys.path.insert(0, {str(MODULE_DIR)!r})
import zmsdk
options = zmsdk.ConfigurationOptions()
options.fr_model = zmsdk.LITE
sdk = zmsdk.SDK(options)
assert sdk.set_image({str(FACES / "two_people.jpg")!r}) == zmsdk.NO_ERROR
print(len(sdk.detect_faces()), "faces")
"""], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "faces" in result.stdout
    assert result.stderr == ""


def test_log_level_off_silences_the_image_library():
    result = subprocess.run(
        ["/usr/bin/python3", "-c", f"""
import sys
sys.path.insert(0, {str(MODULE_DIR)!r})
import zmsdk
sdk = zmsdk.SDK()
print(sdk.set_image("/nonexistent/photo.jpg"))
"""], env=dict(os.environ, ZM_LOG_LEVEL="OFF"), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ERRORCODE.FILE_READ_FAIL\n"
    assert result.stderr == ""


def test_failed_set_image_keeps_the_previous_image():
    sdk = zmsdk.SDK()
    assert sdk.set_image(np.zeros(6, np.uint8), 2, 1, zmsdk.bgr) == zmsdk.NO_ERROR
    assert sdk.set_image(np.zeros(64, np.uint8), 4, 4, zmsdk.COLORCODE(7)) == zmsdk.UNSUPPORTED_IMAGE_FORMAT
    assert sdk.set_image("/no/such/photo.jpg") == zmsdk.FILE_READ_FAIL
    assert sdk.set_image([]) == zmsdk.FAILED
    with pytest.raises(RuntimeError):  # the image library refuses a zero width
        sdk.set_image(np.zeros(6, np.uint8), 0, 2, zmsdk.bgr)
    with pytest.raises(RuntimeError):  # and odd YUV sides
        sdk.set_image(np.zeros(64, np.uint8), 3, 3, zmsdk.yuv_i420)
    assert size_of(sdk) == (2, 1, 3, False)


def test_address_form():
    sdk = zmsdk.SDK()
    buffer = (ctypes.c_uint8 * 16)(*range(16))
    assert sdk.set_image(ctypes.addressof(buffer), 2, 2, zmsdk.rgba, 8) == zmsdk.NO_ERROR
    assert size_of(sdk) == (2, 2, 3, False)
    pixels = np.zeros((3, 4), np.uint8)
    assert sdk.set_image(pixels.ctypes.data, 4, 3, zmsdk.gray, 0) == zmsdk.NO_ERROR
    assert size_of(sdk) == (4, 3, 3, False)
    with pytest.raises(RuntimeError, match="address 0"):
        sdk.set_image(0, 2, 2, zmsdk.bgr, 0)
    assert size_of(sdk) == (4, 3, 3, False)


# ---------------------------------------------------------------- detection

def test_detection_without_an_image():
    sdk = zmsdk.SDK()
    assert sdk.detect_faces() == []
    found, face = sdk.detect_largest_face()
    assert found is False
    assert isinstance(face, zmsdk.FaceBoxAndLandmarks)
    assert (face.top_left.x, face.top_left.y, face.bottom_right.x, face.bottom_right.y, face.score,
            face.landmarks) == (0, 0, 0, 0, 0, [])


def test_detection_on_an_image_too_small_for_the_detector():
    sdk = zmsdk.SDK()
    assert sdk.set_image(np.full(19 * 40 * 3, 200, np.uint8), 40, 19, zmsdk.rgb) == zmsdk.NO_ERROR
    assert sdk.detect_faces() == []
    assert sdk.detect_largest_face()[0] is False


@pytest.mark.parametrize("name", PHOTOS)
def test_detect_faces_on_photos(sdk, name):
    assert sdk.set_image(str(FACES / name)) == zmsdk.NO_ERROR
    width, height = sdk.get_image_properties().width, sdk.get_image_properties().height
    faces = sdk.detect_faces()
    clear = [f for f in faces if f.score >= 0.9]
    assert len(clear) >= FACES_AT_LEAST[name]
    assert [f.score for f in faces] == sorted((f.score for f in faces), reverse=True)
    for face in clear:
        assert 0 <= face.score <= 1
        assert -1 <= face.top_left.x < face.bottom_right.x <= width + 1
        assert -1 <= face.top_left.y < face.bottom_right.y <= height + 1
        assert len(face.landmarks) == 5
        left_eye, right_eye, nose, mouth_left, mouth_right = face.landmarks
        for p in face.landmarks:  # the five points lie within the box
            assert face.top_left.x <= p.x <= face.bottom_right.x
            assert face.top_left.y <= p.y <= face.bottom_right.y
        assert left_eye.x < right_eye.x and mouth_left.x < mouth_right.x
        assert max(left_eye.y, right_eye.y) < nose.y < min(mouth_left.y, mouth_right.y)

    found, largest = sdk.detect_largest_face()
    assert found is True
    widths = [f.bottom_right.x - f.top_left.x for f in faces]
    widest = faces[widths.index(max(widths))]
    assert (largest.top_left.x, largest.top_left.y, largest.score) == \
        (widest.top_left.x, widest.top_left.y, widest.score)


def test_two_people_are_told_apart(sdk):
    assert sdk.set_image(str(FACES / "two_people.jpg")) == zmsdk.NO_ERROR
    faces = [f for f in sdk.detect_faces() if f.score >= 0.9]
    assert len(faces) == 2
    left, right = sorted(faces, key=lambda f: f.top_left.x)
    assert left.bottom_right.x < right.top_left.x


@pytest.mark.parametrize("name", ["obama.jpg", "two_people.jpg"])
def test_every_input_form_sees_the_same_faces(sdk, name):
    """The array forms read the pixels the file form decodes, whatever the array's memory layout."""
    rgb = rgb_pixels(name)
    height, width = rgb.shape[:2]
    assert sdk.set_image(rgb, width, height, zmsdk.rgb) == zmsdk.NO_ERROR
    reference = faces_of(sdk)
    assert reference

    bgr_view = rgb[..., ::-1]  # negative strides
    assert not bgr_view.flags.c_contiguous
    assert sdk.set_image(bgr_view, width, height, zmsdk.bgr) == zmsdk.NO_ERROR
    assert faces_of(sdk) == reference

    fortran = np.asfortranarray(rgb)
    assert sdk.set_image(fortran, width, height, zmsdk.rgb) == zmsdk.NO_ERROR
    assert faces_of(sdk) == reference

    rgba = np.dstack([rgb, np.full(rgb.shape[:2], 7, np.uint8)])
    assert sdk.set_image(rgba, width, height, zmsdk.rgba) == zmsdk.NO_ERROR
    assert faces_of(sdk) == reference

    assert sdk.set_image(rgb.ctypes.data, width, height, zmsdk.rgb, 0) == zmsdk.NO_ERROR
    assert faces_of(sdk) == reference

    # The file form decodes with another JPEG decoder: boxes agree to a few pixels.
    assert sdk.set_image(str(FACES / name)) == zmsdk.NO_ERROR
    decoded = faces_of(sdk)
    assert len(decoded) == len(reference)
    assert np.allclose(np.array(decoded)[:, :4], np.array(reference)[:, :4], atol=4)


def test_the_caller_may_reuse_its_buffer_at_once(sdk):
    rgb = rgb_pixels("obama.jpg")
    height, width = rgb.shape[:2]
    assert sdk.set_image(rgb, width, height, zmsdk.rgb) == zmsdk.NO_ERROR
    before = faces_of(sdk)
    rgb[:] = 0
    assert faces_of(sdk) == before
