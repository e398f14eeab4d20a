"""A Faceprint's float slots cross into Python bit for bit: packed slots are bit patterns, some of them signalling
NaNs, which plain float conversions would quiet. Every path a vector takes through Python keeps every pattern:
the feature_vector field and its setter, __getstate__/__setstate__, copy, deepcopy and pickling with every
protocol (protocol 0, which writes floats as text, carries the slots as bytes)."""
import copy
import pickle

import numpy as np
import pytest

import zmsdk

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def slots(fp):
    return fp.get_quantized_vector().tobytes()


def packed(pairs_or_words):
    """A packed LITE faceprint whose slots hold these 32-bit patterns (or 16-bit pairs)."""
    words = np.asarray(pairs_or_words)
    raw = words.astype("<i2").tobytes() if words.ndim == 2 else words.astype("<u4").tobytes()
    fp = zmsdk.Faceprint()
    fp.feature_vector = [0.0] * (len(raw) // 4)
    fp.set_quantized_vector(np.frombuffer(raw, "<i2"))
    fp.model_name = "lite"
    fp.sdk_version = zmsdk.SDK.get_version()
    fp.model_options.fr_vector_compression = True
    assert slots(fp) == raw
    return fp


def every_kind_of_pattern():
    """Zeros, subnormals, normals, infinities, quiet and signalling NaNs of both signs, their edges, and random
    patterns (fixed seed)."""
    edges = [0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000, 0x3F800000, 0xBF800000, 0x7F7FFFFF,
             0x7F800000, 0xFF800000,  # infinities
             0x7F800001, 0x7FBFFFFF, 0xFF800001, 0xFFBFFFFF, 0x7FA00000,  # signalling NaNs
             0x7FC00000, 0x7FC00001, 0x7FFFFFFF, 0xFFC00000, 0xFFFFFFFF]  # quiet NaNs
    rng = np.random.default_rng(20261214)
    random = rng.integers(0, 2 ** 32, 4000, dtype=np.uint64)
    # Half of them forced into the NaN range, where the conversions bite.
    nan_range = (random[:2000] & 0x807FFFFF) | 0x7F800001
    return np.concatenate([np.array(edges, np.uint64), random, nan_range]).astype(np.uint32)


FACEPRINTS = {
    "(1000, -100) signalling NaN": packed([(1000, -100)]),
    "(4660, -50) quiet NaN": packed([(4660, -50)]),
    "both with neighbours": packed([(1, 2), (1000, -100), (4660, -50), (-32768, 32767)]),
    "every kind of pattern": packed(every_kind_of_pattern()),
    "empty": packed(np.zeros((0, 2), np.int16)),
}


def through_field(fp):
    g = zmsdk.Faceprint()
    g.feature_vector = fp.feature_vector
    return g


def through_state(fp):
    g = zmsdk.Faceprint.__new__(zmsdk.Faceprint)
    g.__setstate__(fp.__getstate__())
    return g


def through_float32_array(fp):
    # A float32 array's elements are slots already: taken by their bytes.
    return through_field_values(np.frombuffer(slots(fp), np.float32)[::-1][::-1])


ROUTES = {
    "field": through_field,
    "float32 array": through_float32_array,
    "field as a tuple": lambda fp: through_field_values(tuple(fp.feature_vector)),
    "state": through_state,
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "deepcopy in a list": lambda fp: copy.deepcopy([fp])[0],
}
ROUTES.update({f"pickle protocol {p}": (lambda p: lambda fp: pickle.loads(pickle.dumps(fp, p)))(p)
               for p in PROTOCOLS})


def through_field_values(values):
    g = zmsdk.Faceprint()
    g.feature_vector = values
    return g


@pytest.mark.parametrize("route", ROUTES, ids=list(ROUTES))
@pytest.mark.parametrize("name", FACEPRINTS, ids=list(FACEPRINTS))
def test_slots_survive_bit_for_bit(name, route):
    fp = FACEPRINTS[name]
    back = ROUTES[route](fp)
    assert slots(back) == slots(fp)
    if route.startswith(("state", "copy", "deepcopy", "pickle")):
        assert (back.model_name, back.sdk_version, back.model_options.fr_vector_compression) == \
               (fp.model_name, fp.sdk_version, True)


def test_nan_slots_read_as_nan_floats_and_others_as_their_values():
    fp = packed([(1000, -100), (4660, -50), (0, 16256)])  # the last is 1.0
    values = fp.feature_vector
    assert values[0] != values[0] and values[1] != values[1]
    assert values[2] == 1.0


def test_plain_vectors_are_unchanged_numbers():
    values = [0.1, -0.2, 3.0e-8, 1.0e-45, -0.0, float("inf")]
    fp = zmsdk.Faceprint()
    fp.feature_vector = values
    expected = list(np.array(values, np.float32).astype(float))
    assert fp.feature_vector == expected
    for route in ROUTES.values():
        assert route(fp).feature_vector == expected
    # Python's own NaN becomes a quiet float NaN.
    fp.feature_vector = [float("nan")]
    assert fp.get_quantized_vector().tolist() == [0, 0x7FC0]
    # Numbers that are not floats convert as numbers.
    fp.feature_vector = [1, np.float32(0.5), np.float64(0.25)]
    assert fp.feature_vector == [1.0, 0.5, 0.25]


def test_protocol_0_carries_the_slots_as_bytes():
    fp = FACEPRINTS["(1000, -100) signalling NaN"]
    text = pickle.dumps(fp, 0)
    assert b"nan" not in text.lower()
    state = fp.__reduce_ex__(0)[2]
    assert state[0] == slots(fp)
    g = zmsdk.Faceprint.__new__(zmsdk.Faceprint)
    g.__setstate__(state)
    assert slots(g) == slots(fp)


@pytest.mark.parametrize("vector", [b"\x00\x01\x02", b"\x00" * 5], ids=["3 bytes", "5 bytes"])
def test_state_refuses_bytes_that_are_not_whole_slots(vector):
    g = zmsdk.Faceprint.__new__(zmsdk.Faceprint)
    with pytest.raises(RuntimeError, match="4 bytes a slot"):
        g.__setstate__((vector, "", "lite", zmsdk.ModelOptions()))


def test_quantized_vector_accessors():
    fp = zmsdk.Faceprint()
    fp.feature_vector = [0.0] * 125
    q = np.arange(250, dtype=np.int16) - 125
    fp.set_quantized_vector(q)
    got = fp.get_quantized_vector()
    assert got.dtype == np.int16 and got.shape == (250,) and got.flags.writeable
    assert np.array_equal(got, q)
    got[0] = 7  # a copy
    assert fp.get_quantized_vector()[0] == -125
    read_only = q[::-1].copy()
    read_only.flags.writeable = False  # only read: accepted
    fp.set_quantized_vector(read_only)
    assert np.array_equal(fp.get_quantized_vector(), read_only)
    with pytest.raises(ValueError, match="fewer bytes"):
        fp.set_quantized_vector(q[:249])
    empty = zmsdk.Faceprint()
    empty.set_quantized_vector(q)
    assert empty.feature_vector == []
