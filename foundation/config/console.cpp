/*
 * Builds each line before taking the one mutex that guards both the output and the sink's
 * replacement.
 */
#include "config/console.h"

#include <iostream>
#include <mutex>

namespace console {
namespace {

// Built on first use, so static initialisers elsewhere can already write lines.
std::mutex& guard() {
    static std::mutex m;
    return m;
}

Sink& current() {
    static Sink sink;
    return sink;
}

}  // namespace

void line(std::string_view prefix, std::string_view text) {
    std::string whole;
    whole.reserve(prefix.size() + text.size() + 1);
    whole.append(prefix).append(text);
    std::lock_guard lock(guard());
    try {
        if (current()) {
            // Runs with the mutex held, so a sink must not call line or set_sink itself.
            current()(whole);
            return;
        }
        whole += '\n';
        std::cout << whole << std::flush;
    } catch (...) {
    }
}

Sink set_sink(Sink sink) {
    std::lock_guard lock(guard());
    Sink before = std::move(current());
    current() = std::move(sink);
    return before;
}

}  // namespace console
