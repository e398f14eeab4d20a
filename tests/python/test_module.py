import re

import zmsdk


def test_version_text():
    assert zmsdk.SDK.get_version() == "0.33.13848"
    assert re.fullmatch(r"0\.33\.\d+", zmsdk.SDK.get_version())
