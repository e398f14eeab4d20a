// The main() of every benchmark program: records what the figures depend on
// (processor, its vector instruction sets, transparent huge pages, threads,
// build type, OpenCV) in the benchmark context, warns when assertions are
// enabled, then runs the registered benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

namespace {

std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// The processor's vector instruction sets that the kernels choose between.
std::string instructionSets() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    std::string sets;
    auto add = [&sets](bool present, const char* name) {
        if (present) sets += (sets.empty() ? "" : " ") + std::string(name);
    };
    add(__builtin_cpu_supports("avx2"), "avx2");
    add(__builtin_cpu_supports("fma"), "fma");
    add(__builtin_cpu_supports("avx512f"), "avx512f");
    add(__builtin_cpu_supports("avx512bw"), "avx512bw");
    add(__builtin_cpu_supports("avx512vnni"), "avx512vnni");
    return sets.empty() ? "none" : sets;
#else
    return "not x86";
#endif
}

// The transparent huge page mode ("always [madvise] never": the bracketed
// one is in force).
std::string transparentHugePages() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(mode, line) ? line : "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("cpu_model", cpuModel());
    benchmark::AddCustomContext("instruction_sets", instructionSets());
    benchmark::AddCustomContext("transparent_huge_pages", transparentHugePages());
    benchmark::AddCustomContext("hardware_threads", std::to_string(std::thread::hardware_concurrency()));
    benchmark::AddCustomContext("build_type", ZM_BUILD_TYPE);
    benchmark::AddCustomContext("opencv", CV_VERSION);
#ifndef NDEBUG
    std::fprintf(stderr, "warning: assertions are enabled; timings are not representative\n");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
