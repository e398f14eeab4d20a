// The zmsdk Python module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstring>
#include <string>

#include "zm_sdk.h"
#include "zm_types.h"

namespace py = pybind11;

#define ZM_STR2(x) #x
#define ZM_STR(x) ZM_STR2(x)
// The interpreter version this module was compiled for ("3.11").
static const char* const kBuiltForPython = ZM_STR(PY_MAJOR_VERSION) "." ZM_STR(PY_MINOR_VERSION);

static void pybind11_init_zmsdk(py::module_& m);

// Compatible when the interpreter's version text starts with the built-for
// version and no further digit follows (so "3.11.2" fits "3.11", "3.110" not).
static bool interpreterMatches(const char* version) {
    const size_t n = std::strlen(kBuiltForPython);
    return std::strncmp(version, kBuiltForPython, n) == 0 &&
           !std::isdigit(static_cast<unsigned char>(version[n]));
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

static void pybind11_init_zmsdk(py::module_& m) {
    py::class_<Zomerlin::SDK>(m, "SDK")
        .def_static("get_version", &Zomerlin::SDK::getVersion);
}
