// SDK construction: refusals (GPU flags, a NUL in the models path), thread count,
// logger and log level, the recognition model notice and warnings.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <spdlog/spdlog.h>

#include "log_capture.h"
#include "model_loader.h"
#include "model_names.h"
#include "scoped_env.h"
#include "sdk_impl.h"
#include "test_paths.h"
#include "zm_sdk.h"

namespace Zomerlin {
namespace {

using zmtest::CaptureSink;
using zmtest::LogLine;
using zmtest::ScopedEnv;

// The name every SDK's logger carries; the tests compare it with each logger's name and look it up
// in spdlog's registry to show that no logger is registered under it.
const std::string kLoggerName = "Zomerlin_SDK_v0.33.13848";

// Each test gets OMP_NUM_THREADS and ZM_LOG_LEVEL unset, so construction takes its defaults. It
// also gets an empty temporary models directory, in which no recognition model file can be found,
// and a capturing sink.
class SdkConstruction : public ::testing::Test {
protected:
    // Unset for the test so the thread count comes from the CPUs available; a test that needs a
    // value sets it again in a narrower ScopedEnv.
    ScopedEnv threads_{"OMP_NUM_THREADS", std::nullopt};
    // Unset so each logger starts at its default level, info, as the unset case of
    // LogLevelComesFromZmLogLevelExactly expects.
    ScopedEnv level_{"ZM_LOG_LEVEL", std::nullopt};
    zmtest::TempDir models_;
    // Shared with an SDK only when a test passes {sink_} to it; a test that needs separate sinks
    // makes its own.
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();

    // Builds options with the given recognition model and the empty temporary directory as models
    // path; every other field keeps its default, so no module is created at construction.
    ConfigurationOptions options(FacialRecognitionModel model) {
        ConfigurationOptions o;
        o.fr_model = model;
        o.models_path = models_.path().string();
        return o;
    }
};

// The logger's name is "Zomerlin_SDK_v" followed by exactly this string.
TEST(SdkVersion, IsPrefixDotBuildNumber) { EXPECT_EQ(SDK::getVersion(), "0.33.13848"); }

// ------------------------------------------------------------ refusals

// Options the SDK refuses before it logs or sets anything.
TEST_F(SdkConstruction, RefusesGpuFlagsAndANulInTheModelsPathBeforeWritingAnything) {
    // Both texts are compared in full with what() of the runtime_error the constructor throws.
    const char* const kGpu =
        "SDK has not been built with GPU support. Please download the GPU enabled SDK, or disable the GPU flag";
    const char* const kNul = "The models path must not contain a NUL character";
    // The build's model files before the NUL: every model would open the
    // file named up to it.
    const std::string models = zmtest::modelsDir().string();
    // A one-character string holding NUL; concatenated with std::string it stays in the path,
    // where a character literal pointer would end the string there.
    const std::string nul(1, '\0');
    // Returns a change that sets the models path and whether the object detector is asked for;
    // with true, construction would create a module under that path, so the NUL must be refused
    // before anything opens a file.
    const auto modelsPath = [](std::string path, bool objectDetector) {
        return [path, objectDetector](ConfigurationOptions& o) {
            o.models_path = path;
            o.initialize_module.object_detector = objectDetector;  // created at construction
        };
    };
    // A named change to the default options and the exact message its refusal must carry.
    struct Case {
        const char* name;
        std::function<void(ConfigurationOptions&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"GPU face_detector", [](ConfigurationOptions& o) { o.enable_GPU.face_detector = true; }, kGpu},
        {"GPU face_recognizer", [](ConfigurationOptions& o) { o.enable_GPU.face_recognizer = true; }, kGpu},
        {"GPU both",
         [](ConfigurationOptions& o) { o.enable_GPU.face_detector = o.enable_GPU.face_recognizer = true; }, kGpu},
        {"NUL at the end of the models path", modelsPath(models + nul, false), kNul},
        {"blink model file, NUL, directory",
         modelsPath(models + "/blink_detector_v1.zomerlin.enc" + nul + "/x", true), kNul},
        {"NUL first in the models path", modelsPath(nul + models, true), kNul},
    };
    // Each case starts from LITE options, which on success log a warning to standard output; an
    // empty capture therefore proves the refusal comes before any log line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationOptions o = options(FacialRecognitionModel::LITE);  // LITE would warn
        c.change(o);
        // The public SDK writes its lines to standard output, as
        // PublicSdkWritesItsLinesToStandardOutput shows, so this capture sees anything it logs.
        testing::internal::CaptureStdout();
        try {
            SDK sdk(o);
            // Reached only if no exception was thrown; it records a failure and the loop goes on
            // to the next case.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Checked whether the constructor threw or not.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// ------------------------------------------------------------ thread count

TEST(ChooseThreadCount, ReadsAFormattedUnsignedBelowTheAvailableCount) {
    struct Case {
        const char* value;  // null: unset
        unsigned hardware;  // CPUs the process may use
        unsigned expected;
    };
    // Unset, empty, "0", "-1", "abc" and a value too large for unsigned all fall back to the CPU
    // count. A value at or above it is cut to it, so "16" on 8 gives 8. Leading digits are read,
    // so "3x" and " 3" give 3. With 0 CPUs the result is 1, even for "4".
    const Case cases[] = {
        {nullptr, 8, 8}, {"2", 8, 2},    {"", 8, 8},    {"8", 8, 8},   {"16", 8, 8},  {"0", 8, 8},
        {"-1", 8, 8},    {"abc", 8, 8},  {"3x", 8, 3},  {" 3", 8, 3},  {"7", 8, 7},   {"99999999999999999999", 8, 8},
        {nullptr, 0, 1}, {"4", 0, 1},    {"1", 1, 1},   {nullptr, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("OMP_NUM_THREADS=") + (c.value ? "\"" + std::string(c.value) + "\"" : "unset") +
                     ", CPUs " + std::to_string(c.hardware));
        EXPECT_EQ(chooseThreadCount(c.value, c.hardware), c.expected);
    }
}

TEST(CpuLimits, CgroupQuotasInWholeCpusRoundedUp) {
    struct Case {
        const char* label;
        const char* cpuMax;  // cgroup v2
        const char* quota;   // cgroup v1
        const char* period;
        unsigned expected;
    };
    // The whole-CPU count is the quota divided by the period, rounded up: 150000 / 100000 = 1.5
    // gives 2, 10000 / 100000 gives 1, 200000 / 50000 gives 4. The result 0 means no limit: "max",
    // a quota of -1, empty text, text that is not numbers, or a zero period.
    const Case cases[] = {
        {"no limit", "max 100000\n", "-1\n", "100000\n", 0},
        {"one CPU", "100000 100000\n", "100000\n", "100000\n", 1},
        {"one and a half", "150000 100000\n", "150000\n", "100000\n", 2},
        {"a tenth", "10000 100000\n", "10000\n", "100000\n", 1},
        {"four, another period", "200000 50000\n", "200000\n", "50000\n", 4},
        {"empty (no such file)", "", "", "", 0},
        {"not numbers", "lots often", "lots", "often", 0},
        {"zero period", "100000 0", "100000", "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cgroup v2 cpu.max form and the v1 quota-and-period form must give the same number
        // for each case.
        EXPECT_EQ(cpuLimitFromCpuMax(c.cpuMax), c.expected);
        EXPECT_EQ(cpuLimitFromCfs(c.quota, c.period), c.expected);
    }
}

// A process limited to fewer CPUs than the machine has (taskset, a
// container's CPU set) gets as many threads as it may use, not one per
// hardware thread: more make the image library's thread pool warn on
// standard error at every start.
TEST_F(SdkConstruction, ThreadCountFollowsTheAffinityMask) {
    // The process's full mask, put back at the end of each round so later rounds and tests see
    // every CPU.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    // Collects the ids of the CPUs the mask holds, so the narrowed masks use CPUs the process may
    // really run on.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    // The count before any narrowing; the expectation is capped by it for when this count is
    // already below the mask size.
    const unsigned unrestricted = availableCpuCount();
    for (std::size_t allowed : {std::size_t{1}, std::size_t{2}}) {
        // Skips mask sizes the process cannot have, so with one usable CPU only the one-CPU round
        // runs.
        if (allowed > cpus.size()) continue;
        SCOPED_TRACE(std::to_string(allowed) + " CPU(s) in the mask");
        cpu_set_t some;
        CPU_ZERO(&some);
        // Keeps only the first `allowed` CPUs of the original mask.
        for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        const unsigned expected = std::min(static_cast<unsigned>(allowed), unrestricted);
        EXPECT_EQ(availableCpuCount(), expected);
        // Constructed after narrowing, it must take the narrowed count and hand the same number to
        // the image library's thread pool.
        SDK::Impl sdk(options(FacialRecognitionModel::LITE));
        EXPECT_EQ(sdk.numThreads, expected);
        EXPECT_EQ(cv::getNumThreads(), static_cast<int>(expected));
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    }
}

// The same rules as chooseThreadCount, but read from the environment during construction and
// measured against this machine's count h.
TEST_F(SdkConstruction, ThreadCountFollowsOmpNumThreadsRelativeToTheMachine) {
    const unsigned h = availableCpuCount();
    struct Case {
        std::optional<std::string> value;
        unsigned expected;
    };
    std::vector<Case> cases = {
        {std::nullopt, h},       {std::string(""), h},  {std::to_string(h), h}, {std::to_string(h + 1), h},
        {std::to_string(2 * h), h}, {std::string("0"), h}, {std::string("-1"), h}, {std::string("abc"), h},
    };
    // A value below the machine's count exists only when h > 1; with h = 4 these cases are "1",
    // "3", " 3" and "3x", expecting 1, 3, 3 and 3.
    if (h > 1) {
        cases.push_back({std::string("1"), 1});
        cases.push_back({std::to_string(h - 1), h - 1});
        cases.push_back({" " + std::to_string(h - 1), h - 1});
        cases.push_back({std::to_string(h - 1) + "x", h - 1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("OMP_NUM_THREADS=" + (c.value ? "\"" + *c.value + "\"" : std::string("unset")) + ", machine " +
                     std::to_string(h));
        // Sets the variable for this case's SDK only; the next case sets its own value.
        ScopedEnv env("OMP_NUM_THREADS", c.value);
        SDK::Impl sdk(options(FacialRecognitionModel::LITE));
        EXPECT_EQ(sdk.numThreads, c.expected);
        // The image library's process-wide thread count follows the SDK's count.
        EXPECT_EQ(cv::getNumThreads(), static_cast<int>(c.expected));
    }
}

// ------------------------------------------------------------ logger

TEST(OpenCvLogLevel, TheQuieterOfOursAndItsOwn) {
    using cv::utils::logging::LogLevel;
    struct Case {
        spdlog::level::level_enum ours;
        LogLevel own;
        LogLevel expected;
    };
    // Ours maps off to silent, critical to fatal, err to error, warn to warning, and debug and
    // trace to debug; the result is the quieter of that and the library's own level. So debug over
    // info gives info, trace over warning gives warning, debug over verbose gives debug, and info
    // over silent stays silent.
    const Case cases[] = {
        {spdlog::level::off, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_SILENT},
        {spdlog::level::critical, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_FATAL},
        {spdlog::level::err, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_ERROR},
        {spdlog::level::warn, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_WARNING},
        {spdlog::level::info, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_INFO},
        {spdlog::level::debug, LogLevel::LOG_LEVEL_INFO, LogLevel::LOG_LEVEL_INFO},
        {spdlog::level::trace, LogLevel::LOG_LEVEL_WARNING, LogLevel::LOG_LEVEL_WARNING},
        {spdlog::level::debug, LogLevel::LOG_LEVEL_VERBOSE, LogLevel::LOG_LEVEL_DEBUG},
        {spdlog::level::info, LogLevel::LOG_LEVEL_SILENT, LogLevel::LOG_LEVEL_SILENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(spdlog::level::to_string_view(c.ours).data()) + " over " +
                     std::to_string(static_cast<int>(c.own)));
        EXPECT_EQ(openCvLogLevel(c.ours, c.own), c.expected);
    }
}

// ZM_LOG_LEVEL=OFF silences the image library too: an unreadable file is
// FILE_READ_FAIL and nothing on standard error.
TEST_F(SdkConstruction, LogLevelOffQuietsTheImageLibrary) {
    {
        // Scoped so that this SDK and the variable are gone before the second SDK is built.
        ScopedEnv off("ZM_LOG_LEVEL", std::string("OFF"));
        SDK::Impl sdk(options(FacialRecognitionModel::LITE));
        // Construction has set the image library's process-wide level to silent.
        EXPECT_EQ(cv::utils::logging::getLogLevel(), cv::utils::logging::LogLevel::LOG_LEVEL_SILENT);
        testing::internal::CaptureStderr();
        // An unreadable file would normally make the image library warn on standard error; here it
        // only returns FILE_READ_FAIL.
        EXPECT_EQ(sdk.setImage(std::string("/nonexistent/photo.jpg")), ErrorCode::FILE_READ_FAIL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A later SDK at the default level lets the image library warn again.
    SDK::Impl sdk(options(FacialRecognitionModel::LITE));
    // OpenCV's levels grow with verbosity, so at least WARNING means warnings show again once a
    // later SDK is built at the default level.
    EXPECT_GE(cv::utils::logging::getLogLevel(), cv::utils::logging::LogLevel::LOG_LEVEL_WARNING);
}

TEST_F(SdkConstruction, LogLevelComesFromZmLogLevelExactly) {
    struct Case {
        std::optional<std::string> value;
        spdlog::level::level_enum level;
    };
    // Only the exact upper-case names are recognised; "debug", "", "WARNING" and " DEBUG" all fall
    // back to info.
    const Case cases[] = {
        {std::nullopt, spdlog::level::info}, {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug},
        {"INFO", spdlog::level::info},       {"WARN", spdlog::level::warn},   {"ERROR", spdlog::level::err},
        {"OFF", spdlog::level::off},         {"debug", spdlog::level::info},  {"", spdlog::level::info},
        {"WARNING", spdlog::level::info},    {" DEBUG", spdlog::level::info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ZM_LOG_LEVEL=" + c.value.value_or("(unset)"));
        ScopedEnv env("ZM_LOG_LEVEL", c.value);
        auto sink = std::make_shared<CaptureSink>();
        // The second argument lists the sinks the SDK's logger writes to.
        SDK::Impl sdk(options(FacialRecognitionModel::LITE), {sink});
        EXPECT_EQ(sdk.logger->level(), c.level);
        sdk.logger->debug("a debug line");
        const std::vector<LogLine> lines = sink->lines();
        // The debug line must be the last line written, after whatever construction logged.
        const bool debugWritten = !lines.empty() && lines.back().message == "a debug line";
        // spdlog orders its levels trace < debug < info, so only TRACE and DEBUG let the line
        // through.
        EXPECT_EQ(debugWritten, c.level <= spdlog::level::debug);
    }
}

TEST_F(SdkConstruction, EachSdkHasItsOwnUnregisteredLoggerWithTheDefaultPattern) {
    auto sinkA = std::make_shared<CaptureSink>();
    auto sinkB = std::make_shared<CaptureSink>();
    SDK::Impl a(options(FacialRecognitionModel::LITE), {sinkA});
    SDK::Impl b(options(FacialRecognitionModel::LITE), {sinkB});
    // Two SDKs get two logger objects, though both carry the same name.
    EXPECT_NE(a.logger, b.logger);
    EXPECT_EQ(a.logger->name(), kLoggerName);
    EXPECT_EQ(b.logger->name(), kLoggerName);
    // The loggers are not in spdlog's global registry, so a second SDK with the same name neither
    // clashes with the first nor replaces it.
    EXPECT_EQ(spdlog::get(kLoggerName), nullptr);
    // A flush level of off means the logger never flushes on its own after a line.
    EXPECT_EQ(a.logger->flush_level(), spdlog::level::off);

    a.logger->info("only a");
    EXPECT_EQ(sinkA->lines().back().message, "only a");
    // b's sink is not empty, since it holds b's LITE warning, but its last line is not a's.
    EXPECT_NE(sinkB->lines().back().message, "only a");
    // "%+": [date time.ms] [name] [level] message
    EXPECT_TRUE(std::regex_match(sinkA->lines().back().formatted,
                                 std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[Zomerlin_SDK_v0\.33\.13848\] \[info\] only a)")))
        << sinkA->lines().back().formatted;
}

TEST_F(SdkConstruction, PublicSdkWritesItsLinesToStandardOutput) {
    testing::internal::CaptureStdout();
    { SDK sdk(options(FacialRecognitionModel::LITE)); }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Zomerlin_SDK_v0.33.13848] [warning] You have initialized the SDK with the LITE face "
                       "recognition model configuration option."),
              std::string::npos)
        << out;
}

// ------------------------------------------------------------ notice and warnings

// The notice keeps its text (it names a download script this project does
// not have) and is followed by a line saying what this build offers.
TEST_F(SdkConstruction, RecognitionModelNoticeThenWarning) {
    // The text shared by every model warning; only the model's label in front of it changes.
    const std::string advice =
        " face recognition model configuration option. Be advised that this is not the most accurate Zomerlin "
        "face recognition model, which is currently ZMV5.";
    // The expected warning for a model label; the empty third field is the formatted text, which
    // this test does not compare.
    const auto warning = [&](const std::string& name) {
        return LogLine{spdlog::level::warn, "You have initialized the SDK with the " + name + advice, ""};
    };
    struct Case {
        const char* name;
        FacialRecognitionModel model;
        const char* file;    // placed in models_path first, or null
        const char* script;  // the notice's download script, or null: no notice
        const char* missing;  // the model file the notice is about
        std::vector<LogLine> warnings;
    };
    // ZMV5 never warns, while FULL, LITE_V2 and LITE always do. The two-line notice comes only
    // when the chosen model's file is absent from the models path, and LITE needs no file. A ZMV4
    // file in a ZMV5 directory still gets the ZMV5 notice.
    const Case cases[] = {
        {"ZMV5 missing", FacialRecognitionModel::ZMV5, nullptr, "download_face_recognition_zmv5_cpu.sh",
         ZMV5_MODEL_NAME, {}},
        {"ZMV5 present", FacialRecognitionModel::ZMV5, "face_recognition_cpu_v5.zomerlin.enc", nullptr, nullptr, {}},
        {"FULL missing", FacialRecognitionModel::FULL, nullptr, "download_face_recognition_zmv4_cpu.sh",
         ZMV4_MODEL_NAME, {warning("FULL (ZMV4)")}},
        {"FULL present", FacialRecognitionModel::FULL, "face_recognition_cpu_v4.zomerlin.enc", nullptr, nullptr,
         {warning("FULL (ZMV4)")}},
        {"LITE_V2 missing", FacialRecognitionModel::LITE_V2, nullptr, "download_face_recognition_lite_v2_cpu.sh",
         LITE_V2_MODEL_NAME, {warning("LITE_V2")}},
        {"LITE_V2 present", FacialRecognitionModel::LITE_V2, "face_recognition_cpu_lite_v2.zomerlin.enc", nullptr,
         nullptr, {warning("LITE_V2")}},
        {"LITE has no file", FacialRecognitionModel::LITE, nullptr, nullptr, nullptr, {warning("LITE")}},
        {"ZMV5 file of another model", FacialRecognitionModel::ZMV5, "face_recognition_cpu_v4.zomerlin.enc",
         "download_face_recognition_zmv5_cpu.sh", ZMV5_MODEL_NAME, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so a file written for one case is not found by the next.
        zmtest::TempDir models;
        // An empty file is enough: construction only looks for a file by that name.
        if (c.file) zmtest::writeFile(models / c.file, "");
        ConfigurationOptions o;
        o.fr_model = c.model;
        o.models_path = models.path().string();
        std::vector<LogLine> expected;
        // The notice is two info lines, the script line and then modelFileAdvice for the directory
        // and the missing file, and both come before any warning.
        if (c.script) {
            expected.push_back({spdlog::level::info,
                                "You will need to run " + std::string(c.script) +
                                    " before you can use the face recognition functions.",
                                ""});
            expected.push_back({spdlog::level::info, modelFileAdvice(o.models_path, c.missing), ""});
        }
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        auto sink = std::make_shared<CaptureSink>();
        SDK::Impl sdk(o, {sink});
        const std::vector<LogLine> lines = sink->lines();
        // Construction logs exactly these lines and nothing else, in this order.
        ASSERT_EQ(lines.size(), expected.size());
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].level, expected[i].level) << "line " << i;
            EXPECT_EQ(lines[i].message, expected[i].message) << "line " << i;
        }
    }
}

// A models path that does not exist is treated like one lacking the file: construction does not
// throw and logs the two info lines of the notice.
TEST_F(SdkConstruction, NoticeIsLoggedForAModelsPathThatDoesNotExist) {
    ConfigurationOptions o = options(FacialRecognitionModel::ZMV5);
    o.models_path = (models_ / "no" / "such" / "dir").string();
    SDK::Impl sdk(o, {sink_});
    ASSERT_EQ(sink_->lines().size(), 2u);
    EXPECT_EQ(sink_->lines()[0].level, spdlog::level::info);
    EXPECT_EQ(sink_->lines()[1].level, spdlog::level::info);
}

// Without initialize_module set, construction creates no face detector and the image starts empty.
TEST_F(SdkConstruction, ModulesStartEmptyWithoutInitializeModule) {
    SDK::Impl sdk(options(FacialRecognitionModel::LITE));
    EXPECT_EQ(sdk.faceDetector, nullptr);
    EXPECT_TRUE(sdk.image.empty());
}

}  // namespace
}  // namespace Zomerlin
