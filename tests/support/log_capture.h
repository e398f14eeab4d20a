// A log sink for tests: keeps every line a logger writes, with its
// level, the bare message and the line as formatted by the logger's pattern.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace zmtest {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
    std::string formatted;  // without the line end
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string text(formatted.data(), formatted.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), text});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

}  // namespace zmtest
