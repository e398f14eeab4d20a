// Glue of the value classes and enumerations of the zmsdk module: text forms,
// pickled states and the registration helpers they share. The registrations
// themselves stay in py_binding.cpp, in the module's fixed order.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "object_tracker.h"
#include "zm_types.h"

namespace zmpy {

namespace py = pybind11;
using namespace Zomerlin;

// ---------------------------------------------------------------- feature vectors
//
// A faceprint's float slots cross into Python bit for bit. A packed slot
// (two 16-bit values) is a bit pattern, not a number, and some patterns are
// signalling NaNs, which the hardware's float <-> double conversions quiet.
// So a NaN slot is widened by moving its sign and payload bits into the
// double (and narrowed the same way back); every other value converts
// exactly as a number. A Python float holds its double's bits unchanged
// through copies, binary pickles and deepcopy.

double slotToDouble(float slot);
// A double made by slotToDouble gives its slot back; any other double is
// rounded to float (a NaN without payload in the slot's bits stays a quiet
// NaN of the same sign).
float slotFromDouble(double value);

// A feature vector as Python sees it: a list of float.
struct FloatSlots {
    std::vector<float> values;
};

// ---------------------------------------------------------------- text forms
//
// __repr__ of the classes that have one: floats fixed with six decimals,
// integers in decimal, texts as stored, independent of the process locale.

std::string reprPoint(const Point<float>& p);
std::string reprLandmark(const Landmark& l);
// Throws std::runtime_error "Unexpected object class encountered!" for a
// label outside the 21 classes.
std::string reprBoundingBox(const BoundingBox& b);
// Only the first element is shown; an empty vector shows nothing in the brackets.
std::string reprFaceprint(const Faceprint& f);
// Only the first landmark is shown; no landmarks show nothing in the brackets.
std::string reprFaceBoxAndLandmarks(const FaceBoxAndLandmarks& f);
std::string reprModelOptions(const ModelOptions& o);
std::string reprCandidate(const Candidate& c);
std::string reprCollectionMetadata(const CollectionMetadata& c);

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
py::tuple reduceForPickle(const py::object& self, int protocol);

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
template <typename T>
void definePickling(py::class_<T>& cls, std::size_t items, py::tuple (*toState)(const T&),
                    T (*fromState)(const py::tuple&),
                    py::tuple (*reduce)(const py::object&, int) = &reduceForPickle) {
    cls.def(py::pickle([toState](const T& value) { return toState(value); },
                       [items, fromState](const py::tuple& state) {
                           if (state.size() != items) {
                               throw std::runtime_error("Invalid state!");
                           }
                           return fromState(state);
                       }));
    cls.def("__reduce_ex__", reduce, py::arg("protocol"));
}

// The pickled states: (feature_vector, sdk_version, model_name, model_options),
// the vector as a list of float, bit for bit. __setstate__ also takes the
// vector as bytes (its memory, 4 per slot), which is what protocol 0 pickles:
// that protocol writes floats as text, which cannot hold a NaN's payload.
py::tuple faceprintState(const Faceprint& f);
Faceprint faceprintFromState(const py::tuple& t);
// __reduce_ex__ of Faceprint: reduceForPickle, with the vector as bytes for protocol 0.
py::tuple reduceFaceprint(const py::object& self, int protocol);
// The feature_vector field.
FloatSlots featureVectorOf(const Faceprint& f);
void setFeatureVector(Faceprint& f, FloatSlots slots);
// get_quantized_vector: the vector's bytes as int16, two per slot (a copy).
py::array_t<std::int16_t> quantizedVector(const Faceprint& f);
// set_quantized_vector: copies the vector's length x 4 bytes from the
// array's start; the length does not change. ValueError for a shorter array.
void setQuantizedVector(Faceprint& f, const py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>&
                                          quantized_feature_vector);
// (fr_vector_compression,)
py::tuple modelOptionsState(const ModelOptions& o);
ModelOptions modelOptionsFromState(const py::tuple& t);
// (face_detector, face_recognizer): ConfigurationOptions holds one, so it
// needs a state of its own for a ConfigurationOptions to survive pickling.
py::tuple enableGpuState(const EnableGPU& g);
EnableGPU enableGpuFromState(const py::tuple& t);
// (fr_model, obj_model, smallest_face_height, fd_filter, dbms, models_path,
// fr_vector_compression, enable_GPU, GPU_device_index); batch_sizes,
// initialize_module and encrypt_database are not in the state: an unpickled
// value has them at their defaults.
py::tuple configurationOptionsState(const ConfigurationOptions& o);
ConfigurationOptions configurationOptionsFromState(const py::tuple& t);

// ---------------------------------------------------------------- fields

// A list field: reads as a new list of new values, assignment stores a copy.
// def_readwrite would fill the new list with views into the owner's vector,
// which dangle once the vector is reassigned or grows.
template <typename T, typename Element>
void defineListField(py::class_<T>& cls, const char* name, std::vector<Element> T::*member, const char* doc) {
    cls.def_property(
        name, [member](const T& owner) { return owner.*member; },
        [member](T& owner, std::vector<Element> value) { owner.*member = std::move(value); }, doc);
}

// ---------------------------------------------------------------- docstrings

// EnableGPU's class docstring, repeated by ConfigurationOptions.enable_GPU.
extern const char* const kDocEnableGpu;
extern const char* const kDocEnableGpuFromBool;
extern const char* const kDocGetQuantizedVector;
extern const char* const kDocSetQuantizedVector;

// ---------------------------------------------------------------- ObjectTracker
//
// The tracker addresses objects by index without checks of its own: the
// glue refuses a negative count (ValueError) and an index outside 0..n-1
// (IndexError) before the tracker is reached.

// ObjectTracker(n) with the gains 0.5 and 0.005.
ObjectTracker makeObjectTracker(int n);
ObjectTracker makeObjectTrackerWithGains(int n, float positionGain, float velocityGain);
Point<float> trackerUpdateAndPredict(ObjectTracker& tracker, long long index, const Point<float>& measurement);

}  // namespace zmpy

namespace pybind11 {
namespace detail {

// list of float <-> FloatSlots, bit for bit (see slotToDouble). Loads a
// one-dimensional float32 array by its bytes, and any other sequence but str
// and bytes whose elements convert to float.
template <>
struct type_caster<zmpy::FloatSlots> {
    PYBIND11_TYPE_CASTER(zmpy::FloatSlots, const_name("List[float]"));

    bool load(handle src, bool convert) {
        // A float32 array holds slots already: its bytes are taken as they are.
        if (isinstance<array>(src)) {
            const auto a = reinterpret_borrow<array>(src);
            if (a.ndim() == 1 && a.dtype().is(dtype::of<float>())) {
                const auto packed = array_t<float, array::c_style>::ensure(src);
                if (!packed) return false;
                value.values.assign(packed.data(), packed.data() + packed.size());
                return true;
            }
        }
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
        const auto items = reinterpret_borrow<sequence>(src);
        std::vector<float> values;
        values.reserve(items.size());
        for (const auto item : items) {
            if (PyFloat_Check(item.ptr())) {
                values.push_back(zmpy::slotFromDouble(PyFloat_AS_DOUBLE(item.ptr())));
                continue;
            }
            make_caster<float> element;
            if (!element.load(item, convert)) return false;
            values.push_back(cast_op<float>(element));
        }
        value.values = std::move(values);
        return true;
    }

    static handle cast(const zmpy::FloatSlots& src, return_value_policy /*policy*/, handle /*parent*/) {
        list out(src.values.size());
        for (std::size_t i = 0; i < src.values.size(); ++i) {
            PyObject* item = PyFloat_FromDouble(zmpy::slotToDouble(src.values[i]));
            if (item == nullptr) return handle();
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
        }
        return out.release();
    }
};

}  // namespace detail
}  // namespace pybind11
