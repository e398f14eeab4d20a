#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the C++ example against
# it with find_package, and imports the installed Python module in a child
# interpreter that sees nothing of the build tree; both find the faces of a
# photo.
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
out=$(LD_LIBRARY_PATH="$prefix/usr/lib" "$prefix/app/find_faces" "$photo")
echo "$out"
grep -qx "2 face(s)" <<<"$out"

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
