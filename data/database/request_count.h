#pragma once

#include <cstdint>

namespace database {

// What the requests sent through make_post_request on one thread have cost: requests sent (tries
// included) and the reply bytes received.
struct PostCounts {
    std::uint64_t requests = 0;
    std::uint64_t reply_bytes = 0;
};

// This thread's counts since it began (a read measures its own cost by two of them).
PostCounts posts_of_this_thread();
// Counts on this thread what requests sent for it on another thread cost.
void count_posts_here(const PostCounts& more);

}  // namespace database
