#!/usr/bin/env python3
"""zmsdk demo: finds the faces in a photo.

    demo.py [PHOTO]

PHOTO defaults to two_people.jpg among the shared test photos
($ZM_SHARED_DIR/testdata/faces, ../shared beside the repository by default).
The model files are read from the build's model directory (build/models, or
$ZMSDK_MODELS_DIR).
"""
import argparse
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("ZMSDK_PYTHON_DIR", str(ROOT / "build" / "python")))

import zmsdk  # noqa: E402

SHARED = pathlib.Path(os.environ.get("ZM_SHARED_DIR", ROOT.parent / "shared"))
DEFAULT_PHOTO = SHARED / "testdata" / "faces" / "two_people.jpg"
MODELS_DIR = os.environ.get("ZMSDK_MODELS_DIR", str(ROOT / "build" / "models"))


def main():
    parser = argparse.ArgumentParser(description="Find the faces in a photo.")
    parser.add_argument("photo", nargs="?", default=str(DEFAULT_PHOTO), help="image file (JPEG, PNG, BMP, TIFF)")
    args = parser.parse_args()

    print("zmsdk", zmsdk.SDK.get_version())
    options = zmsdk.ConfigurationOptions()
    options.models_path = MODELS_DIR
    sdk = zmsdk.SDK(options)
    code = sdk.set_image(args.photo)
    if code != zmsdk.NO_ERROR:
        print(f"{args.photo}: cannot read the image ({code.name})", file=sys.stderr)
        return 1
    size = sdk.get_image_properties()
    faces = sdk.detect_faces()
    print(f"{args.photo}: {size.width} x {size.height} pixels, {len(faces)} face(s)")
    for i, face in enumerate(faces, start=1):
        x0, y0 = face.top_left.x, face.top_left.y
        x1, y1 = face.bottom_right.x, face.bottom_right.y
        print(f"  face {i}: box ({x0:.0f}, {y0:.0f}) - ({x1:.0f}, {y1:.0f}), "
              f"{x1 - x0:.0f} x {y1 - y0:.0f} pixels, score {face.score:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
