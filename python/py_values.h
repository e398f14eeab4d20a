// Glue of the value classes and enumerations of the zmsdk module: text forms,
// pickled states and the registration helpers they share. The registrations
// themselves stay in py_binding.cpp, in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zm_types.h"

namespace zmpy {

namespace py = pybind11;
using namespace Zomerlin;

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
                    T (*fromState)(const py::tuple&)) {
    cls.def(py::pickle([toState](const T& value) { return toState(value); },
                       [items, fromState](const py::tuple& state) {
                           if (state.size() != items) {
                               throw std::runtime_error("Invalid state!");
                           }
                           return fromState(state);
                       }));
    defineReduce(cls);
}

// The pickled states: (feature_vector, sdk_version, model_name, model_options).
py::tuple faceprintState(const Faceprint& f);
Faceprint faceprintFromState(const py::tuple& t);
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

}  // namespace zmpy
