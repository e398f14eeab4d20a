"""The module's surface: its types and exported members, in registration order."""
import inspect

import pytest

import zmsdk
from conftest import FACES, run_python

# (enumeration, members in registration order, exported into the module)
ENUMERATIONS = [
    ("FACIALRECOGNITIONMODEL", ["LITE", "LITE_V2", "FULL", "ZMV5"], True),
    ("DATABASEMANAGEMENTSYSTEM", ["SQLITE", "POSTGRESQL", "NONE"], True),
    ("SPOOFLABEL", ["FAKE", "REAL"], True),
    ("ACTIVESPOOFSTAGE", ["NEAR", "FAR"], False),
    ("MASKLABEL", ["MASK", "NO_MASK"], True),
    ("GLASSESLABEL", ["GLASSES", "NO_GLASSES"], True),
    ("FACEDETECTIONFILTER", ["HIGH_RECALL", "HIGH_PRECISION", "BALANCED", "UNFILTERED"], True),
    ("OBJECTDETECTIONMODEL", ["ACCURATE", "FAST"], True),
    ("ERRORCODE", ["NO_ERROR", "EXTREME_FACE_ANGLE", "FILE_READ_FAIL", "UNSUPPORTED_IMAGE_FORMAT",
                   "UNSUPPORTED_MODEL", "NO_FACE_IN_FRAME", "FACE_TOO_CLOSE", "FACE_TOO_FAR",
                   "COLLECTION_CREATION_ERROR", "DATABASE_CONNECTION_ERROR", "ENROLLMENT_ERROR", "FAILED",
                   "NO_RECORD_FOUND", "NO_COLLECTION_FOUND", "COLLECTION_DELETION_ERROR"], True),
    ("COLORCODE", ["bgr", "rgb", "bgra", "rgba", "gray", "yuv_i420", "yuv_nv12"], True),
    ("OBJECTLABEL", ["background", "aeroplane", "bicycle", "bird", "boat", "bottle", "bus", "car", "cat",
                     "chair", "cow", "diningtable", "dog", "horse", "motorbike", "person", "pottedplant",
                     "sheep", "sofa", "train", "tvmonitor"], True),
]

CLASSES = ["Landmark", "ImageProperties", "Point", "BlinkState", "BoundingBox", "InitializeModule", "Faceprint",
           "FaceBoxAndLandmarks", "ModelOptions", "Candidate", "CollectionMetadata", "EncryptDatabase",
           "EnableGPU", "ConfigurationOptions", "ObjectTracker", "SDK"]


# The SDK's methods in registration order (overloaded names appear once).
SDK_METHODS = [
    "__init__", "get_version", "get_object_label_string", "faceprint_to_json", "json_to_faceprint", "set_image",
    "detect_objects", "get_largest_face_feature_vector", "get_image_properties", "detect_largest_face",
    "get_face_landmarks", "detect_faces", "get_similarity", "extract_aligned_face", "get_face_feature_vector",
    "get_face_feature_vectors", "estimate_head_orientation", "estimate_pose", "draw_pose",
    "estimate_face_image_quality", "save_face_image", "detect_blink", "create_database_connection",
    "create_load_collection", "create_collection", "load_collection", "delete_collection",
    "check_spoof_image_face_size", "remove_by_UUID", "remove_by_identity", "get_collection_names",
    "detect_active_spoof", "get_collection_metadata", "get_collection_identities", "enroll_faceprint",
    "detect_spoof", "detect_mask", "detect_glasses", "identify_top_candidates", "identify_top_candidate",
    "batch_identify_top_candidate",
]
SDK_METHODS_BUILT = ["__init__", "get_version", "set_image", "get_image_properties", "detect_largest_face",
                     "detect_faces", "faceprint_to_json", "json_to_faceprint", "get_largest_face_feature_vector",
                     "get_face_landmarks", "get_similarity", "extract_aligned_face", "get_face_feature_vector",
                     "get_face_feature_vectors", "estimate_head_orientation", "estimate_face_image_quality",
                     "save_face_image"]


def public_names(namespace):
    return [k for k in namespace if not (k.startswith("__") and k.endswith("__"))]


def test_module_namespace_is_the_registration_order():
    expected = []
    for name, members, exported in ENUMERATIONS:
        expected.append(name)
        if exported:
            expected.extend(members)
    expected.extend(CLASSES)
    assert public_names(vars(zmsdk)) == expected


def test_module_has_no_docstring_and_no_functions():
    assert zmsdk.__doc__ is None
    assert not [k for k, v in vars(zmsdk).items() if inspect.isbuiltin(v) or inspect.isfunction(v)]


@pytest.mark.parametrize("name", CLASSES + [e[0] for e in ENUMERATIONS])
def test_each_type_lives_in_the_module(name):
    cls = getattr(zmsdk, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "zmsdk"
    assert cls.__name__ == name


def test_version_text():
    assert zmsdk.SDK.get_version() == "0.33.13848"


def test_unknown_attributes_are_refused_on_every_instance():
    instances = [getattr(zmsdk, c)() for c in CLASSES if c not in {"ObjectTracker", "SDK"}]
    instances.append(zmsdk.NO_ERROR)
    for obj in instances:
        with pytest.raises(AttributeError):
            obj.no_such_field = 1


# ---------------------------------------------------------------- instances without __init__

# Run in a child, one line per probe, flushed as it goes: a probe that kills the interpreter leaves its type and
# every later one without lines. Besides each field of a class and the value of an enumeration member, these
# calls use an uninitialised object, as `self` or as an argument.
UNINITIALISED_PROBES = f"""
    import inspect
    photo = {str(FACES / "obama.jpg")!r}
    extra = {{
        "SDK": [lambda o: o.get_image_properties(), lambda o: o.detect_faces(), lambda o: o.set_image(photo)],
        "ObjectTracker": [lambda o: o.update_and_predict(0, zmsdk.Point())],
        "Faceprint": [lambda o: o.get_quantized_vector(), lambda o: o.__getstate__(), lambda o: repr(o),
                      lambda o: zmsdk.Faceprint().compare(o), lambda o: zmsdk.SDK.faceprint_to_json(o)],
        "FaceBoxAndLandmarks": [lambda o: repr(o), lambda o: zmsdk.SDK().estimate_head_orientation(o)],
        "ConfigurationOptions": [lambda o: o.__getstate__(), lambda o: zmsdk.SDK(o)],
        "Point": [lambda o: repr(o), lambda o: zmsdk.ObjectTracker(1).update_and_predict(0, o)],
    }}
    for name, cls in vars(zmsdk).items():
        if not isinstance(cls, type):
            continue
        probes = [(f"field {{field}}", lambda o, f=field: getattr(o, f))
                  for field, v in vars(cls).items() if isinstance(v, property) and not field.startswith("__")]
        if "__members__" in vars(cls):
            probes += [("value", lambda o: o.value), ("int", lambda o: int(o))]
        probes += [(f"call {{i}}", probe) for i, probe in enumerate(extra.get(name, []))]
        for label, probe in probes:
            obj = cls.__new__(cls)
            try:
                probe(obj)
                outcome = "no error"
            except TypeError:
                outcome = "TypeError"
            except Exception as e:
                outcome = type(e).__name__
            print(name, label, outcome, sep="|", flush=True)
            del obj
    print("done", flush=True)
"""


@pytest.fixture(scope="module")
def uninitialised_outcomes(tmp_path_factory):
    result = run_python(UNINITIALISED_PROBES, cwd=tmp_path_factory.mktemp("uninitialised"))
    outcomes = {}
    for line in result.stdout.splitlines():
        parts = line.split("|")
        if len(parts) == 3:
            outcomes.setdefault(parts[0], []).append((parts[1], parts[2]))
    return result, outcomes


@pytest.mark.parametrize("name", CLASSES + [e[0] for e in ENUMERATIONS])
def test_instances_without_init_raise_type_error(uninitialised_outcomes, name):
    result, outcomes = uninitialised_outcomes
    assert name in outcomes, f"the interpreter died (status {result.returncode}): {result.stderr[-2000:]}"
    assert all(outcome == "TypeError" for _, outcome in outcomes[name]), outcomes[name]
    assert len(outcomes[name]) >= 1


def test_instances_without_init_are_destroyed_quietly(uninitialised_outcomes):
    result, _ = uninitialised_outcomes
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines()[-1] == "done"
