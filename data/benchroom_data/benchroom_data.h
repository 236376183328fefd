// benchroom_data: the workshop's tables of the main store, usable without the workshop screen.
//   Tech_Processes: the technicians' price lists (technician, process_name, price).
//   Tech_Templates: the work templates of the services (service_name, technician, process_name, qty,
//   is_per_tooth: 1 when qty counts per tooth).
#pragma once

#include "database/stores.h"

namespace benchroom_data {

// Creates both tables when missing and adds Tech_Templates.is_per_tooth (default 1) to an older
// store. Only the first successful call of a process on each store works unless `force`. A failure of the
// column step is printed ("Помилка оновлення структури БД: ...") and not retried in this process; a failure
// to open the store or create a table is thrown and the next call tries again.
void init_laboratory_db(const database::Store& store, bool force = false);

}  // namespace benchroom_data
