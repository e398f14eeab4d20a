/*
 * Implements the helpers declared in py_values.h: locale-independent __repr__ builders, the
 * bit-exact float and double conversions used by the FloatSlots caster, the pickle state tuples
 * and reducers, and the checked ObjectTracker factories and update call. slotToDouble and
 * slotFromDouble invert each other for NaN slots, so a feature vector survives its trip through
 * Python floats. Each *State function and its *FromState partner must agree on tuple order and
 * length, because definePickling checks only the length before fromState reads the items by index.
 */
#include "py_values.h"

#include "py_args.h"

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

namespace zmpy {

namespace {

// Builds the __repr__ texts: floats fixed with six decimals, integers in
// decimal, texts as stored, independent of the process locale.
class Text {
public:
    // The locale is set before anything is written, so no digit grouping or local decimal mark
    // appears; fixed with six decimals prints 0.5 as 0.500000.
    Text() {
        out_.imbue(std::locale::classic());
        out_ << std::fixed << std::setprecision(6);
    }
    template <typename T>
    Text& operator<<(const T& value) {
        out_ << value;
        return *this;
    }
    // This non-template overload is chosen over the template for bool, so values print as true or
    // false instead of the stream's default 1 or 0.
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
    // The static table is built once, on the first call, from kObjectLabelNames.
    static const std::vector<std::string> names(kObjectLabelNames.begin(), kObjectLabelNames.end());
    const auto index = static_cast<std::int32_t>(label);
    // The range is checked before indexing, so a label cast from an out-of-range integer throws
    // instead of reading past the table.
    if (index < 0 || static_cast<std::size_t>(index) >= names.size()) {
        throw std::runtime_error("Unexpected object class encountered!");
    }
    return names[static_cast<std::size_t>(index)];
}

}  // namespace

// ---------------------------------------------------------------- feature vectors

namespace {

// IEEE-754 binary32 sign, exponent and fraction masks, and the binary64 exponent mask; an all-ones
// exponent with a nonzero fraction marks a NaN.
constexpr std::uint32_t kFloatSign = 0x80000000u;
constexpr std::uint32_t kFloatExponent = 0x7F800000u;
constexpr std::uint32_t kFloatPayload = 0x007FFFFFu;
constexpr std::uint64_t kDoubleExponent = 0x7FF0000000000000ull;
// The float payload sits in the top 23 of the double's 52 fraction bits.
constexpr int kPayloadShift = 52 - 23;

// memcpy reads the object representation; a pointer cast between float and integer types would
// break the strict-aliasing rule.
std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::uint64_t bitsOf(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

}  // namespace

double slotToDouble(float slot) {
    const std::uint32_t b = bitsOf(slot);
    // Infinities have a zero payload and take this plain cast. Worked NaN: slot bits 0x7F800001
    // give the double bits 0x7FF0000020000000, since 1 << 29 = 0x20000000.
    if ((b & kFloatExponent) != kFloatExponent || (b & kFloatPayload) == 0) return static_cast<double>(slot);
    const std::uint64_t d = (static_cast<std::uint64_t>(b & kFloatSign) << 32) | kDoubleExponent |
                            (static_cast<std::uint64_t>(b & kFloatPayload) << kPayloadShift);
    double out;
    std::memcpy(&out, &d, sizeof out);
    return out;
}

float slotFromDouble(double value) {
    const std::uint64_t d = bitsOf(value);
    const std::uint64_t fraction = d & 0x000FFFFFFFFFFFFFull;
    // Only NaNs go past this line; finite values and infinities are rounded to float as numbers.
    if ((d & kDoubleExponent) != kDoubleExponent || fraction == 0) return static_cast<float>(value);
    const auto sign = static_cast<std::uint32_t>(d >> 32) & kFloatSign;
    // The inverse of slotToDouble: 0x7FF0000020000000 shifts back to payload 1, giving 0x7F800001.
    // Fraction bits below the top 23 are dropped, so a double such as 0x7FF0000000000001 leaves
    // payload 0, which with the exponent alone would encode infinity.
    std::uint32_t payload = static_cast<std::uint32_t>(fraction >> kPayloadShift) & kFloatPayload;
    if (payload == 0) payload = 0x00400000u;  // no payload in the slot's bits: a quiet NaN
    const std::uint32_t b = sign | kFloatExponent | payload;
    float out;
    std::memcpy(&out, &b, sizeof out);
    return out;
}

// ---------------------------------------------------------------- text forms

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

std::string reprFaceprint(const Faceprint& f) {
    Text t;
    t << "{\n sdk_version:" << f.sdk_version << ",\n feature_vector: [";
    if (!f.feature_vector.empty()) {
        t << f.feature_vector.front() << ", ..";
    }
    t << "],\n model_name: " << f.model_name << "\n}";
    return t.str();
}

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

py::tuple reduceForPickle(const py::object& self, int /*protocol*/) {
    const py::handle type = py::type::handle_of(self);
    if (!py::hasattr(type, "__setstate__")) {
        throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
    }
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(type),
                          self.attr("__getstate__")());
}

// The vector goes out as FloatSlots, so the caster widens each slot with slotToDouble and any NaN
// payload reaches Python intact.
py::tuple faceprintState(const Faceprint& f) {
    return py::make_tuple(featureVectorOf(f), f.sdk_version, f.model_name, f.model_options);
}

Faceprint faceprintFromState(const py::tuple& t) {
    Faceprint f{};
    // A bytes item is the protocol 0 form written by reduceFaceprint; any other item goes through
    // the FloatSlots caster.
    if (PyBytes_Check(t[0].ptr())) {
        const auto bytes = t[0].cast<std::string>();
        // Worked sizes: 12 bytes give 3 slots; 13 bytes are refused. The resize makes the vector
        // exactly as long as the memcpy needs.
        if (bytes.size() % sizeof(float) != 0) {
            throw std::runtime_error("Invalid state: a feature vector given as bytes must hold 4 bytes a slot");
        }
        f.feature_vector.resize(bytes.size() / sizeof(float));
        std::memcpy(f.feature_vector.data(), bytes.data(), bytes.size());
    } else {
        f.feature_vector = t[0].cast<FloatSlots>().values;
    }
    f.sdk_version = t[1].cast<std::string>();
    f.model_name = t[2].cast<std::string>();
    f.model_options = t[3].cast<ModelOptions>();
    return f;
}

py::tuple reduceFaceprint(const py::object& self, int protocol) {
    // For protocol 0 the state tuple is built here instead of through __getstate__, with the list
    // of floats replaced by the vector's raw bytes; faceprintFromState reads both forms.
    if (protocol != 0) return reduceForPickle(self, protocol);
    const Faceprint& f = self.cast<const Faceprint&>();
    // The memory is copied into a new bytes object; an empty vector gives empty bytes.
    const py::bytes slots(reinterpret_cast<const char*>(f.feature_vector.data()),
                          f.feature_vector.size() * sizeof(float));
    // A (callable, args, state) tuple makes pickle call copyreg.__newobj__(type), which is
    // type.__new__(type), and then __setstate__ with the state.
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::handle_of(self)),
                          py::make_tuple(slots, f.sdk_version, f.model_name, f.model_options));
}

FloatSlots featureVectorOf(const Faceprint& f) { return FloatSlots{f.feature_vector}; }

void setFeatureVector(Faceprint& f, FloatSlots slots) { f.feature_vector = std::move(slots.values); }

py::array_t<std::int16_t> quantizedVector(const Faceprint& f) {
    // Each 4-byte slot holds two int16 values, so 128 slots give an array of 256 elements.
    py::array_t<std::int16_t> out(static_cast<py::ssize_t>(f.feature_vector.size() * 2));
    // The copy is skipped for an empty vector because memcpy with a null pointer is undefined even
    // for zero bytes.
    if (!f.feature_vector.empty()) {
        std::memcpy(out.mutable_data(), f.feature_vector.data(), f.feature_vector.size() * sizeof(float));
    }
    return out;
}

void setQuantizedVector(Faceprint& f, const py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>&
                                          quantized_feature_vector) {
    // The byte count comes from the faceprint, not the array: with 128 slots, 512 bytes, only the
    // array's first 256 elements are read and any further ones are ignored.
    const std::size_t bytes = f.feature_vector.size() * sizeof(float);
    const std::int16_t* data = checkedReadData(quantized_feature_vector, bytes);
    if (bytes != 0) std::memcpy(f.feature_vector.data(), data, bytes);
}

py::tuple modelOptionsState(const ModelOptions& o) { return py::make_tuple(o.fr_vector_compression); }

ModelOptions modelOptionsFromState(const py::tuple& t) {
    ModelOptions o{};
    // The index must match modelOptionsState's single-item order.
    o.fr_vector_compression = t[0].cast<bool>();
    return o;
}

py::tuple enableGpuState(const EnableGPU& g) { return py::make_tuple(g.face_detector, g.face_recognizer); }

EnableGPU enableGpuFromState(const py::tuple& t) {
    EnableGPU g;
    g.face_detector = t[0].cast<bool>();
    g.face_recognizer = t[1].cast<bool>();
    return g;
}

// The nine positions here must match the indices read in configurationOptionsFromState and the
// length given to definePickling; adding a field means changing all three.
py::tuple configurationOptionsState(const ConfigurationOptions& o) {
    return py::make_tuple(o.fr_model, o.obj_model, o.smallest_face_height, o.fd_filter, o.dbms, o.models_path,
                          o.fr_vector_compression, o.enable_GPU, o.GPU_device_index);
}

ConfigurationOptions configurationOptionsFromState(const py::tuple& t) {
    ConfigurationOptions o;
    o.fr_model = t[0].cast<FacialRecognitionModel>();
    o.obj_model = t[1].cast<ObjectDetectionModel>();
    o.smallest_face_height = t[2].cast<std::int32_t>();
    o.fd_filter = t[3].cast<FaceDetectionFilter>();
    o.dbms = t[4].cast<DatabaseManagementSystem>();
    o.models_path = t[5].cast<std::string>();
    o.fr_vector_compression = t[6].cast<bool>();
    o.enable_GPU = t[7].cast<EnableGPU>();
    // The cast to uint32 fails for a negative Python int and raises pybind11's cast error.
    o.GPU_device_index = t[8].cast<std::uint32_t>();
    return o;
}

// ---------------------------------------------------------------- docstrings

const char* const kDocEnableGpu =
    "Enable GPU support (default is False).\nGPU support requires the GPU enabled build of the SDK. GPU inference "
    "can be enabled for all modules at once or for individual modules.";

const char* const kDocGetQuantizedVector = R"(
    Return the feature vector as 16-bit integers.
    Useful when :class:`zmsdk.ConfigurationOptions.fr_vector_compression` is enabled and an integer representation
    of the quantized feature vector is needed.

    :Returns:
    16-bit numpy array form of :class:`zmsdk.Faceprint.feature_vector`, two integers per element.
)";

const char* const kDocSetQuantizedVector = R"(
    Fill the feature vector from a quantized 16-bit numpy array made by
    :meth:`zmsdk.Faceprint.get_quantized_vector`. The feature vector keeps its length.

    :Parameters:
    **quantized_feature_vector** - the 16-bit numpy array feature vector.
)";

const char* const kDocEnableGpuFromBool = R"(
    Enable or disable GPU inference for all modules.

    :Parameters:
    **val** - enable GPU for all modules.
)";

// ---------------------------------------------------------------- ObjectTracker

ObjectTracker makeObjectTrackerWithGains(int n, float positionGain, float velocityGain) {
    // The count is checked here because the tracker does no checks of its own; the message carries
    // the value, e.g. -3 gives "(got -3)".
    if (n < 0) throw py::value_error("ObjectTracker: the number of objects must not be negative (got " +
                                     std::to_string(n) + ")");
    return ObjectTracker(n, positionGain, velocityGain);
}

ObjectTracker makeObjectTracker(int n) { return makeObjectTrackerWithGains(n, 0.5f, 0.005f); }

Point<float> trackerUpdateAndPredict(ObjectTracker& tracker, long long index, const Point<float>& measurement) {
    // The index arrives as long long so a negative Python int reaches this check and raises
    // IndexError rather than failing conversion. It is compared as unsigned only after negatives
    // are excluded, so the cast cannot wrap. A tracker of 4 reports "outside 0..3", and an empty
    // one reports "0..-1".
    if (index < 0 || static_cast<unsigned long long>(index) >= tracker.size())
        throw py::index_error("ObjectTracker: index " + std::to_string(index) + " is outside 0.." +
                              std::to_string(static_cast<long long>(tracker.size()) - 1));
    return tracker.updateAndPredict(static_cast<std::size_t>(index), measurement);
}

}  // namespace zmpy
