// The zmsdk Python module.
//
// Everything the module exposes is registered by pybind11_init_zmsdk in one
// fixed order: the enumerations, then the value classes, ObjectTracker and
// SDK, each class followed by its constructors and members. The order is part
// of the interface (the module's attribute order, and overloads are tried in
// the order they are registered), so each group has its own function, called
// in that order, and forms that are not built yet have a marked place.
//
// The binding converts arguments, checks them with the helpers below, calls
// the facade and converts the results; it holds no logic of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zm_sdk.h"
#include "zm_types.h"

namespace py = pybind11;

// ---------------------------------------------------------------- argument types

namespace zmpy {

// A file path argument. Only str (passed as UTF-8) and bytes (passed as they
// are) convert to it: pybind11's own string caster also takes a bytearray,
// which must instead reach the forms that take encoded image bytes.
struct FilePath {
    std::string text;
};

}  // namespace zmpy

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zmpy::FilePath> {
    PYBIND11_TYPE_CASTER(zmpy::FilePath, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        if (PyUnicode_Check(src.ptr())) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
            if (utf8 == nullptr) {  // e.g. lone surrogates: not a path we can pass on
                PyErr_Clear();
                return false;
            }
            value.text.assign(utf8, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(src.ptr())) {
            value.text.assign(PyBytes_AS_STRING(src.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(src.ptr())));
            return true;
        }
        return false;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace zmpy {

using namespace Zomerlin;

// An array argument: C-contiguous, converted (copied when needed) to T, so a
// strided view or an array of another element type is read in row-major order.
template <typename T>
using ArrayArg = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The one check every array argument passes before its memory reaches the
// facade. The facade takes the memory as writable, so a read-only array
// raises ValueError "array is not writeable"; an array holding fewer than
// `bytesRead` bytes raises ValueError naming both counts. Returns the first
// element; the array keeps the memory alive for the call.
template <typename T>
T* checkedArrayData(ArrayArg<T>& array, std::size_t bytesRead) {
    T* data = array.mutable_data();  // throws std::domain_error (ValueError) when read-only
    const auto held = static_cast<std::size_t>(array.nbytes());
    if (held < bytesRead) {
        throw py::value_error("array has fewer bytes than the call reads: the array holds " + std::to_string(held) +
                              " bytes, the call reads " + std::to_string(bytesRead));
    }
    return data;
}

// An address argument: memory the caller owns and vouches for (a fast form for
// trusted callers: nothing can check its size). Address 0 is refused.
inline unsigned char* addressArg(std::uint64_t address) {
    if (address == 0) {
        throw py::value_error("address 0 is not a buffer");
    }
    return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(address));
}

// ---------------------------------------------------------------- text forms

// Builds the __repr__ texts: floats fixed with six decimals, integers in
// decimal, texts as stored, independent of the process locale.
class Text {
public:
    Text() {
        out_.imbue(std::locale::classic());
        out_ << std::fixed << std::setprecision(6);
    }
    template <typename T>
    Text& operator<<(const T& value) {
        out_ << value;
        return *this;
    }
    Text& operator<<(bool value) {
        out_ << (value ? "true" : "false");
        return *this;
    }
    // The finished text goes to Python as UTF-8; texts that are not valid
    // UTF-8 raise Python's decoding error there.
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

const std::string& objectLabelName(ObjectLabel label) {
    static const std::vector<std::string> names(kObjectLabelNames.begin(), kObjectLabelNames.end());
    const auto index = static_cast<std::int32_t>(label);
    if (index < 0 || static_cast<std::size_t>(index) >= names.size()) {
        throw std::runtime_error("Unexpected object class encountered!");
    }
    return names[static_cast<std::size_t>(index)];
}

std::string reprPoint(const Point<float>& p) { return (Text() << "{\n x: " << p.x << ",\n y: " << p.y << "\n}").str(); }

std::string reprLandmark(const Landmark& l) {
    return (Text() << "{\n point: {x: " << l.point.x << ", y: " << l.point.y << "},\n score: " << l.score
                   << ",\n label: " << l.label << "\n}")
        .str();
}

std::string reprBoundingBox(const BoundingBox& b) {
    return (Text() << "{\n label: " << objectLabelName(b.label) << ",\n probability: " << b.probability
                   << ",\n topLeft: {x: " << b.top_left.x << " y: " << b.top_left.y << "},\n width: " << b.width
                   << ",\n height: " << b.height << "\n}")
        .str();
}

// Only the first element is shown; an empty vector shows nothing in the brackets.
std::string reprFaceprint(const Faceprint& f) {
    Text t;
    t << "{\n sdk_version:" << f.sdk_version << ",\n feature_vector: [";
    if (!f.feature_vector.empty()) {
        t << f.feature_vector.front() << ", ..";
    }
    t << "],\n model_name: " << f.model_name << "\n}";
    return t.str();
}

// Only the first landmark is shown; no landmarks show nothing in the brackets.
std::string reprFaceBoxAndLandmarks(const FaceBoxAndLandmarks& f) {
    Text t;
    t << "{\n top_left: {x: " << f.top_left.x << ", y: " << f.top_left.y
      << "},\n bottom_right: {x: " << f.bottom_right.x << ", y: " << f.bottom_right.y << "},\n landmarks:[";
    if (!f.landmarks.empty()) {
        t << "{x: " << f.landmarks.front().x << " y: " << f.landmarks.front().y << "}, ..";
    }
    t << "],\n score:" << f.score << "\n}";
    return t.str();
}

std::string reprModelOptions(const ModelOptions& o) {
    return (Text() << "{\n fr_vector_compression: " << o.fr_vector_compression << "\n}").str();
}

std::string reprCandidate(const Candidate& c) {
    return (Text() << "{\n similarity_measure: " << c.similarity_measure << ",\n match_probability: "
                   << c.match_probability << ",\n identity: " << c.identity << ",\n UUID: " << c.UUID << "\n}")
        .str();
}

std::string reprCollectionMetadata(const CollectionMetadata& c) {
    return (Text() << "{\n collection_name: " << c.collection_name << ",\n num_identities: " << c.num_identities
                   << ",\n num_faceprints: " << c.num_faceprints << ",\n model_name: " << c.model_name
                   << ",\n feature_vector_size_bytes: " << c.feature_vector_size_bytes << "\n}")
        .str();
}

// ---------------------------------------------------------------- pickling

// __reduce_ex__ of every class and enumeration of the module.
//
// Python's default reduction for protocols 0 and 1 builds the object through
// the constructor of its first base with its own __new__, which for a pybind11
// class throws a C++ exception out of the allocator and aborts the
// interpreter. So every type reduces here instead, for every protocol:
// a type with __setstate__ to copyreg.__newobj__(type) followed by
// __setstate__(__getstate__()), what protocol 2 and later do by default;
// any other type raises the TypeError that protocol 2 raises for it.
py::tuple reduceForPickle(const py::object& self, int /*protocol*/) {
    const py::handle type = py::type::handle_of(self);
    if (!py::hasattr(type, "__setstate__")) {
        throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
    }
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(type),
                          self.attr("__getstate__")());
}

template <typename Type>
void defineReduce(Type& type) {
    type.def("__reduce_ex__", &reduceForPickle, py::arg("protocol"));
}

// Registers __getstate__ / __setstate__ with a state tuple of `items` entries,
// then __reduce_ex__. __setstate__ takes a tuple only (anything else does not
// match it: TypeError), refuses another length with RuntimeError "Invalid
// state!", and converts each item with pybind11's casts (an item that does not
// convert raises its cast error, a RuntimeError). `fromState` builds a new
// value from a tuple of the right length.
template <typename T, typename ToState, typename FromState>
void definePickling(py::class_<T>& cls, std::size_t items, ToState toState, FromState fromState) {
    cls.def(py::pickle([toState](const T& value) { return toState(value); },
                       [items, fromState](const py::tuple& state) {
                           if (state.size() != items) {
                               throw std::runtime_error("Invalid state!");
                           }
                           return fromState(state);
                       }));
    defineReduce(cls);
}

// ---------------------------------------------------------------- enumerations

template <typename E>
py::enum_<E> enumeration(py::module_& m, const char* name, const char* doc = "") {
    // pybind11 registers __getstate__ / __setstate__ (the int value) itself.
    py::enum_<E> e(m, name, doc);
    defineReduce(e);
    return e;
}

void defineEnumerations(py::module_& m) {
    // 1
    enumeration<FacialRecognitionModel>(m, "FACIALRECOGNITIONMODEL",
                                        "Facial recognition models.\nThe current most accurate model is ZMV5.")
        .value("LITE", FacialRecognitionModel::LITE,
               "Our most lightweight model with fastest inference time but lowest accuracy, ideal for embedded "
               "systems or lightweight CPU only deployments, prototyping, and some 1 to 1 matching use cases.")
        .value("LITE_V2", FacialRecognitionModel::LITE_V2,
               "Lightweight model which has improved accuracy over the previous LITE model, though does have "
               "slightly larger inference time.\nIdeal for embedded systems or lightweight CPU only deployments, "
               "prototyping, and some 1 to 1 matching use cases.")
        .value("FULL", FacialRecognitionModel::FULL,
               "Full ZMV4 model which has better accuracy than the LITE model, but also has greater inference time. "
               "Ideal for GPU deployments and for 1 to N use cases. Note, ZMV4 has now been deprecated and replaced "
               "by ZMV5 which has better performance.\nDespite this, we will continue providing support for ZMV4 "
               "for clients with existing collections.")
        .value("ZMV5", FacialRecognitionModel::ZMV5,
               "ZMV5 is currently the highest accuracy model. Ideal for GPU deployments and for 1 to N use cases.")
        .export_values();

    // 2
    enumeration<DatabaseManagementSystem>(m, "DATABASEMANAGEMENTSYSTEM",
                                          "Database Management System for storing Faceprints")
        .value("SQLITE", DatabaseManagementSystem::SQLITE,
               "Use sqlite backend. Write Faceprints to local disk. Ideal for embedded systems or use cases where "
               "only one process connects to the database.")
        .value("POSTGRESQL", DatabaseManagementSystem::POSTGRESQL,
               "Use PostgreSQL backend. Ideal for distributed systems requiring synchronization.")
        .value("NONE", DatabaseManagementSystem::NONE,
               "Do not write Faceprints to disk, only store in ram. Warning, enrolled Faceprints will not be saved "
               "after the program terminates.\nSwitching to another collection also deletes all enrolled "
               "templates.")
        .export_values();

    // 3: FAKE is registered first.
    enumeration<SpoofLabel>(m, "SPOOFLABEL")
        .value("FAKE", SpoofLabel::FAKE, "The image may be an attempted spoof")
        .value("REAL", SpoofLabel::REAL, "The face image is real")
        .export_values();

    // 4: the only enumeration whose members stay out of the module namespace.
    enumeration<ActiveSpoofStage>(m, "ACTIVESPOOFSTAGE")
        .value("NEAR", ActiveSpoofStage::NEAR, "Near image")
        .value("FAR", ActiveSpoofStage::FAR, "Far image");

    // 5
    enumeration<MaskLabel>(m, "MASKLABEL")
        .value("MASK", MaskLabel::MASK, "There is a mask on the face")
        .value("NO_MASK", MaskLabel::NO_MASK, "There is no mask on the face")
        .export_values();

    // 6
    enumeration<GlassesLabel>(m, "GLASSESLABEL")
        .value("GLASSES", GlassesLabel::GLASSES, "There are glasses on the face")
        .value("NO_GLASSES", GlassesLabel::NO_GLASSES, "There are no glasses on the face")
        .export_values();

    // 7
    enumeration<FaceDetectionFilter>(m, "FACEDETECTIONFILTER",
                                     "Filters the detected faces based on score thresholds obtained from ROC curve.")
        .value("HIGH_RECALL", FaceDetectionFilter::HIGH_RECALL,
               "Filter the detected faces based on a low score threshold. Limits false negatives (does not detect a "
               "face), but may have more false positives (classifies a non-face as a face).")
        .value("HIGH_PRECISION", FaceDetectionFilter::HIGH_PRECISION,
               "Filter the detected faces based on a high score threshold. Limits false positives (classifies a "
               "non-face as a face), but may have more false negatives (does not detect a face).")
        .value("BALANCED", FaceDetectionFilter::BALANCED,
               "Filter the detected faces based on a medium score threshold to balance false positives and false "
               "negatives. We advise using this option most of the time.")
        .value("UNFILTERED", FaceDetectionFilter::UNFILTERED,
               "Do not filter the detected faces by score. Will have a large number of false positives (classifies "
               "a non-face as a face).")
        .export_values();

    // 8
    enumeration<ObjectDetectionModel>(m, "OBJECTDETECTIONMODEL", "Object detection models")
        .value("ACCURATE", ObjectDetectionModel::ACCURATE)
        .value("FAST", ObjectDetectionModel::FAST)
        .export_values();

    // 9: not in value order; 1 and 10 are not codes.
    enumeration<ErrorCode>(m, "ERRORCODE")
        .value("NO_ERROR", ErrorCode::NO_ERROR)
        .value("EXTREME_FACE_ANGLE", ErrorCode::EXTREME_FACE_ANGLE)
        .value("FILE_READ_FAIL", ErrorCode::FILE_READ_FAIL)
        .value("UNSUPPORTED_IMAGE_FORMAT", ErrorCode::UNSUPPORTED_IMAGE_FORMAT)
        .value("UNSUPPORTED_MODEL", ErrorCode::UNSUPPORTED_MODEL)
        .value("NO_FACE_IN_FRAME", ErrorCode::NO_FACE_IN_FRAME)
        .value("FACE_TOO_CLOSE", ErrorCode::FACE_TOO_CLOSE)
        .value("FACE_TOO_FAR", ErrorCode::FACE_TOO_FAR)
        .value("COLLECTION_CREATION_ERROR", ErrorCode::COLLECTION_CREATION_ERROR)
        .value("DATABASE_CONNECTION_ERROR", ErrorCode::DATABASE_CONNECTION_ERROR)
        .value("ENROLLMENT_ERROR", ErrorCode::ENROLLMENT_ERROR)
        .value("FAILED", ErrorCode::FAILED)
        .value("NO_RECORD_FOUND", ErrorCode::NO_RECORD_FOUND)
        .value("NO_COLLECTION_FOUND", ErrorCode::NO_COLLECTION_FOUND)
        .value("COLLECTION_DELETION_ERROR", ErrorCode::COLLECTION_DELETION_ERROR)
        .export_values();

    // 10
    enumeration<ColorCode>(m, "COLORCODE")
        .value("bgr", ColorCode::bgr)
        .value("rgb", ColorCode::rgb)
        .value("bgra", ColorCode::bgra)
        .value("rgba", ColorCode::rgba)
        .value("gray", ColorCode::gray)
        .value("yuv_i420", ColorCode::yuv_i420)
        .value("yuv_nv12", ColorCode::yuv_nv12)
        .export_values();

    // 11: member names from the shared class-name table, in value order.
    auto objectLabel = enumeration<ObjectLabel>(m, "OBJECTLABEL");
    for (std::size_t i = 0; i < kObjectLabelNames.size(); ++i) {
        const std::string name(kObjectLabelNames[i]);
        objectLabel.value(name.c_str(), static_cast<ObjectLabel>(i));
    }
    objectLabel.export_values();
}

// ---------------------------------------------------------------- value classes
//
// Every field is read-write over the record's member: a field of a registered
// class type reads as a view into the owner (keeping it alive), a list field
// reads as a new list, and assignment stores a copy.

// A list field: reads as a new list of new values, assignment stores a copy.
// def_readwrite would fill the new list with views into the owner's vector,
// which dangle once the vector is reassigned or grows.
template <typename T, typename Element>
void defineListField(py::class_<T>& cls, const char* name, std::vector<Element> T::*member, const char* doc) {
    cls.def_property(
        name, [member](const T& owner) { return owner.*member; },
        [member](T& owner, std::vector<Element> value) { owner.*member = std::move(value); }, doc);
}

void defineLandmark(py::module_& m) {  // 1
    py::class_<Landmark> cls(m, "Landmark");
    cls.def(py::init<>())
        .def_readwrite("point", &Landmark::point, "Coordinate of the joint.")
        .def_readwrite("score", &Landmark::score, "Score for the joint.")
        .def_readwrite("label", &Landmark::label, "Label for the joint.")
        .def("__repr__", &reprLandmark);
    defineReduce(cls);
}

void defineImageProperties(py::module_& m) {  // 2
    py::class_<ImageProperties> cls(m, "ImageProperties");
    cls.def(py::init<>())
        .def_readwrite("width", &ImageProperties::width, "The image width.")
        .def_readwrite("height", &ImageProperties::height, "The image height.")
        .def_readwrite("channels", &ImageProperties::channels, "Number of channels for the image.")
        .def_readwrite("is_GPU_image", &ImageProperties::is_GPU_image, "Is the image stored in VRAM / GPU memory.");
    defineReduce(cls);
}

void definePoint(py::module_& m) {  // 3
    py::class_<Point<float>> cls(m, "Point");
    cls.def(py::init<>())
        .def_readwrite("x", &Point<float>::x, "Coordinate along the horizontal axis, or pixel column.")
        .def_readwrite("y", &Point<float>::y, "Coordinate along the vertical axis, or pixel row.")
        .def("__repr__", &reprPoint);
    defineReduce(cls);
}

void defineBlinkState(py::module_& m) {  // 4
    py::class_<BlinkState> cls(m, "BlinkState");
    cls.def(py::init<>())
        .def_readwrite("is_left_eye_closed", &BlinkState::is_left_eye_closed,
                       "Predicted result for the left eye being closed.\n"
                       "Computed as :class:`zmsdk.BlinkState.left_eye_score` < 0.3 and "
                       ":class:`zmsdk.BlinkState.left_eye_aspect_ratio` < 0.22.")
        .def_readwrite("is_right_eye_closed", &BlinkState::is_right_eye_closed,
                       "Predicted result for the right eye being closed.\n"
                       "Computed as :class:`zmsdk.BlinkState.right_eye_score` < 0.3 and "
                       ":class:`zmsdk.BlinkState.right_eye_aspect_ratio` < 0.22.")
        .def_readwrite("left_eye_score", &BlinkState::left_eye_score,
                       "Score indicating if the left eye is open or closed. 0 indicates closed, 1 indicates open.")
        .def_readwrite("right_eye_score", &BlinkState::right_eye_score,
                       "Score indicating if the right eye is open or closed. 0 indicates closed, 1 indicates open.")
        .def_readwrite("left_eye_aspect_ratio", &BlinkState::left_eye_aspect_ratio,
                       "The aspect ratio of the left eye, computed as height / width.")
        .def_readwrite("right_eye_aspect_ratio", &BlinkState::right_eye_aspect_ratio,
                       "The aspect ratio of the right eye, computed as height / width.");
    defineReduce(cls);
}

void defineBoundingBox(py::module_& m) {  // 5
    py::class_<BoundingBox> cls(m, "BoundingBox");
    cls.def(py::init<>())
        .def_readwrite("label", &BoundingBox::label, "The object class as a label")
        .def_readwrite("probability", &BoundingBox::probability, "The detection's confidence probability")
        .def_readwrite("top_left", &BoundingBox::top_left, "The top left corner :class:`.Point` of the bounding box")
        .def_readwrite("width", &BoundingBox::width, "The width of the bounding box")
        .def_readwrite("height", &BoundingBox::height, "The height of the bounding box")
        .def("__repr__", &reprBoundingBox);
    defineReduce(cls);
}

void defineInitializeModule(py::module_& m) {  // 6
    py::class_<InitializeModule> cls(m, "InitializeModule");
    cls.def(py::init<>())
        .def_readwrite("face_detector", &InitializeModule::face_detector, "Face detector")
        .def_readwrite("face_recognizer", &InitializeModule::face_recognizer, "Face recognizer")
        .def_readwrite("object_detector", &InitializeModule::object_detector, "Object detector")
        .def_readwrite("bodypose_estimator", &InitializeModule::bodypose_estimator, "Bodypose estimator")
        .def_readwrite("liveness", &InitializeModule::liveness, "Liveness")
        .def_readwrite("active_spoof", &InitializeModule::active_spoof, "Active spoof")
        .def_readwrite("landmark_detector", &InitializeModule::landmark_detector, "Landmark detector");
    defineReduce(cls);
}

void defineFaceprint(py::module_& m) {  // 7
    py::class_<Faceprint> cls(m, "Faceprint");
    cls.def(py::init<>())
        .def_readwrite("sdk_version", &Faceprint::sdk_version, "SDK version used to generate feature vector.");
    defineListField(cls, "feature_vector", &Faceprint::feature_vector, "Vector of floats which describe the face.");
    cls.def_readwrite("model_name", &Faceprint::model_name, "Name of model used to generate feature vector.")
        .def_readwrite("model_options", &Faceprint::model_options,
                       "Additional options used for generating the feature vector.");
    // get_quantized_vector, set_quantized_vector: registered here with the packed-vector accessors.
    cls.def("__repr__", &reprFaceprint);
    // compare: registered here with the similarity operations.
    definePickling(
        cls, 4,
        [](const Faceprint& f) {
            return py::make_tuple(f.feature_vector, f.sdk_version, f.model_name, f.model_options);
        },
        [](const py::tuple& t) {
            Faceprint f{};
            f.feature_vector = t[0].cast<std::vector<float>>();
            f.sdk_version = t[1].cast<std::string>();
            f.model_name = t[2].cast<std::string>();
            f.model_options = t[3].cast<ModelOptions>();
            return f;
        });
}

void defineFaceBoxAndLandmarks(py::module_& m) {  // 8
    py::class_<FaceBoxAndLandmarks> cls(m, "FaceBoxAndLandmarks");
    cls.def(py::init<>())
        .def_readwrite("top_left", &FaceBoxAndLandmarks::top_left,
                       "The top-left corner :class:`.Point` of the bounding box")
        .def_readwrite("bottom_right", &FaceBoxAndLandmarks::bottom_right,
                       "The bottom-right corner :class:`.Point` of the bounding box");
    defineListField(cls, "landmarks", &FaceBoxAndLandmarks::landmarks,
                    "List of facial landmark :class:`.Point` in this order: left eye, right eye, nose, left mouth "
                    "corner, right mouth corner.");
    cls.def_readwrite("score", &FaceBoxAndLandmarks::score,
                      "Likelihood of this being a true positive; a value lower than 0.85 indicates a high chance of "
                      "being a false positive.")
        .def("__repr__", &reprFaceBoxAndLandmarks);
    defineReduce(cls);
}

void defineModelOptions(py::module_& m) {  // 9
    py::class_<ModelOptions> cls(m, "ModelOptions");
    cls.def(py::init<>())
        .def_readwrite("fr_vector_compression", &ModelOptions::fr_vector_compression,
                       "Indicates if the :class:`zmsdk.ConfigurationOptions.fr_vector_compression` option was "
                       "enabled when the feature vector was generated.")
        .def("__repr__", &reprModelOptions);
    definePickling(
        cls, 1, [](const ModelOptions& o) { return py::make_tuple(o.fr_vector_compression); },
        [](const py::tuple& t) {
            ModelOptions o{};
            o.fr_vector_compression = t[0].cast<bool>();
            return o;
        });
}

void defineCandidate(py::module_& m) {  // 10
    py::class_<Candidate> cls(m, "Candidate");
    cls.def(py::init<>())
        .def_readwrite("similarity_measure", &Candidate::similarity_measure, "The computed similarity measure.")
        .def_readwrite("match_probability", &Candidate::match_probability,
                       "The probability the two face feature vectors are a match.")
        .def_readwrite("identity", &Candidate::identity, "The identity of the match.")
        .def_readwrite("UUID", &Candidate::UUID, "The UUID of the match.")
        .def("__repr__", &reprCandidate);
    defineReduce(cls);
}

void defineCollectionMetadata(py::module_& m) {  // 11
    py::class_<CollectionMetadata> cls(m, "CollectionMetadata");
    cls.def(py::init<>())
        .def_readwrite("collection_name", &CollectionMetadata::collection_name, "The name of the collection.")
        .def_readwrite("num_identities", &CollectionMetadata::num_identities,
                       "The number of unique identities in the collection.")
        .def_readwrite("num_faceprints", &CollectionMetadata::num_faceprints,
                       "The total number of Faceprints enrolled in the collection.")
        .def_readwrite("model_name", &CollectionMetadata::model_name,
                       "The name of the face recognition model used to generate the Faceprints enrolled in the "
                       "collection.")
        // Holds the number of 4-byte elements of each stored vector, whatever its name says.
        .def_readwrite("feature_vector_size_bytes", &CollectionMetadata::feature_vector_size_bytes,
                       "The size of the Faceprint feature vector in bytes.")
        .def_readwrite("model_options", &CollectionMetadata::model_options,
                       "Additional options which were used to generate Faceprints enrolled in the collection.")
        .def_readwrite("encrypted", &CollectionMetadata::encrypted, "Indicates if the collection is encrypted.")
        .def("__repr__", &reprCollectionMetadata);
    defineReduce(cls);
}

void defineEncryptDatabase(py::module_& m) {  // 12
    py::class_<EncryptDatabase> cls(m, "EncryptDatabase",
                                    "Encrypt the biometric templates and identity strings when storing in the database "
                                    "using AES encryption.\nEnabling encryption adds overhead to Faceprint enrollment "
                                    "and to loading a collection from the database into memory. It does not increase "
                                    "the 1 to N identification time.");
    cls.def(py::init<>())
        .def_readwrite("enable_encryption", &EncryptDatabase::enable_encryption,
                       "Enable database encryption. Must provide encryption key if encryption is enabled.\nWhen "
                       "using encryption with the PostgreSQL backend, also require SSL for the database "
                       "connection.")
        .def_readwrite("key", &EncryptDatabase::key,
                       "Encryption key. The key is hashed to a fixed length before being used for encryption.");
    defineReduce(cls);
}

const char* const kEnableGpuDoc =
    "Enable GPU support (default is False).\nGPU support requires the GPU enabled build of the SDK. GPU inference "
    "can be enabled for all modules at once or for individual modules.";

void defineEnableGPU(py::module_& m) {  // 13
    py::class_<EnableGPU> cls(m, "EnableGPU", kEnableGpuDoc);
    cls.def(py::init<>(), "Default constructor initializes GPU inference for all modules to false")
        .def(py::init<bool>(), py::arg("val"),
             R"(
    Enable or disable GPU inference for all modules.

    :Parameters:
    **val** - enable GPU for all modules.
)")
        .def_readwrite("face_detector", &EnableGPU::face_detector, "Enable GPU inference for face detection")
        .def_readwrite("face_recognizer", &EnableGPU::face_recognizer,
                       "Enable GPU inference for face recognition template generation");
    // ConfigurationOptions holds one, so it needs a state of its own for a
    // ConfigurationOptions to survive pickling.
    definePickling(
        cls, 2, [](const EnableGPU& g) { return py::make_tuple(g.face_detector, g.face_recognizer); },
        [](const py::tuple& t) {
            EnableGPU g;
            g.face_detector = t[0].cast<bool>();
            g.face_recognizer = t[1].cast<bool>();
            return g;
        });
}

// A Python bool (or numpy bool) wherever an EnableGPU is expected: both flags.
void defineBoolToEnableGPU() { py::implicitly_convertible<bool, EnableGPU>(); }

void defineConfigurationOptions(py::module_& m) {  // 14
    using C = ConfigurationOptions;
    py::class_<C> cls(m, "ConfigurationOptions");
    cls.def(py::init<>())
        .def_readwrite("fr_model", &C::fr_model,
                       "The model to be used for facial recognition (default is ZMV5).\n"
                       "See :class:`FACIALRECOGNITIONMODEL`")
        .def_readwrite("fd_filter", &C::fd_filter,
                       "The threshold level to use when filtering detected faces (default is BALANCED).\n"
                       "See :class:`FACEDETECTIONFILTER`")
        .def_readwrite("obj_model", &C::obj_model,
                       "The model to be used for object detection (default is ACCURATE model).\n"
                       "See :class:`OBJECTDETECTIONMODEL`")
        .def_readwrite("dbms", &C::dbms,
                       "Database management system for storing Faceprints (default is SQLITE).\n"
                       "See :class:`DATABASEMANAGEMENTSYSTEM`")
        .def_readwrite("fr_vector_compression", &C::fr_vector_compression,
                       "Improves the computation speed for 1 to 1 comparisons and 1 to N searches. Also reduces the "
                       "feature vector length (default is False).")
        .def_readwrite("models_path", &C::models_path, "The directory path containing the model files (default is ./ )")
        .def_readwrite("enable_GPU", &C::enable_GPU,
                       (std::string(kEnableGpuDoc) + "\nSee :class:`zmsdk.EnableGPU`").c_str())
        .def_readwrite("GPU_device_index", &C::GPU_device_index, "GPU device index (default is 0)");
    defineListField(cls, "batch_sizes", &C::batch_sizes,
                    "The batch sizes to prepare for GPU inference. GPU memory is set aside for each listed batch "
                    "size, and a batch size outside a non-empty list raises an exception. An empty list (the "
                    "default) allows any batch size, with a slowdown whenever the batch size changes.");
    cls.def_readwrite("initialize_module", &C::initialize_module,
                      "Initialize module in SDK constructor.\nBy default a module is created on first use, which "
                      "saves memory but makes the first inference slower. A module selected here is loaded into "
                      "memory in the :class:`zmsdk.SDK` constructor.\nSee :class:`zmsdk.InitializeModule`")
        .def_readwrite("smallest_face_height", &C::smallest_face_height,
                       "The smallest face height that the face detector can detect (default is 40 pixels).\n"
                       "The detection scale range spans about 5 octaves, so 40 pixels gives a range of about 40 to "
                       "1280 pixels. -1 adapts the range to the image, from the image height divided by 32 up to "
                       "the image height. A larger value makes detection faster.")
        .def_readwrite("encrypt_database", &C::encrypt_database,
                       "Encrypt the biometric templates and identity strings when storing in the database using AES "
                       "encryption (default is disabled).");
    // batch_sizes, initialize_module and encrypt_database are not in the
    // state: an unpickled value has them at their defaults.
    definePickling(
        cls, 9,
        [](const C& o) {
            return py::make_tuple(o.fr_model, o.obj_model, o.smallest_face_height, o.fd_filter, o.dbms, o.models_path,
                                  o.fr_vector_compression, o.enable_GPU, o.GPU_device_index);
        },
        [](const py::tuple& t) {
            C o;
            o.fr_model = t[0].cast<FacialRecognitionModel>();
            o.obj_model = t[1].cast<ObjectDetectionModel>();
            o.smallest_face_height = t[2].cast<std::int32_t>();
            o.fd_filter = t[3].cast<FaceDetectionFilter>();
            o.dbms = t[4].cast<DatabaseManagementSystem>();
            o.models_path = t[5].cast<std::string>();
            o.fr_vector_compression = t[6].cast<bool>();
            o.enable_GPU = t[7].cast<EnableGPU>();
            o.GPU_device_index = t[8].cast<std::uint32_t>();
            return o;
        });
}

void defineObjectTracker(py::module_& /*m*/) {  // 15
    // ObjectTracker: registered here with the tracker.
}

// ---------------------------------------------------------------- SDK
//
// Glue for the methods that are not the facade's functions as they stand;
// each converts, checks, calls and converts back.

// set_image from a numpy array: its memory read as the raw form reads a buffer.
ErrorCode setImageFromArray(SDK& sdk, ArrayArg<std::uint8_t> pixel_array, std::uint16_t width, std::uint16_t height,
                            ColorCode color_code) {
    unsigned char* data = checkedArrayData(pixel_array, rawImageSize(width, height, color_code));
    return sdk.setImage(data, width, height, color_code);
}

// set_image from an address in the caller's memory; the stride is carried, not used.
ErrorCode setImageFromAddress(SDK& sdk, std::uint64_t pointer, std::uint16_t width, std::uint16_t height,
                              ColorCode color_code, std::uint16_t stride) {
    return sdk.setImage(addressArg(pointer), width, height, color_code, stride);
}

ErrorCode setImageFromFile(SDK& sdk, const FilePath& image_filepath) { return sdk.setImage(image_filepath.text); }

// (found, face); the face is all zeros and has no landmarks when nothing is found.
std::tuple<bool, FaceBoxAndLandmarks> detectLargestFace(SDK& sdk) {
    FaceBoxAndLandmarks face{};
    bool found = false;
    sdk.detectLargestFace(face, found);
    return {found, std::move(face)};
}

const char* const kDocDefaultConstructor = "Initialize the SDK using default configuration options.";
const char* const kDocConstructor = R"(
    Initialize the SDK using custom configuration options.

    :Parameters:
    **configuration_options** - custom configuration options.
)";
const char* const kDocGetVersion = R"(
    Get the version-build number of the SDK.

    :Returns:
    :class:`str` the version-build number.
)";
const char* const kDocSetImageArray = R"(
    Load an image into the SDK from a numpy array of pixels.
    An array of another element type is first converted to uint8. The pixels must lie in row-major order: width x
    height pixels of the colour code's layout (for the YUV codes, the Y plane of height rows followed by the chroma
    rows). Check the returned error code before going on.

    :Parameters:
    - **pixel_array** - numpy array of uint8 pixels.
    - **width** - the image width in pixels (0 to 65535).
    - **height** - the image height in pixels (0 to 65535).
    - **color_code** - the pixel layout, see :class:`COLORCODE`.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocSetImageAddress = R"(
    Load an image into the SDK from a pixel buffer given by its memory address.
    A fast form for trusted callers: the buffer must hold width x height pixels of the colour code's layout, rows
    packed in row-major order, and nothing can check its size. Check the returned error code before going on.

    :Parameters:
    - **pointer** - the memory address of the pixel buffer, as an int (0 is refused).
    - **width** - the image width in pixels (0 to 65535).
    - **height** - the image height in pixels (0 to 65535).
    - **color_code** - the pixel layout, see :class:`COLORCODE`.
    - **stride** - the distance between rows in bytes, for buffers in GPU memory; not used.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocSetImageFile = R"(
    Load an image into the SDK from a file.
    Reads JPEG, PNG, BMP and TIFF files, and the other formats the image library reads. A relative path is taken
    from the working directory; "~" is not expanded.

    :Parameters:
    **image_filepath** - the path of the image file, as str or bytes.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocSetImageEncoded = R"(
    Load an image into the SDK from the bytes of an encoded JPG, PNG, BMP or TIFF image.

    :Parameters:
    **encoded_image_buffer** - the encoded image, as a list of ints from 0 to 255 or a bytearray.

    :Returns:
    :class:`ERRORCODE` representing the success of the operation.
)";
const char* const kDocGetImageProperties = R"(
    Get the properties of the image set by :meth:`zmsdk.SDK.set_image`.
    Raises RuntimeError when no image has been set.

    :Returns:
    :class:`zmsdk.ImageProperties` of the image.
)";
const char* const kDocDetectLargestFace = R"(
    Detect the largest face in the image set by :meth:`zmsdk.SDK.set_image`.
    The face detector has a small false positive rate: drop faces whose score is under 0.90, or filter them with
    :class:`zmsdk.ConfigurationOptions.fd_filter`. See :meth:`zmsdk.SDK.detect_faces` for the detection range.

    :Returns:
    :class:`bool` True when a face was found, and the :class:`zmsdk.FaceBoxAndLandmarks` of the widest face,
    in that order.
)";
const char* const kDocDetectFaces = R"(
    Detect every face in the image set by :meth:`zmsdk.SDK.set_image`.
    Faces are found over about five octaves upward from
    :class:`zmsdk.ConfigurationOptions.smallest_face_height` (40 pixels gives about 40 to 1280 pixels).

    :Returns:
    list of :class:`zmsdk.FaceBoxAndLandmarks`, each with its box and five landmarks, in descending order of score;
    empty when no face is found.
)";

// The SDK's methods in their fixed order. A commented line marks the place of
// a method that arrives with its facade operation: overloads are tried in
// registration order, so each must go exactly there.
void defineSdk(py::module_& m) {  // 16
    py::class_<SDK> cls(m, "SDK");
    cls.def(py::init<>(), kDocDefaultConstructor)                                                       // 1
        .def(py::init<const ConfigurationOptions&>(), py::arg("configuration_options"), kDocConstructor)  // 2
        .def_static("get_version", &SDK::getVersion, kDocGetVersion);                                    // 3
    // 4 get_object_label_string
    // 5 faceprint_to_json
    // 6 json_to_faceprint
    cls.def("set_image", &setImageFromArray, py::arg("pixel_array"), py::arg("width"), py::arg("height"),  // 7
            py::arg("color_code"), kDocSetImageArray)
        .def("set_image", &setImageFromAddress, py::arg("pointer"), py::arg("width"), py::arg("height"),  // 8
             py::arg("color_code"), py::arg("stride"), kDocSetImageAddress)
        .def("set_image", &setImageFromFile, py::arg("image_filepath"), kDocSetImageFile)  // 9
        .def("set_image", py::overload_cast<const std::vector<unsigned char>&>(&SDK::setImage),  // 10
             py::arg("encoded_image_buffer"), kDocSetImageEncoded);
    // 11 detect_objects
    // 12 get_largest_face_feature_vector
    cls.def("get_image_properties", &SDK::getImageProperties, kDocGetImageProperties)  // 13
        .def("detect_largest_face", &detectLargestFace, kDocDetectLargestFace);        // 14
    // 15 get_face_landmarks
    cls.def("detect_faces", &SDK::detectFaces, kDocDetectFaces);  // 16
    // 17 get_similarity
    // 18-19 extract_aligned_face (array result, address)
    // 20-21 get_face_feature_vector (chip array, face)
    // 22-23 get_face_feature_vectors (chip arrays, addresses)
    // 24 estimate_head_orientation
    // 25 estimate_pose
    // 26 draw_pose
    // 27 estimate_face_image_quality
    // 28 save_face_image
    // 29 detect_blink
    // 30 create_database_connection
    // 31 create_load_collection
    // 32 create_collection
    // 33 load_collection
    // 34 delete_collection
    // 35 check_spoof_image_face_size
    // 36 remove_by_UUID
    // 37 remove_by_identity
    // 38 get_collection_names
    // 39 detect_active_spoof
    // 40 get_collection_metadata
    // 41 get_collection_identities
    // 42 enroll_faceprint
    // 43 detect_spoof
    // 44 detect_mask
    // 45 detect_glasses
    // 46 identify_top_candidates
    // 47 identify_top_candidate
    // 48 batch_identify_top_candidate
    defineReduce(cls);
}

}  // namespace zmpy

// ---------------------------------------------------------------- module entry

#define ZM_STR2(x) #x
#define ZM_STR(x) ZM_STR2(x)
// The interpreter version this module was compiled for ("3.11").
static const char* const kBuiltForPython = ZM_STR(PY_MAJOR_VERSION) "." ZM_STR(PY_MINOR_VERSION);

static void pybind11_init_zmsdk(py::module_& m) {
    zmpy::defineEnumerations(m);
    zmpy::defineLandmark(m);
    zmpy::defineImageProperties(m);
    zmpy::definePoint(m);
    zmpy::defineBlinkState(m);
    zmpy::defineBoundingBox(m);
    zmpy::defineInitializeModule(m);
    zmpy::defineFaceprint(m);
    zmpy::defineFaceBoxAndLandmarks(m);
    zmpy::defineModelOptions(m);
    zmpy::defineCandidate(m);
    zmpy::defineCollectionMetadata(m);
    zmpy::defineEncryptDatabase(m);
    zmpy::defineEnableGPU(m);
    zmpy::defineBoolToEnableGPU();
    zmpy::defineConfigurationOptions(m);
    zmpy::defineObjectTracker(m);
    zmpy::defineSdk(m);
}

// Compatible when the interpreter's version text starts with the built-for
// version and no further digit follows (so "3.11.2" fits "3.11", "3.110" not).
static bool interpreterMatches(const char* version) {
    const size_t n = std::strlen(kBuiltForPython);
    return std::strncmp(version, kBuiltForPython, n) == 0 && !std::isdigit(static_cast<unsigned char>(version[n]));
}

static PyModuleDef zmsdk_module_def;

extern "C" PYBIND11_EXPORT PyObject* PyInit_zmsdk() {
    const char* version = Py_GetVersion();
    if (!interpreterMatches(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     kBuiltForPython, version);
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("zmsdk", nullptr, &zmsdk_module_def);
    try {
        pybind11_init_zmsdk(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
