/*
 * Refuses to run unless the processor reports AVX and the operating system saves AVX register
 * state. If either is missing it throws std::runtime_error.
 */
#include "cpu_compatibility.h"

#include <stdexcept>

#include "cpu_x86.h"

namespace Util {
namespace x86 {

void enforceCPUCompatibility() {
    FeatureDetector::cpu_x86 features;
    features.detect_host();
    if (!features.HW_AVX || !features.OS_AVX) {
        throw std::runtime_error("Error: AVX CPU support is required for Zomerlin SDK.");
    }
}

}  // namespace x86
}  // namespace Util
