#include "mainwindow/screen_table.h"

#include <QString>

#include "ui/palette.h"

namespace mainwindow {

const ScreenTable& default_screen_table() {
    using namespace ui::color;
    static const ScreenTable table = {
        {"/clinicdesk", "clinicdesk", "Database", "STORAGE_ROUNDED", "database", true},
        // Every button in the same grey: a coloured one reads as the screen being shown.
        {"/history", "casebook", "History", "HISTORY", "btn_history", false},
        {"/laboratory", "benchroom", "Laboratory", "SCIENCE_ROUNDED", "btn_laboratory", true},
        {"/backup", "vaultroom", "Backup", "CLOUD_SYNC_ROUNDED", "btn_backup", false, {}, true},
        {"/inventory", "stockroom", "Inventory", "INVENTORY_2_ROUNDED", "inventory_title", false},
        {"/orders", "orderinbox", "Orders", "INBOX_ROUNDED", "btn_orders", false},
        // Reached from the history screen, not from the header.
        {"/outlays", "spendsheet", "Outlays", nullptr, nullptr, false},
    };
    return table;
}

const ScreenEntry* find_screen(const ScreenTable& table, const QString& route) {
    for (const ScreenEntry& entry : table)
        if (route == QLatin1String(entry.route)) return &entry;
    return nullptr;
}

}  // namespace mainwindow
