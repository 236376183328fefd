// The window style sheet: every control the `ui` makers build draws, pixel for pixel, as it drew
// with the style sheet of its own that it carried before, in its plain, focused, hovered and
// disabled states; a look changed at run time shows at once.
#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QHoverEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>

#include "ui/palette.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace {
using namespace ui::color;

// The sheets the controls set on themselves before the window sheet, as they were.
QString old_field(int text_px, int border_px) {
    // Each single arg() fills the lowest numbered marker left, so the sizes take %1 and %2, and
    // the closing three-string arg() takes %3 to %5 in order; swapping the calls would put a size
    // where a colour belongs. old_field(15, 2) thus starts with "font-size:15px; border:2px
    // solid". The focused border is 2 px whatever border_px says, and the later QPlainTextEdit
    // rule overrides the shared padding.
    return QStringLiteral(
               "QComboBox, QLineEdit, QPlainTextEdit { font-size:%1px; border:%2px solid %3; "
               "border-radius:8px; padding:0 10px; background:white; color:%4; }"
               "QPlainTextEdit { padding:6px 6px; }"
               "QComboBox:focus, QLineEdit:focus, QPlainTextEdit:focus { border:2px solid %5; }"
               "QComboBox::drop-down { border:none; width:24px; }")
        .arg(text_px)
        .arg(border_px)
        .arg(BLUE_400.css(), GREY_900.css(), BLUE_700.css());
}

// A plain shot takes no extra step; each other state has its own branch in shot().
enum class State { plain, focused, hovered, disabled };

// Shows `widget` alone in a window of a fixed size, puts it into `state` and grabs it.
QImage shot(QWidget* widget, State state) {
    // The window takes the widget in as a child, so `widget` must be on the heap and the caller
    // must not use it after the call.
    QWidget window;
    window.setAttribute(Qt::WA_DontShowOnScreen, false);
    auto* lay = new QVBoxLayout(&window);
    lay->setContentsMargins(4, 4, 4, 4);
    lay->addWidget(widget);
    window.resize(260, 80);
    // Disabled before the window is shown, so the widget's first paint is already the disabled
    // one.
    if (state == State::disabled) widget->setEnabled(false);
    window.show();
    // An empty image stands for a shot that failed. The widget is still a child of the window
    // here, so the window's destructor deletes it.
    if (!QTest::qWaitForWindowExposed(&window)) return {};
    if (state == State::focused) {
        // A widget has the keyboard focus only in the active window, so the window is activated
        // first. If the focus still does not arrive, the empty image fails the case instead of
        // letting two unfocused pictures pass as focused ones.
        QApplication::setActiveWindow(&window);
        widget->setFocus(Qt::OtherFocusReason);
        QCoreApplication::processEvents();
        if (!widget->hasFocus()) return {};
    }
    if (state == State::hovered) {
        // Qt's style options take their mouse-over state from this attribute, and no real pointer
        // is over the widget, so it is set by hand.
        widget->setAttribute(Qt::WA_UnderMouse, true);
        // A hover event as the window sends it: the mouse comes in from outside to the middle.
        const QPointF middle = QRectF(widget->rect()).center();
        QHoverEvent enter(QEvent::HoverEnter, middle, widget->mapToGlobal(middle), QPointF(-1, -1));
        QCoreApplication::sendEvent(widget, &enter);
        widget->update();
    }
    QCoreApplication::processEvents();
    // Only the widget and its children are grabbed, without the window's margins, and it must
    // happen before the widget is deleted below.
    QImage image = widget->grab().toImage();
    // Taken out of the window before it is deleted, so the window's destructor does not come
    // across it again.
    widget->setParent(nullptr);
    delete widget;
    return image;
}

// Uses the same maker as the new button, so icon, size and tooltip cannot differ and only the
// source of the style does.
QWidget* old_icon_button() {
    auto* b = ui::icon_button("DELETE", RED.q(), "Delete");
    // An invalid QVariant removes the dynamic property, so nothing that goes by it styles the
    // button any more. The sheet set next makes Qt polish the button again without it.
    b->setProperty(ui::style::kLookProperty, QVariant());
    b->setStyleSheet(
        QStringLiteral(
            "QToolButton{border:none;border-radius:18px;padding:6px;}QToolButton:hover{background:%1;}")
            .arg(BLUE_50.css()));
    return b;
}

QLabel* old_label(const QString& text, const QString& sheet) {
    auto* l = new QLabel(text);
    // QLabel otherwise guesses from the text whether it is rich text.
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(sheet);
    return l;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared; ui::style::install() is called in
// the first one only, before the other two run.
class TestLooks : public QObject {
    Q_OBJECT
  private slots:
    void made_controls_look_as_with_their_own_sheets();
    void a_look_changed_at_run_time_shows();
    void a_text_look_changed_at_run_time_outlives_a_repolish();
};

void TestLooks::made_controls_look_as_with_their_own_sheets() {
    ui::style::install();
    using Make = std::function<QWidget*()>;
    // A field and its caption come out of their holder as they stand in it.
    auto field_of = [](QWidget* holder, int index) {
        // The index counts direct children only, so widgets nested deeper do not shift it; it must
        // be in range, as at() does not check it in a usable way. Index 0 of a TextField is its
        // caption.
        return holder->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).at(index);
    };
    // The table holds factories rather than widgets because shot() deletes what it is given; each
    // widget is made just before its own picture.
    const struct {
        const char* name;
        State state;
        Make made;  // by the ui makers
        Make old;   // with the sheet of its own that it had
    } cases[] = {
        {"field label", State::plain, [&] { return field_of(new ui::TextField("Patient"), 0); },
         [] {
             return old_label("Patient",
                              QStringLiteral("font-size:13px; color:%1;").arg(BLUE_GREY_700.css()));
         }},
        {"text field", State::plain,
         [] {
             auto* f = new ui::TextField("Patient", 15);
             f->edit()->setText("Smith");
             return f;
         },
         [] {
             auto* f = new ui::TextField("Patient", 15);
             f->edit()->setText("Smith");
             // Only the edit loses its look; the caption beside it is styled the same way in both
             // pictures.
             f->edit()->setProperty(ui::style::kLookProperty, QVariant());
             f->edit()->setStyleSheet(old_field(15, 1));
             return f;
         }},
        {"text field, focused", State::focused, [] { return (new ui::TextField("Patient"))->edit(); },
         [] {
             auto* e = new QLineEdit;
             // Images of different sizes are never equal, so the bare line edit needs the same
             // height as the one inside a TextField.
             e->setFixedHeight(45);
             e->setStyleSheet(old_field(13, 1));
             return e;
         }},
        {"dropdown, 2 px outline", State::plain,
         [] {
             auto* d = new ui::Dropdown("Clinic", 15, 50, 2);
             d->set_options({{"a", "Dental Plus"}});
             d->set_value("a");
             return d;
         },
         [] {
             auto* d = new ui::Dropdown("Clinic", 15, 50, 2);
             d->set_options({{"a", "Dental Plus"}});
             d->set_value("a");
             d->combo()->setProperty(ui::style::kLookProperty, QVariant());
             // The 15 and 2 repeat the text size and outline given to the Dropdown above; the two
             // must change together.
             d->combo()->setStyleSheet(old_field(15, 2));
             return d;
         }},
        {"notes", State::plain,
         [] {
             auto* n = new ui::NotesField("Notes");
             n->edit()->setPlainText("two\nlines");
             return n->edit();
         },
         [] {
             auto* e = new QPlainTextEdit;
             e->setPlainText("two\nlines");
             e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
             e->setStyleSheet(old_field(13, 1));
             // Polishing applies the sheet's 13 px font before it is measured; otherwise the
             // height would come from the default font. With a line spacing of 16 px, for example,
             // two lines give 2 * 16 + 24 = 56 px.
             e->ensurePolished();
             e->setFixedHeight(2 * e->fontMetrics().lineSpacing() + 24);
             return e;
         }},
        {"icon button", State::plain, [] { return ui::icon_button("DELETE", RED.q(), "Delete"); },
         old_icon_button},
        {"icon button, hovered", State::hovered, [] { return ui::icon_button("DELETE", RED.q(), "Delete"); },
         old_icon_button},
        {"primary button", State::plain, [] { return ui::primary_button("Save"); },
         [] {
             auto* b = new QPushButton("Save");
             b->setStyleSheet(
                 QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:18px;"
                                "padding:8px 16px;}")
                     .arg(BLUE_700.css()));
             return b;
         }},
        {"flat button", State::plain, [] { return ui::flat_button("Cancel"); },
         [] {
             auto* b = new QPushButton("Cancel");
             b->setFlat(true);
             b->setStyleSheet(
                 QStringLiteral("QPushButton{color:%1;border:none;padding:8px 12px;}").arg(BLUE_700.css()));
             return b;
         }},
        {"text label", State::plain, [] { return ui::text_label("Total 1 200.00", 15, true, RED_700.q()); },
         [] {
             return old_label("Total 1 200.00",
                              QStringLiteral("font-size:15px;font-weight:bold;color:%1;").arg(RED_700.css()));
         }},
        {"text label, disabled", State::disabled,
         [] { return ui::text_label("March 2025", 13, false, BLUE_GREY_700.q()); },
         [] {
             // The sheet has no :disabled rule, so its colour also holds for a disabled label; the
             // made label must not turn grey either.
             return old_label("March 2025",
                              QStringLiteral("font-size:13px;color:%1;").arg(BLUE_GREY_700.css()));
         }},
        {"text label inside a button", State::plain,
         [] {
             // The label sits inside another kind of control here, to show that its look holds
             // there too; the fixed size keeps both buttons equal.
             auto* button = new QToolButton;
             button->setFixedSize(120, 30);
             auto* lay = new QVBoxLayout(button);
             lay->addWidget(ui::text_label("History", 14, false, BLUE_700.q()));
             return button;
         },
         [] {
             auto* button = new QToolButton;
             button->setFixedSize(120, 30);
             auto* lay = new QVBoxLayout(button);
             lay->addWidget(
                 old_label("History", QStringLiteral("font-size:14px;color:%1;").arg(BLUE_700.css())));
             return button;
         }},
        {"text label, no colour", State::plain, [] { return ui::text_label("-", 13, true); },
         [] { return old_label("-", QStringLiteral("font-size:13px;font-weight:bold;")); }},
        {"card", State::plain, [] { return ui::card(ui::text_label("inside", 13), GREY_100.q(), 14); },
         [] {
             QWidget* card = ui::card(ui::text_label("inside", 13), GREY_100.q(), 14);
             card->setProperty(ui::style::kLookProperty, QVariant());
             // The #card selector goes by object name, so background and rounding stay on the card
             // and do not reach the label inside.
             card->setStyleSheet(
                 QStringLiteral("#card{background:%1;border-radius:12px;}").arg(GREY_100.css()));
             return card;
         }},
        {"card, a background the sheet does not offer", State::plain,
         [] { return ui::card(ui::text_label("inside", 13), RED_50.q(), 14); },
         [] {
             // Made with white on purpose: the red background in this picture can then come only
             // from the sheet set below.
             QWidget* card = ui::card(ui::text_label("inside", 13), WHITE.q(), 14);
             card->setProperty(ui::style::kLookProperty, QVariant());
             card->setStyleSheet(
                 QStringLiteral("#card{background:%1;border-radius:12px;}").arg(RED_50.css()));
             return card;
         }},
        {"divider", State::plain, [] { return ui::divider(9, GREY_300.q()); },
         [] {
             auto* holder = new QWidget;
             holder->setFixedHeight(9);
             auto* lay = new QVBoxLayout(holder);
             // Without the zero margins the layout would take up the holder's 9 px. The 1 px line,
             // centred, has 4 px above and 4 px below it.
             lay->setContentsMargins(0, 0, 0, 0);
             auto* line = new QFrame(holder);
             line->setFixedHeight(1);
             line->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(GREY_300.css()));
             lay->addWidget(line, 0, Qt::AlignVCenter);
             return holder;
         }},
    };
    for (const auto& c : cases) {
        const QImage made = shot(c.made(), c.state);
        const QImage old = shot(c.old(), c.state);
        // Two null images compare equal, so a pair of failed shots would pass the comparison below
        // without this check.
        QVERIFY2(!made.isNull() && !old.isNull(), c.name);
        // Saved before the check that leaves the function, so a mismatch leaves both pictures in
        // the temporary folder, such as made_notes.png and old_notes.png.
        if (made != old) {
            made.save(QDir::temp().filePath(QStringLiteral("made_%1.png").arg(c.name)));
            old.save(QDir::temp().filePath(QStringLiteral("old_%1.png").arg(c.name)));
        }
        QVERIFY2(made == old, c.name);
    }
    // The hovered look is a look of its own (the comparison above is not of two plain buttons).
    QVERIFY(shot(ui::icon_button("DELETE", RED.q(), "Delete"), State::hovered) !=
            shot(ui::icon_button("DELETE", RED.q(), "Delete"), State::plain));
}

void TestLooks::a_look_changed_at_run_time_shows() {
    // A shown button that turns from the flat look into the filled one paints filled at once.
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    QPushButton* button = ui::flat_button("Send");
    lay->addWidget(button);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Four pixels in is still the padding left of the text, and at half height the rounded corners
    // do not cut into it, so this pixel shows the background alone.
    const QPoint inside(4, button->height() / 2);
    QVERIFY(button->grab().toImage().pixelColor(inside) != BLUE_700.q());
    // No events are processed between this call and the grab, so the new look has to be in place
    // when set_look() returns.
    ui::style::set_look(button, ui::style::look::primary);
    QCOMPARE(button->grab().toImage().pixelColor(inside), BLUE_700.q());
    ui::style::set_look(button, ui::style::look::flat);
    QVERIFY(button->grab().toImage().pixelColor(inside) != BLUE_700.q());
}

void TestLooks::a_text_look_changed_at_run_time_outlives_a_repolish() {
    // A shown label changes its colour and size (a status turning red); later something above it
    // takes a sheet (the window repolishes its children): the label keeps its new look, not the
    // one it had when it was first polished.
    enum class Repolish { parent_sheet, style_change };
    // Both ways of repolishing get a fresh window and label, so neither run inherits anything from
    // the other.
    for (Repolish how : {Repolish::parent_sheet, Repolish::style_change}) {
        QWidget window;
        auto* lay = new QVBoxLayout(&window);
        QLabel* label = ui::text_label("Server stopped", 12, false, BLUE_500.q());
        lay->addWidget(label);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Called after the window is shown, when the label has already been polished with 12 px,
        // not bold and BLUE_500; those are the values that must not come back.
        ui::style_label(label, 15, true, RED.q());
        // The rule matches no object here, so setting the sheet changes nothing but makes Qt
        // polish the children again. The other branch does the same to the label directly through
        // its style.
        if (how == Repolish::parent_sheet)
            window.setStyleSheet(QStringLiteral("#nothing{}"));
        else {
            label->style()->unpolish(label);
            label->style()->polish(label);
        }
        QCoreApplication::processEvents();
        // Palette and font are read instead of pixels, so a failure tells which of colour, size or
        // weight was lost.
        QCOMPARE(label->palette().color(QPalette::WindowText), RED.q());
        QCOMPARE(label->font().pixelSize(), 15);
        QVERIFY(label->font().bold());
    }
}

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is declared in this source file, not in a header.
QTEST_MAIN(TestLooks)
#include "test_looks.moc"
