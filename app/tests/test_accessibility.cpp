// The main window as assistive technology and the keyboard reach it: the accessible tree walked
// the way a screen reader's bridge walks it, Tab and Enter pressed on real widgets. A temp data
// folder, the real stores and widgets, offscreen.
#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "config/config.h"
#include "mainwindow/editor.h"
#include "mainwindow/services.h"
#include "mainwindow/shell.h"
#include "mainwindow/teeth_row.h"
#include "phrasebook/phrasebook.h"
#include "testkit/settle.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/screen_modules.h"
#include "ui/widgets.h"

namespace {

QString tr_key(const char* key, const char* lang) {
    return QString::fromStdString(phrasebook::get_t(key, lang));
}

// The roles a user acts on. Scroll bars belong to their scroll areas and are left out.
bool interactive(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::ButtonDropGrid:
        case QAccessible::Link:
        case QAccessible::PageTab:
        case QAccessible::HotkeyField:
            return true;
        default:
            return false;
    }
}

struct Control {
    QString where;  // object name, or the nearest named parent's
    QString name;
};

QString where(QObject* object) {
    for (QObject* o = object; o; o = o->parent())
        if (!o->objectName().isEmpty()) return o->objectName();
    return object ? QString::fromLatin1(object->metaObject()->className()) : QString();
}

// Every shown, enabled interactive control below `node`, as the tree gives it.
void walk(QAccessibleInterface* node, std::vector<Control>& out, int depth = 0) {
    if (!node || !node->isValid() || depth > 80) return;
    const QAccessible::State state = node->state();
    if (state.invisible) return;
    if (interactive(node->role()) && !state.disabled)
        out.push_back({where(node->object()), node->text(QAccessible::Name)});
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), out, depth + 1);
}

QAccessibleInterface* access(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget); }

// A control as a screen reader finds it: where it is, its name, whether it offers an action when it
// shows one (a button presses, a box toggles, a list opens).
struct Found {
    QString where;
    QString name;
    bool acts = true;
};

bool shows_action(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::ButtonDropGrid:
        case QAccessible::Link:
        case QAccessible::PageTab:
            return true;
        default:
            return false;
    }
}

// A table, a list, and any other stop of Tab (a scroll area, a tab pane) is named by what it holds;
// a cell or an entry reads as its content, under its header.
bool named_stop(QAccessibleInterface* node) {
    switch (node->role()) {
        case QAccessible::Cell:
        case QAccessible::ListItem:
        case QAccessible::TreeItem:
        case QAccessible::ColumnHeader:
        case QAccessible::RowHeader:
            return false;
        case QAccessible::Table:
        case QAccessible::List:
        case QAccessible::Tree:
            return true;
        default:
            return node->state().focusable;
    }
}

void walk_acts(QAccessibleInterface* node, std::vector<Found>& out, int depth = 0) {
    if (!node || !node->isValid() || depth > 80) return;
    const QAccessible::State state = node->state();
    if (state.invisible) return;
    if ((interactive(node->role()) || named_stop(node)) && !state.disabled) {
        Found f{where(node->object()), node->text(QAccessible::Name)};
        if (shows_action(node->role())) {
            QAccessibleActionInterface* actions = node->actionInterface();
            f.acts = actions && !actions->actionNames().isEmpty();
        }
        out.push_back(f);
    }
    for (int i = 0; i < node->childCount(); ++i) walk_acts(node->child(i), out, depth + 1);
}
QString name_of(QWidget* widget) { return access(widget)->text(QAccessible::Name); }

struct Window {
    std::unique_ptr<ui::ScreenModules> screens;
    std::unique_ptr<ui::Page> page;
    mainwindow::Shell* shell = nullptr;
    explicit Window(const QString& screens_dir) {
        screens = std::make_unique<ui::ScreenModules>(screens_dir);
        page = std::make_unique<ui::Page>();
        shell = new mainwindow::Shell(page.get(), mainwindow::default_services(), screens.get());
        page->show();
    }
    bool start() {
        QSignalSpy done(shell, &mainwindow::Shell::started);
        shell->run_startup();
        if (!done.wait(30000)) return false;
        page->activateWindow();
        return QTest::qWaitForWindowActive(page.get());
    }
    template <class T>
    T* find(const QString& name) const {
        return page->findChild<T*>(name);
    }
    QString notice() const { return page->current_notice() ? page->current_notice()->text() : QString(); }
    // Gives `widget` the keyboard focus (its window made active first).
    bool focus(QWidget* widget) {
        QWidget* window = widget->window();
        window->activateWindow();
        // The offscreen platform may keep the main window active over a dialog shown later.
        if (QApplication::activeWindow() != window) QApplication::setActiveWindow(window);
        if (!QTest::qWaitForWindowActive(window)) return false;
        widget->setFocus(Qt::TabFocusReason);
        return QApplication::focusWidget() == widget;
    }
    bool press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        if (!focus(widget)) return false;
        QTest::keyClick(widget, key, modifiers);
        return true;
    }
};

}  // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
    QTemporaryDir base_;
    std::unique_ptr<Window> w_;

  private slots:
    void initTestCase();
    void cleanupTestCase() { w_.reset(); }
    void every_control_is_named_in_both_languages();
    void a_tooth_box_is_checked_while_marked();
    void a_tooth_is_marked_through_its_toggle_action();
    void tab_walks_the_form_in_order_and_enter_presses_buttons();
    void the_shade_and_work_boxes_answer_the_keyboard();
    void every_screen_names_its_controls_and_offers_their_actions();
    void every_stop_of_the_editor_shows_its_focus();
};

void TestAccessibility::initTestCase() {
    QVERIFY(base_.isValid());
    qputenv("QUORVEL_BASE_DIR", base_.path().toLocal8Bit());
    config::reload();
    // The real screen modules of this build.
    w_ = std::make_unique<Window>(QStringLiteral(QUORVEL_SCREENS_DIR));
    QVERIFY(w_->start());
}

void TestAccessibility::every_control_is_named_in_both_languages() {
    Window& w = *w_;
    auto check = [&](const char* lang) {
        std::vector<Control> controls;
        walk(access(w.page.get()), controls);
        // Header, form (32 tooth boxes, 18 pickers), stage and save buttons, footer.
        QVERIFY2(controls.size() >= 70, qPrintable(QString::number(controls.size())));
        QStringList unnamed;
        for (const Control& c : controls)
            if (c.name.trimmed().isEmpty()) unnamed << c.where;
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));

        // A field reads as its caption, a dropdown too (its entry is its value), an icon-only
        // control as its tooltip or its own text, a header button as its label.
        const std::pair<QWidget*, const char*> captions[] = {
            {w.find<ui::Dropdown>("clinic_dropdown")->combo(), "clinic_cho"},
            {w.find<ui::Dropdown>("doctor_selector")->combo(), "select_doctor"},
            {w.find<ui::Dropdown>("technician_dropdown")->combo(), "select_technician"},
            {w.find<ui::TextField>("patient_input")->edit(), "patient_name"},
            {w.find<ui::Dropdown>("service_dropdown")->combo(), "select_work"},
            {w.find<ui::TextField>("expenses_input")->edit(), "expenses_label"},
            {w.find<ui::TextField>("discount_input")->edit(), "discount_hint"},
            {w.find<ui::NotesField>("notes_input")->edit(), "notes_hint"},
            {w.find<ui::NotesField>("lab_notes_input")->edit(), "lab_notes_hint"},
            {w.find<QWidget>("fixed_qty_cb"), "fixed_qty_label"},
            {w.find<QWidget>("include_notes_cb"), "include_notes_cb"},
            {w.find<QWidget>("btn_show_all"), "btn_show_all"},
            {w.find<QWidget>("btn_clear_teeth"), "btn_clear_teeth"},
            {w.find<QWidget>("btn_received"), "date_received_hint"},
            {w.find<QWidget>("btn_save_send"), "btn_save_send"},
            {w.find<QWidget>("btn_cancel_clear"), "btn_cancel_clear"},
            {w.find<QWidget>("add_button"), "add_item_name"},
            {w.find<QWidget>("nav_settings"), "btn_settings"},
            {w.find<QWidget>("picker_C"), nullptr},
        };
        for (const auto& [widget, key] : captions) {
            QVERIFY(widget);
            const QString expected = key ? tr_key(key, lang) : QStringLiteral("C");
            QCOMPARE(name_of(widget), expected);
        }
        for (const mainwindow::ScreenEntry& screen : mainwindow::default_screen_table())
            if (screen.icon)
                QCOMPARE(name_of(w.find<QWidget>(QStringLiteral("nav_") + (screen.route + 1))),
                         tr_key(screen.label_key, lang));
        // The caption is linked to its field.
        QAccessibleInterface* patient = access(w.find<ui::TextField>("patient_input")->edit());
        const auto labels = patient->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.front().first->text(QAccessible::Name), tr_key("patient_name", lang));
        QCOMPARE(access(w.find<ui::Dropdown>("technician_dropdown")->combo())->text(QAccessible::Value),
                 tr_key("not_specified", lang));
    };
    check("uk");
    if (QTest::currentTestFailed()) return;

    // The settings dialog carries its title as its name; its fields read as their captions.
    QTest::mouseClick(w.find<QWidget>("nav_settings"), Qt::LeftButton);
    QDialog* dlg = w.page->dialog_tagged("settings_dlg");
    QVERIFY(dlg);
    QCOMPARE(name_of(dlg), tr_key("settings_title", "uk"));
    auto* language = dlg->findChild<ui::Dropdown*>("settings_language");
    QCOMPARE(name_of(language->combo()), tr_key("select_language", "uk"));
    language->set_value("en");
    QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return w.notice() == tr_key("settings_saved", "en"); }, 15000));
    check("en");
    if (QTest::currentTestFailed()) return;
    QTest::mouseClick(w.find<QWidget>("nav_settings"), Qt::LeftButton);
    QCOMPARE(name_of(w.page->dialog_tagged("settings_dlg")), tr_key("settings_title", "en"));
    w.page->remove_dialogs_tagged("settings_dlg");
}

void TestAccessibility::a_tooth_box_is_checked_while_marked() {
    Window& w = *w_;
    auto* upper = w.find<mainwindow::TeethRow>("teeth_row1");
    auto box = [&] { return upper->tooth_box("11"); };
    QAccessibleInterface* tooth = access(box());
    QCOMPARE(tooth->text(QAccessible::Name), QString("11"));
    QVERIFY(tooth->state().checkable);
    QVERIFY(!tooth->state().checked);

    QTest::mouseClick(box(), Qt::LeftButton);
    tooth = access(box());
    QVERIFY(tooth->state().checked);
    QCOMPARE(tooth->text(QAccessible::Description), QString("11: C"));
    QCOMPARE(w.shell->draft().selection().type_of("11"), std::optional<std::string>("C"));

    // The keyboard marks and unmarks as the mouse does: Space, then Enter.
    QVERIFY(w.press(box(), Qt::Key_Space));
    QVERIFY(!access(box())->state().checked);
    QVERIFY(!w.shell->draft().selection().type_of("11"));
    QVERIFY(w.press(box(), Qt::Key_Return));
    QVERIFY(access(box())->state().checked);

    // A Shift-click marks the range; every box of it reads as checked.
    QTest::mouseClick(upper->tooth_box("22"), Qt::LeftButton, Qt::ShiftModifier);
    for (const char* t : {"11", "21", "22"}) QVERIFY2(access(upper->tooth_box(t))->state().checked, t);
    QVERIFY(!access(upper->tooth_box("12"))->state().checked);
    QTest::mouseClick(w.find<QWidget>("btn_clear_teeth"), Qt::LeftButton);
    QVERIFY(!access(upper->tooth_box("11"))->state().checked);
}

void TestAccessibility::a_tooth_is_marked_through_its_toggle_action() {
    // A screen reader acts on a checkable button with "toggle", which flips its checked state
    // without a click: the tooth goes into the draft all the same, and the box reads the draft.
    Window& w = *w_;
    auto* upper = w.find<mainwindow::TeethRow>("teeth_row1");
    const std::string type = w.shell->draft().active_type();
    QVERIFY(!type.empty());
    auto act = [&](const char* tooth) {
        QAccessibleActionInterface* actions = access(upper->tooth_box(tooth))->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        actions->doAction(QAccessibleActionInterface::toggleAction());
    };
    const struct {
        const char* tooth;
        bool marked;
    } steps[] = {{"12", true}, {"13", true}, {"12", false}, {"13", false}};
    for (const auto& step : steps) {
        act(step.tooth);
        if (QTest::currentTestFailed()) return;
        const auto in_draft = w.shell->draft().selection().type_of(step.tooth);
        QCOMPARE(in_draft.has_value(), step.marked);
        if (step.marked) QCOMPARE(*in_draft, type);
        QCOMPARE(access(upper->tooth_box(step.tooth))->state().checked, step.marked);
    }
    // A checked state set by any other road is taken back to what the draft holds.
    auto* box = qobject_cast<QAbstractButton*>(upper->tooth_box("14"));
    QVERIFY(box);
    box->setChecked(true);
    QVERIFY(w.shell->draft().selection().type_of("14"));
    QVERIFY(access(upper->tooth_box("14"))->state().checked);
    QTest::mouseClick(w.find<QWidget>("btn_clear_teeth"), Qt::LeftButton);
    QVERIFY(!access(upper->tooth_box("14"))->state().checked);
}

void TestAccessibility::tab_walks_the_form_in_order_and_enter_presses_buttons() {
    Window& w = *w_;
    QWidget* const order[] = {
        w.find<ui::Dropdown>("clinic_dropdown")->combo(),
        w.find<ui::Dropdown>("doctor_selector")->combo(),
        w.find<ui::Dropdown>("technician_dropdown")->combo(),
        w.find<ui::TextField>("patient_input")->edit(),
        w.find<QWidget>("shade_display"),
        w.find<ui::Dropdown>("service_dropdown")->combo(),
        w.find<ui::TextField>("discount_input")->edit(),
    };
    QWidget* header = w.find<QWidget>("nav_history");
    QVERIFY(header);
    QVERIFY(w.focus(header));
    std::vector<QWidget*> reached;
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached.push_back(QApplication::focusWidget());
    }
    int last = -1;
    for (QWidget* widget : order) {
        const auto at = std::find(reached.begin(), reached.end(), widget);
        QVERIFY2(at != reached.end(), qPrintable(where(widget)));
        const int index = static_cast<int>(at - reached.begin());
        QVERIFY2(index > last, qPrintable(where(widget)));
        last = index;
    }
    // The notes let Tab go on to the next field.
    QWidget* notes = w.find<ui::NotesField>("notes_input")->edit();
    QVERIFY(w.press(notes, Qt::Key_Tab));
    QVERIFY(QApplication::focusWidget() != notes);
    QVERIFY(w.find<ui::NotesField>("notes_input")->edit()->toPlainText().isEmpty());

    // Enter presses the focused button: a work type picker, the clear button, the settings button
    // and, in the dialog it opens, the cancel button.
    QVERIFY(w.press(w.find<QWidget>("picker_In"), Qt::Key_Return));
    QCOMPARE(w.shell->draft().active_type(), std::string("In"));
    QTest::keyClicks(w.find<ui::TextField>("patient_input")->edit(), "Anna");
    QVERIFY(w.press(w.find<QWidget>("btn_cancel_clear"), Qt::Key_Enter, Qt::KeypadModifier));
    QCOMPARE(w.find<ui::TextField>("patient_input")->text(), QString());
    QVERIFY(w.press(w.find<QWidget>("nav_settings"), Qt::Key_Return));
    QDialog* dlg = w.page->dialog_tagged("settings_dlg");
    QVERIFY(dlg);
    QVERIFY(QTest::qWaitFor([&] { return dlg->isVisible(); }));
    QVERIFY(w.press(dlg->findChild<QPushButton*>("settings_cancel"), Qt::Key_Return));
    QVERIFY(!dlg->isVisible());
    // A check box keeps to Space.
    auto* box = w.find<QWidget>("include_notes_cb");
    QVERIFY(w.press(box, Qt::Key_Return));
    QVERIFY(!w.shell->draft().include_notes());
    QVERIFY(w.press(box, Qt::Key_Space));
    QVERIFY(w.shell->draft().include_notes());
}

void TestAccessibility::the_shade_and_work_boxes_answer_the_keyboard() {
    Window& w = *w_;
    auto* shade = w.find<QWidget>("shade_display");
    const QString shade_name = shade->accessibleName();
    QVERIFY2(shade_name == tr_key("btn_select_shade", "en") || shade_name == tr_key("btn_select_shade", "uk"),
             qPrintable(shade_name));
    QVERIFY(w.press(shade, Qt::Key_Return));
    QDialog* dlg = w.page->dialog_tagged("shade_dlg");
    QVERIFY(dlg && dlg->isVisible());
    w.page->remove_dialogs_tagged("shade_dlg");

    // The technicians' work box: Space opens and closes its table; its buttons carry names.
    w.shell->draft().set_tech_work(
        {invoicing::TechWorkEntry{.tech = "Ivan", .proc = "Milling", .qty = "2", .price = 40}},
        "Ivan (Milling x2 @40.0)", true);
    auto* work = w.find<QWidget>("custom_work_display");
    QTRY_VERIFY(work->isVisible());
    QVERIFY(work->accessibleName().contains("Ivan"));
    QVERIFY(w.press(work, Qt::Key_Space));
    QVERIFY(work->property("is_expanded").toBool());
    for (const char* name : {"work_edit", "work_clear"})
        QVERIFY2(!name_of(work->findChild<QWidget*>(name)).isEmpty(), name);
    QVERIFY(w.press(work, Qt::Key_Space));
    QVERIFY(!work->property("is_expanded").toBool());
    w.shell->draft().set_tech_work({}, "", false);
}

// Every screen in both languages, walked as a screen reader walks the window: every enabled control,
// table and other stop of Tab is named, and every control offers the action it shows; a screen, once shown,
// holds the focus on a control of its own. The counts are printed per screen and language.
void TestAccessibility::every_screen_names_its_controls_and_offers_their_actions() {
    Window& w = *w_;
    auto shown_screen = [&]() -> QWidget* { return w.page->top_view(); };
    auto walk_screen = [&](QWidget* screen) {
        std::vector<Found> found;
        walk_acts(access(screen), found);
        return found;
    };
    auto settle = [] {
        // The screen reads its stores on workers: walked once their results have arrived.
        QVERIFY(testkit::settle());
    };
    auto set_language = [&](const char* lang) {
        QVERIFY(w.press(w.find<QWidget>("nav_settings"), Qt::Key_Return));
        QDialog* dlg = w.page->dialog_tagged("settings_dlg");
        QVERIFY(dlg);
        dlg->findChild<ui::Dropdown*>("settings_language")->set_value(lang);
        QTest::mouseClick(dlg->findChild<QPushButton*>("settings_save"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w.notice() == tr_key("settings_saved", lang); }, 15000));
        // The window manager gives the window back its activation when the dialog closes.
        QVERIFY(w.focus(w.find<QWidget>("nav_settings")));
    };
    QStringList report;
    QStringList faults;
    int models = 0;
    // Every item model a screen shows is checked on the spot and at each change from then on.
    auto test_models = [&](QWidget* screen) {
        for (QAbstractItemView* v : screen->findChildren<QAbstractItemView*>())
            if (v->model() && !v->model()->property("model_tested").toBool()) {
                v->model()->setProperty("model_tested", true);
                new QAbstractItemModelTester(
                    v->model(), QAbstractItemModelTester::FailureReportingMode::QtTest, v->model());
                ++models;
            }
    };
    test_models(w.shell->editor()->view());
    for (const char* lang : {"uk", "en"}) {
        set_language(lang);
        if (QTest::currentTestFailed()) return;
        for (const mainwindow::ScreenEntry& screen : mainwindow::default_screen_table()) {
            const QString route = QString::fromLatin1(screen.route);
            w.page->go(route);
            QTRY_VERIFY_WITH_TIMEOUT(
                shown_screen() && shown_screen() != w.shell->editor()->view() && shown_screen()->isVisible(),
                15000);
            QWidget* view = shown_screen();
            settle();
            test_models(view);
            if (QTest::currentTestFailed()) return;
            auto count = [&](const QString& part) {
                test_models(view);
                const std::vector<Found> found = walk_screen(view);
                int named = 0;
                for (const Found& f : found) {
                    if (!f.name.trimmed().isEmpty())
                        ++named;
                    else
                        faults << QStringLiteral("%1 %2%3: %4 has no name").arg(lang, route, part, f.where);
                    if (!f.acts)
                        faults
                            << QStringLiteral("%1 %2%3: %4 offers no action").arg(lang, route, part, f.where);
                }
                report << QStringLiteral("%1 %2%3: %4 named of %5 enabled")
                              .arg(lang, route, part)
                              .arg(named)
                              .arg(found.size());
            };
            count(QString());
            // The focus stands on the screen, on a control of its own.
            if (!QTest::qWaitFor(
                    [&] {
                        QWidget* focus = QApplication::focusWidget();
                        return focus && view->isAncestorOf(focus);
                    },
                    5000))
                faults << QStringLiteral("%1 %2: the focus stands on %3")
                              .arg(lang, route,
                                   QApplication::focusWidget() ? where(QApplication::focusWidget())
                                                               : QStringLiteral("nothing"));
            // The other tabs of the screen, one by one.
            for (QTabWidget* tabs : view->findChildren<QTabWidget*>()) {
                for (int i = 1; i < tabs->count(); ++i) {
                    tabs->setCurrentIndex(i);
                    settle();
                    count(QStringLiteral(" [%1]").arg(tabs->tabText(i)));
                }
                tabs->setCurrentIndex(0);
            }
            w.page->remove_alert_dialogs();
            w.page->go(QStringLiteral("/"));
            QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
        }
    }
    report << QStringLiteral("item models tested: %1").arg(models);
    qInfo().noquote() << report.join('\n');
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

// Every stop of Tab in the editor shows that it has the focus: the pixels around the control change
// when the focus comes to it.
void TestAccessibility::every_stop_of_the_editor_shows_its_focus() {
    Window& w = *w_;
    w.page->go(QStringLiteral("/"));
    QTRY_VERIFY(w.page->top_view() == w.shell->editor()->view());
    QWidget* first = w.find<QWidget>("nav_history");
    QVERIFY(w.focus(first));
    // A notice left by an earlier step would cover the footer.
    if (QWidget* notice = w.page->current_notice()) notice->hide();
    std::vector<QWidget*> seen;
    QStringList unchanged;
    for (int i = 0; i < 200; ++i) {
        const QImage before = w.page->grab().toImage();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        QVERIFY(now);
        if (std::find(seen.begin(), seen.end(), now) != seen.end()) break;
        seen.push_back(now);
        const QImage after = w.page->grab().toImage();
        const QRect around =
            QRect(now->mapTo(w.page.get(), QPoint(0, 0)), now->size()).adjusted(-3, -3, 3, 3) &
            w.page->rect();
        if (before.copy(around) == after.copy(around))
            unchanged << where(now) + QStringLiteral(" %1 %2x%3+%4+%5")
                                          .arg(QString::fromLatin1(now->metaObject()->className()))
                                          .arg(around.width())
                                          .arg(around.height())
                                          .arg(around.x())
                                          .arg(around.y());
    }
    QVERIFY2(seen.size() >= 80, qPrintable(QString::number(seen.size())));
    qInfo().noquote() << QStringLiteral("editor: %1 stops, %2 without a visible focus")
                             .arg(seen.size())
                             .arg(unchanged.size());
    QVERIFY2(unchanged.isEmpty(), qPrintable(unchanged.join(", ")));
}

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
