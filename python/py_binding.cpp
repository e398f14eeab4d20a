// The zmsdk Python module.
//
// Everything the module exposes is registered by pybind11_init_zmsdk in one
// fixed order: the enumerations, then the value classes, ObjectTracker and
// SDK, each class followed by its constructors and members. The order is part
// of the interface (the module's attribute order, and overloads are tried in
// the order they are registered), so each group has its own function, called
// in that order, and forms that are not built yet have a marked place.
//
// The registrations live here; the glue functions and docstrings of each
// area live beside this file: py_args.h (argument types and checks shared by
// all), py_values (value classes: text forms, pickled states), py_sdk_image
// (image input and face detection), py_sdk_face (face operations),
// py_sdk_attributes (attributes, objects, pose) and py_sdk_collections
// (collections and identification). The glue converts arguments, checks them
// with the shared helpers, calls the facade and converts the results; it
// holds no logic of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "py_args.h"
#include "py_sdk_attributes.h"
#include "py_sdk_collections.h"
#include "py_sdk_face.h"
#include "py_sdk_image.h"
#include "py_values.h"
#include "zm_sdk.h"
#include "zm_types.h"

namespace py = pybind11;

namespace zmpy {

using namespace Zomerlin;

// ---------------------------------------------------------------- enumerations

template <typename E>
py::enum_<E> enumeration(py::module_& m, const char* name, const char* doc = "") {
    // pybind11 registers __getstate__ / __setstate__ (the int value) itself.
    py::enum_<E> e(m, name, doc);
    // Every enumeration goes through this helper, so each one gets defineReduce on the bare type
    // before any member is added to it.
    defineReduce(e);
    // py::enum_ is a handle to the type just registered, so the caller's chained .value calls add
    // members to that same type.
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
    // Member i takes the name kObjectLabelNames[i], the same table getLabelAsString reads, so the
    // Python member names and the label strings agree. The member's value is the index itself.
    for (std::size_t i = 0; i < kObjectLabelNames.size(); ++i) {
        // Held in a std::string so that c_str has a terminating zero whatever the table's element
        // type.
        const std::string name(kObjectLabelNames[i]);
        objectLabel.value(name.c_str(), static_cast<ObjectLabel>(i));
    }
    // Exported once, after every name is added, so each object label is also a module attribute.
    objectLabel.export_values();
}

// ---------------------------------------------------------------- value classes
//
// Every field is read-write over the record's member: a field of a registered
// class type reads as a view into the owner (keeping it alive), a list field
// reads as a new list, and assignment stores a copy.

void defineLandmark(py::module_& m) {  // 1
    // label and score are plain fields. point converts through the Point class registered below,
    // since pybind11 looks up a field's registered type each time the field is read or assigned,
    // not when the field is defined.
    py::class_<Landmark> cls(m, "Landmark");
    cls.def(py::init<>())
        .def_readwrite("point", &Landmark::point, "Coordinate of the joint.")
        .def_readwrite("score", &Landmark::score, "Score for the joint.")
        .def_readwrite("label", &Landmark::label, "Label for the joint.")
        .def("__repr__", &reprLandmark);
    defineReduce(cls);
}

void defineImageProperties(py::module_& m) {  // 2
    // Bound as plain read-write fields: nothing here checks that width, height and channels agree
    // with any image, so an assigned value is kept as given.
    py::class_<ImageProperties> cls(m, "ImageProperties");
    cls.def(py::init<>())
        .def_readwrite("width", &ImageProperties::width, "The image width.")
        .def_readwrite("height", &ImageProperties::height, "The image height.")
        .def_readwrite("channels", &ImageProperties::channels, "Number of channels for the image.")
        .def_readwrite("is_GPU_image", &ImageProperties::is_GPU_image, "Is the image stored in VRAM / GPU memory.");
    defineReduce(cls);
}

void definePoint(py::module_& m) {  // 3
    // The Point<float> instantiation is exposed simply as Point. Landmark.point,
    // BoundingBox.top_left and the FaceBoxAndLandmarks corners all convert through this one
    // registration.
    py::class_<Point<float>> cls(m, "Point");
    cls.def(py::init<>())
        .def_readwrite("x", &Point<float>::x, "Coordinate along the horizontal axis, or pixel column.")
        .def_readwrite("y", &Point<float>::y, "Coordinate along the vertical axis, or pixel row.")
        .def("__repr__", &reprPoint);
    defineReduce(cls);
}

void defineBlinkState(py::module_& m) {  // 4
    // The closed flags are plain fields like the scores and ratios. Assigning a score or ratio
    // here does not recompute a flag, whatever rule the docstrings state.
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
    // label converts through OBJECTLABEL and top_left through Point, both registered earlier in
    // this module.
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
    // A module flagged here is loaded in the SDK constructor rather than on first use, according
    // to the ConfigurationOptions.initialize_module docstring. All flags are plain read-write
    // fields.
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
    // The fields appear as sdk_version, feature_vector, model_name, model_options. Of these, only
    // feature_vector goes through a getter and a setter function rather than the member itself.
    cls.def(py::init<>())
        .def_readwrite("sdk_version", &Faceprint::sdk_version, "SDK version used to generate feature vector.");
    // Bit for bit: packed slots may be signalling NaN patterns (FloatSlots).
    cls.def_property("feature_vector", &featureVectorOf, &setFeatureVector, "Vector of floats which describe the face.")
        .def_readwrite("model_name", &Faceprint::model_name, "Name of model used to generate feature vector.")
        .def_readwrite("model_options", &Faceprint::model_options,
                       "Additional options used for generating the feature vector.")
        .def("get_quantized_vector", &quantizedVector, kDocGetQuantizedVector)
        .def("set_quantized_vector", &setQuantizedVector, py::arg("quantized_feature_vector"), kDocSetQuantizedVector)
        .def("__repr__", &reprFaceprint)
        .def("compare", &compareFaceprints, py::arg("fp"), kDocCompare);
    // The 4 matches the four fields registered above. reduceFaceprint is passed here, where most
    // classes call defineReduce instead.
    definePickling(cls, 4, &faceprintState, &faceprintFromState, &reduceFaceprint);
}

void defineFaceBoxAndLandmarks(py::module_& m) {  // 8
    py::class_<FaceBoxAndLandmarks> cls(m, "FaceBoxAndLandmarks");
    cls.def(py::init<>())
        .def_readwrite("top_left", &FaceBoxAndLandmarks::top_left,
                       "The top-left corner :class:`.Point` of the bounding box")
        .def_readwrite("bottom_right", &FaceBoxAndLandmarks::bottom_right,
                       "The bottom-right corner :class:`.Point` of the bounding box");
    // Breaks the method chain, since defineListField is a separate call. This keeps the order
    // top_left, bottom_right, landmarks, score.
    defineListField(cls, "landmarks", &FaceBoxAndLandmarks::landmarks,
                    "List of facial landmark :class:`.Point` in this order: left eye, right eye, nose, left mouth "
                    "corner, right mouth corner.");
    // Resumes the chain on cls after the list field.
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
    // The 1 matches the single field registered above.
    definePickling(cls, 1, &modelOptionsState, &modelOptionsFromState);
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

void defineEnableGPU(py::module_& m) {  // 13
    py::class_<EnableGPU> cls(m, "EnableGPU", kDocEnableGpu);
    // Two constructors: one with no argument, and one taking a single bool, val, for both flags.
    // The bool conversion registered next relies on the bool form.
    cls.def(py::init<>(), "Default constructor initializes GPU inference for all modules to false")
        .def(py::init<bool>(), py::arg("val"), kDocEnableGpuFromBool)
        .def_readwrite("face_detector", &EnableGPU::face_detector, "Enable GPU inference for face detection")
        .def_readwrite("face_recognizer", &EnableGPU::face_recognizer,
                       "Enable GPU inference for face recognition template generation");
    // ConfigurationOptions holds one, so it needs a state of its own for a
    // ConfigurationOptions to survive pickling.
    definePickling(cls, 2, &enableGpuState, &enableGpuFromState);
}

// A Python bool (or numpy bool) wherever an EnableGPU is expected: both flags.
void defineBoolToEnableGPU() { py::implicitly_convertible<bool, EnableGPU>(); }

void defineConfigurationOptions(py::module_& m) {  // 14
    using C = ConfigurationOptions;
    py::class_<C> cls(m, "ConfigurationOptions");
    // Fields follow docstring order. models_path is a property taking a FilePath, so it accepts
    // str, bytes or a path object and stores the caster's text (UTF-8 for str, the raw bytes for
    // bytes); it reads back as str. The enable_GPU docstring is a temporary std::string that lives
    // until the end of this whole chained statement.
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
        .def_property(
            "models_path", [](const C& options) { return options.models_path; },
            [](C& options, const FilePath& path) { options.models_path = path.text; },
            "The directory path containing the model files (default is ./ ); a str, bytes or path object, read "
            "back as str. The model files this build packs are in build/models, and in share/zmsdk/models under "
            "the prefix once installed.")
        .def_readwrite("enable_GPU", &C::enable_GPU,
                       (std::string(kDocEnableGpu) + "\nSee :class:`zmsdk.EnableGPU`").c_str())
        .def_readwrite("GPU_device_index", &C::GPU_device_index, "GPU device index (default is 0)");
    // Breaks the chain as landmarks does in FaceBoxAndLandmarks. Because batch_sizes reads as a
    // new list, appending to the returned list leaves the options unchanged; assign a whole list
    // instead.
    defineListField(cls, "batch_sizes", &C::batch_sizes,
                    "The batch sizes to prepare for GPU inference. GPU memory is set aside for each listed batch "
                    "size, and a batch size outside a non-empty list raises an exception. An empty list (the "
                    "default) allows any batch size, with a slowdown whenever the batch size changes.");
    // Resumes the chain on cls with initialize_module, smallest_face_height and encrypt_database,
    // in docstring order.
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
    definePickling(cls, 9, &configurationOptionsState, &configurationOptionsFromState);
}

void defineObjectTracker(py::module_& m) {  // 15: no docstrings, unnamed arguments
    py::class_<ObjectTracker> cls(m, "ObjectTracker");
    // Two constructors made from factory functions and tried in this order: one argument, then
    // three. Their arguments carry no names, so callers pass them by position.
    cls.def(py::init(&makeObjectTracker), py::arg())
        .def(py::init(&makeObjectTrackerWithGains), py::arg(), py::arg(), py::arg())
        .def("update_and_predict", &trackerUpdateAndPredict, py::arg(), py::arg());
    defineReduce(cls);
}

// ---------------------------------------------------------------- SDK

// The SDK's methods in their fixed order. A commented line marks the place of
// a method that arrives with its facade operation: overloads are tried in
// registration order, so each must go exactly there.
void defineSdk(py::module_& m) {  // 16
    py::class_<SDK> cls(m, "SDK");
    // Constructor 1 takes nothing and constructor 2 a ConfigurationOptions. Static methods 3 to 6
    // need no instance and are called on the class itself.
    cls.def(py::init<>(), kDocDefaultConstructor)                                                       // 1
        .def(py::init<const ConfigurationOptions&>(), py::arg("configuration_options"), kDocConstructor)  // 2
        .def_static("get_version", &SDK::getVersion, kDocGetVersion);                                    // 3
    cls.def_static("get_object_label_string", &SDK::getObjectLabelString, py::arg("object_label"),  // 4
                   kDocGetObjectLabelString);
    cls.def_static("faceprint_to_json", &SDK::faceprintToJson, py::arg("faceprint"), kDocFaceprintToJson)  // 5
        .def_static("json_to_faceprint", &jsonToFaceprint, py::arg("json_string"), kDocJsonToFaceprint);  // 6
    // Forms 7 to 10 are picked by their arguments. Four positional arguments reach only 7 and five
    // reach only 8, since stride has no default. With one argument, form 9 is tried first: its
    // FilePath caster takes str, bytes or a path object, so b"..." is treated as a path. A
    // bytearray or list fails there and reaches form 10, whose vector caster refuses str and
    // bytes.
    cls.def("set_image", &setImageFromArray, py::arg("pixel_array"), py::arg("width"), py::arg("height"),  // 7
            py::arg("color_code"), kDocSetImageArray)
        .def("set_image", &setImageFromAddress, py::arg("pointer"), py::arg("width"), py::arg("height"),  // 8
             py::arg("color_code"), py::arg("stride"), kDocSetImageAddress)
        .def("set_image", &setImageFromFile, py::arg("image_filepath"), kDocSetImageFile)  // 9
        .def("set_image", py::overload_cast<const std::vector<unsigned char>&>(&SDK::setImage),  // 10
             py::arg("encoded_image_buffer"), kDocSetImageEncoded);
    // Bound straight to the facade method, with no glue function between the Python call and the
    // SDK.
    cls.def("detect_objects", &SDK::detectObjects, kDocDetectObjects);  // 11
    cls.def("get_largest_face_feature_vector", &getLargestFaceFeatureVector, kDocGetLargestFaceFeatureVector);  // 12
    cls.def("get_image_properties", &SDK::getImageProperties, kDocGetImageProperties)  // 13
        .def("detect_largest_face", &detectLargestFace, kDocDetectLargestFace);        // 14
    cls.def("get_face_landmarks", &getFaceLandmarks, py::arg("face_box_and_landmarks"), kDocGetFaceLandmarks);  // 15
    cls.def("detect_faces", &SDK::detectFaces, kDocDetectFaces);  // 16
    // Forms 18 and 19 differ in their first argument. A call starting with a FaceBoxAndLandmarks
    // matches 18; an integer first fails 18 and reaches 19, whose width and height default to
    // None. Naming buffer_pointer as a keyword reaches only 19.
    cls.def("get_similarity", &getSimilarity, py::arg("feature_vector_1"), py::arg("feature_vector_2"),  // 17
            kDocGetSimilarity)
        .def("extract_aligned_face", &extractAlignedFaceArray, py::arg("face_box_and_landmarks"),  // 18
             py::arg("margin_left") = 0, py::arg("margin_top") = 0, py::arg("margin_right") = 0,
             py::arg("margin_bottom") = 0, py::arg("scale") = 1.0, kDocExtractAlignedFaceArray)
        .def("extract_aligned_face", &extractAlignedFaceAddress, py::arg("buffer_pointer"),  // 19
             py::arg("face_box_and_landmarks"), py::arg("margin_left") = 0, py::arg("margin_top") = 0,
             py::arg("margin_right") = 0, py::arg("margin_bottom") = 0, py::arg("scale") = 1.0,
             py::arg("width") = py::none(), py::arg("height") = py::none(), kDocExtractAlignedFaceAddress)
        .def("get_face_feature_vector", &getFaceFeatureVectorFromArray, py::arg("aligned_face_image"),  // 20
             kDocGetFaceFeatureVectorArray)
        .def("get_face_feature_vector", &getFaceFeatureVectorFromFace, py::arg("face_box_and_landmarks"),  // 21
             kDocGetFaceFeatureVectorFace)
        .def("get_face_feature_vectors", &getFaceFeatureVectorsFromArrays, py::arg("aligned_face_images"),  // 22
             kDocGetFaceFeatureVectorsArrays)
        .def("get_face_feature_vectors", &getFaceFeatureVectorsFromAddresses, py::arg("aligned_face_images"),  // 23
             kDocGetFaceFeatureVectorsAddresses)
        .def("estimate_head_orientation", &estimateHeadOrientation, py::arg("face_box_and_landmarks"),  // 24
             kDocEstimateHeadOrientation);
    cls.def("estimate_pose", &SDK::estimatePose, py::arg("bounding_boxes"), kDocEstimatePose)  // 25
        .def("draw_pose", &drawPose, py::arg("filepath"), py::arg("landmarks"), kDocDrawPose);  // 26
    cls.def("estimate_face_image_quality", &estimateFaceImageQuality, py::arg("aligned_face_image"),  // 27
            kDocEstimateFaceImageQuality)
        .def("save_face_image", &saveFaceImage, py::arg("face_image"), py::arg("filepath"),  // 28
             py::arg("height") = py::none(), py::arg("width") = py::none(), kDocSaveFaceImage);
    // The chain runs from 29 to 48 without a break. The defaults (threshold 0.5 for detect_spoof,
    // 0.4 for the three identify forms) are fixed once, when the module is built.
    cls.def("detect_blink", &detectBlink, py::arg("target_face"), kDocDetectBlink)  // 29
        .def("create_database_connection", &createDatabaseConnection,  // 30
             py::arg("database_connection_string"), kDocCreateDatabaseConnection)
        .def("create_load_collection", &SDK::createLoadCollection, py::arg("collection_name"),  // 31
             kDocCreateLoadCollection)
        .def("create_collection", &SDK::createCollection, py::arg("collection_name"), kDocCreateCollection)  // 32
        .def("load_collection", &SDK::loadCollection, py::arg("collection_name"), kDocLoadCollection)  // 33
        .def("delete_collection", &SDK::deleteCollection, py::arg("collection_name"), kDocDeleteCollection)  // 34
        .def("check_spoof_image_face_size", &SDK::checkSpoofImageFaceSize, py::arg("face_box_and_landmarks"),  // 35
             py::arg("image_properties"), py::arg("active_spoof_state"), kDocCheckSpoofImageFaceSize)
        .def("remove_by_UUID", &SDK::removeByUUID, py::arg("UUID"), kDocRemoveByUuid)  // 36
        .def("remove_by_identity", &removeByIdentity, py::arg("identity"), kDocRemoveByIdentity)  // 37
        .def("get_collection_names", &getCollectionNames, kDocGetCollectionNames)  // 38
        .def("detect_active_spoof", &detectActiveSpoof, py::arg("near_face_landmarks"),  // 39
             py::arg("far_face_landmarks"), kDocDetectActiveSpoof)
        .def("get_collection_metadata", &getCollectionMetadata, py::arg("collection_name"),  // 40
             kDocGetCollectionMetadata)
        .def("get_collection_identities", &getCollectionIdentities, py::arg("collection_name"),  // 41
             kDocGetCollectionIdentities)
        .def("enroll_faceprint", &enrollFaceprint, py::arg("faceprint"), py::arg("identity"),  // 42
             kDocEnrollFaceprint)
        .def("detect_spoof", &detectSpoof, py::arg("face_box_and_landmarks"), py::arg("threshold") = 0.5,  // 43
             kDocDetectSpoof)
        .def("detect_mask", &detectMask, py::arg("face_box_and_landmarks"), kDocDetectMask)  // 44
        .def("detect_glasses", &detectGlasses, py::arg("face_box_and_landmarks"), kDocDetectGlasses)  // 45
        .def("identify_top_candidates", &identifyTopCandidates, py::arg("faceprint"),  // 46
             py::arg("num_candidates"), py::arg("threshold") = 0.4, kDocIdentifyTopCandidates)
        .def("identify_top_candidate", &identifyTopCandidate, py::arg("faceprint"),  // 47
             py::arg("threshold") = 0.4, kDocIdentifyTopCandidate)
        .def("batch_identify_top_candidate", &batchIdentifyTopCandidate, py::arg("faceprints"),  // 48
             py::arg("threshold") = 0.4, kDocBatchIdentifyTopCandidate);
    // defineReduce comes after every method, as it does for the value classes.
    defineReduce(cls);
}

// ---------------------------------------------------------------- instances without __init__
//
// `T.__new__(T)` makes an instance whose __init__ has not run: it holds no
// value. pybind11 hands such an instance to a method or field as if it did,
// on storage it allocates right then through the type's allocator hook and
// never initialises (an SDK's implementation pointer, a vector's size read
// from whatever was there). Every type of the module gets a hook that
// refuses instead, with TypeError. The hook serves nothing else: an
// instance made by a constructor, __setstate__ or a returned value has its
// value already.

void* refuseUninitialisedInstance(std::size_t /*size*/) {
    // Never allocates: the size is ignored, and the throw ends the method or field access before
    // any storage exists.
    throw py::type_error("the object was not initialised: its __init__ has not run");
}

// Must run after every registration. It walks the module's attributes as they stand at that
// moment, so a type added later keeps pybind11's own allocator. Enumerations are pybind11 types
// too, and they get the hook as well.
void refuseUninitialisedInstances(py::module_& m) {
    for (const auto item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        // Functions, exported enumeration members and other attributes that are not types are
        // skipped.
        if (!PyType_Check(item.second.ptr())) continue;
        auto* const type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
        py::detail::type_info* const info = py::detail::get_type_info(type);
        // get_type_info can answer for a type through a registered base class. The equality check
        // keeps the hook to types registered as exactly this type, and a null info skips types
        // pybind11 does not know.
        if (info != nullptr && info->type == type) info->operator_new = &refuseUninitialisedInstance;
    }
}

}  // namespace zmpy

// ---------------------------------------------------------------- module entry

#define ZM_STR2(x) #x
// Two levels, so the argument macro expands before # turns it into text: ZM_STR(PY_MAJOR_VERSION)
// gives the number, not the macro's name.
#define ZM_STR(x) ZM_STR2(x)
// The interpreter version this module was compiled for ("3.11").
static const char* const kBuiltForPython = ZM_STR(PY_MAJOR_VERSION) "." ZM_STR(PY_MINOR_VERSION);

// Called once from PyInit_zmsdk; its order is the module's attribute order. Enumerations and value
// classes come before the SDK, whose constructors and methods take them, and the allocator-hook
// pass comes last so that it sees every type.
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
    // Must follow defineEnableGPU. implicitly_convertible looks up EnableGPU's registered type
    // when it is called, and the conversion calls EnableGPU(val), so the bool constructor must
    // already exist. After this, enable_GPU = True on a ConfigurationOptions sets both flags.
    zmpy::defineBoolToEnableGPU();
    zmpy::defineConfigurationOptions(m);
    zmpy::defineObjectTracker(m);
    zmpy::defineSdk(m);
    zmpy::refuseUninitialisedInstances(m);
}

// Compatible when the interpreter's version text starts with the built-for
// version and no further digit follows (so "3.11.2" fits "3.11", "3.110" not).
static bool interpreterMatches(const char* version) {
    // With kBuiltForPython "3.11", n is 4. "3.11.2 ..." matches because the next character is '.';
    // "3.110" fails on the digit '0'; "3.1.5" fails the prefix at its fourth character. The
    // unsigned char cast keeps isdigit defined for bytes above 127.
    const size_t n = std::strlen(kBuiltForPython);
    return std::strncmp(version, kBuiltForPython, n) == 0 && !std::isdigit(static_cast<unsigned char>(version[n]));
}

// Static storage: zero-initialised, filled in by create_extension_module, and alive for as long as
// the loaded module, which refers to it.
static PyModuleDef zmsdk_module_def;

// The version test runs before pybind11 prepares its internals or creates a module. A mismatch
// therefore leaves nothing behind but the ImportError, and returning null tells the interpreter
// that the import failed.
extern "C" PYBIND11_EXPORT PyObject* PyInit_zmsdk() {
    const char* version = Py_GetVersion();
    if (!interpreterMatches(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     kBuiltForPython, version);
        return nullptr;
    }
    // From here on, the steps are the ones PYBIND11_MODULE expands to: ready the internals, create
    // the module object, run the init function and catch its exceptions.
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("zmsdk", nullptr, &zmsdk_module_def);
    try {
        pybind11_init_zmsdk(m);
        return m.ptr();
    }
    // A pybind11 error is raised as its own Python exception, and any other std::exception becomes
    // an ImportError carrying its message. Either way the function returns null and the import
    // fails.
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
