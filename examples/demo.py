#!/usr/bin/env python3
"""zmsdk demo: finds the faces in photos and compares the people in them.

    demo.py [PHOTO ...]

For each photo it prints every face with its box. Given two or more photos, it
then compares the largest face of each photo with that of every other photo:
the similarity of their faceprints and the probability that they are the same
person. PHOTO defaults to two_people.jpg among the shared test photos
($ZM_SHARED_DIR/testdata/faces, ../shared beside the repository by default).
The compiled-in LITE recognition model is used, so no model file is needed.
"""
import argparse
import itertools
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("ZMSDK_PYTHON_DIR", str(ROOT / "build" / "python")))

import zmsdk  # noqa: E402

SHARED = pathlib.Path(os.environ.get("ZM_SHARED_DIR", ROOT.parent / "shared"))
DEFAULT_PHOTO = SHARED / "testdata" / "faces" / "two_people.jpg"


def describe_faces(sdk, photo):
    """Prints the photo's faces; returns the faceprint of its largest face, or None."""
    size = sdk.get_image_properties()
    faces = sdk.detect_faces()
    print(f"{photo}: {size.width} x {size.height} pixels, {len(faces)} face(s)")
    for i, face in enumerate(faces, start=1):
        x0, y0 = face.top_left.x, face.top_left.y
        x1, y1 = face.bottom_right.x, face.bottom_right.y
        print(f"  face {i}: box ({x0:.0f}, {y0:.0f}) - ({x1:.0f}, {y1:.0f}), "
              f"{x1 - x0:.0f} x {y1 - y0:.0f} pixels, score {face.score:.3f}")
    code, faceprint, found = sdk.get_largest_face_feature_vector()
    return faceprint if found and code == zmsdk.NO_ERROR else None


def main():
    parser = argparse.ArgumentParser(description="Find the faces in photos and compare the people in them.")
    parser.add_argument("photos", nargs="*", default=[str(DEFAULT_PHOTO)], metavar="photo",
                        help="image files (JPEG, PNG, BMP, TIFF)")
    args = parser.parse_args()

    print("zmsdk", zmsdk.SDK.get_version())
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    sdk = zmsdk.SDK(options)
    faceprints = []
    failed = False
    for photo in args.photos:
        code = sdk.set_image(photo)
        if code != zmsdk.NO_ERROR:
            print(f"{photo}: cannot read the image ({code.name})", file=sys.stderr)
            failed = True
            continue
        faceprint = describe_faces(sdk, photo)
        if faceprint is not None:
            faceprints.append((photo, faceprint))

    if len(args.photos) >= 2:
        print("largest faces compared:")
        for (a, fa), (b, fb) in itertools.combinations(faceprints, 2):
            code, probability, similarity = sdk.get_similarity(fa, fb)
            print(f"  {a} - {b}: similarity {similarity:.3f}, match probability {probability:.3f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
