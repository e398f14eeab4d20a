// Argument types and checks shared by every part of the zmsdk binding.
//
// Every array argument passes checkedArrayData before its memory reaches the
// facade, and every address argument passes addressArg: one check each, in
// one place.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace zmpy {

namespace py = pybind11;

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

// An array argument: C-contiguous, converted (copied when needed) to T, so a
// strided view or an array of another element type is read in row-major order.
template <typename T>
using ArrayArg = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The one check every array argument passes before its memory reaches the
// facade: an array holding fewer than `bytesRead` bytes raises ValueError
// naming both counts.
template <typename T>
void requireBytes(const ArrayArg<T>& array, std::size_t bytesRead) {
    const auto held = static_cast<std::size_t>(array.nbytes());
    if (held < bytesRead) {
        throw py::value_error("array has fewer bytes than the call reads: the array holds " + std::to_string(held) +
                              " bytes, the call reads " + std::to_string(bytesRead));
    }
}

// For memory the facade takes as writable: a read-only array raises
// ValueError "array is not writeable" first. Returns the first element; the
// array keeps the memory alive for the call.
template <typename T>
T* checkedArrayData(ArrayArg<T>& array, std::size_t bytesRead) {
    T* data = array.mutable_data();  // throws std::domain_error (ValueError) when read-only
    requireBytes(array, bytesRead);
    return data;
}

// For memory that is only read: a read-only array is accepted.
template <typename T>
const T* checkedReadData(const ArrayArg<T>& array, std::size_t bytesRead) {
    requireBytes(array, bytesRead);
    return array.data();
}

// Bytes of a packed image of `width` x `height` pixels of `channels` bytes,
// in 64 bits; ValueError when that does not fit (the product is checked
// before it is formed).
inline std::size_t imageBytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    const std::uint64_t limit = std::numeric_limits<std::size_t>::max();
    if (width != 0 && (height > limit / width || (height != 0 && channels > limit / (width * height)))) {
        throw py::value_error("image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels is beyond addressable memory");
    }
    return static_cast<std::size_t>(width * height * channels);
}

// An address argument: memory the caller owns and vouches for (a fast form for
// trusted callers: nothing can check its size). Address 0 is refused before
// any work with std::runtime_error "address 0 is not a buffer" (RuntimeError
// in Python, the type the image library's own refusal of a null buffer
// arrives as).
inline unsigned char* addressArg(std::uint64_t address) {
    if (address == 0) {
        throw std::runtime_error("address 0 is not a buffer");
    }
    return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(address));
}

}  // namespace zmpy
