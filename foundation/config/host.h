// host: what this computer tells of its processes, its clock and where a file lies, for the parts
// that judge leftovers of killed processes, time connections and choose how a store keeps its log.
#pragma once

#include <cstdint>
#include <string>

namespace config {

// Milliseconds of the monotonic clock: for intervals within this process only.
std::int64_t steady_ms();

// Whether the process `pid`, not this one, has ended. A pid of 0 or less is never gone; a pid that
// another computer wrote cannot be told (check on_shared_file_system first).
bool process_gone(long pid);

// Whether `path` (or its folder, for a file not made yet) lies on a file system of other computers
// or one served by a user program (FUSE): their locks and shared memory cannot be relied on, and the
// processes that wrote there may be another computer's.
bool on_shared_file_system(const std::string& path);

}  // namespace config
