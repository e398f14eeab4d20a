// What the x86 processor and the operating system support, read with cpuid
// and xgetbv. On other processors every flag stays false.
#pragma once

#include <iostream>

namespace FeatureDetector {

struct cpu_x86 {
    // Vendor
    bool Vendor_AMD = false;
    bool Vendor_Intel = false;

    // Operating system: saves the AVX (YMM) and AVX-512 (opmask, ZMM) state.
    bool OS_x64 = false;
    bool OS_AVX = false;
    bool OS_AVX512 = false;

    // Hardware
    bool HW_MMX = false;
    bool HW_x64 = false;
    bool HW_ABM = false;
    bool HW_RDRAND = false;
    bool HW_BMI1 = false;
    bool HW_BMI2 = false;
    bool HW_ADX = false;
    bool HW_MPX = false;
    bool HW_PREFETCHWT1 = false;

    // SIMD: 128-bit
    bool HW_SSE = false;
    bool HW_SSE2 = false;
    bool HW_SSE3 = false;
    bool HW_SSSE3 = false;
    bool HW_SSE41 = false;
    bool HW_SSE42 = false;
    bool HW_SSE4a = false;
    bool HW_AES = false;
    bool HW_SHA = false;

    // SIMD: 256-bit
    bool HW_AVX = false;
    bool HW_XOP = false;
    bool HW_FMA3 = false;
    bool HW_FMA4 = false;
    bool HW_AVX2 = false;

    // SIMD: 512-bit
    bool HW_AVX512_F = false;
    bool HW_AVX512_CD = false;
    bool HW_AVX512_PF = false;
    bool HW_AVX512_ER = false;
    bool HW_AVX512_VL = false;
    bool HW_AVX512_BW = false;
    bool HW_AVX512_DQ = false;
    bool HW_AVX512_IFMA = false;
    bool HW_AVX512_VBMI = false;

    // Fills every flag from the processor this runs on.
    void detect_host();

    // The report: "Yes"/"No" per flag under the headings "CPU Vendor:",
    // "OS Features:", "Hardware Features:", "SIMD: 128-bit", "SIMD: 256-bit",
    // "SIMD: 512-bit" and "Summary:".
    void print(std::ostream& out = std::cout) const;
};

}  // namespace FeatureDetector
