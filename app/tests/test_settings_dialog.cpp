// The settings dialog on real widgets and the real profile store: a choice stored and the whole
// window re-labelled, a failed write told, the header's labels fitting after each switch.
#include <cerrno>
#include <cstring>

#include "store_env/store_env.h"
#include "testkit/competitor.h"
#include "testkit/settings_lock.h"
#include "testkit/ui_stall.h"
#include "window_fixture.h"

using namespace windowtest;

class TestSettingsDialog : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void settings_dialog_stores_and_relabels();
    void settings_dialog_reports_a_failed_write();
    void a_language_stored_in_the_profile_is_told_as_stored();
    void a_choice_is_shown_only_once_the_locked_store_holds_it();
    void navigation_labels_fit_after_language_changes();
};

void TestSettingsDialog::settings_dialog_stores_and_relabels() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QCOMPARE(w.page->dialogs().size(), size_t(1));  // the tag keeps one
    QDialog* dlg = w.page->dialog_tagged("settings_dlg");
    QVERIFY(dlg);
    dlg->findChild<ui::Dropdown*>("settings_currency")->set_value("€");
    dlg->findChild<ui::Dropdown*>("settings_language")->set_value("en");
    dlg->findChild<ui::Dropdown*>("settings_tooth_system")->set_value("US");
    QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    QTRY_COMPARE(w.notice(), QString("Settings saved!"));
    QCOMPARE(w.nav_label("/clinicdesk")->text(), QString("Database"));
    QCOMPARE(w.nav_label("/history")->text(), QString("History"));
    QCOMPARE(w.find<QLabel>("lbl_support")->text(),
             QString::fromStdString(phrasebook::get_t("support", "en")));
    QCOMPARE(w.find<ui::Dropdown>("clinic_dropdown")->label(),
             QString::fromStdString(phrasebook::get_t("clinic_cho", "en")));
    QCOMPARE(w.find<QLabel>("address_display")->text(),
             QString::fromStdString(phrasebook::get_t("address", "en") + ": " +
                                    phrasebook::get_t("no_clinic_selected", "en")));
    // Every text of the window in the new language.
    auto en = [](const char* key) { return QString::fromStdString(phrasebook::get_t(key, "en")); };
    const std::pair<QString, const char*> texts[] = {
        {w.nav_label("/clinicdesk")->text(), "database"},
        {w.nav_label("/inventory")->text(), "inventory_title"},
        {w.find<QLabel>("lbl_settings")->text(), "btn_settings"},
        {w.nav_label("/backup")->text(), "btn_backup"},
        {w.nav_label("/laboratory")->text(), "btn_laboratory"},
        {w.nav_label("/orders")->text(), "btn_orders"},
        {w.find<QLabel>("lbl_teeth")->text(), "select_teeth"},
        {w.find<QLabel>("lbl_invoice_summary")->text(), "invoice_summary"},
        {w.find<QLabel>("lbl_subtotal")->text(), "subtotal"},
        {w.find<QLabel>("lbl_discount")->text(), "table_discount"},
        {w.find<QLabel>("lbl_grand_total")->text(), "grand_total"},
        {w.find<ui::Dropdown>("doctor_selector")->label(), "select_doctor"},
        {w.find<ui::TextField>("patient_input")->label(), "patient_name"},
        {w.find<ui::TextField>("patient_input")->edit()->placeholderText(), "patient_hint"},
        {w.find<ui::TextField>("discount_input")->label(), "discount_hint"},
        {w.find<ui::Dropdown>("service_dropdown")->label(), "select_work"},
        {w.find<ui::Dropdown>("technician_dropdown")->label(), "select_technician"},
        {w.find<ui::NotesField>("notes_input")->label(), "notes_hint"},
        {w.find<ui::NotesField>("lab_notes_input")->label(), "lab_notes_hint"},
        {w.find<ui::TextField>("expenses_input")->label(), "expenses_label"},
        {w.find<QCheckBox>("fixed_qty_cb")->toolTip(), "fixed_qty_label"},
        {w.find<QCheckBox>("include_notes_cb")->toolTip(), "include_notes_cb"},
        {w.find<QToolButton>("btn_show_all")->toolTip(), "btn_show_all"},
        {w.find<QToolButton>("btn_clear_teeth")->toolTip(), "btn_clear_teeth"},
        {w.find<QToolButton>("btn_save_only")->toolTip(), "btn_save_only"},
        {w.find<QToolButton>("btn_save_open")->toolTip(), "btn_save_open"},
        {w.find<QToolButton>("btn_save_send")->toolTip(), "btn_save_send"},
        {w.find<QToolButton>("btn_cancel_clear")->toolTip(), "btn_cancel_clear"},
        {w.find<QToolButton>("btn_tryin")->toolTip(), "date_tryin_hint"},
        {w.find<ui::Dropdown>("technician_dropdown")->options()[0].second, "not_specified"},
        {w.find<ui::Dropdown>("technician_dropdown")->options()[1].second, "btn_distribute_work"},
        {w.find<ui::Dropdown>("clinic_dropdown")->options()[0].second, "no_clinics_found"},
    };
    for (const auto& [shown, key] : texts) QCOMPARE(shown, en(key));
    for (QToolButton* picker : w.find<QWidget>("type_pickers_row")->findChildren<QToolButton*>()) {
        const QString code = picker->property("code").toString();
        const QString label = QStringLiteral("type_") + code.toLower();
        QCOMPARE(picker->toolTip(), en(label.toLatin1().constData()));
    }
    QCOMPARE(w.find<QToolButton>("dentition_switch")->toolTip(), en("dentition_switch_tip"));
    QCOMPARE(w.find<mainwindow::TeethRow>("teeth_row1")->tooth_box("1")->toolTip(), en("tooth_label") + " 1");
    QCOMPARE(w.find<QCalendarWidget>("dp_tryin")->locale().language(), QLocale::English);
    QCOMPARE(w.find<mainwindow::TeethRow>("teeth_row1")->tooth_numbers().front(), std::string("1"));
    QCOMPARE(w.find<mainwindow::TeethRow>("teeth_row2")->tooth_numbers().front(), std::string("32"));
    QCOMPARE(w.find<QLabel>("total_text")->text(), QString("€ 0.00"));
    database::reset_my_info_schema_check();
    const auto profile = database::get_my_info(database::Stores::from_config().main());
    QCOMPARE(profile.currency, std::string("€"));
    QCOMPARE(profile.language, std::string("en"));
    QCOMPARE(profile.tooth_system, std::string("US"));
    std::ifstream in(config::SETTINGS_DIR() / "backup_settings.json");
    const json settings = json::parse(in);
    QCOMPARE(settings["language"].get<std::string>(), std::string("en"));

    // Back to Ukrainian for the tests that follow.
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    dlg = w.page->dialog_tagged("settings_dlg");
    dlg->findChild<ui::Dropdown*>("settings_language")->set_value("uk");
    dlg->findChild<ui::Dropdown*>("settings_tooth_system")->set_value("ISO");
    dlg->findChild<ui::Dropdown*>("settings_currency")->set_value("₴");
    QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    QTRY_COMPARE(w.notice(), QString("Налаштування збережено!"));
    QCOMPARE(w.nav_label("/clinicdesk")->text(), QString::fromStdString(phrasebook::get_t("database", "uk")));
}

void TestSettingsDialog::settings_dialog_reports_a_failed_write() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    // The main store's path now names a folder: the profile cannot be written.
    const QString db = QString::fromStdString(config::DB_PATH());
    QVERIFY(QFile::rename(db, db + ".away"));
    QVERIFY(QDir().mkdir(db));
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QDialog* dlg = w.page->dialog_tagged("settings_dlg");
    dlg->findChild<ui::Dropdown*>("settings_currency")->set_value("£");
    QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    QTRY_VERIFY(w.notice().startsWith(QStringLiteral("Налаштування не збережено: ")));
    QCOMPARE(w.page->current_notice()->background(), ui::color::RED.q());
    // The window keeps the stored currency, and so does the dialog opened again.
    QCOMPARE(w.find<QLabel>("total_text")->text(), QString("₴ 0.00"));
    QVERIFY(!dlg->isVisible());
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QCOMPARE(w.page->dialog_tagged("settings_dlg")->findChild<ui::Dropdown*>("settings_currency")->value(),
             QString("₴"));
    w.page->dialog_tagged("settings_dlg")->close();
    QVERIFY(QDir().rmdir(db));
    QVERIFY(QFile::rename(db + ".away", db));
}

// The language switched while the settings file takes no change (a folder stands where its lock
// file would be made): the profile holds the language and the window speaks it, so the settings are
// told as stored, and the start-up's copy of the language in the settings file as not stored, with
// the reason, in the new language.
void TestSettingsDialog::a_language_stored_in_the_profile_is_told_as_stored() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    settings::flush();  // the start-up's copy of the language is written, its lock gone
    {
        testkit::SettingsLockBlocked blocked(vaultkeeper::SETTINGS_FILE());
        QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
        QDialog* dlg = w.page->dialog_tagged("settings_dlg");
        dlg->findChild<ui::Dropdown*>("settings_language")->set_value("en");
        QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
        const QString told =
            QString::fromStdString(phrasebook::get_t("settings_saved_language_not_cached", "en"))
                .replace(QStringLiteral("{error}"),
                         QString::fromStdString(phrasebook::get_t("reason_in_the_way", "en")));
        QTRY_COMPARE(w.notice(), told);
        QCOMPARE(w.nav_label("/history")->text(), QString("History"));
        database::reset_my_info_schema_check();
        QCOMPARE(database::get_my_info(database::Stores::from_config().main()).language, std::string("en"));
        QCOMPARE(vaultkeeper::get_cached_language(), std::string("uk"));
    }
    // Back to Ukrainian for the tests that follow.
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QDialog* dlg = w.page->dialog_tagged("settings_dlg");
    dlg->findChild<ui::Dropdown*>("settings_language")->set_value("uk");
    QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    QTRY_COMPARE(w.notice(), QString("Налаштування збережено!"));
}

namespace {

// Moves a dropdown to the option `key` by the keyboard, as a user does on the closed box.
bool pick_by_keys(ui::Dropdown* dropdown, const QString& key) {
    QComboBox* combo = dropdown->combo();
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < combo->count() && dropdown->value() != key; ++i) QTest::keyClick(combo, Qt::Key_Down);
    return dropdown->value() == key;
}

}  // namespace

// Another program holds the profile's store locked while a language and a currency are saved. The
// window never waits for it and keeps showing the stored settings: once the lock ends in time, the
// choice is stored and only then the window's; when the lock outlasts the store's wait, the failure
// is told in the window's language at once (no read of the store before it, which the same lock
// would hold), the window and the dialog opened again show the stored settings, and so does the
// store.
void TestSettingsDialog::a_choice_is_shown_only_once_the_locked_store_holds_it() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    struct Row {
        const char* from;      // the window's language before
        const char* language;  // chosen
        const char* currency;  // chosen
        bool released;         // the lock ends a second after Save, else it outlasts the store's wait
    };
    for (const Row row : {Row{"uk", "en", "€", true}, Row{"en", "uk", "$", false}}) {
        const QString name =
            QString("%1 to %2, %3").arg(row.from, row.language, row.released ? "released" : "held");
        QCOMPARE(QString::fromStdString(w.shell->context().language), QString(row.from));
        const QString total_before = w.find<QLabel>("total_text")->text();
        const QString history_before = w.nav_label("/history")->text();
        database::reset_my_info_schema_check();
        const database::LabProfile stored = database::get_my_info(database::Stores::from_config().main());
        QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
        QDialog* dlg = w.page->dialog_tagged("settings_dlg");
        QVERIFY(pick_by_keys(dlg->findChild<ui::Dropdown*>("settings_language"), row.language));
        QVERIFY(pick_by_keys(dlg->findChild<ui::Dropdown*>("settings_currency"), row.currency));
        auto* save = dlg->findChild<QPushButton*>("settings_save");
        auto other = std::make_unique<casestore_test::Sql>(config::DB_PATH());
        other->exec("BEGIN EXCLUSIVE");
        save->setFocus();
        const QString save_text = save->text();
        testkit::UiStall stall;
        QTest::keyClick(save, Qt::Key_Space);
        QTest::qWait(300);
        // What the thread waited for, not its own work, which a busy machine or a sanitizer build stretches.
        QVERIFY2(stall.longest_wait_ms() < testkit::competitor_bound(0.1) * 1000,
                 qPrintable(name + ": " + stall.report()));
        // The keyboard stays on Save, which says it is saving; a second press changes nothing.
        QVERIFY2(dlg->focusWidget() == save && save->text() != save_text, qPrintable(name));
        QTest::keyClick(dlg->focusWidget(), Qt::Key_Space);
        // Nothing of the choice is the window's while it is not stored; the dialog waits for it.
        QCOMPARE(w.find<QLabel>("total_text")->text(), total_before);
        QCOMPARE(w.nav_label("/history")->text(), history_before);
        QVERIFY2(dlg->isVisible() && dlg->focusWidget() == save, qPrintable(name));
        if (row.released) {
            QTest::qWait(700);
            other->exec("ROLLBACK");
            other.reset();
            QTRY_COMPARE_WITH_TIMEOUT(
                w.notice(), QString::fromStdString(phrasebook::get_t("settings_saved", row.language)), 15000);
            QVERIFY(!dlg->isVisible());
            QCOMPARE(w.find<QLabel>("total_text")->text(), QString(row.currency) + " 0.00");
            QCOMPARE(w.nav_label("/history")->text(),
                     QString::fromStdString(phrasebook::get_t("btn_history", row.language)));
            continue;
        }
        const QString not_saved =
            QString::fromStdString(phrasebook::get_t("settings_not_saved", row.from)).section('{', 0, 0);
        // The store gives up after its 30 s wait; the notice follows at once, not after another wait.
        QTRY_VERIFY_WITH_TIMEOUT(w.notice().startsWith(not_saved), 40000);
        // In the window's words: SQLite's are for the console.
        QVERIFY2(w.notice().contains(QString::fromStdString(phrasebook::get_t("store_file_busy", row.from))),
                 qPrintable(w.notice()));
        QVERIFY(!dlg->isVisible());
        QCOMPARE(w.find<QLabel>("total_text")->text(), total_before);
        QCOMPARE(w.nav_label("/history")->text(), history_before);
        QCOMPARE(QString::fromStdString(w.shell->context().language), QString(row.from));
        QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
        dlg = w.page->dialog_tagged("settings_dlg");
        QCOMPARE(dlg->findChild<ui::Dropdown*>("settings_language")->value(), QString(row.from));
        QCOMPARE(dlg->findChild<ui::Dropdown*>("settings_currency")->value(),
                 QString::fromStdString(stored.currency));
        dlg->close();
        other->exec("ROLLBACK");
        other.reset();
        database::reset_my_info_schema_check();
        const database::LabProfile after = database::get_my_info(database::Stores::from_config().main());
        QCOMPARE(after.language, stored.language);
        QCOMPARE(after.currency, stored.currency);
    }
    // Back to Ukrainian for the tests that follow.
    QVERIFY(w.switch_language("uk"));
}

void TestSettingsDialog::navigation_labels_fit_after_language_changes() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QTest::qWait(0);
    QVERIFY2(w.cut_nav_labels().isEmpty(), qPrintable(w.cut_nav_labels().join(", ")));
    for (const char* lang : {"en", "uk", "en", "uk"}) {
        QVERIFY(w.switch_language(lang));
        QCOMPARE(w.nav_label("/inventory")->text(),
                 QString::fromStdString(phrasebook::get_t("inventory_title", lang)));
        QTRY_VERIFY2(w.cut_nav_labels().isEmpty(),
                     qPrintable(QString(lang) + ": " + w.cut_nav_labels().join(", ")));
    }
}

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
