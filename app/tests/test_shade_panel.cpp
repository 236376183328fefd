// The editor's shade on real widgets: the box's three views, its clicks, keys and reading by
// assistive tools, and the shade dialog that saves a record and opens it again.
#include <QAccessible>

#include "window_fixture.h"

using namespace windowtest;

class TestShadePanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void shade_box_views_and_clicks();
    void shade_dialog_saves_and_reopens_a_record();
};

void TestShadePanel::shade_box_views_and_clicks() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QFrame* box = w.find<QFrame>("shade_display");
    const QPoint corner(4, 4);
    // The prompt; a click on it opens the shade dialog.
    QCOMPARE(box->findChild<QLabel*>("shade_prompt")->text(),
             QString::fromStdString(phrasebook::get_t("btn_select_shade", "uk")));
    QTest::mouseClick(box, Qt::LeftButton, {}, corner);
    QVERIFY(w.page->dialog_tagged("shade_dlg"));
    w.page->remove_dialogs_tagged("shade_dlg");
    // Assistive tools read the box as the button it is, by what it does, and their press opens the
    // dialog too; so does Space with the keyboard on it.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(box);
    QCOMPARE(read->role(), QAccessible::Button);
    QCOMPARE(read->text(QAccessible::Name),
             QString::fromStdString(phrasebook::get_t("btn_select_shade", "uk")));
    QVERIFY(read->actionInterface() &&
            read->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(w.page->dialog_tagged("shade_dlg"));
    w.page->remove_dialogs_tagged("shade_dlg");
    box->setFocus(Qt::TabFocusReason);
    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(w.page->dialog_tagged("shade_dlg"));
    w.page->remove_dialogs_tagged("shade_dlg");

    // A chosen shade: one line cut to the box, the whole text as its tooltip.
    const std::string shade = R"({"cervical":"A1","body":"B2","incisal":"C3","transparency":"Так"})";
    w.shell->draft().set_shade(shade);
    const QString line = mainwindow::format_shade_phrasebook(w.shell->context(), shade);
    auto* shown = box->findChild<QLabel*>("shade_line");
    QVERIFY(shown);
    QCOMPARE(shown->toolTip(), line);
    QVERIFY(shown->text().size() < line.size());
    QCOMPARE(box->width(), 180);
    QCOMPARE(box->height(), 45);

    // A click flips to the table of zones and back; the width stays.
    QTest::mouseClick(box, Qt::LeftButton, {}, corner);
    QVERIFY(box->property("is_expanded").toBool());
    QCOMPARE(box->property("shade_rows").toInt(), 4);
    QTRY_VERIFY(box->height() > 45);
    QCOMPARE(box->width(), 180);
    QTest::mouseClick(box, Qt::LeftButton, {}, corner);
    QVERIFY(!box->property("is_expanded").toBool());
    QTRY_COMPARE(box->height(), 45);

    // The clear button brings the prompt back.
    QVERIFY(box->findChild<QToolButton*>("shade_edit")->isEnabled());
    QTest::mouseClick(box->findChild<QToolButton*>("shade_clear"), Qt::LeftButton);
    QTRY_VERIFY(box->findChild<QLabel*>("shade_prompt"));
    QCOMPARE(w.shell->draft().shade(), std::string());
}

void TestShadePanel::shade_dialog_saves_and_reopens_a_record() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    QFrame* box = w.find<QFrame>("shade_display");
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, 4));
    QDialog* dlg = w.page->dialog_tagged("shade_dlg");
    QVERIFY(dlg);
    auto dd = [&](const char* name) {
        return w.page->dialog_tagged("shade_dlg")->findChild<ui::Dropdown*>(name);
    };
    // The 43 shade choices, the empty one first; transparency: none, yes, no.
    QCOMPARE(dd("dd_cervical")->options().size(), size_t(43));
    QCOMPARE(dd("dd_cervical")->options().front().first, QString());
    QCOMPARE(dd("dd_body")->options().back().first, QString("5M3"));
    QCOMPARE(dd("dd_trans")->options().size(), size_t(3));
    choose(dd("dd_body"), "A3");
    choose(dd("dd_trans"), uk("yes"));
    QTest::mouseClick(dlg->findChild<QPushButton*>("shade_dlg_save"), Qt::LeftButton);
    // The fixed record text: Ukrainian text escaped.
    QCOMPARE(w.shell->draft().shade(),
             std::string(R"({"body": "A3", "transparency": "\u0422\u0430\u043a"})"));
    QTRY_VERIFY(box->findChild<QLabel*>("shade_line"));
    QVERIFY(!dlg->isVisible());

    // The edit button reopens it on the record; one shade dialog at a time.
    QTest::mouseClick(box->findChild<QToolButton*>("shade_edit"), Qt::LeftButton);
    QTRY_VERIFY(w.page->dialog_tagged("shade_dlg") && w.page->dialog_tagged("shade_dlg") != dlg);
    QCOMPARE(dd("dd_body")->value(), QString("A3"));
    QCOMPARE(dd("dd_trans")->value(), uk("yes"));
    QCOMPARE(dd("dd_cervical")->value(), QString());
    int tagged = 0;
    for (QDialog* d : w.page->dialogs()) tagged += d->objectName() == "shade_dlg";
    QCOMPARE(tagged, 1);
    // Cancelling leaves the record.
    QTest::mouseClick(w.page->dialog_tagged("shade_dlg")->findChild<QPushButton*>("shade_dlg_cancel"),
                      Qt::LeftButton);
    QCOMPARE(w.shell->draft().shade(),
             std::string(R"({"body": "A3", "transparency": "\u0422\u0430\u043a"})"));

    // An older plain-text record in this language: a value that is no shade choice is shown and
    // kept; saving with every field emptied stores no shade.
    w.shell->draft().set_shade((uk("shade_cervical") + ": XL9 | " + uk("shade_body") + ": A2").toStdString());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, 4));  // compact -> expanded
    w.page->remove_dialogs_tagged("shade_dlg");
    QTest::mouseClick(box->findChild<QToolButton*>("shade_edit"), Qt::LeftButton);
    QTRY_VERIFY(w.page->dialog_tagged("shade_dlg") && dd("dd_cervical"));
    QCOMPARE(dd("dd_cervical")->value(), QString("XL9"));
    QCOMPARE(dd("dd_cervical")->combo()->currentText(), QString("XL9"));
    QCOMPARE(dd("dd_body")->value(), QString("A2"));
    QTest::mouseClick(w.page->dialog_tagged("shade_dlg")->findChild<QPushButton*>("shade_dlg_save"),
                      Qt::LeftButton);
    QCOMPARE(w.shell->draft().shade(), std::string(R"({"cervical": "XL9", "body": "A2"})"));
    w.page->remove_dialogs_tagged("shade_dlg");
    QTest::mouseClick(box->findChild<QToolButton*>("shade_edit"), Qt::LeftButton);
    QTRY_VERIFY(w.page->dialog_tagged("shade_dlg") && dd("dd_cervical"));
    for (const char* name : {"dd_cervical", "dd_body"}) choose(dd(name), QString());
    QTest::mouseClick(w.page->dialog_tagged("shade_dlg")->findChild<QPushButton*>("shade_dlg_save"),
                      Qt::LeftButton);
    QCOMPARE(w.shell->draft().shade(), std::string());
    QTRY_VERIFY(box->findChild<QLabel*>("shade_prompt"));
}

QTEST_MAIN(TestShadePanel)
#include "test_shade_panel.moc"
