"""Enumerations: values, members, strict equality, pickling."""
import pickle

import pytest

import zmsdk
from test_module import ENUMERATIONS

VALUES = {
    "FACIALRECOGNITIONMODEL": {"LITE": 0, "LITE_V2": 1, "FULL": 2, "ZMV5": 3},
    "DATABASEMANAGEMENTSYSTEM": {"SQLITE": 0, "POSTGRESQL": 1, "NONE": 2},
    "SPOOFLABEL": {"FAKE": 1, "REAL": 0},
    "ACTIVESPOOFSTAGE": {"NEAR": 0, "FAR": 1},
    "MASKLABEL": {"MASK": 0, "NO_MASK": 1},
    "GLASSESLABEL": {"GLASSES": 0, "NO_GLASSES": 1},
    "FACEDETECTIONFILTER": {"HIGH_RECALL": 0, "HIGH_PRECISION": 1, "BALANCED": 2, "UNFILTERED": 3},
    "OBJECTDETECTIONMODEL": {"ACCURATE": 0, "FAST": 1},
    "ERRORCODE": {"NO_ERROR": 0, "EXTREME_FACE_ANGLE": 14, "FILE_READ_FAIL": 2, "UNSUPPORTED_IMAGE_FORMAT": 3,
                  "UNSUPPORTED_MODEL": 4, "NO_FACE_IN_FRAME": 5, "FACE_TOO_CLOSE": 15, "FACE_TOO_FAR": 16,
                  "COLLECTION_CREATION_ERROR": 7, "DATABASE_CONNECTION_ERROR": 8, "ENROLLMENT_ERROR": 9,
                  "FAILED": 6, "NO_RECORD_FOUND": 11, "NO_COLLECTION_FOUND": 12, "COLLECTION_DELETION_ERROR": 13},
    "COLORCODE": {"bgr": 0, "rgb": 1, "bgra": 2, "rgba": 3, "gray": 4, "yuv_i420": 5, "yuv_nv12": 6},
    "OBJECTLABEL": {n: i for i, n in enumerate(ENUMERATIONS[10][1])},
}
IDS = [e[0] for e in ENUMERATIONS]


@pytest.mark.parametrize("name, members, exported", ENUMERATIONS, ids=IDS)
def test_members_values_and_export(name, members, exported):
    enum = getattr(zmsdk, name)
    assert list(enum.__members__) == members
    for member in members:
        item = getattr(enum, member)
        assert (item.name, item.value, int(item)) == (member, VALUES[name][member], VALUES[name][member])
        assert enum(VALUES[name][member]) == item
        assert (getattr(zmsdk, member, None) is item) == exported


def test_object_labels_follow_the_class_table():
    assert zmsdk.person.value == 15 and zmsdk.tvmonitor.value == 20
    assert zmsdk.OBJECTLABEL(0).name == "background"


def test_active_spoof_stage_members_stay_in_their_enumeration():
    assert not hasattr(zmsdk, "NEAR") and not hasattr(zmsdk, "FAR")
    assert zmsdk.ACTIVESPOOFSTAGE.FAR.value == 1


def test_error_codes_one_and_ten_do_not_exist():
    assert sorted(m.value for m in zmsdk.ERRORCODE.__members__.values()) == [0, *range(2, 10), *range(11, 17)]


@pytest.mark.parametrize("a, b, equal", [
    (zmsdk.NO_ERROR, zmsdk.NO_ERROR, True),
    (zmsdk.ERRORCODE(5), zmsdk.NO_FACE_IN_FRAME, True),
    (zmsdk.NO_ERROR, 0, False),
    (0, zmsdk.NO_ERROR, False),
    (zmsdk.MASK, zmsdk.GLASSES, False),
    (zmsdk.REAL, zmsdk.ACTIVESPOOFSTAGE.NEAR, False),
    (zmsdk.FAILED, zmsdk.NO_ERROR, False),
    (zmsdk.NONE, None, False),
], ids=["same", "from-int", "int-right", "int-left", "other-enum", "other-enum-2", "other-member", "none"])
def test_strict_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is not equal


def test_equal_members_hash_alike():
    assert hash(zmsdk.ERRORCODE(6)) == hash(zmsdk.FAILED)
    assert {zmsdk.FAILED: 1}[zmsdk.ERRORCODE(6)] == 1


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_no_ordering(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": zmsdk.NO_ERROR, "b": zmsdk.FAILED})


def test_no_arithmetic_and_no_int_in_place_of_a_member():
    with pytest.raises(TypeError):
        zmsdk.NO_ERROR + 1
    options = zmsdk.ConfigurationOptions()
    with pytest.raises(TypeError):
        options.dbms = 2
    assert options.dbms == zmsdk.SQLITE


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("member", [zmsdk.NO_ERROR, zmsdk.COLLECTION_DELETION_ERROR, zmsdk.FAKE,
                                    zmsdk.ACTIVESPOOFSTAGE.FAR, zmsdk.person, zmsdk.yuv_nv12],
                         ids=lambda m: m.name)
def test_pickled_member_loads_as_an_equal_member(member, protocol):
    loaded = pickle.loads(pickle.dumps(member, protocol))
    assert loaded == member and type(loaded) is type(member)


def test_state_is_the_int_value():
    assert zmsdk.FACE_TOO_FAR.__getstate__() == 16


@pytest.mark.parametrize("enum, doc", [
    ("FACIALRECOGNITIONMODEL", "Facial recognition models."),
    ("DATABASEMANAGEMENTSYSTEM", "Database Management System for storing Faceprints"),
    ("FACEDETECTIONFILTER", "Filters the detected faces based on score thresholds obtained from ROC curve."),
    ("OBJECTDETECTIONMODEL", "Object detection models"),
])
def test_type_docstrings(enum, doc):
    assert getattr(zmsdk, enum).__doc__.startswith(doc)


@pytest.mark.parametrize("enum, member, doc", [
    ("SPOOFLABEL", "FAKE", "The image may be an attempted spoof"),
    ("ACTIVESPOOFSTAGE", "NEAR", "Near image"),
    ("MASKLABEL", "NO_MASK", "There is no mask on the face"),
    ("GLASSESLABEL", "GLASSES", "There are glasses on the face"),
    ("FACIALRECOGNITIONMODEL", "ZMV5",
     "ZMV5 is currently the highest accuracy model. Ideal for GPU deployments and for 1 to N use cases."),
])
def test_member_docstrings(enum, member, doc):
    assert f"{member} : {doc}" in getattr(zmsdk, enum).__doc__
