// The editor's header on real widgets: a screen added by one table row gets its navigation button
// and label in the window's language, and the button routes to the screen.
#include "window_fixture.h"

using namespace windowtest;

class TestHeaderPanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void probe_screen_joins_through_the_table_alone();
};

void TestHeaderPanel::probe_screen_joins_through_the_table_alone() {
    // A screen added by one row: its header button with the label in the window's language, its
    // route showing the module's view.
    QFile::copy(QStringLiteral(QUORVEL_TEST_SCREENS_DIR "/probe_screen.so"),
                screens_dir_.filePath("probe_screen.so"));
    mainwindow::ScreenTable table = mainwindow::default_screen_table();
    table.push_back({"/probe", "probe_screen", "Probe", "SCIENCE_ROUNDED", "support", false});
    Window w(screens_dir_.path(), mainwindow::default_services(), table);
    QVERIFY(w.start());
    QVERIFY(w.nav("/probe"));
    QCOMPARE(w.nav_label("/probe")->text(), QString::fromStdString(phrasebook::get_t("support", "uk")));
    QTest::mouseClick(w.nav("/probe"), Qt::LeftButton);
    QCOMPARE(w.page->view_count(), 2);
    QCOMPARE(w.page->view_route(1), QString("/probe"));
    QCOMPARE(w.page->top_view()->objectName(), QString("probe_view"));
    QTest::mouseClick(w.page->top_view()->findChild<QPushButton*>("probe_back"), Qt::LeftButton);
    QCOMPARE(w.page->view_count(), 1);
    QVERIFY(w.switch_language("en"));
    QCOMPARE(w.nav_label("/probe")->text(), QString::fromStdString(phrasebook::get_t("support", "en")));
    QVERIFY(w.switch_language("uk"));
    QCOMPARE(w.nav_label("/probe")->text(), QString::fromStdString(phrasebook::get_t("support", "uk")));
}

QTEST_MAIN(TestHeaderPanel)
#include "test_header_panel.moc"
