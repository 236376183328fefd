// The editor's invoice fields on real widgets: the notes that grow with their text, the service
// menu's shape and the expenses typed with a decimal comma or point.
#include "window_fixture.h"

using namespace windowtest;

class TestFieldsPanel : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    QTemporaryDir screens_dir_;

  private slots:
    void initTestCase() { QVERIFY(prepare_base(base_, screens_dir_)); }
    void notes_grow_with_their_text();
    void service_menu_keeps_its_width_and_two_lines();
    void expenses_keep_their_decimal_separator();
    void a_work_quantity_that_is_no_whole_number_is_told_in_the_windows_language();
};

void TestFieldsPanel::notes_grow_with_their_text() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    auto* notes = w.find<ui::NotesField>("notes_input");
    const int two_lines = notes->edit()->height();
    QCOMPARE(notes->lines(), 2);
    notes->edit()->setPlainText("one\ntwo\nthree\nfour\nfive");
    QCOMPARE(notes->lines(), 5);
    QTRY_VERIFY(notes->edit()->height() > two_lines);
    notes->edit()->clear();
    QCOMPARE(notes->lines(), 2);
    QTRY_COMPARE(notes->edit()->height(), two_lines);
}

void TestFieldsPanel::service_menu_keeps_its_width_and_two_lines() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    ui::Dropdown* services = w.find<ui::Dropdown>("service_dropdown");
    const QString long_name = QStringLiteral(
        "Metal-ceramic crown on an implant abutment with individual shade matching, gingival mask "
        "and a second try-in of the framework before the final firing");
    services->set_options({{"Crown", "Crown"}, {long_name, long_name}});
    services->combo()->showPopup();
    QWidget* popup = services->combo()->view()->window();
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(popup->width(), 300);
    QAbstractItemView* view = services->combo()->view();
    QStyleOptionViewItem option;
    option.initFrom(view);
    const QModelIndex index = view->model()->index(1, 0);
    const QSize box = view->itemDelegate()->sizeHint(option, index);
    QCOMPARE(box.width(), 270);
    const QFontMetrics metrics(option.font);
    QVERIFY(box.height() <= 2 * metrics.lineSpacing() + 12);
    const QStringList lines = ui::fit_lines(long_name, option.font, 270 - 12, 2);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
    for (const QString& line : lines) QVERIFY(metrics.horizontalAdvance(line) <= 270 - 12);
    // A short name stays on one line without an ellipsis.
    QCOMPARE(ui::fit_lines("Crown", option.font, 270 - 12, 2), QStringList{"Crown"});
    services->combo()->hidePopup();
}

// The expenses keep a typed decimal comma or point; a text that is no amount is refused in words
// below the field, in the window's language.
void TestFieldsPanel::expenses_keep_their_decimal_separator() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    const struct {
        const char* typed;
        bool refused;
    } cases[] = {{"12,5", false}, {"12.5", false}, {"120,5", false}, {"1,2,3", true}, {"12,555", true}};
    for (const char* lang : {"uk", "en"}) {
        QVERIFY(w.switch_language(lang));
        auto* field = w.find<ui::TextField>("expenses_input");
        auto* hint = w.find<QLabel>("expenses_input_hint");
        QVERIFY(hint);
        for (const auto& c : cases) {
            const QByteArray what = QByteArray(lang) + " " + c.typed;
            field->edit()->clear();
            field->edit()->setFocus();
            QTest::keyClicks(field->edit(), QString::fromLatin1(c.typed));
            QCOMPARE(field->text(), QString::fromLatin1(c.typed));
            // The draft holds the text as typed: the save reads "," as ".".
            QCOMPARE(w.shell->draft().expenses(), std::string(c.typed));
            QVERIFY2(hint->isVisible() == c.refused, what);
            QCOMPARE(hint->text(), QString::fromStdString(phrasebook::get_t("decimal_hint", lang)));
        }
        field->edit()->clear();
        QVERIFY(!hint->isVisible());
    }
}

// A template's work whose quantity is no whole number adds nothing; the notice names the work in
// the window's language.
void TestFieldsPanel::a_work_quantity_that_is_no_whole_number_is_told_in_the_windows_language() {
    Window w(screens_dir_.path());
    QVERIFY(w.start());
    const struct {
        const char* lang;
        QString notice;
    } cases[] = {
        {"uk", QString::fromUtf8("кількість роботи Ivan (Crown) не є цілим числом")},
        {"en", QStringLiteral("the quantity of Ivan (Crown) is no whole number")},
    };
    for (const auto& c : cases) {
        QVERIFY(w.switch_language(c.lang));
        invoicing::InvoiceDraft& draft = w.shell->draft();
        draft.set_selected_service("Crown");
        invoicing::TechWorkEntry work;
        work.tech = "Ivan";
        work.proc = "Crown";
        work.qty = "1.5";
        draft.set_tech_work({work}, "Ivan: Crown x1.5", false);
        auto* add = w.find<QToolButton>("add_button");
        add->setFocus();
        QTest::keyClick(add, Qt::Key_Space);
        QTRY_COMPARE(w.notice(), c.notice);
        QVERIFY(draft.items().empty());
    }
}

QTEST_MAIN(TestFieldsPanel)
#include "test_fields_panel.moc"
