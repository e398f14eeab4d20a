/*
 * Fills the cpu_x86 flags from CPUID leaves 0, 1, 7 and 0x80000001 and from XCR0, then prints them
 * as a labelled table. When ZM_X86 is undefined, detect_host only resets the object and every flag
 * stays false. print reports whatever the last detect_host call found.
 */
#include "cpu_x86.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// Defined for both 32-bit and 64-bit x86 builds; everything that runs CPUID depends on it.
#define ZM_X86 1
#endif

namespace FeatureDetector {

namespace {

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Returns bit `n` of `value`, counting from 0 at the least significant end.
bool bit(uint32_t value, int n) { return (value >> n) & 1u; }

#ifdef ZM_X86
Registers cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    Registers r;
    // The subleaf goes in ECX. Leaf 7 needs it set to 0 to report its main feature flags.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// Extended control register 0: which register states the OS saves.
// REQUIRES: the processor reports OSXSAVE.
uint64_t xgetbv0() {
    // ECX 0 selects XCR0, and the result comes back as EDX:EAX.
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}
#endif

const char* yesNo(bool value) { return value ? "Yes" : "No"; }

void line(std::ostream& out, const char* label, bool value) {
    out << "    " << label;
    // Pads each label to 20 columns, so "AMD" gets 17 spaces. Labels of 20 characters or more get
    // no padding.
    for (size_t i = std::strlen(label); i < 20; ++i) out << ' ';
    out << "= " << yesNo(value) << "\n";
}

}  // namespace

// Starts from a default object, so a repeat call keeps no flags from an earlier one.
void cpu_x86::detect_host() {
    *this = cpu_x86{};
#ifdef ZM_X86
    // Reflects the build, not the processor: a 32-bit build on a 64-bit CPU reports false.
    OS_x64 = sizeof(void*) == 8;

    const Registers leaf0 = cpuid(0);
    const uint32_t maxLeaf = leaf0.eax;
    // The vendor text comes from EBX, EDX and ECX in that order: 12 characters, plus a 13th zero
    // byte that ends the string.
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    Vendor_Intel = std::strcmp(vendor, "GenuineIntel") == 0;
    Vendor_AMD = std::strcmp(vendor, "AuthenticAMD") == 0;
    // The highest extended leaf, checked before leaf 0x80000001 is queried.
    const uint32_t maxExtended = cpuid(0x80000000u).eax;

    // Leaves above `maxLeaf` are never queried, so their flags stay false.
    if (maxLeaf >= 1) {
        const Registers r = cpuid(1);
        HW_MMX = bit(r.edx, 23);
        HW_SSE = bit(r.edx, 25);
        HW_SSE2 = bit(r.edx, 26);
        HW_SSE3 = bit(r.ecx, 0);
        HW_SSSE3 = bit(r.ecx, 9);
        HW_FMA3 = bit(r.ecx, 12);
        HW_SSE41 = bit(r.ecx, 19);
        HW_SSE42 = bit(r.ecx, 20);
        HW_AES = bit(r.ecx, 25);
        HW_AVX = bit(r.ecx, 28);
        HW_RDRAND = bit(r.ecx, 30);
        // xgetbv may only run when OSXSAVE is set. Without it, OS_AVX and OS_AVX512 stay false.
        if (bit(r.ecx, 27)) {  // OSXSAVE: xgetbv is available
            const uint64_t xcr0 = xgetbv0();
            OS_AVX = (xcr0 & 0x6) == 0x6;       // SSE and AVX state
            OS_AVX512 = (xcr0 & 0xE6) == 0xE6;  // and opmask, ZMM upper halves, ZMM 16-31
        }
    }
    if (maxLeaf >= 7) {
        const Registers r = cpuid(7, 0);
        HW_BMI1 = bit(r.ebx, 3);
        HW_AVX2 = bit(r.ebx, 5);
        HW_BMI2 = bit(r.ebx, 8);
        HW_MPX = bit(r.ebx, 14);
        HW_AVX512_F = bit(r.ebx, 16);
        HW_AVX512_DQ = bit(r.ebx, 17);
        HW_ADX = bit(r.ebx, 19);
        HW_AVX512_IFMA = bit(r.ebx, 21);
        HW_AVX512_PF = bit(r.ebx, 26);
        HW_AVX512_ER = bit(r.ebx, 27);
        HW_AVX512_CD = bit(r.ebx, 28);
        HW_SHA = bit(r.ebx, 29);
        HW_AVX512_BW = bit(r.ebx, 30);
        HW_AVX512_VL = bit(r.ebx, 31);
        HW_PREFETCHWT1 = bit(r.ecx, 0);
        HW_AVX512_VBMI = bit(r.ecx, 1);
    }
    // EDX bit 29 of this leaf reports long mode, which is the hardware x64 flag.
    if (maxExtended >= 0x80000001u) {
        const Registers r = cpuid(0x80000001u);
        HW_x64 = bit(r.edx, 29);
        HW_ABM = bit(r.ecx, 5);
        HW_SSE4a = bit(r.ecx, 6);
        HW_XOP = bit(r.ecx, 11);
        HW_FMA4 = bit(r.ecx, 16);
    }
#endif
}

// Prints the flags grouped by kind; run detect_host first or every line reads No.
void cpu_x86::print(std::ostream& out) const {
    out << "CPU Vendor:\n";
    line(out, "AMD", Vendor_AMD);
    line(out, "Intel", Vendor_Intel);
    out << "\nOS Features:\n";
    line(out, "64-bit", OS_x64);
    line(out, "OS AVX", OS_AVX);
    line(out, "OS AVX512", OS_AVX512);
    out << "\nHardware Features:\n";
    line(out, "MMX", HW_MMX);
    line(out, "x64", HW_x64);
    line(out, "ABM", HW_ABM);
    line(out, "RDRAND", HW_RDRAND);
    line(out, "BMI1", HW_BMI1);
    line(out, "BMI2", HW_BMI2);
    line(out, "ADX", HW_ADX);
    line(out, "MPX", HW_MPX);
    line(out, "PREFETCHWT1", HW_PREFETCHWT1);
    out << "\nSIMD: 128-bit\n";
    line(out, "SSE", HW_SSE);
    line(out, "SSE2", HW_SSE2);
    line(out, "SSE3", HW_SSE3);
    line(out, "SSSE3", HW_SSSE3);
    line(out, "SSE4a", HW_SSE4a);
    line(out, "SSE4.1", HW_SSE41);
    line(out, "SSE4.2", HW_SSE42);
    line(out, "AES-NI", HW_AES);
    line(out, "SHA", HW_SHA);
    out << "\nSIMD: 256-bit\n";
    line(out, "AVX", HW_AVX);
    line(out, "XOP", HW_XOP);
    line(out, "FMA3", HW_FMA3);
    line(out, "FMA4", HW_FMA4);
    line(out, "AVX2", HW_AVX2);
    out << "\nSIMD: 512-bit\n";
    line(out, "AVX512-F", HW_AVX512_F);
    line(out, "AVX512-CD", HW_AVX512_CD);
    line(out, "AVX512-PF", HW_AVX512_PF);
    line(out, "AVX512-ER", HW_AVX512_ER);
    line(out, "AVX512-VL", HW_AVX512_VL);
    line(out, "AVX512-BW", HW_AVX512_BW);
    line(out, "AVX512-DQ", HW_AVX512_DQ);
    line(out, "AVX512-IFMA", HW_AVX512_IFMA);
    line(out, "AVX512-VBMI", HW_AVX512_VBMI);
    out << "\nSummary:\n";
    // Requires both the hardware flag and the OS state flag. For AVX this is the same test
    // enforceCPUCompatibility applies.
    line(out, "Safe to use AVX", HW_AVX && OS_AVX);
    line(out, "Safe to use AVX512", HW_AVX512_F && OS_AVX512);
}

}  // namespace FeatureDetector
