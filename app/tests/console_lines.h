// The console lines the program writes while a test looks, for the window tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/console.h"

namespace windowtest {

// The console lines written while it lives.
class ConsoleLines {
  public:
    ConsoleLines() {
        previous_ = console::set_sink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~ConsoleLines() { console::set_sink(previous_); }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    // Whether a line holding `part` was written.
    bool printed(const std::string& part) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    // Whether exactly `line` was written.
    bool has(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

  private:
    console::Sink previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace windowtest
