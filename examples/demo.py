#!/usr/bin/env python3
"""zmsdk demo: enrols people from photos, then finds and identifies the faces in other photos.

    demo.py [--enroll NAME=PHOTO ...] [--threshold T] [--attributes] [PHOTO ...]

First it enrols the largest face of each enrolment photo under its name in a collection held in memory
(by default obama.jpg and obama1.jpg as obama, biden.jpg as biden). Then, for each photo, it prints every face
with its box and who it is: the best enrolled person above the threshold, with the similarity and the match
probability, or "unknown". Given two or more photos, it also compares the largest face of each photo with that
of every other photo given. PHOTO defaults to two_people.jpg, obama2.jpg and biden2.jpg. Photos named without a
directory are looked for among the shared test photos ($ZM_SHARED_DIR/testdata/faces, ../shared beside the
repository by default) when they are not in the current directory. The compiled-in LITE recognition model is
used, and nothing is written to disk; other model files are read from the build's model directory
(build/models, or $ZMSDK_MODELS_DIR).

With --attributes it also prints, for each face of each photo, whether its
eyes are open or closed, the head's orientation and the quality of its aligned
chip, and then the objects found in the photo (these read the blink, landmark
and object model files from that directory).
"""
import argparse
import itertools
import math
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("ZMSDK_PYTHON_DIR", str(ROOT / "build" / "python")))

import zmsdk  # noqa: E402

SHARED = pathlib.Path(os.environ.get("ZM_SHARED_DIR", ROOT.parent / "shared"))
FACES = SHARED / "testdata" / "faces"
DEFAULT_ENROLMENT = ["obama=obama.jpg", "obama=obama1.jpg", "biden=biden.jpg"]
DEFAULT_PHOTOS = ["two_people.jpg", "obama2.jpg", "biden2.jpg"]
MODELS_DIR = os.environ.get("ZMSDK_MODELS_DIR", str(ROOT / "build" / "models"))


def locate(photo):
    """The photo as given, or among the shared test photos when only a file name is given and it is not here."""
    path = pathlib.Path(photo)
    if not path.exists() and path.parent == pathlib.Path(".") and (FACES / path).exists():
        return str(FACES / path)
    return photo


def enrolment_entry(text):
    name, sep, photo = text.partition("=")
    if not sep or not name or not photo:
        raise argparse.ArgumentTypeError(f"expected NAME=PHOTO, got {text!r}")
    return name, photo


def enrol(sdk, name, photo):
    """Enrols the largest face of the photo under the name; returns False when that is not possible."""
    if sdk.set_image(photo) != zmsdk.NO_ERROR:
        print(f"{photo}: cannot read the image to enrol {name}", file=sys.stderr)
        return False
    code, faceprint, found = sdk.get_largest_face_feature_vector()
    if not found or code != zmsdk.NO_ERROR:
        print(f"{photo}: no face to enrol {name} ({code.name})", file=sys.stderr)
        return False
    code, _ = sdk.enroll_faceprint(faceprint, name)
    if code != zmsdk.NO_ERROR:
        print(f"{photo}: enrolling {name} failed ({code.name})", file=sys.stderr)
        return False
    print(f"enrolled {name} from {photo}")
    return True


def identify_faces(sdk, photo, threshold):
    """Prints the photo's faces and who they are; returns the faceprint of its largest face, or None."""
    size = sdk.get_image_properties()
    faces = sdk.detect_faces()
    print(f"{photo}: {size.width} x {size.height} pixels, {len(faces)} face(s)")
    for i, face in enumerate(faces, start=1):
        x0, y0 = face.top_left.x, face.top_left.y
        x1, y1 = face.bottom_right.x, face.bottom_right.y
        where = (f"  face {i}: box ({x0:.0f}, {y0:.0f}) - ({x1:.0f}, {y1:.0f}), "
                 f"{x1 - x0:.0f} x {y1 - y0:.0f} pixels, score {face.score:.3f}")
        code, faceprint = sdk.get_face_feature_vector(face)
        if code != zmsdk.NO_ERROR:
            print(f"{where}: no faceprint ({code.name})")
            continue
        code, found, candidate = sdk.identify_top_candidate(faceprint, threshold)
        if found:
            print(f"{where}: {candidate.identity} (similarity {candidate.similarity_measure:.3f}, "
                  f"match probability {candidate.match_probability:.3f})")
        else:
            print(f"{where}: unknown")
    code, faceprint, found = sdk.get_largest_face_feature_vector()
    return faceprint if found and code == zmsdk.NO_ERROR else None


def describe_attributes(sdk, photo):
    """Prints each face's blink, head orientation and chip quality, then the photo's objects."""
    for i, face in enumerate(sdk.detect_faces(), start=1):
        code, yaw, pitch, roll = sdk.estimate_head_orientation(face)
        degrees = [f"{name} {math.degrees(angle):.1f}" for name, angle in (("yaw", yaw), ("pitch", pitch), ("roll", roll))]
        orientation = ", ".join(degrees) + " deg" if code == zmsdk.NO_ERROR else f"unknown ({code.name})"
        try:
            code, state = sdk.detect_blink(face)
            if code == zmsdk.NO_ERROR:
                eyes = " and ".join(f"{side} eye {'closed' if closed else 'open'} ({score:.2f})"
                                    for side, closed, score in
                                    (("left", state.is_left_eye_closed, state.left_eye_score),
                                     ("right", state.is_right_eye_closed, state.right_eye_score)))
            else:
                eyes = f"not measured ({code.name})"
        except RuntimeError as error:  # a model file is missing
            eyes = f"not measured ({error})"
        code, quality = sdk.estimate_face_image_quality(sdk.extract_aligned_face(face))
        quality_text = f"{quality:.4f}" if code == zmsdk.NO_ERROR else code.name
        print(f"  face {i}: {eyes}; head {orientation}; chip quality {quality_text}")
    try:
        objects = sdk.detect_objects()
    except RuntimeError as error:
        print(f"  objects: not detected ({error})")
        return
    objects = [b for b in objects if b.probability >= 0.5]
    print(f"  {len(objects)} object(s)")
    for b in objects:
        print(f"  {zmsdk.SDK.get_object_label_string(b.label)}: box ({b.top_left.x:.0f}, {b.top_left.y:.0f}), "
              f"{b.width:.0f} x {b.height:.0f} pixels, probability {b.probability:.3f}")


def main():
    parser = argparse.ArgumentParser(description="Enrol people from photos, then find and identify the faces "
                                                 "in other photos.")
    parser.add_argument("photos", nargs="*", metavar="photo",
                        help="image files (JPEG, PNG, BMP, TIFF) to identify the faces of; default: "
                             + ", ".join(DEFAULT_PHOTOS))
    parser.add_argument("--enroll", action="append", type=enrolment_entry, metavar="NAME=PHOTO",
                        help="enrol the largest face of PHOTO as NAME (repeatable); default: "
                             + ", ".join(DEFAULT_ENROLMENT))
    parser.add_argument("--threshold", type=float, default=0.4,
                        help="similarity a face must exceed to be identified (default 0.4)")
    parser.add_argument("--attributes", action="store_true",
                        help="also print each face's blink, head orientation and chip quality, and the objects")
    args = parser.parse_args()
    enrolment = args.enroll or [enrolment_entry(e) for e in DEFAULT_ENROLMENT]
    photos = args.photos or DEFAULT_PHOTOS

    print("zmsdk", zmsdk.SDK.get_version())
    options = zmsdk.ConfigurationOptions()
    options.fr_model = zmsdk.LITE
    options.models_path = MODELS_DIR
    options.dbms = zmsdk.NONE  # the collection lives in memory only
    sdk = zmsdk.SDK(options)
    failed = False
    if sdk.create_load_collection("demo") != zmsdk.NO_ERROR:
        print("cannot create the collection", file=sys.stderr)
        return 1
    for name, photo in enrolment:
        failed |= not enrol(sdk, name, locate(photo))

    faceprints = []
    for photo in map(locate, photos):
        code = sdk.set_image(photo)
        if code != zmsdk.NO_ERROR:
            print(f"{photo}: cannot read the image ({code.name})", file=sys.stderr)
            failed = True
            continue
        faceprint = identify_faces(sdk, photo, args.threshold)
        if args.attributes:
            describe_attributes(sdk, photo)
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
