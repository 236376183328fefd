// The profile the screens are given: the shell's reading of the stored profile, read again after a
// screen saved it and after the settings dialog stored new settings, so that a screen built later
// shows what is stored. The real clinics screen saves the profile; a stand-in screen in place of the
// inventory screen tells which profile each of its builds was given.
#include "window_fixture.h"

using namespace windowtest;

class TestScreenContext : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void a_profile_saved_by_the_clinics_screen_reaches_the_screens_built_later();
    void the_settings_dialogs_choice_reaches_the_screens_built_later();
    void a_technicians_delete_is_told_beside_the_windows_reload();
};

namespace {

// The inventory screen's stand-in: the profile of its last build.
struct Recorder {
    mainwindow_test::StandInScreen screen;
    std::optional<database::LabProfile> seen;
    Recorder() {
        screen.context = [this](const ui::ScreenContext& context) { seen = context.profile(); };
        screen.view = [] { return new QWidget; };
    }
    // Opens the inventory screen from the editor, as the header's button does.
    std::optional<database::LabProfile> open(Window& w) {
        seen.reset();
        w.page->go(QStringLiteral("/"));
        QTest::mouseClick(w.nav(QStringLiteral("/inventory")), Qt::LeftButton);
        return seen;
    }
};

}  // namespace

void TestScreenContext::a_profile_saved_by_the_clinics_screen_reaches_the_screens_built_later() {
    database::reset_my_info_schema_check();
    Window w(QStringLiteral(QUORVEL_SCREENS_DIR));  // the real clinics screen
    Recorder inventory;
    w.screens->provide(QStringLiteral("stockroom"), &inventory.screen);
    QVERIFY(w.start());
    auto before = inventory.open(w);
    QVERIFY(before);
    QCOMPARE(before->name, database::LabProfile{}.name);

    w.page->go(QStringLiteral("/"));
    QTest::mouseClick(w.nav(QStringLiteral("/clinicdesk")), Qt::LeftButton);
    QPushButton* tile = nullptr;
    QVERIFY(
        QTest::qWaitFor([&] { return (tile = w.find<QPushButton>(QStringLiteral("tile_My Name"))); }, 15000));
    QTest::mouseClick(tile, Qt::LeftButton);
    QDialog* dialog = w.page->dialog_tagged(QStringLiteral("clinicdesk_overlay"));
    QVERIFY(dialog);
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("dialog_field"));
    QVERIFY(field);
    field->setText(QStringLiteral("Лабораторія Дента"));
    QTest::keyClick(field, Qt::Key_Return);
    // The save has the window read the profile again; its notice says when that is done.
    QTRY_COMPARE_WITH_TIMEOUT(w.notice(), uk("db_reloaded"), 15000);

    auto after = inventory.open(w);
    QVERIFY(after);
    QCOMPARE(after->name, std::string("Лабораторія Дента"));
    QCOMPARE(after->language, before->language);
}

void TestScreenContext::the_settings_dialogs_choice_reaches_the_screens_built_later() {
    Window w(screens_dir_.path());
    Recorder inventory;
    w.screens->provide(QStringLiteral("stockroom"), &inventory.screen);
    QVERIFY(w.start());
    auto before = inventory.open(w);
    QVERIFY(before);
    QCOMPARE(before->language, std::string("uk"));

    w.page->go(QStringLiteral("/"));
    QTest::mouseClick(w.nav("settings"), Qt::LeftButton);
    QDialog* dialog = w.page->dialog_tagged("settings_dlg");
    QVERIFY(dialog);
    dialog->findChild<ui::Dropdown*>("settings_currency")->set_value("€");
    dialog->findChild<ui::Dropdown*>("settings_language")->set_value("en");
    dialog->findChild<ui::Dropdown*>("settings_tooth_system")->set_value("US");
    QTest::mouseClick(dialog->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    QTRY_COMPARE(w.notice(), QString("Settings saved!"));

    auto after = inventory.open(w);
    QVERIFY(after);
    QCOMPARE(after->language, std::string("en"));
    QCOMPARE(after->currency, std::string("€"));
    QCOMPARE(after->tooth_system, std::string("US"));
    // As the store holds them.
    const database::LabProfile stored = database::get_my_info(database::Stores::from_config().main());
    QCOMPARE(after->language, stored.language);
    QCOMPARE(after->currency, stored.currency);
    QCOMPARE(after->tooth_system, stored.tooth_system);
}

// The laboratory's delete of a technician has the window read the profile again: its own word that
// the technician is deleted stays, the window's word on the reload joins it.
void TestScreenContext::a_technicians_delete_is_told_beside_the_windows_reload() {
    database::reset_my_info_schema_check();
    Window w(QStringLiteral(QUORVEL_SCREENS_DIR));  // the real laboratory screen
    QVERIFY(w.start());
    database::get_safe_db_connection(database::Stores::from_config().main(), [](database::Connection& conn) {
        conn.execute(
            "INSERT INTO My_Info (technicians) SELECT 'Anna, Bob' WHERE NOT EXISTS (SELECT 1 FROM My_Info)");
        conn.execute("UPDATE My_Info SET technicians = 'Anna, Bob'");
    });
    // The window's language as the tests before left it.
    const std::string lang = database::get_my_info(database::Stores::from_config().main()).language;
    auto said = [&](const char* key) { return QString::fromStdString(phrasebook::get_t(key, lang)); };
    w.page->go(QStringLiteral("/laboratory"));
    QTabWidget* tabs = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (tabs = w.find<QTabWidget>(QStringLiteral("benchroom_tabs"))); },
                            15000));
    tabs->setCurrentIndex(1);
    QToolButton* remove = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            remove = w.find<QToolButton>(QStringLiteral("btn_delete_tech"));
            return remove && remove->isVisible();
        },
        15000));
    QTest::mouseClick(remove, Qt::LeftButton);
    QDialog* question = w.page->dialog_tagged(QStringLiteral("benchroom_roster"));
    QVERIFY(question);
    auto* yes = question->findChild<QPushButton*>(QStringLiteral("roster_confirm"));
    QVERIFY(yes);
    QTest::mouseClick(yes, Qt::LeftButton);
    const QString deleted =
        said("bench_tech_deleted").replace(QStringLiteral("{name}"), QStringLiteral("Anna"));
    QTRY_VERIFY2_WITH_TIMEOUT(w.notice().contains(deleted) && w.notice().contains(said("db_reloaded")),
                              qPrintable(w.notice()), 15000);
}

QTEST_MAIN(TestScreenContext)
#include "test_screen_context.moc"
