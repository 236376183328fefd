// The window as the end-to-end tests meet it: a temp data folder whose main store holds the lab's
// profile (English, "$", ISO teeth, the technicians Anna and Bob), the real shell and the real screen
// modules, started, active and with its reads done. Header only; UI thread; links store_env.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "real_window.h"
#include "store_env/store_env.h"
#include "testkit/settle.h"

namespace seededwindow {

// Points the program at `base` and writes the lab's profile; false when `base` is no folder.
inline bool prepare(const QTemporaryDir& base) {
    if (!base.isValid()) return false;
    qputenv("QUORVEL_BASE_DIR", base.path().toLocal8Bit());
    config::reload();
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());
    casestore_test::Sql(config::DB_PATH())
        .exec(
            "DELETE FROM My_Info; INSERT INTO My_Info (\"My Name\", currency, language, tooth_system, "
            "technicians) VALUES ('Quorvel Lab', '$', 'en', 'ISO', 'Anna, Bob')");
    return true;
}

// The window started over the stores as they are now, the active window, its first reads done
// (the editor holds a clinic); null when it does not get there.
inline std::unique_ptr<realwindow::Window> start() {
    auto w = std::make_unique<realwindow::Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
    if (!w->start()) return nullptr;
    w->page->activateWindow();
    if (!QTest::qWaitForWindowActive(w->page.get())) return nullptr;
    if (!QTest::qWaitFor([&] { return !w->shell->draft().clinic().name.empty(); }, 10000)) return nullptr;
    return testkit::settle() ? std::move(w) : nullptr;
}

}  // namespace seededwindow
