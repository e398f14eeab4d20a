"""SDK collections and identification from Python.

The matcher is one per process and keeps the options of the first SDK that reaches it, so every scenario runs
in a fresh /usr/bin/python3 child (started with exec, never a bare fork of a process holding an SDK); a failing
scenario shows the child's traceback and output."""
import os
import pathlib
import subprocess
import sys
import textwrap
import uuid

import pytest

from conftest import FACES, MODULE_DIR

# Put before every scenario: the module, and probes whose similarities are exact.
PRELUDE = textwrap.dedent(f"""
    import json, math, sys
    sys.path.insert(0, {str(MODULE_DIR)!r})
    import numpy as np
    import zmsdk
    from zmsdk import NO_ERROR, FAILED, NO_RECORD_FOUND, NO_COLLECTION_FOUND

    FACES = {str(FACES)!r}
    DIMS = 8

    def options(dbms=zmsdk.NONE, model=zmsdk.LITE, packed=False, key=None):
        o = zmsdk.ConfigurationOptions()
        o.dbms = dbms
        o.fr_model = model
        o.fr_vector_compression = packed
        if key is not None:
            o.encrypt_database.enable_encryption = True
            o.encrypt_database.key = key
        return o

    def faceprint(values, model_name="lite"):
        f = zmsdk.Faceprint()
        f.feature_vector = [float(v) for v in values]
        f.model_name = model_name
        f.sdk_version = zmsdk.SDK.get_version()
        return f

    def unit(axis):
        v = [0.0] * DIMS
        v[axis] = 1.0
        return faceprint(v)

    def at_similarity(s):
        # (s, sqrt(1 - s^2), 0, ...) in single precision: its similarity with unit(0) is exactly float32(s).
        s = np.float32(s)
        v = np.zeros(DIMS, dtype=np.float32)
        v[0] = s
        v[1] = np.sqrt(np.float32(1) - s * s)
        return faceprint(v.tolist())

    F32 = lambda x: float(np.float32(x))

    def expected_probability(sdk, s):
        # The calibration of get_similarity, which identification shares.
        code, probability, similarity = sdk.get_similarity(unit(0), at_similarity(s))
        assert code == NO_ERROR and similarity == F32(s), (code, similarity)
        return probability

    def enrol_four(sdk):
        uuids = {{}}
        for name, s in (("alice", 0.9), ("bob", 0.7), ("carol", 0.5), ("dave", 0.3)):
            code, u = sdk.enroll_faceprint(at_similarity(s), name)
            assert code == NO_ERROR and len(u) == 36, (code, u)
            uuids[name] = u
        return uuids

    def raises(exception, call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except exception as e:
            return str(e)
        raise AssertionError(f"{{call.__name__}}{{args}} did not raise {{exception.__name__}}")
""")


@pytest.fixture
def scenario(tmp_path):
    """Runs a scenario's source in a fresh interpreter; returns its standard output (the SDK's log lines)."""

    def run(*sources, env=None, name="scenario"):
        script = tmp_path / f"{name}.py"
        script.write_text(PRELUDE + "".join(textwrap.dedent(source) for source in sources))
        child_env = dict(os.environ, ZM_LOG_LEVEL="INFO", **(env or {}))
        result = subprocess.run(["/usr/bin/python3", str(script)], capture_output=True, text=True, timeout=300,
                                cwd=tmp_path, env=child_env)
        assert result.returncode == 0, (f"{name} failed ({result.returncode}):\n--- stderr\n{result.stderr}"
                                        f"\n--- stdout\n{result.stdout}")
        return result.stdout

    return run


def test_top_candidate_exact_similarity_probability_and_no_match(scenario):
    scenario("""
        sdk = zmsdk.SDK(options())
        assert sdk.create_load_collection("people") == NO_ERROR
        uuids = enrol_four(sdk)

        code, found, c = sdk.identify_top_candidate(unit(0))  # threshold 0.4 by default
        assert (code, found, c.identity, c.UUID) == (NO_ERROR, True, "alice", uuids["alice"])
        assert c.similarity_measure == F32(0.9)
        assert c.match_probability == expected_probability(sdk, 0.9)

        # Without a match: similarity and probability 0 although the matcher left the threshold there.
        code, found, c = sdk.identify_top_candidate(faceprint=unit(0), threshold=0.95)
        assert (code, found) == (NO_ERROR, False)
        assert (c.similarity_measure, c.match_probability, c.identity, c.UUID) == (0.0, 0.0, "", "")
        code, found, c = sdk.identify_top_candidate(unit(5))
        assert (code, found, c.similarity_measure, c.identity) == (NO_ERROR, False, 0.0, "")
    """)


@pytest.mark.parametrize("n, threshold, code, found, expected", [
    (0, 0.4, "FAILED", False, []),
    (1, 0.4, "NO_ERROR", True, [("alice", 0.9)]),
    (1, 0.95, "NO_ERROR", False, []),
    (2, 0.4, "NO_ERROR", True, [("alice", 0.9), ("bob", 0.7)]),
    (10, 0.4, "NO_ERROR", True, [("alice", 0.9), ("bob", 0.7), ("carol", 0.5)]),
    (10, 0.2, "NO_ERROR", True, [("alice", 0.9), ("bob", 0.7), ("carol", 0.5), ("dave", 0.3)]),
    (4, 0.95, "NO_ERROR", False, []),
], ids=["none wanted", "one", "one, no match", "two", "ten, threshold 0.4", "ten, threshold 0.2", "no match"])
def test_top_candidates(scenario, n, threshold, code, found, expected):
    out = scenario(f"""
        sdk = zmsdk.SDK(options())
        assert sdk.create_load_collection("people") == NO_ERROR
        enrol_four(sdk)
        code, found, candidates = sdk.identify_top_candidates(unit(0), {n}, threshold={threshold})
        assert (code, found) == ({code}, {found}), (code, found)
        got = [(c.identity, c.similarity_measure, c.match_probability) for c in candidates]
        want = [(name, F32(s), expected_probability(sdk, s)) for name, s in {expected!r}]
        assert got == want, (got, want)
    """)
    assert ("The number of requested candidates must be at least 1" in out) == (n == 0)


def test_top_candidates_default_threshold_keywords_and_refused_counts(scenario):
    scenario("""
        sdk = zmsdk.SDK(options())
        assert sdk.create_load_collection("people") == NO_ERROR
        enrol_four(sdk)
        code, found, candidates = sdk.identify_top_candidates(faceprint=unit(0), num_candidates=10)
        assert [c.identity for c in candidates] == ["alice", "bob", "carol"]  # dave's 0.3 is below 0.4
        for bad in (-1, 2 ** 32, 1.0):
            raises(TypeError, sdk.identify_top_candidates, unit(0), bad)
    """)


def test_top_candidates_docstring_tells_how_the_threshold_counts(scenario):
    # From two candidates on, a similarity equal to the threshold counts; one candidate must exceed it.
    scenario("""
        doc = " ".join(zmsdk.SDK.identify_top_candidates.__doc__.split())
        threshold = doc[doc.index("**threshold**"):doc.index(":Returns:")]
        assert "equal to the threshold counts" in threshold, threshold
        assert "must exceed it" in threshold, threshold
    """)


def test_batch_of_three_where_only_the_second_matches(scenario):
    scenario("""
        sdk = zmsdk.SDK(options())
        assert sdk.create_load_collection("people") == NO_ERROR
        uuids = enrol_four(sdk)
        code, found, candidates = sdk.batch_identify_top_candidate([unit(7), unit(0), unit(6)])
        assert (code, found) == (NO_ERROR, [False, True, False])
        got = [(c.identity, c.UUID, c.similarity_measure, c.match_probability) for c in candidates]
        assert got == [("", "", 0.0, 0.0), ("alice", uuids["alice"], F32(0.9), expected_probability(sdk, 0.9)),
                       ("", "", 0.0, 0.0)], got
        code, found, candidates = sdk.batch_identify_top_candidate([unit(0), unit(0)], threshold=0.95)
        assert (code, found, [c.similarity_measure for c in candidates]) == (NO_ERROR, [False, False], [0.0, 0.0])
        assert sdk.batch_identify_top_candidate([]) == (NO_ERROR, [], [])
    """)


def test_identities_json_text(scenario):
    scenario("""
        sdk = zmsdk.SDK(options())
        assert sdk.create_load_collection("people") == NO_ERROR
        assert sdk.get_collection_identities("people") == (NO_ERROR, "null")
        _, u1 = sdk.enroll_faceprint(unit(0), "bob")
        _, u2 = sdk.enroll_faceprint(unit(1), "bob")
        _, u3 = sdk.enroll_faceprint(unit(2), "alice")
        code, text = sdk.get_collection_identities("people")
        assert code == NO_ERROR
        lines = ["{", '  "alice": [', f'    "{u3}"', "  ],", '  "bob": [', f'    "{u1}",', f'    "{u2}"', "  ]", "}"]
        assert text == "\\n".join(lines), text
        # Non-ASCII identities come back as written, keys in byte order.
        _, u4 = sdk.enroll_faceprint(unit(3), "Émile")
        code, text = sdk.get_collection_identities(collection_name="people")
        assert list(json.loads(text)) == ["alice", "bob", "Émile"] and '"Émile": [' in text
        assert sdk.get_collection_identities("elsewhere") == (NO_COLLECTION_FOUND, "null")
    """)


def test_removal_counts_metadata_and_names(scenario):
    scenario("""
        sdk = zmsdk.SDK(options())
        code, metadata = sdk.get_collection_metadata("people")  # no collection current yet
        assert code == NO_COLLECTION_FOUND
        assert (metadata.collection_name, metadata.num_faceprints, metadata.encrypted) == ("", 0, False)
        assert sdk.create_load_collection("people") == NO_ERROR
        erin = [sdk.enroll_faceprint(unit(0), "erin")[1] for _ in range(3)]
        _, frank = sdk.enroll_faceprint(unit(1), "frank")

        code, m = sdk.get_collection_metadata("people")
        assert code == NO_ERROR
        assert (m.collection_name, m.num_identities, m.num_faceprints, m.model_name, m.feature_vector_size_bytes,
                m.model_options.fr_vector_compression, m.encrypted) == ("people", 2, 4, "lite", DIMS, False, False)
        assert sdk.get_collection_names() == (NO_ERROR, ["people"])

        assert sdk.remove_by_identity("erin") == (NO_ERROR, 3)
        assert sdk.remove_by_identity(identity="erin") == (NO_RECORD_FOUND, 0)
        assert sdk.remove_by_UUID(frank) == NO_ERROR
        assert sdk.remove_by_UUID(UUID=frank) == NO_RECORD_FOUND
        code, m = sdk.get_collection_metadata("people")
        assert (code, m.num_faceprints, m.feature_vector_size_bytes) == (NO_ERROR, 0, DIMS)
        assert sdk.identify_top_candidate(unit(0))[:2] == (NO_ERROR, False)

        assert sdk.delete_collection("people") == NO_ERROR
        assert sdk.get_collection_names() == (NO_ERROR, [])
    """)


def test_misuse_errors_leave_the_collection_unchanged(scenario):
    scenario("""
        sdk = zmsdk.SDK(options())
        assert raises(RuntimeError, sdk.create_collection, "") == "Collection name cannot be empty"
        assert sdk.create_load_collection("people") == NO_ERROR
        empty = faceprint([])
        bad_model = faceprint(unit(0).feature_vector, "no-such-model")
        cases = [
            ("Collection name must be valid UTF-8 text", sdk.create_collection, (b"bad\\xff",)),
            ("Collection name must be valid UTF-8 text", sdk.create_load_collection, (b"bad\\xc3",)),
            ("Identity must be valid UTF-8 text", sdk.enroll_faceprint, (unit(0), b"Jos\\xe9")),
            ("Faceprint feature vector cannot be empty", sdk.enroll_faceprint, (empty, "erin")),
            ("Faceprint feature vector cannot be empty", sdk.identify_top_candidate, (empty,)),
            ("Unsupported model name: no-such-model", sdk.identify_top_candidate, (bad_model,)),
            ("Unsupported model name: no-such-model", sdk.identify_top_candidates, (bad_model, 3)),
            ("Faceprint feature vector cannot be empty", sdk.identify_top_candidates, (empty, 1)),
            ("Unsupported model name: no-such-model", sdk.batch_identify_top_candidate, ([unit(0), bad_model],)),
            ("Faceprint feature vector cannot be empty", sdk.batch_identify_top_candidate, ([unit(0), empty],)),
        ]
        for message, call, args in cases:
            assert raises(RuntimeError, call, *args) == message, (call.__name__, args)
            # Nothing reached the collection: no faceprint, no metadata taken from a probe, no new collection.
            code, m = sdk.get_collection_metadata("people")
            assert (m.num_faceprints, m.feature_vector_size_bytes) == (0, 0), (call.__name__, args)
            assert sdk.get_collection_names() == (NO_ERROR, ["people"])

        # A faceprint that does not fit the collection is the matcher's error, also as RuntimeError.
        assert sdk.enroll_faceprint(unit(0), "erin")[0] == NO_ERROR
        raises(RuntimeError, sdk.identify_top_candidate, faceprint([1.0, 0.0]))
        raises(RuntimeError, sdk.enroll_faceprint, faceprint([1.0, 0.0]), "erin")
        raises(TypeError, sdk.enroll_faceprint, unit(0), 5)
        # create_load_collection does not check for an empty name: the matcher takes it.
        assert sdk.create_load_collection("") == NO_ERROR
    """)


def test_sdk_with_other_options_warns_once_and_uses_the_first_matcher(scenario):
    out = scenario("""
        first = zmsdk.SDK(options())
        # Memory-only: no connection needed, the text is ignored and the matcher is not created yet.
        assert first.create_database_connection("/no/such/dir/x.db") == NO_ERROR
        second = zmsdk.SDK(options(dbms=zmsdk.SQLITE, packed=True, key="secret key text"))
        # The SQLite SDK reaches the matcher first: its options win, so it would need a connection...
        raises(RuntimeError, second.create_collection, "people")
        assert second.create_database_connection("people.db") == NO_ERROR
        assert second.create_load_collection("people") == NO_ERROR
        # ...and the memory-only SDK now works on that SQLite store, warned once.
        assert first.get_collection_names() == (NO_ERROR, ["people"])
        assert first.get_collection_names() == (NO_ERROR, ["people"])
        # So does one made for PostgreSQL: its connection text reaches the SQLite store.
        third = zmsdk.SDK(options(dbms=zmsdk.POSTGRESQL, packed=True, key="secret key text"))
        assert third.create_database_connection("people.db") == NO_ERROR
        assert third.load_collection("people") == NO_ERROR
        assert third.get_collection_names() == (NO_ERROR, ["people"])
    """)
    warnings = [line for line in out.splitlines() if "process-wide matcher was created by an earlier SDK" in line]
    assert len(warnings) == 2, out  # once for each of first and third, none for second
    assert "(differing: dbms, encryption, fr_vector_compression)" in warnings[0]
    assert "(differing: dbms)" in warnings[1]
    assert "secret key text" not in out


def test_real_photos_enrol_and_identify(scenario):
    out = scenario("""
        sdk = zmsdk.SDK(options())
        def largest(photo):
            assert sdk.set_image(f"{FACES}/{photo}") == NO_ERROR
            code, f, found = sdk.get_largest_face_feature_vector()
            assert code == NO_ERROR and found and f.model_name == "lite"
            return f
        assert sdk.create_load_collection("people") == NO_ERROR
        for photo, person in (("obama.jpg", "obama"), ("obama1.jpg", "obama"), ("biden.jpg", "biden")):
            assert sdk.enroll_faceprint(largest(photo), person)[0] == NO_ERROR
        for photo, person in (("obama2.jpg", "obama"), ("biden2.jpg", "biden")):
            probe = largest(photo)
            code, found, c = sdk.identify_top_candidate(probe)
            assert (code, found, c.identity) == (NO_ERROR, True, person), (photo, c.identity, c.similarity_measure)
            assert 0.5 < c.match_probability <= 1.0 and c.similarity_measure > 0.4
            code, found, candidates = sdk.identify_top_candidates(probe, 2, threshold=-1.0)
            assert [x.identity for x in candidates][0] == person and len(candidates) == 2
            assert candidates[1].match_probability < c.match_probability
            print(photo, c.identity, c.similarity_measure, c.match_probability)
        code, found, candidates = sdk.batch_identify_top_candidate([largest("biden2.jpg"), largest("obama2.jpg")])
        assert found == [True, True] and [c.identity for c in candidates] == ["biden", "obama"]
    """)
    assert "obama2.jpg obama" in out and "biden2.jpg biden" in out


@pytest.mark.parametrize("key", [None, "persisted key"], ids=["plain", "encrypted"])
def test_sqlite_collection_persists_across_processes(scenario, tmp_path, key):
    database = tmp_path / "people.db"
    setup = f"""
        sdk = zmsdk.SDK(options(dbms=zmsdk.SQLITE, key={key!r}))
        assert sdk.create_database_connection({str(database)!r}) == NO_ERROR
    """
    scenario(setup, """
        assert sdk.create_load_collection("people") == NO_ERROR
        uuids = enrol_four(sdk)
        with open("uuids.json", "w") as f:
            json.dump(uuids, f)
    """, name="enrol")
    assert database.exists()
    scenario(setup, """
        uuids = json.load(open("uuids.json"))
        assert sdk.get_collection_names() == (NO_ERROR, ["people"])
        code, m = sdk.get_collection_metadata("people")  # not loaded yet
        assert (code, m.num_identities, m.num_faceprints, m.encrypted) == (NO_ERROR, 4, 4, {encrypted})
        assert sdk.load_collection("people") == NO_ERROR
        code, found, c = sdk.identify_top_candidate(unit(0))
        assert (code, found, c.identity, c.UUID, c.similarity_measure) == (NO_ERROR, True, "alice", uuids["alice"],
                                                                           F32(0.9))
        assert json.loads(sdk.get_collection_identities("people")[1]) == {{k: [v] for k, v in uuids.items()}}
        assert sdk.remove_by_identity("bob") == (NO_ERROR, 1)
        assert sdk.delete_collection("people") == NO_ERROR
        assert sdk.load_collection("people") == NO_COLLECTION_FOUND
    """.format(encrypted=key is not None), name="reopen")


def test_stored_rows_an_enrolment_refuses_stay_out_of_searches(scenario, tmp_path):
    # Rows another writer stored (an older release enrolled +inf vectors; any program can write the file): one
    # with +inf matched every probe with similarity 1.0, and one whose identity is not UTF-8 made identifying
    # that person raise UnicodeDecodeError. A load leaves both out, names them, and keeps them in the file.
    database = tmp_path / "people.db"
    setup = f"""
        import sqlite3
        sdk = zmsdk.SDK(options(dbms=zmsdk.SQLITE))
        assert sdk.create_database_connection({str(database)!r}) == NO_ERROR
    """
    scenario(setup, """
        assert sdk.create_load_collection("people") == NO_ERROR
        enrol_four(sdk)
        db = sqlite3.connect(%r)
        planted = [("0ff1ce00-0000-4000-8000-000000000001", "planted", [math.inf] + [0.0] * (DIMS - 1)),
                   ("0ff1ce00-0000-4000-8000-000000000002", b"pl\\xffnted", [1.0] + [0.0] * (DIMS - 1))]
        for u, identity, vector in planted:
            db.execute("INSERT INTO people (uuid, identity, sdk_version, template) VALUES (?, ?, '0.1', ?)",
                       (u, identity, np.array(vector, dtype=np.float32).tobytes()))
        db.commit()
    """ % str(database), name="plant")
    out = scenario(setup, """
        assert sdk.load_collection("people") == NO_ERROR
        code, found, c = sdk.identify_top_candidate(unit(0))
        assert (code, found, c.identity, c.similarity_measure) == (NO_ERROR, True, "alice", F32(0.9))
        code, found, candidates = sdk.identify_top_candidates(unit(0), 10, threshold=0.0)
        assert [x.identity for x in candidates] == ["alice", "bob", "carol", "dave"]
        assert sorted(json.loads(sdk.get_collection_identities("people")[1])) == ["alice", "bob", "carol", "dave"]
        assert sqlite3.connect(%r).execute("SELECT count(*) FROM people").fetchone() == (6,)
    """ % str(database), name="reopen")
    assert ('Collection "people": 2 of 6 stored faceprints were not loaded and are not searched; they stay in the '
            'database as they are: 0ff1ce00-0000-4000-8000-000000000001 (feature vector holds a value that is not '
            'finite), 0ff1ce00-0000-4000-8000-000000000002 (identity is not UTF-8 text)') in out


def postgres_server():
    server = os.environ.get("ZM_TEST_POSTGRES")
    if not server:
        if os.environ.get("CI") == "true":
            pytest.fail("ZM_TEST_POSTGRES is not set under CI=true: the PostgreSQL tests must run")
        pytest.skip("ZM_TEST_POSTGRES is not set: no PostgreSQL test server (scripts/pg-test-server run ...)")
    return server


def test_postgres_collection_persists_across_processes(scenario):
    server = postgres_server()
    database = f"zmpy_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    connection = f"{server} dbname={database}"
    setup = f"""
        sdk = zmsdk.SDK(options(dbms=zmsdk.POSTGRESQL))
        assert sdk.create_database_connection({connection!r}) == NO_ERROR
    """
    try:
        scenario(setup, """
            assert sdk.create_load_collection("people") == NO_ERROR
            uuids = enrol_four(sdk)
            json.dump(uuids, open("uuids.json", "w"))
        """, name="enrol")
        scenario(setup, """
            uuids = json.load(open("uuids.json"))
            assert "people" in sdk.get_collection_names()[1]
            assert sdk.load_collection("people") == NO_ERROR
            code, found, c = sdk.identify_top_candidate(unit(0))
            assert (code, found, c.identity, c.UUID) == (NO_ERROR, True, "alice", uuids["alice"])
            code, found, candidates = sdk.identify_top_candidates(unit(0), 3)
            assert [x.identity for x in candidates] == ["alice", "bob", "carol"]
            assert sdk.remove_by_identity("dave") == (NO_ERROR, 1)
        """, name="reopen")
    finally:
        subprocess.run(["psql", f"{server} dbname=postgres", "-q", "-c",
                        f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"], capture_output=True, timeout=60)
