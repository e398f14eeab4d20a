"""The README's examples are the files in examples/, its first steps run in order as written, and the refusals it
quotes are the library's own words."""
import os
import re
import subprocess
import textwrap

import pytest

from conftest import MODULE_DIR, ROOT, run_python
from test_demo import check_attributes_of_two_people, check_default_demo

README = (ROOT / "README.md").read_text()


def readme_block(language):
    """The one fenced block of the language in the README."""
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", README, re.S | re.M)
    assert len(blocks) == 1, f"expected one {language} block in README.md, found {len(blocks)}"
    return blocks[0]


def test_readme_python_example_is_the_quickstart_file():
    assert readme_block("python") == (ROOT / "examples" / "quickstart.py").read_text()


def test_readme_cpp_example_is_the_installed_program():
    # tests/install builds and runs this file against an installed library.
    assert readme_block("cpp") == (ROOT / "examples" / "cpp" / "main.cpp").read_text()


# ---------------------------------------------------------------- first steps

FIRST_STEPS = [
    "scripts/demo",
    "PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py",
    "scripts/demo --attributes ../shared/testdata/faces/two_people.jpg",
    "prefix=$HOME/zmsdk",
    'cmake --install build --prefix "$prefix"',
    """PYTHONPATH="$prefix/lib/python3.11/dist-packages" /usr/bin/python3 -c 'import zmsdk; """
    """print(zmsdk.SDK.get_version())'""",
]


def first_steps():
    """The commands of the README's first steps, without their comments."""
    return [re.sub(r"\s+# .*$", "", line) for line in readme_block("sh").splitlines() if line.strip()]


def check_quickstart(stdout):
    # The SDK's log lines share standard output with the example's.
    lines = [line for line in stdout.splitlines() if line.startswith("face at")]
    found = sorted(re.fullmatch(r"face at \(\d+, \d+\): (\w+) \(probability (\d\.\d+)\)", line).groups()
                   for line in lines)
    assert [name for name, _ in found] == ["biden", "obama"], lines
    assert all(float(probability) > 0.9 for _, probability in found), lines


def check_installed(prefix):
    installed = {path.relative_to(prefix).as_posix() for path in prefix.rglob("*") if not path.is_dir()}
    expected = {"include/zmsdk/zm_sdk.h", "include/zmsdk/zm_types.h", "lib/cmake/zmsdk/zmsdkConfig.cmake",
                "share/zmsdk/models/face_landmark_detector_v2.zomerlin.enc",
                "share/zmsdk/models/object_detector_v1.zomerlin.enc",
                "share/zmsdk/models/body_pose_estimator_v1.zomerlin.enc",
                "share/zmsdk/models/blink_detector_v1.zomerlin.enc"}
    assert expected <= installed, expected - installed
    assert any(re.fullmatch(r"lib/libzmsdk\.so\.0\.33\.\d+", name) for name in installed)
    assert any(re.fullmatch(r"lib/python3\.11/dist-packages/zmsdk\..*\.so", name) for name in installed)


# What each command must have done, checked on its output (and the installation).
CHECKS = [check_default_demo, check_quickstart, check_attributes_of_two_people, None, None,
          lambda stdout: stdout.splitlines()[-1] == "0.33.13848"]


def test_readme_first_steps_are_these():
    assert first_steps() == FIRST_STEPS


def test_readme_first_steps_run_in_order_as_written(tmp_path):
    # Run on the build scripts/test made: scripts/demo then only checks that everything is built. The README's
    # paths name build/, so a module built elsewhere is not what they would use.
    if MODULE_DIR.resolve() != (ROOT / "build" / "python").resolve():
        if os.environ.get("CI") == "true":
            pytest.fail(f"the README's first steps use build/, the module under test is in {MODULE_DIR}")
        pytest.skip(f"the README's first steps use build/, the module under test is in {MODULE_DIR}")
    prefix = tmp_path / "zmsdk"
    commands = [f"prefix={prefix}" if command.startswith("prefix=") else command for command in first_steps()]
    script = "set -euo pipefail\n" + "".join(f"echo '@@ step {i}'\n{command}\n" for i, command in enumerate(commands))
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZMSDK_") and k != "PYTHONPATH"}
    result = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True, text=True, timeout=1200)
    outputs = re.split(r"^@@ step \d+\n", result.stdout, flags=re.M)[1:]
    assert result.returncode == 0, f"step {len(outputs) - 1} failed: {result.stderr[-3000:]}"
    assert len(outputs) == len(CHECKS)
    for check, output in zip(CHECKS, outputs):
        if check is not None:
            assert check(output) in (None, True), output[-3000:]
    check_installed(prefix)


def test_install_copies_nothing_unless_everything_is_built(tmp_path):
    # The installation's first rule checks that every file it copies is built, and stops before any is copied
    # when one is not, saying which and what to build.
    install_script = (MODULE_DIR.parent / "cmake_install.cmake").read_text()
    rules = re.findall(r'include\("([^"]+)"\)|file\(INSTALL', install_script)
    assert rules[0].endswith("/cmake/ZmInstallCheck.cmake"), rules[:3]
    listed = tmp_path / "files.txt"
    listed.write_text(f"{ROOT / 'README.md'}\n{tmp_path / 'libzmsdk.so.0.33.1'}\n")
    result = subprocess.run(
        ["cmake", f"-DZM_INSTALLED_FILES={listed}", f"-DZM_BUILD_DIR={tmp_path}", "-P",
         str(ROOT / "cmake" / "ZmInstallCheck.cmake")], capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert "Nothing was installed: the build has not made " + str(tmp_path / "libzmsdk.so.0.33.1") in message
    assert str(ROOT / "README.md") not in message
    assert f"cmake --build {tmp_path} --target zm_installed" in message


# ---------------------------------------------------------------- refusals

def refusals():
    """The quoted messages of the README's table of refusals."""
    table = README.split("### What a call refuses, and what to do", 1)[1].split("\n\n", 2)[1]
    quoted = []
    for row in table.splitlines()[2:]:
        quoted += re.findall(r'"([^"]+)"', row.split("|")[2])
    return quoted


# Each quoted refusal, and code that makes the library raise it from an SDK connected to an encrypted SQLite
# file, under another key than the one its collection "people" was written with. The message must begin as the
# README quotes it (an ellipsis stands for the rest).
REFUSALS = {
    "Faceprint feature vector ...": """
        assert sdk.create_load_collection("fresh") == zmsdk.NO_ERROR
        fp = zmsdk.Faceprint()
        fp.feature_vector, fp.model_name = [float("inf")] + [0.0] * 127, "lite"
        sdk.enroll_faceprint(fp, "someone")
        """,
    "wrong encryption key: ...; the collection was not loaded": """
        sdk.load_collection("people")
        """,
    "address 0 is not a buffer": """
        sdk.set_image(0, 2, 2, zmsdk.bgr, 0)
        """,
    "array is not writeable. ...": """
        import numpy as np
        pixels = np.zeros(12, np.uint8)
        pixels.flags.writeable = False
        sdk.set_image(pixels, 2, 2, zmsdk.bgr)
        """,
}


def encrypted_sdk(database, key):
    return textwrap.dedent(f"""
        options = zmsdk.ConfigurationOptions()
        options.fr_model, options.dbms = zmsdk.LITE, zmsdk.SQLITE
        options.encrypt_database.enable_encryption, options.encrypt_database.key = True, {key!r}
        sdk = zmsdk.SDK(options)
        assert sdk.create_database_connection({str(database)!r}) == zmsdk.NO_ERROR
        """)


def test_readme_refusals_are_the_librarys_words(tmp_path):
    assert sorted(refusals()) == sorted(REFUSALS)
    database = tmp_path / "people.db"
    written = run_python(encrypted_sdk(database, "the right key") + textwrap.dedent("""
        assert sdk.create_load_collection("people") == zmsdk.NO_ERROR
        fp = zmsdk.Faceprint()
        fp.feature_vector, fp.model_name = [0.6, 0.8] + [0.0] * 126, "lite"
        assert sdk.enroll_faceprint(fp, "someone")[0] == zmsdk.NO_ERROR
        """))
    assert written.returncode == 0, written.stderr
    for quoted, trigger in REFUSALS.items():
        code = (encrypted_sdk(database, "another key") + "try:\n" + textwrap.indent(textwrap.dedent(trigger), "    ") +
                "except Exception as error:\n    print('raised', type(error).__name__, str(error))\n")
        result = run_python(code)
        assert result.returncode == 0, result.stderr
        raised = re.search(r"^raised (\w+) (.*)$", result.stdout, re.M)
        assert raised, (quoted, result.stdout)
        head, _, tail = quoted.partition("...")
        assert raised.group(2).startswith(head) and raised.group(2).endswith(tail), (quoted, raised.group(2))
