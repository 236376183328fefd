// competitor: the verdict on another workstation's wait beside a long read or write: whether it went
// on beside the action or waited for the whole of it. Never a verdict on speed: a machine kept busy by
// other work, or a sanitizer build, stretches every wait alike.
//
//   EXPECT_TRUE(testkit::went_on_beside(longest_save_s, read_s, 1.5)) << story;
#pragma once

#include "testkit/memory.h"

namespace testkit {

// How much longer every statement takes in a sanitizer build than in a plain one, at most.
inline constexpr double kSanitizerSlowdown = 10.0;

// A bound on a competitor's wait that holds in a plain build on a busy machine (`plain_s`), made
// generous enough for a sanitizer build.
inline constexpr double competitor_bound(double plain_s) {
    return sanitized ? plain_s * kSanitizerSlowdown : plain_s;
}

// Whether a competitor whose longest wait took `longest_s` went on beside an action that took
// `action_s`: a competitor that waited for the whole action waits about as long as the action, so a
// wait under half of it went on beside it, as does any wait under competitor_bound(`plain_s`) (for a
// short action, where the two cannot be told apart by their lengths).
inline bool went_on_beside(double longest_s, double action_s, double plain_s) {
    return longest_s < competitor_bound(plain_s) || longest_s < action_s / 2;
}

}  // namespace testkit
