// A loaded collection of 1,000,000 packed FULL faceprints: its resident
// memory against the data it must hold, and the matcher's load from SQLite
// against a raw SELECT into plain arrays (the floor of a load that keeps what
// it reads) and a raw SELECT that keeps nothing. Each side runs in a fresh process
// (zm_collection_load_probe, spawned per run), as a user's first load does:
// a process that loaded before would hand the next load pages it already
// touched, and a freed heap that is not given back would hide the peak.
//   BM_LoadFreshProcesses    CppMatcher::loadCollection against the raw
//                            SELECT into arrays and the bare SELECT, the
//                            order of the three turning from run to run
//   BM_MemoryOnlyFreshProcess  the same rows enrolled into a memory-only
//                            collection
// The data a collection must hold is, per faceprint, its search row as the
// arena lays it out (FaceprintArena's three staged rows: 520 bytes for the
// 500-byte vector), its 36-byte UUID and its identity's bytes. Counters
// (MB are 2^20 bytes): *_ms, ratio (matcher / raw arrays), ratio_scan
// (matcher / bare SELECT), rss_MB (the whole
// process after the load), load_MB (rss after minus rss before the load),
// hwm_MB (the process's peak), data_MB, load_per_data and rss_per_data,
// minflt / majflt (page faults during the call), allocs (malloc-family calls
// during the call; the arena's large regions are mapped directly, not
// counted). The million-row file (~600 MB in the temporary directory) is
// written once per process by the probe, which leaves it in the page cache.
//   zm_collection_load_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "faceprint_arena.h"
#include "test_paths.h"

extern char** environ;

namespace {

constexpr std::size_t kRows = 1000000;
constexpr double kMiB = 1024.0 * 1024.0;

std::string identityOf(std::size_t row) { return "person" + std::to_string(row / 4); }

// Bytes of data a collection of the bench's rows must hold (see the top).
double dataBytes(std::size_t rows) {
    std::size_t searchRow = 0;
    for (const auto& part : Zomerlin::FaceprintArena::kStagedParts) searchRow += part.rowValues * 2;
    std::size_t identities = 0;
    for (std::size_t r = 0; r < rows; ++r) identities += identityOf(r).size();
    return static_cast<double>(rows * (searchRow + 36) + identities);
}

// The figures one probe run printed (name=value).
using Figures = std::map<std::string, double>;

Figures runProbe(const std::vector<std::string>& args) {
    std::vector<std::string> all = {ZM_COLLECTION_LOAD_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("probe failed: " + all[1] + " (" + text + ")");
    Figures figures;
    std::istringstream fields(text);
    for (std::string field; fields >> field;) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) figures[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
    }
    if (figures["rows"] != static_cast<double>(kRows)) throw std::runtime_error("probe gave no figures: " + text);
    return figures;
}

// The million-row file, made once per process by the probe.
const std::string& millionRowFile() {
    static zmtest::TempDir dir;
    static const std::string file = [] {
        const std::string path = (dir / "million.db").string();
        runProbe({"make", path, std::to_string(kRows)});
        return path;
    }();
    return file;
}

// The memory and fault counters of one run, prefixed.
void addRunCounters(benchmark::State& state, const std::string& prefix, const Figures& f) {
    const double data = dataBytes(kRows);
    state.counters[prefix + "rss_MB"] = f.at("rss_kb") / 1024.0;
    state.counters[prefix + "load_MB"] = (f.at("rss_kb") - f.at("base_rss_kb")) / 1024.0;
    state.counters[prefix + "hwm_MB"] = f.at("hwm_kb") / 1024.0;
    state.counters[prefix + "load_per_data"] = (f.at("rss_kb") - f.at("base_rss_kb")) * 1024.0 / data;
    state.counters[prefix + "rss_per_data"] = f.at("rss_kb") * 1024.0 / data;
    state.counters[prefix + "minflt"] = f.at("minflt");
    state.counters[prefix + "majflt"] = f.at("majflt");
    state.counters[prefix + "allocs"] = f.at("allocs");
}

void BM_LoadFreshProcesses(benchmark::State& state) {
    const std::string& file = millionRowFile();
    runProbe({"sqlite", file});  // warm-up: the library's own files
    double matcherMs = 0, rawMs = 0, scanMs = 0;
    Figures matcher, raw;
    int run = 0;
    for (auto _ : state) {
        // The order of the sides turns, so that drift hits each alike.
        for (int side = 0; side < 3; ++side) {
            switch ((run + side) % 3) {
                case 0:
                    matcher = runProbe({"sqlite", file});
                    matcherMs += matcher.at("ms");
                    break;
                case 1:
                    raw = runProbe({"raw", file});
                    rawMs += raw.at("ms");
                    break;
                default:
                    scanMs += runProbe({"scan", file}).at("ms");
            }
        }
        ++run;
        state.SetIterationTime(matcher.at("ms") / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["matcher_ms"] = matcherMs / n;
    state.counters["raw_arrays_ms"] = rawMs / n;
    state.counters["raw_scan_ms"] = scanMs / n;
    state.counters["ratio"] = matcherMs / rawMs;
    state.counters["ratio_scan"] = matcherMs / scanMs;
    state.counters["data_MB"] = dataBytes(kRows) / kMiB;
    addRunCounters(state, "", matcher);
    addRunCounters(state, "raw_", raw);
}
BENCHMARK(BM_LoadFreshProcesses)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MemoryOnlyFreshProcess(benchmark::State& state) {
    Figures run;
    for (auto _ : state) {
        run = runProbe({"memory", std::to_string(kRows)});
        state.SetIterationTime(run.at("ms") / 1000.0);
    }
    state.counters["enrol_ms"] = run.at("ms");
    state.counters["data_MB"] = dataBytes(kRows) / kMiB;
    addRunCounters(state, "", run);
}
BENCHMARK(BM_MemoryOnlyFreshProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
