#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the C++ example against
# it with find_package and runs it (it enrols two people and identifies both
# in a photo), checks the installed model files, and imports the installed
# Python module in a child interpreter that sees nothing of the build tree.
#   install_test.sh BUILD_DIR SOURCE_DIR PHOTO
set -euo pipefail
build=$1 source=$2 photo=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
test -f "$prefix/usr/include/zmsdk/zm_sdk.h"
test -f "$prefix/usr/include/zmsdk/zm_types.h"

cmake -S "$source/examples/cpp" -B "$prefix/app" -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/app" >/dev/null
faces=$(dirname "$photo")
out=$(LD_LIBRARY_PATH="$prefix/usr/lib" "$prefix/app/quickstart" obama="$faces/obama.jpg" biden="$faces/biden.jpg" "$photo")
echo "$out"
grep -q "^face at .*: obama (probability 0\.9" <<<"$out"
grep -q "^face at .*: biden (probability 0\.9\|^face at .*: biden (probability 1\.0" <<<"$out"
test "$(grep -c "^face at" <<<"$out")" -eq 2
test -f "$prefix/usr/share/zmsdk/models/face_landmark_detector_v2.zomerlin.enc"

site=$(echo "$prefix"/usr/lib/python3.*/dist-packages)
out=$(cd "$prefix" && env -i PATH=/usr/bin:/bin PYTHONPATH="$site" /usr/bin/python3 -c '
import sys, zmsdk
assert zmsdk.__file__.startswith(sys.argv[1]), zmsdk.__file__
sdk = zmsdk.SDK()
assert sdk.set_image(sys.argv[2]) == zmsdk.NO_ERROR
print(len(sdk.detect_faces()), "face(s) from", zmsdk.__file__)
' "$site" "$photo")
echo "$out"
grep -q "^2 face(s) from $site" <<<"$out"
echo "install test passed"
