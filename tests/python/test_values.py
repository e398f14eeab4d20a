"""Value classes: fields, defaults, the bool -> EnableGPU conversion, text forms and pickling."""
import copy
import pickle

import numpy as np
import pytest

import zmsdk

# Fields in registration order, as the class's attribute order shows them.
FIELDS = {
    "Landmark": ["point", "score", "label"],
    "ImageProperties": ["width", "height", "channels", "is_GPU_image"],
    "Point": ["x", "y"],
    "BlinkState": ["is_left_eye_closed", "is_right_eye_closed", "left_eye_score", "right_eye_score",
                   "left_eye_aspect_ratio", "right_eye_aspect_ratio"],
    "BoundingBox": ["label", "probability", "top_left", "width", "height"],
    "InitializeModule": ["face_detector", "face_recognizer", "object_detector", "bodypose_estimator", "liveness",
                         "active_spoof", "landmark_detector"],
    "Faceprint": ["sdk_version", "feature_vector", "model_name", "model_options"],
    "FaceBoxAndLandmarks": ["top_left", "bottom_right", "landmarks", "score"],
    "ModelOptions": ["fr_vector_compression"],
    "Candidate": ["similarity_measure", "match_probability", "identity", "UUID"],
    "CollectionMetadata": ["collection_name", "num_identities", "num_faceprints", "model_name",
                           "feature_vector_size_bytes", "model_options", "encrypted"],
    "EncryptDatabase": ["enable_encryption", "key"],
    "EnableGPU": ["face_detector", "face_recognizer"],
    "ConfigurationOptions": ["fr_model", "fd_filter", "obj_model", "dbms", "fr_vector_compression", "models_path",
                             "enable_GPU", "GPU_device_index", "batch_sizes", "initialize_module",
                             "smallest_face_height", "encrypt_database"],
}
# Special methods each class registers beyond its fields.
SPECIALS = {
    "Landmark": ["__repr__"], "Point": ["__repr__"], "BoundingBox": ["__repr__"],
    "Faceprint": ["__repr__", "__getstate__", "__setstate__"], "FaceBoxAndLandmarks": ["__repr__"],
    "ModelOptions": ["__repr__", "__getstate__", "__setstate__"], "Candidate": ["__repr__"],
    "CollectionMetadata": ["__repr__"], "EnableGPU": ["__getstate__", "__setstate__"],
    "ConfigurationOptions": ["__getstate__", "__setstate__"],
}


@pytest.mark.parametrize("cls", FIELDS)
def test_fields_and_special_methods_in_order(cls):
    names = [k for k in vars(getattr(zmsdk, cls)) if k not in ("__init__", "__doc__", "__module__",
                                                                "__reduce_ex__")]
    # Methods of later work (quantized vector, compare) may sit between them.
    names = [n for n in names if n in FIELDS[cls] or n in SPECIALS.get(cls, [])]
    assert names == FIELDS[cls] + SPECIALS.get(cls, [])


def defaults_of(obj):
    return {f: getattr(obj, f) for f in FIELDS[type(obj).__name__]}


@pytest.mark.parametrize("cls, expected", [
    ("Point", {"x": 0.0, "y": 0.0}),
    ("ImageProperties", {"width": 0, "height": 0, "channels": 0, "is_GPU_image": False}),
    ("Candidate", {"similarity_measure": 0.0, "match_probability": 0.0, "identity": "", "UUID": ""}),
    ("EncryptDatabase", {"enable_encryption": False, "key": ""}),
    ("InitializeModule", dict.fromkeys(FIELDS["InitializeModule"], False)),
    ("EnableGPU", {"face_detector": False, "face_recognizer": False}),
    ("BoundingBox", {"label": zmsdk.background, "probability": 0.0, "width": 0.0, "height": 0.0}),
])
def test_defaults(cls, expected):
    values = defaults_of(getattr(zmsdk, cls)())
    assert {k: values[k] for k in expected} == expected


def test_value_initialised_records():
    m = zmsdk.CollectionMetadata()
    assert (m.collection_name, m.num_identities, m.num_faceprints, m.model_name, m.feature_vector_size_bytes,
            m.model_options.fr_vector_compression, m.encrypted) == ("", 0, 0, "", 0, False, False)
    f = zmsdk.Faceprint()
    assert (f.feature_vector, f.sdk_version, f.model_name, f.model_options.fr_vector_compression) == \
        ([], "", "", False)
    face = zmsdk.FaceBoxAndLandmarks()
    assert (face.landmarks, face.score, face.top_left.x, face.bottom_right.y) == ([], 0.0, 0.0, 0.0)


def test_configuration_defaults():
    o = zmsdk.ConfigurationOptions()
    assert (o.fr_model, o.obj_model, o.smallest_face_height, o.fd_filter, o.dbms, o.models_path,
            o.fr_vector_compression, o.GPU_device_index, o.batch_sizes) == \
        (zmsdk.ZMV5, zmsdk.ACCURATE, 40, zmsdk.BALANCED, zmsdk.SQLITE, "./", False, 0, [])
    assert (o.enable_GPU.face_detector, o.enable_GPU.face_recognizer) == (False, False)
    assert not any(defaults_of(o.initialize_module).values())
    assert (o.encrypt_database.enable_encryption, o.encrypt_database.key) == (False, "")


@pytest.mark.parametrize("value", [True, False, np.bool_(True), np.bool_(False)], ids=str)
def test_bool_converts_to_enable_gpu(value):
    o = zmsdk.ConfigurationOptions()
    o.enable_GPU = zmsdk.EnableGPU(not value)
    o.enable_GPU = value
    assert (o.enable_GPU.face_detector, o.enable_GPU.face_recognizer) == (bool(value), bool(value))
    g = zmsdk.EnableGPU(val=bool(value))
    assert (g.face_detector, g.face_recognizer) == (bool(value), bool(value))


@pytest.mark.parametrize("value", [1, 0, 1.0, "True", None], ids=repr)
def test_only_bools_convert_to_enable_gpu(value):
    o = zmsdk.ConfigurationOptions()
    with pytest.raises(TypeError):
        o.enable_GPU = value
    assert o.enable_GPU.face_detector is False


def test_record_fields_are_views_into_their_owner():
    o = zmsdk.ConfigurationOptions()
    o.initialize_module.liveness = True
    o.enable_GPU.face_recognizer = True
    o.encrypt_database.key = "k"
    assert (o.initialize_module.liveness, o.enable_GPU.face_recognizer, o.encrypt_database.key) == (True, True, "k")
    face = zmsdk.FaceBoxAndLandmarks()
    corner = face.top_left
    del face
    corner.x = 3.5  # the view keeps its owner alive
    assert corner.x == 3.5
    landmark = zmsdk.Landmark()
    landmark.point.y = 7
    assert landmark.point.y == 7.0


def test_list_fields_read_as_copies_and_assign_as_copies():
    f = zmsdk.Faceprint()
    f.feature_vector.append(1.0)
    assert f.feature_vector == []
    values = [0.25, -0.5]
    f.feature_vector = values
    values.append(9.0)
    assert f.feature_vector == [0.25, -0.5]
    f.feature_vector = np.array([1, 2, 3], dtype=np.float64)
    assert f.feature_vector == [1.0, 2.0, 3.0]
    face = zmsdk.FaceBoxAndLandmarks()
    p = zmsdk.Point()
    p.x = 1
    face.landmarks = [p]
    p.x = 2  # the face holds its own copy
    face.landmarks[0].x = 5  # and a read gives a new list of new points
    assert face.landmarks[0].x == 1.0
    o = zmsdk.ConfigurationOptions()
    o.batch_sizes = (1, 8)
    o.batch_sizes.append(16)
    assert o.batch_sizes == [1, 8]


def test_assigning_a_record_stores_a_copy():
    o = zmsdk.ConfigurationOptions()
    modules = zmsdk.InitializeModule()
    o.initialize_module = modules
    modules.face_detector = True
    assert o.initialize_module.face_detector is False


@pytest.mark.parametrize("cls, field, value", [
    ("ImageProperties", "width", -1),
    ("ImageProperties", "width", 2**32),
    ("CollectionMetadata", "feature_vector_size_bytes", 65536),
    ("CollectionMetadata", "num_faceprints", -1),
    ("ConfigurationOptions", "smallest_face_height", 2**31),
    ("ConfigurationOptions", "smallest_face_height", 1.5),
    ("ConfigurationOptions", "batch_sizes", [-1]),
    ("ConfigurationOptions", "batch_sizes", "12"),
    ("ConfigurationOptions", "fr_model", zmsdk.FAST),
    ("Faceprint", "feature_vector", ["a"]),
    ("Faceprint", "model_options", True),
    ("FaceBoxAndLandmarks", "top_left", (1, 2)),
    ("Landmark", "label", 3),
    ("BoundingBox", "label", 15),
], ids=lambda v: v if isinstance(v, str) else None)
def test_wrong_types_are_refused_and_leave_the_field(cls, field, value):
    obj = getattr(zmsdk, cls)()
    before = repr(getattr(obj, field))
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert repr(getattr(obj, field)) == before


def test_integer_fields_take_their_full_range():
    m = zmsdk.CollectionMetadata()
    m.num_faceprints = 2**64 - 1
    m.feature_vector_size_bytes = 65535
    assert (m.num_faceprints, m.feature_vector_size_bytes) == (2**64 - 1, 65535)
    o = zmsdk.ConfigurationOptions()
    o.smallest_face_height = -1
    o.GPU_device_index = 2**32 - 1
    assert (o.smallest_face_height, o.GPU_device_index) == (-1, 2**32 - 1)


def test_texts_take_str_and_bytes():
    c = zmsdk.Candidate()
    c.identity = "Zoë"
    assert c.identity == "Zoë"
    c.identity = b"raw"
    assert c.identity == "raw"


# ---------------------------------------------------------------- text forms

def point(x, y):
    p = zmsdk.Point()
    p.x, p.y = x, y
    return p


def make(cls, **fields):
    obj = getattr(zmsdk, cls)()
    for k, v in fields.items():
        setattr(obj, k, v)
    return obj


REPRS = [
    ("point", make("Point", x=1, y=2), "{\n x: 1.000000,\n y: 2.000000\n}"),
    ("point-negative-large", make("Point", x=-3.25, y=1234.5), "{\n x: -3.250000,\n y: 1234.500000\n}"),
    ("landmark", make("Landmark", point=point(0.5, 4), score=0.75, label="nose"),
     "{\n point: {x: 0.500000, y: 4.000000},\n score: 0.750000,\n label: nose\n}"),
    ("bounding-box", make("BoundingBox", label=zmsdk.person, probability=0.5, top_left=point(1, 2), width=3,
                          height=4),
     "{\n label: person,\n probability: 0.500000,\n topLeft: {x: 1.000000 y: 2.000000},\n width: 3.000000,\n"
     " height: 4.000000\n}"),
    ("faceprint", make("Faceprint", sdk_version="0.33.13848", feature_vector=[0.125, 0.5], model_name="zmv5"),
     "{\n sdk_version:0.33.13848,\n feature_vector: [0.125000, ..],\n model_name: zmv5\n}"),
    ("faceprint-empty", zmsdk.Faceprint(), "{\n sdk_version:,\n feature_vector: [],\n model_name: \n}"),
    ("face", make("FaceBoxAndLandmarks", top_left=point(1, 2), bottom_right=point(3, 4),
                  landmarks=[point(5, 6), point(7, 8)], score=0.99),
     "{\n top_left: {x: 1.000000, y: 2.000000},\n bottom_right: {x: 3.000000, y: 4.000000},\n"
     " landmarks:[{x: 5.000000 y: 6.000000}, ..],\n score:0.990000\n}"),
    ("face-no-landmarks", zmsdk.FaceBoxAndLandmarks(),
     "{\n top_left: {x: 0.000000, y: 0.000000},\n bottom_right: {x: 0.000000, y: 0.000000},\n landmarks:[],\n"
     " score:0.000000\n}"),
    ("model-options", zmsdk.ModelOptions(), "{\n fr_vector_compression: false\n}"),
    ("model-options-set", make("ModelOptions", fr_vector_compression=True), "{\n fr_vector_compression: true\n}"),
    ("candidate", make("Candidate", similarity_measure=0.5, match_probability=0.25, identity="ann",
                       UUID="0f8fad5b-d9cb-469f-a165-70867728950e"),
     "{\n similarity_measure: 0.500000,\n match_probability: 0.250000,\n identity: ann,\n"
     " UUID: 0f8fad5b-d9cb-469f-a165-70867728950e\n}"),
    ("collection-metadata", make("CollectionMetadata", collection_name="staff", num_identities=2, num_faceprints=3,
                                 model_name="zmv4", feature_vector_size_bytes=125, encrypted=True),
     "{\n collection_name: staff,\n num_identities: 2,\n num_faceprints: 3,\n model_name: zmv4,\n"
     " feature_vector_size_bytes: 125\n}"),
]


@pytest.mark.parametrize("obj, text", [r[1:] for r in REPRS], ids=[r[0] for r in REPRS])
def test_repr(obj, text):
    assert repr(obj) == text


def test_repr_of_a_label_outside_the_classes_raises():
    with pytest.raises(RuntimeError, match="Unexpected object class encountered!"):
        repr(make("BoundingBox", label=zmsdk.OBJECTLABEL(21)))


def test_repr_of_text_that_is_not_utf8_raises_the_decoding_error():
    with pytest.raises(UnicodeDecodeError):
        repr(make("Candidate", identity=b"\xff"))


@pytest.mark.parametrize("cls", ["ImageProperties", "BlinkState", "InitializeModule", "EncryptDatabase",
                                 "EnableGPU", "ConfigurationOptions"])
def test_other_classes_keep_the_default_repr(cls):
    assert repr(getattr(zmsdk, cls)()).startswith(f"<zmsdk.{cls} object at 0x")


# ---------------------------------------------------------------- pickling

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def sample_faceprint():
    return make("Faceprint", feature_vector=[0.1, -0.2, 3.0e-8], sdk_version="0.33.13848", model_name="lite_v2",
                model_options=make("ModelOptions", fr_vector_compression=True))


def sample_configuration():
    o = zmsdk.ConfigurationOptions()
    o.fr_model, o.obj_model, o.smallest_face_height, o.fd_filter = zmsdk.FULL, zmsdk.FAST, -1, zmsdk.UNFILTERED
    o.dbms, o.models_path, o.fr_vector_compression = zmsdk.POSTGRESQL, "/opt/models", True
    o.enable_GPU.face_recognizer = True
    o.GPU_device_index = 3
    o.batch_sizes = [4]
    o.initialize_module.liveness = True
    o.encrypt_database.enable_encryption, o.encrypt_database.key = True, "secret"
    return o


def faceprint_fields(f):
    return (f.feature_vector, f.sdk_version, f.model_name, f.model_options.fr_vector_compression)


def configuration_fields(o):
    return (o.fr_model, o.obj_model, o.smallest_face_height, o.fd_filter, o.dbms, o.models_path,
            o.fr_vector_compression, o.enable_GPU.face_detector, o.enable_GPU.face_recognizer, o.GPU_device_index)


def unpickled_defaults(o):
    return (o.batch_sizes, any(defaults_of(o.initialize_module).values()), o.encrypt_database.enable_encryption,
            o.encrypt_database.key)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_faceprint_round_trip(protocol):
    f = sample_faceprint()
    g = pickle.loads(pickle.dumps(f, protocol))
    assert type(g) is zmsdk.Faceprint and faceprint_fields(g) == faceprint_fields(f)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_model_options_round_trip(protocol):
    for flag in (True, False):
        assert pickle.loads(pickle.dumps(make("ModelOptions", fr_vector_compression=flag),
                                         protocol)).fr_vector_compression is flag


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_enable_gpu_round_trip(protocol):
    g = pickle.loads(pickle.dumps(make("EnableGPU", face_recognizer=True), protocol))
    assert (g.face_detector, g.face_recognizer) == (False, True)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_configuration_round_trip_keeps_the_nine_state_fields(protocol):
    o = sample_configuration()
    p = pickle.loads(pickle.dumps(o, protocol))
    assert configuration_fields(p) == configuration_fields(o)
    assert unpickled_defaults(p) == ([], False, False, "")


def test_copy_and_deepcopy_go_through_the_state():
    f = sample_faceprint()
    assert faceprint_fields(copy.copy(f)) == faceprint_fields(f)
    o = copy.deepcopy(sample_configuration())
    assert configuration_fields(o) == configuration_fields(sample_configuration())


def test_states():
    f = sample_faceprint()
    state = f.__getstate__()
    assert isinstance(state, tuple) and len(state) == 4
    assert state[:3] == tuple(faceprint_fields(f)[:3])
    state[3].fr_vector_compression = False  # a copy, not a view
    assert f.model_options.fr_vector_compression is True
    assert zmsdk.ModelOptions().__getstate__() == (False,)
    assert make("EnableGPU", face_detector=True).__getstate__() == (True, False)
    state = sample_configuration().__getstate__()
    assert state[:7] == (zmsdk.FULL, zmsdk.FAST, -1, zmsdk.UNFILTERED, zmsdk.POSTGRESQL, "/opt/models", True)
    assert isinstance(state[7], zmsdk.EnableGPU) and state[7].face_recognizer and state[8] == 3


def fresh(cls):
    """An instance not yet built, as unpickling makes it before __setstate__."""
    return cls.__new__(cls)


def test_setstate_builds_from_the_state_with_conversions():
    o = fresh(zmsdk.ConfigurationOptions)
    state = list(sample_configuration().__getstate__())
    state[7] = True  # a bool stands for an EnableGPU
    o.__setstate__(tuple(state))
    assert (o.enable_GPU.face_detector, o.enable_GPU.face_recognizer) == (True, True)
    assert o.models_path == "/opt/models" and unpickled_defaults(o) == ([], False, False, "")
    f = fresh(zmsdk.Faceprint)
    f.__setstate__((np.array([1, 2]), "v", "zmv5", zmsdk.ModelOptions()))
    assert f.feature_vector == [1.0, 2.0]


@pytest.mark.parametrize("cls, state, error, message", [
    ("ConfigurationOptions", tuple(sample_configuration().__getstate__()) + (1,), RuntimeError, "Invalid state!"),
    ("ConfigurationOptions", tuple(sample_configuration().__getstate__())[:8], RuntimeError, "Invalid state!"),
    ("Faceprint", (), RuntimeError, "Invalid state!"),
    ("ModelOptions", (True, True), RuntimeError, "Invalid state!"),
    ("EnableGPU", (True,), RuntimeError, "Invalid state!"),
    ("ModelOptions", [True], TypeError, None),
    ("Faceprint", ([0.5], "v", "zmv5", True), RuntimeError, None),
    ("ConfigurationOptions", (3,) + tuple(sample_configuration().__getstate__())[1:], RuntimeError, None),
    ("ConfigurationOptions", tuple(sample_configuration().__getstate__())[:7] + (1, 0), RuntimeError, None),
], ids=["10-items", "8-items", "empty", "too-long", "gpu-short", "list", "options-item", "int-for-enum",
        "int-for-gpu"])
def test_setstate_refuses_bad_states(cls, state, error, message):
    with pytest.raises(error, match=message):
        fresh(getattr(zmsdk, cls)).__setstate__(state)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", ["Point", "Landmark", "ImageProperties", "BlinkState", "BoundingBox",
                                 "InitializeModule", "FaceBoxAndLandmarks", "Candidate", "CollectionMetadata",
                                 "EncryptDatabase"])
def test_classes_without_state_refuse_pickling_without_aborting(cls, protocol):
    with pytest.raises(TypeError, match=f"cannot pickle 'zmsdk.{cls}' object"):
        pickle.dumps(getattr(zmsdk, cls)(), protocol)


# ---------------------------------------------------------------- docstrings

@pytest.mark.parametrize("cls, field, doc", [
    ("Landmark", "point", "Coordinate of the joint."),
    ("Point", "x", "Coordinate along the horizontal axis, or pixel column."),
    ("ImageProperties", "is_GPU_image", "Is the image stored in VRAM / GPU memory."),
    ("BoundingBox", "label", "The object class as a label"),
    ("Faceprint", "feature_vector", "Vector of floats which describe the face."),
    ("Candidate", "UUID", "The UUID of the match."),
    ("CollectionMetadata", "feature_vector_size_bytes", "The size of the Faceprint feature vector in bytes."),
    ("EnableGPU", "face_recognizer", "Enable GPU inference for face recognition template generation"),
    ("ConfigurationOptions", "models_path", "The directory path containing the model files (default is ./ )"),
    ("ConfigurationOptions", "fr_model", "The model to be used for facial recognition (default is ZMV5)."),
    ("EncryptDatabase", "key",
     "Encryption key. The key is hashed to a fixed length before being used for encryption."),
])
def test_field_docstrings(cls, field, doc):
    assert getattr(zmsdk, cls).__dict__[field].__doc__.startswith(doc)


def test_class_docstrings():
    assert zmsdk.EnableGPU.__doc__.startswith("Enable GPU support (default is False).")
    assert zmsdk.EncryptDatabase.__doc__.startswith(
        "Encrypt the biometric templates and identity strings when storing in the database using AES encryption.")
    assert zmsdk.Point.__doc__ is None and zmsdk.SDK.__doc__ is None
    init = zmsdk.EnableGPU.__init__.__doc__
    assert "Default constructor initializes GPU inference for all modules to false" in init
    assert "val: bool" in init and "**val** - enable GPU for all modules." in init
