// How the process's memory is shared between its threads, for the connections.
#include <malloc.h>
#include <sqlite3.h>

#include "database/database.h"

namespace database {

void set_up_process_memory() {
#if defined(__GLIBC__)
    // Each thread keeps the C library's heap of its own: with one heap for all, every allocation
    // waits for the one lock, and the server's sessions, which prepare and read at once on threads
    // of their own, queued at it (the import's last statement beside four saving workstations:
    // 0.6-1.1 s to prepare with one heap, 0.1 s with one each). What a heap frees at its top stays
    // with it up to this much, so that a closed connection's page cache serves the next connection
    // of the same thread instead of going back to the system and being faulted in again (a month's
    // cards at 1M invoices: 73-75 ms through the server when given back, 57-65 ms when kept).
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    // Nothing of the program reads SQLite's count of its memory, and keeping it takes one lock of
    // the whole process at every allocation and release of every connection (the same statement:
    // 1.15 s to prepare beside four sessions reading the schema with the count, 0.09 s without).
    // Taken only before SQLite starts; later it is refused and changes nothing.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace database
