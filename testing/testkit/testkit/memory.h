// testkit memory: resident memory of this process or of a child, read from /proc, for tests that
// bound what hostile input may cost.
//
//   testkit::reset_peak_memory();                 // the peak starts again from the current size
//   long grown = testkit::memory_kib("VmHWM") - before;
//   if (!testkit::sanitized) EXPECT_LT(grown, bound);   // sanitizers hold memory of their own
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace testkit {

// True in a build with sanitizers (scripts/sanitize.sh defines QUORVEL_SANITIZER): their shadow
// memory and the freed blocks they hold back count in what a process holds, so a bound on the
// memory that hostile input may cost does not hold there.
#ifdef QUORVEL_SANITIZER
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// A "Vm…" line of /proc/PID/status (VmRSS now, VmHWM the peak) in KiB; -1 when it cannot be read.
inline long memory_kib(const std::string& field, pid_t pid = 0) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Lets this process's peak (VmHWM) start again from its current size. False where the system cannot.
inline bool reset_peak_memory(pid_t pid = 0) {
    std::ofstream out(pid ? "/proc/" + std::to_string(pid) + "/clear_refs"
                          : std::string("/proc/self/clear_refs"));
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace testkit
