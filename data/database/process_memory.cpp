// How the process's memory is shared between its threads, for the connections' page caches.
#include <malloc.h>

#include "database/database.h"

namespace database {

void use_one_heap_for_all_threads() {
#if defined(__GLIBC__)
    // glibc gives each thread that allocates its own heap, and a worker's heap hands the memory a
    // closed connection's page cache held straight back to the system: the next block on a worker
    // (each opens its own connection) faults every page of its cache in again. With the one main
    // heap the freed cache is reused as it is.
    mallopt(M_ARENA_MAX, 1);
    // With one heap, the small blocks a long read frees by the million wait in the fast lists until
    // the next large request merges them all under the heap's lock: every other thread's allocation
    // (another workstation's save in the server, the window's own) then waits for it, up to half a
    // second at a million invoices. Without the fast lists they are merged as they are freed.
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace database
