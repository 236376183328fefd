// The settings dialog on real widgets and the real profile store: a choice stored and the whole
// window re-labelled, a failed write told, the header's labels fitting after each switch.
#include <cerrno>
#include <cstring>

#include "testkit/settings_lock.h"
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
    // The window follows the choice all the same.
    QCOMPARE(w.find<QLabel>("total_text")->text(), QString("£ 0.00"));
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
    const std::string file = vaultkeeper::SETTINGS_FILE().string();
    {
        testkit::SettingsLockBlocked blocked(vaultkeeper::SETTINGS_FILE());
        QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
        QDialog* dlg = w.page->dialog_tagged("settings_dlg");
        dlg->findChild<ui::Dropdown*>("settings_language")->set_value("en");
        QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
        const QString told =
            QString::fromStdString(phrasebook::get_t("settings_saved_language_not_cached", "en"))
                .replace(QStringLiteral("{error}"),
                         QString::fromStdString("Cannot write " + file + ": " + std::strerror(EISDIR)));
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
