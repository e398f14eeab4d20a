// The processor check of the library.
#pragma once

namespace Util {
namespace x86 {

// Throws std::runtime_error "Error: AVX CPU support is required for Zomerlin
// SDK." unless the processor reports AVX and the operating system saves its
// state (without the latter AVX instructions fault).
void enforceCPUCompatibility();

}  // namespace x86
}  // namespace Util
