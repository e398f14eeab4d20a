/*
 * Adapts SDK calls that report results through output parameters into functions that return
 * Python-friendly tuples, and holds the docstring text for those bindings. Each wrapper gives its
 * output variables a default, passes them by reference to the matching SDK method, and returns the
 * error code first and then the outputs. detectSpoof also raises a Python DeprecationWarning
 * before it does any work. drawPose discards whatever the SDK call returns.
 */
#include "py_sdk_attributes.h"

namespace zmpy {

namespace {
// Message issued on every detectSpoof call; the anonymous namespace keeps it private to this
// translation unit.
constexpr const char* kDetectSpoofDeprecated = "detect_spoof() is deprecated due to suboptimal performance.";
}  // namespace

// Only the path's text member reaches the SDK, and the (void) cast drops the SDK's return value,
// so this wrapper reports nothing back to the caller.
void drawPose(SDK& sdk, const FilePath& filepath, const std::vector<std::vector<Landmark>>& landmarks) {
    (void)sdk.drawPose(filepath.text, landmarks);
}

std::tuple<ErrorCode, BlinkState> detectBlink(SDK& sdk, const FaceBoxAndLandmarks& target_face) {
    // Value-initialised, so the returned state holds zeroed fields wherever the SDK call does not
    // write them.
    BlinkState state{};
    const ErrorCode code = sdk.detectBlink(target_face, state);
    return {code, state};
}

// The tuple order is code, score, label, which differs from detectSpoof's code, label, score;
// Python callers unpack by position, so keep each order in step with its docstring.
std::tuple<ErrorCode, float, SpoofLabel> detectActiveSpoof(SDK& sdk, const FaceLandmarks106& near_face_landmarks,
                                                           const FaceLandmarks106& far_face_landmarks) {
    float score = 0.0f;
    // Default returned if the SDK leaves the label unwritten, which makes an unset result read as
    // a spoof.
    SpoofLabel label = SpoofLabel::FAKE;
    const ErrorCode code = sdk.detectActiveSpoof(near_face_landmarks, far_face_landmarks, score, label);
    return {code, score, label};
}

// PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
// exception, for example under -W error. Throwing error_already_set then passes that Python
// exception on, and the SDK is never called.
std::tuple<ErrorCode, SpoofLabel, float> detectSpoof(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks,
                                                     float threshold) {
    // Stack level 1: the warning points at the caller's line.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, kDetectSpoofDeprecated, 1) < 0) throw py::error_already_set();
    // Here the default is REAL, unlike detectActiveSpoof's FAKE, so an untouched label reads
    // differently in the two calls.
    SpoofLabel label = SpoofLabel::REAL;
    float score = 0.0f;
    // The threshold argument goes to the SDK unchanged; this wrapper applies no range check.
    const ErrorCode code = sdk.detectSpoof(face_box_and_landmarks, threshold, label, score);
    return {code, label, score};
}

std::tuple<ErrorCode, MaskLabel> detectMask(SDK& sdk, const FaceBoxAndLandmarks& face_box_and_landmarks) {
    // NO_MASK is the label reported if the SDK does not set one.
    MaskLabel label = MaskLabel::NO_MASK;
    const ErrorCode code = sdk.detectMask(face_box_and_landmarks, label);
    return {code, label};
}

std::tuple<ErrorCode, GlassesLabel, float> detectGlasses(SDK& sdk,
                                                         const FaceBoxAndLandmarks& face_box_and_landmarks) {
    // NO_GLASSES and a zero score are the defaults. A zero score also falls on the "no glasses"
    // side of the default rule in kDocDetectGlasses, which needs a score greater than 0.0.
    GlassesLabel label = GlassesLabel::NO_GLASSES;
    float score = 0.0f;
    const ErrorCode code = sdk.detectGlasses(face_box_and_landmarks, label, score);
    return {code, label, score};
}

// ---------------------------------------------------------------- docstrings

const char* const kDocGetObjectLabelString = R"(
    Convert an object label to a string.

    :Parameters:
    **object_label** - the :class:`OBJECTLABEL` to convert.

    :Returns:
    :class:`str` the class name of the label.
)";
// The docstring texts below describe SDK behaviour that these wrappers pass through unchanged;
// update them alongside the SDK methods they name.
const char* const kDocDetectObjects = R"(
    Detect people and objects in the image.
    Returns an empty list when no image has been set.

    :Returns:
    list of :class:`zmsdk.BoundingBox`, one per detected object, in image pixels.
)";
const char* const kDocEstimatePose = R"(
    Estimate the body pose of the persons among the bounding boxes returned by :meth:`zmsdk.SDK.detect_objects`.
    Boxes of other classes are skipped. Each person crop is also saved as tmp.jpg in the working directory.

    :Parameters:
    **bounding_boxes** - list of :class:`zmsdk.BoundingBox` from :meth:`zmsdk.SDK.detect_objects`.

    :Returns:
    list with one list of 17 :class:`zmsdk.Landmark` joints per person box, in box order, in image pixels; an
    empty list for a person box that lies outside the image.
)";
const char* const kDocDrawPose = R"(
    Draw the body poses onto the image and save it as a JPEG file.
    A file that cannot be written is reported in the log only. Raises RuntimeError when no image has been set.

    :Parameters:
    - **filepath** - relative or absolute path of the file without extension (str, bytes or a path object);
      ".jpg" is appended.
    - **landmarks** - the lists of :class:`zmsdk.Landmark` joints returned by :meth:`zmsdk.SDK.estimate_pose`.
)";
// The documented return order matches detectBlink's tuple: code, then state.
const char* const kDocDetectBlink = R"(
    Detect whether the eyes of a face are open or closed.
    The default thresholds were chosen to minimise false positives (an open eye taken for a blink) at the expense
    of more false negatives; apply your own thresholds to the members of :class:`zmsdk.BlinkState` if needed.
    Blink detection does not work well with eyeglasses (:meth:`zmsdk.SDK.detect_glasses` detects them). A face
    that is not frontal (yaw beyond 45 degrees) gives EXTREME_FACE_ANGLE.

    :Parameters:
    **target_face** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the :class:`zmsdk.BlinkState`, in that
    order.
)";
const char* const kDocCheckSpoofImageFaceSize = R"(
    Ensure that the face size meets the requirements of active spoof detection.
    Must be called, with its result checked, on both captures before :meth:`zmsdk.SDK.detect_active_spoof`.
    Active spoof works by analysing how a face changes as it moves closer to the camera: the far capture is taken
    with the face about 18 inches from the camera, the near capture closer.

    :Parameters:
    - **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.
    - **image_properties** - the :class:`zmsdk.ImageProperties` of the capture.
    - **active_spoof_state** - the :class:`ACTIVESPOOFSTAGE` of the capture, NEAR or FAR.

    :Returns:
    :class:`ERRORCODE`: NO_ERROR when the image is eligible, FACE_TOO_CLOSE or FACE_TOO_FAR when it is not.
)";
// The documented order (code, score, label) must match the tuple built in detectActiveSpoof.
const char* const kDocDetectActiveSpoof = R"(
    Detect a presentation attack from the landmarks of a near and a far capture of the same face.
    Call :meth:`zmsdk.SDK.check_spoof_image_face_size` on both captures first.

    :Parameters:
    - **near_face_landmarks** - the 106 :class:`zmsdk.Point` landmarks of the near capture, from
      :meth:`zmsdk.SDK.get_face_landmarks`.
    - **far_face_landmarks** - the 106 :class:`zmsdk.Point` landmarks of the far capture.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, the spoof score and the :class:`SPOOFLABEL`, in
    that order.
)";
// The documented order (code, label, score) and the per-call warning match detectSpoof above; the
// default threshold stated here has to agree with whatever default the binding declares.
const char* const kDocDetectSpoof = R"(
    Detect a spoof attempt and return the spoof score.
    Deprecated due to suboptimal performance: every call issues a DeprecationWarning.

    :Parameters:
    - **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.
    - **threshold** - the score at or below which the face is labelled FAKE (default 0.5).

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, the :class:`SPOOFLABEL` and the spoof score, in
    that order.
)";
const char* const kDocDetectMask = R"(
    Detect whether there is a mask on the face.

    :Parameters:
    **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, and the :class:`MASKLABEL`, in that order.
)";
// The documented order (code, label, score) matches detectGlasses' tuple.
const char* const kDocDetectGlasses = R"(
    Detect whether there are eyeglasses on the face.
    The score allows a threshold of your own; by default a score greater than 0.0 means glasses were detected.

    :Parameters:
    **face_box_and_landmarks** - the :class:`zmsdk.FaceBoxAndLandmarks` of the face.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation, the :class:`GLASSESLABEL` and the glasses score,
    in that order.
)";

}  // namespace zmpy
