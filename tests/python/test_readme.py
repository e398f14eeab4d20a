"""The README's examples are the files in examples/, and the Python one runs as written."""
import os
import pathlib
import re
import subprocess

from conftest import MODULE_DIR, ROOT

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


def test_python_example_identifies_both_people():
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    result = subprocess.run(["/usr/bin/python3", "examples/quickstart.py"], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # The SDK's log lines share standard output with the example's.
    lines = [line for line in result.stdout.splitlines() if line.startswith("face at")]
    found = sorted(re.fullmatch(r"face at \(\d+, \d+\): (\w+) \(probability (\d\.\d+)\)", line).groups()
                   for line in lines)
    assert [name for name, _ in found] == ["biden", "obama"], lines
    assert all(float(probability) > 0.9 for _, probability in found), lines
