// importer: the price workbook exchange. The import rebuilds the clinics' price tables and the first
// five fields of the laboratory profile from the workbook at config::EXCEL_FILE_PATH(); the export
// writes the main store's tables back into that workbook, keeping its other sheets.
//
// Both block the calling thread (run them off the UI loop) and open their own connection blocks on
// the main store they are given; never call them from inside a block on that store.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "database/stores.h"

namespace importer {

// A success flag and the message to show, in the language of the laboratory profile.
using ExchangeResult = std::pair<bool, std::string>;

// Imports the workbook. (true, the log lines joined by "\n", or "Data is up to date.") after the
// sheet pass, also when single sheets logged errors; (false, why) when the import stopped with the
// store unchanged. Before changing anything it makes the day's backups and a copy of the main store
// named from `now` in the backup folder, so that the import can be undone from the restore screen.
// Throws only what the day's backup throws (its folder cannot be made).
ExchangeResult migrate_all_sheets(
    const database::Store& main_store,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Exports the main store's tables into the workbook (created with an empty "Sheet1" when missing).
// (true, "Successfully exported N tables ...") or (false, the reason). Never throws.
ExchangeResult export_to_excel(const database::Store& main_store);

}  // namespace importer
