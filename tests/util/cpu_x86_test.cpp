/*
 * Checks the x86 feature detector: the compatibility check passes on the host running the tests,
 * its flags agree with the compiler's builtin CPU probes on x86 builds, and its printed report
 * carries every section heading in a fixed order.
 */
#include "cpu_x86.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cpu_compatibility.h"

namespace {

TEST(CpuX86, ThisMachinePassesTheCheck) { EXPECT_NO_THROW(Util::x86::enforceCPUCompatibility()); }

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuX86, AgreesWithTheCompilersProbe) {
    FeatureDetector::cpu_x86 cpu;
    cpu.detect_host();
    // Initialises the data that the __builtin_cpu probes read, before any of them is called.
    __builtin_cpu_init();
    struct Case {
        const char* name;
        bool ours, compilers;
    };
    // The builtin's avx and avx2 are compared with the hardware bit and the OS flag together, as
    // the labels mark them as usable.
    for (const Case& c : {Case{"mmx", cpu.HW_MMX, bool(__builtin_cpu_supports("mmx"))},
                          Case{"sse2", cpu.HW_SSE2, bool(__builtin_cpu_supports("sse2"))},
                          Case{"ssse3", cpu.HW_SSSE3, bool(__builtin_cpu_supports("ssse3"))},
                          Case{"sse4.2", cpu.HW_SSE42, bool(__builtin_cpu_supports("sse4.2"))},
                          Case{"avx (usable)", cpu.HW_AVX && cpu.OS_AVX, bool(__builtin_cpu_supports("avx"))},
                          Case{"avx2 (usable)", cpu.HW_AVX2 && cpu.OS_AVX, bool(__builtin_cpu_supports("avx2"))},
                          Case{"bmi2", cpu.HW_BMI2, bool(__builtin_cpu_supports("bmi2"))},
                          Case{"intel", cpu.Vendor_Intel, bool(__builtin_cpu_is("intel"))},
                          Case{"amd", cpu.Vendor_AMD, bool(__builtin_cpu_is("amd"))}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ours, c.compilers);
    }
}
#endif

TEST(CpuX86, ReportHasEveryHeadingInOrder) {
    FeatureDetector::cpu_x86 cpu;
    cpu.detect_host();
    std::ostringstream report;
    cpu.print(report);
    const std::string text = report.str();
    size_t at = 0;
    for (const char* heading : {"CPU Vendor:", "OS Features:", "Hardware Features:", "SIMD: 128-bit",
                                "SIMD: 256-bit", "SIMD: 512-bit", "Summary:"}) {
        SCOPED_TRACE(heading);
        const size_t found = text.find(heading, at);
        ASSERT_NE(found, std::string::npos);
        // Each search starts where the previous heading was found, so the headings must appear in
        // this order.
        at = found;
    }
    EXPECT_NE(text.find("Safe to use AVX"), std::string::npos);
    // Only some "= Yes" or "= No" entry is required, chosen by the SSE2 flag.
    EXPECT_NE(text.find(cpu.HW_SSE2 ? "= Yes" : "= No"), std::string::npos);
}

}  // namespace
