// The main() of every benchmark program: records what the figures depend on
// (processor, threads, build type, OpenCV) in the benchmark context, warns
// when assertions are enabled, then runs the registered benchmarks.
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("cpu_model", cpuModel());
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
