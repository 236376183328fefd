// console: the one way the program writes its console lines (start-up steps, backups, migrations,
// errors that have no window to go to). Each line is a prefix and a text, written whole with its
// newline and flushed, so lines from several threads never mix.
//
// Lines go to standard output unless a test has installed its own sink. Never throws: a sink that
// throws loses its line. Safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace console {

// Writes `prefix` followed by `text` as one line.
void line(std::string_view prefix, std::string_view text);
// Writes `text` as one line.
inline void line(std::string_view text) { line({}, text); }

// Where the lines go: called with each line, without its newline, one call at a time. An empty
// sink restores standard output. Returns the sink that was installed before.
using Sink = std::function<void(const std::string& line)>;
Sink set_sink(Sink sink);

}  // namespace console
