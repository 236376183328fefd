#include "ui/widgets.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "phrasebook/phrasebook.h"
#include "ui/card_shadow.h"
#include "ui/icons.h"
#include "ui/row_table.h"
#include "ui/styles.h"
#include "ui/tab_access.h"

namespace ui {
namespace {
using namespace ui::color;

QLabel* field_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    style::set_text_look(l, 13, false, BLUE_GREY_700.q());
    return l;
}
// The options of a shaped menu: a box of fixed width with the option's text on its lines.
class WrappedOptionDelegate : public QStyledItemDelegate {
  public:
    WrappedOptionDelegate(int width, int lines, QObject* parent)
        : QStyledItemDelegate(parent), width_(width), lines_(lines) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QStringList lines = fit_lines(index.data().toString(), option.font, width_ - 2 * kPad, lines_);
        const int count = std::max<int>(1, static_cast<int>(lines.size()));
        return {width_, count * QFontMetrics(option.font).lineSpacing() + 2 * kPad};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        initStyleOption(&o, index);
        const QString text = o.text;
        o.text.clear();
        o.rect.setWidth(std::min(o.rect.width(), width_));
        const QWidget* widget = o.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &o, painter, widget);
        const QStringList lines = fit_lines(text, o.font, width_ - 2 * kPad, lines_);
        painter->save();
        painter->setFont(o.font);
        painter->setPen(
            o.palette.color(o.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect area = o.rect.adjusted(kPad, kPad, -kPad, -kPad);
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, lines.join(QLatin1Char('\n')));
        painter->restore();
    }

  private:
    static constexpr int kPad = 6;
    int width_;
    int lines_;
};

// A combo box as assistive technology reads it: Qt's own reading (the option list as its child, the
// show-menu action), except that its name is its accessible name or its caption, the current entry
// only when it has neither, and the entry is always its value.
class ComboAccessible : public QAccessibleWidget {
  public:
    explicit ComboAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QComboBox* combo() const { return static_cast<QComboBox*>(object()); }

    int childCount() const override { return combo()->isEditable() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(combo()->view());
        if (index == 1 && combo()->isEditable())
            return QAccessible::queryAccessibleInterface(combo()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (child->object() == combo()->view()) return 0;
        if (combo()->isEditable() && child->object() == combo()->lineEdit()) return 1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (combo()->isEditable() && child(1) && child(1)->rect().contains(x, y)) return child(1);
        return nullptr;
    }

    QString text(QAccessible::Text t) const override {
        const QString entry = combo()->isEditable() ? combo()->lineEdit()->text() : combo()->currentText();
        if (t == QAccessible::Value) return entry;
        const QString own = QAccessibleWidget::text(t);
        return t == QAccessible::Name && own.isEmpty() ? entry : own;
    }

    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction()) return QAccessibleWidget::doAction(name);
        if (combo()->view()->isVisible())
            combo()->hidePopup();
        else
            combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// The press of a widget made pressable: its keys, and the action assistive tools run.
class PressAction : public QObject {
  public:
    PressAction(QWidget* widget, std::function<void()> press) : QObject(widget), press_(std::move(press)) {
        widget->installEventFilter(this);
    }
    void press() const {
        auto* widget = static_cast<QWidget*>(parent());
        if (widget->isEnabled() && press_) press_();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Keys a focused child left unused come here too: only the widget's own focus counts.
        if (watched != parent() || event->type() != QEvent::KeyPress ||
            QApplication::focusWidget() != watched)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto mods = key->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier || key->isAutoRepeat()) return false;
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter && key->key() != Qt::Key_Space)
            return false;
        press();
        return true;
    }

  private:
    std::function<void()> press_;
};

PressAction* press_of(QObject* widget) {
    for (QObject* child : widget->children())
        if (auto* action = dynamic_cast<PressAction*>(child)) return action;
    return nullptr;
}

class PressableAccessible : public QAccessibleWidget {
  public:
    explicit PressableAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name != pressAction()) return QAccessibleWidget::doAction(name);
        if (PressAction* action = press_of(widget())) action->press();
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction()) return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }
};

// What an expander shows and hides, kept beside the button; it tells assistive tools each change.
class ExpanderPart : public QObject {
  public:
    ExpanderPart(QAbstractButton* button, QWidget* revealed) : QObject(button), revealed_(revealed) {
        revealed->installEventFilter(this);
    }
    bool expanded() const { return revealed_ && !revealed_->isHidden(); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == revealed_ &&
            (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) &&
            QAccessible::isActive()) {
            QAccessible::State changed;
            changed.expanded = true;
            QAccessibleStateChangeEvent told(parent(), changed);
            QAccessible::updateAccessibility(&told);
            // Qt's AT-SPI bridge passes on no change of the expanded state (only checked, active,
            // enabled and focused ones): the button that has the focus takes it again, and a
            // screen reader says it anew with its state.
            auto* button = static_cast<QWidget*>(parent());
            if (button->hasFocus()) {
                QAccessibleEvent focus(button, QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            }
        }
        return false;
    }

  private:
    QPointer<QWidget> revealed_;
};

ExpanderPart* expander_of(QObject* widget) {
    for (QObject* child : widget->children())
        if (auto* part = dynamic_cast<ExpanderPart*>(child)) return part;
    return nullptr;
}

class ExpanderAccessible : public QAccessibleWidget {
  public:
    explicit ExpanderAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        const ExpanderPart* part = expander_of(object());
        s.expanded = part && part->expanded();
        s.collapsed = !s.expanded;
        return s;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name != pressAction()) return QAccessibleWidget::doAction(name);
        auto* button = static_cast<QAbstractButton*>(object());
        if (button->isEnabled()) button->click();
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction()) return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }
};

// A scroll area as Qt reads it: its viewport, the holders of its shown scroll bars and its shown
// corner widget. A reader asks for the count of children first and for each child by its index
// after; a scroll bar that hides meanwhile (the content shrank as a letter picked another entry)
// shortens the list, and a child asked for past its end is none (Qt's own reading reads past it).
class ScrollAreaAccessible : public QAccessibleWidget {
  public:
    explicit ScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const QWidgetList shown = children();
        return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index))
                                                  : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !child->object() || !child->object()->isWidgetType()) return -1;
        return static_cast<int>(children().indexOf(static_cast<QWidget*>(child->object())));
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (QWidget* w : children())
            if (w->isVisible() && QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(w);
        return nullptr;
    }

  private:
    QWidgetList children() const {
        const auto* area = static_cast<const QAbstractScrollArea*>(object());
        QWidgetList out;
        if (!area) return out;
        if (QWidget* viewport = area->viewport()) out << viewport;
        for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar && bar->isVisible() && bar->parentWidget() && bar->parentWidget() != area)
                out << bar->parentWidget();
        if (QWidget* corner = area->cornerWidget(); corner && corner->isVisible()) out << corner;
        return out;
    }
};

QAccessibleInterface* combo_factory(const QString& class_name, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (press_of(object)) return new PressableAccessible(static_cast<QWidget*>(object));
    if (expander_of(object)) return new ExpanderAccessible(static_cast<QAbstractButton*>(object));
    if (class_name == QLatin1String("QScrollArea") || class_name == QLatin1String("QAbstractScrollArea"))
        return new ScrollAreaAccessible(static_cast<QAbstractScrollArea*>(object));
    if (class_name != QLatin1String("QComboBox")) return nullptr;
    return new ComboAccessible(static_cast<QComboBox*>(object));
}

// Keeps its widget's accessible name equal to its tooltip.
class TooltipName : public QObject {
  public:
    explicit TooltipName(QWidget* widget) : QObject(widget) {
        widget->setAccessibleName(widget->toolTip());
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ToolTipChange && watched == parent()) {
            auto* widget = static_cast<QWidget*>(watched);
            widget->setAccessibleName(widget->toolTip());
        }
        return false;
    }
};

}  // namespace

void install_accessibility() {
    // Factories installed later are asked first, so these go in after Qt's own.
    static const bool installed = [] {
        Q_ASSERT(QApplication::instance());
        QAccessible::installFactory(combo_factory);
        QAccessible::installFactory(tab_bar_interface);
        hear_tables_on_their_cells();
        return true;
    }();
    (void)installed;
}

void make_expander(QAbstractButton* button, QWidget* revealed) {
    install_accessibility();
    if (expander_of(button)) return;
    new ExpanderPart(button, revealed);
    // Qt reads a widget once and keeps that reading: one made before (while a tool listened, at
    // the button's first name) gives way to the expander's.
    QAccessibleInterface* known = QAccessible::queryAccessibleInterface(button);
    if (!known || dynamic_cast<ExpanderAccessible*>(known)) return;
    if (QAccessible::isActive()) {
        QAccessibleEvent gone(button, QAccessible::ObjectDestroyed);
        QAccessible::updateAccessibility(&gone);
    }
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
    if (QAccessible::isActive()) {
        QAccessibleEvent made(button, QAccessible::ObjectCreated);
        QAccessible::updateAccessibility(&made);
    }
}

void make_pressable(QWidget* widget, std::function<void()> press) {
    install_accessibility();
    widget->setFocusPolicy(Qt::StrongFocus);
    new PressAction(widget, std::move(press));
}

void keep_focus_in_view(QScrollArea* area) {
    QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget*, QWidget* now) {
        if (!now || !area->widget() || !area->widget()->isAncestorOf(now)) return;
        if (QApplication::mouseButtons() != Qt::NoButton) return;
        // Keys typed quickly arrive together: a widget a key before has just shown (a card's
        // revealed buttons) has its place only once the layouts waiting to run have run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        area->ensureWidgetVisible(now);
        // The area sizes its widget to the new layout a turn later; the focus is placed again then.
        QMetaObject::invokeMethod(
            area,
            [area, focused = QPointer<QWidget>(now)] {
                if (focused && focused->hasFocus() && area->widget() && area->widget()->isAncestorOf(focused))
                    area->ensureWidgetVisible(focused);
            },
            Qt::QueuedConnection);
    });
}

void return_focus_on_close(QDialog* dialog, QWidget* opener) {
    if (!dialog || !opener || opener->window() == dialog) return;
    QObject::connect(dialog, &QDialog::finished, opener, [opener, dialog] {
        if (!opener->isVisible() || !opener->isEnabled()) return;
        // A dialog that the closing one's action opened keeps the focus.
        for (const QWidget* top : QApplication::topLevelWidgets())
            if (top != dialog && top != opener->window() && top->isVisible() &&
                qobject_cast<const QDialog*>(top))
                return;
        opener->setFocus(Qt::OtherFocusReason);
        // Without a window manager that gives the window its activation back, the keyboard would
        // reach nothing at all.
        const QWidget* active = QApplication::activeWindow();
        if (!active || active == dialog) opener->window()->activateWindow();
    });
}

namespace {

// Whether the keyboard can be given to `w` now.
bool can_take_focus(const QWidget* w) {
    return w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus);
}

// The control of `row` the keyboard goes to: the one named `control`, else the row itself, else
// the first control of the row that Tab reaches.
QWidget* control_in_row(QWidget* row, const QString& control) {
    if (!control.isEmpty())
        if (auto* named = row->findChild<QWidget*>(control); named && named->isEnabled()) {
            if (QWidget* proxy = named->focusProxy(); can_take_focus(proxy)) return proxy;
            if (can_take_focus(named)) return named;
            for (QWidget* inner : named->findChildren<QWidget*>())
                if (can_take_focus(inner)) return inner;
        }
    if (can_take_focus(row)) return row;
    for (QWidget* inner : row->findChildren<QWidget*>())
        if (can_take_focus(inner)) return inner;
    return nullptr;
}

}  // namespace

void focus_row(QAbstractItemView* view, int row, int column, QWidget* add) {
    if (!view || !view->isVisible() || !view->isEnabled()) return;
    const QAbstractItemModel* model = view->model();
    const int rows = model ? model->rowCount(view->rootIndex()) : 0;
    // No row took the place of the one that went: the list goes on at its own add control.
    if (row >= rows && can_take_focus(add)) return add->setFocus(Qt::TabFocusReason);
    // The focus first: the row made current then is what assistive tools hear take it.
    view->setFocus(Qt::OtherFocusReason);
    if (rows > 0)
        view->setCurrentIndex(model->index(std::clamp(row, 0, rows - 1), column, view->rootIndex()));
}

RowFocus row_focus(const QList<QWidget*>& rows) {
    QWidget* focus = QApplication::focusWidget();
    for (int at = 0; at < rows.size(); ++at) {
        QWidget* row = rows[at];
        if (!row || (focus != row && !row->isAncestorOf(focus))) continue;
        RowFocus was{at, row->property("row_key"), {}};
        // The nearest named control around the focus: a field's inner editor is found again by
        // the field's name in another row.
        for (QWidget* w = focus; w && w != row; w = w->parentWidget())
            if (!w->objectName().isEmpty()) {
                was.control = w->objectName();
                break;
            }
        return was;
    }
    return {};
}

void focus_rows(const QList<QWidget*>& rows, const RowFocus& was, QWidget* add) {
    if (was.row < 0) return;
    QWidget* row = nullptr;
    if (was.key.isValid())
        for (QWidget* r : rows)
            if (r && r->property("row_key") == was.key) row = r;
    if (!row && was.row < rows.size()) row = rows[was.row];
    QWidget* target = row ? control_in_row(row, was.control) : nullptr;
    if (!target && can_take_focus(add)) target = add;
    // Without an add control the last row stands where the list ends.
    if (!target && !rows.isEmpty() && rows.back()) target = control_in_row(rows.back(), was.control);
    if (target) target->setFocus(Qt::TabFocusReason);
}

void focus_past_row(const QList<QWidget*>& rows, const QWidget* going, QWidget* add) {
    const RowFocus was = row_focus(rows);
    if (was.row < 0 || rows[was.row] != going) return;
    QList<QWidget*> rest = rows;
    rest.removeAt(was.row);
    focus_rows(rest, was, add);
}

QString row_action_name(const std::string& lang, const QString& action, const QString& row) {
    if (row.trimmed().isEmpty()) return action;
    return QString::fromStdString(
        phrasebook::get_t("row_action_name", lang,
                          {{"action", action.toStdString()}, {"row", row.simplified().toStdString()}}));
}

void name_search_field(QLineEdit* field, const QString& name) {
    field->setAccessibleName(name);
    for (QAction* action : field->actions()) action->setText(name);
}

QAction* add_reveal_action(QLineEdit* field, const QColor& icon_color, const QString& name) {
    field->setEchoMode(QLineEdit::Password);
    QAction* reveal =
        field->addAction(ui::icon(QStringLiteral("VISIBILITY"), icon_color, 18), QLineEdit::TrailingPosition);
    reveal->setObjectName(QStringLiteral("reveal_password"));
    reveal->setCheckable(true);
    reveal->setText(name);
    QObject::connect(reveal, &QAction::toggled, field, [field](bool shown) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    // The line edit shows the action as a tool button of its own, which takes no focus by default.
    for (QToolButton* button : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        if (button->defaultAction() == reveal) {
            button->setFocusPolicy(Qt::TabFocus);
            button->setAccessibleName(name);
        }
    return reveal;
}

void name_after_tooltip(QWidget* widget) {
    if (!widget->findChild<TooltipName*>(QString(), Qt::FindDirectChildrenOnly)) new TooltipName(widget);
}

QStringList fit_lines(const QString& text, const QFont& font, int width, int max_lines) {
    QStringList out;
    if (text.isEmpty() || width <= 0 || max_lines <= 0) return out;
    QTextLayout layout(text, font);
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    std::vector<std::pair<int, int>> spans;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    const QFontMetrics metrics(font);
    for (size_t i = 0; i < spans.size(); ++i) {
        if (static_cast<int>(i) == max_lines - 1 && spans.size() > i + 1) {
            const QString rest = text.mid(spans[i].first).simplified();
            out << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        out << text.mid(spans[i].first, spans[i].second).trimmed();
    }
    return out;
}

namespace {
// Marks the one item that shows a value the options do not offer.
constexpr int kShownOnlyRole = Qt::UserRole + 1;

// Assistive tools read a combo box's value as the selected entry of its option list: that entry is
// the shown one, whichever way it came to be shown (the program's setting signals nothing). Only
// the selection moves, never the list's current entry: that is where the keyboard would be in the
// open list, moving it tells assistive tools that a hidden entry took the focus, and it is the
// entry a click or Return in the open list picks, which Qt reads only after it has closed the list.
void select_shown(QComboBox* combo) {
    QItemSelectionModel* selection = combo->view() ? combo->view()->selectionModel() : nullptr;
    if (!selection) return;
    const QModelIndex shown =
        combo->model()->index(combo->currentIndex(), combo->modelColumn(), combo->rootModelIndex());
    if (shown.isValid())
        selection->select(shown, QItemSelectionModel::ClearAndSelect);
    else
        selection->clearSelection();
}

// Tells assistive tools that the current entry of the open list of `combo` has the focus: the
// list takes the focus as it opens, which alone reads as a list without a name.
void announce_current_entry(QComboBox* combo) {
    QAbstractItemView* list = combo->view();
    if (!list || !list->isVisible() || !list->hasFocus() || !QAccessible::isActive()) return;
    const QModelIndex current = list->currentIndex();
    QAccessibleInterface* holder = QAccessible::queryAccessibleInterface(list);
    if (!current.isValid() || !holder) return;
    int child = -1;
    if (QAccessibleTableInterface* table = holder->tableInterface()) {
        child = holder->indexOfChild(table->cellAt(current.row(), current.column()));
    } else {
        child = current.row();
    }
    if (child < 0) return;
    QAccessibleEvent focus(list, QAccessible::Focus);
    focus.setChild(child);
    QAccessible::updateAccessibility(&focus);
}
}  // namespace

// A combo box whose open menu may keep a fixed width instead of growing to its longest text. It
// opens on its shown entry, heard as it opens, and a menu closed without a choice leaves the
// entry it highlighted: the box reads what it shows again, as it does whenever its entry changes.
class MenuComboBox : public QComboBox {
  public:
    explicit MenuComboBox(QWidget* parent = nullptr) : QComboBox(parent) {
        connect(this, &QComboBox::currentIndexChanged, this, [this] { select_shown(this); });
    }
    int menu_width = 0;
    QString list_name;       // what the open list and its popup read as: the dropdown's caption
    bool ends_edit = false;  // a cell editor's box, which a pick closes with the edit

    void showPopup() override {
        // A box without a shown caption lends its list its own name.
        const QString name = list_name.isEmpty() ? accessibleName() : list_name;
        view()->setAccessibleName(name);
        QWidget* popup = view()->window();
        popup->setAccessibleName(name);
        if (!watching_) {
            // The popup may close by itself (Escape), without hidePopup.
            popup->installEventFilter(this);
            // After Qt's own filters of the list, so this one sees the list's keys and pointer first.
            view()->installEventFilter(this);
            view()->viewport()->installEventFilter(this);
            watching_ = true;
        }
        QComboBox::showPopup();
        if (menu_width > 0) {
            QRect shape = popup->geometry();
            shape.setWidth(menu_width);
            popup->setGeometry(shape);
        }
        announce_current_entry(this);
    }
    void hidePopup() override {
        if (!ends_edit) {
            QComboBox::hidePopup();
            select_shown(this);
            return;
        }
        // The box takes the focus back as its list closes, and a pick ends the edit at once after
        // that: a reader would find the box gone. It is heard again only where it stays (Escape);
        // else the cell with the value picked is what takes the focus.
        {
            const HeldFocus held(this);
            QComboBox::hidePopup();
        }
        select_shown(this);
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!hasFocus() || !QAccessible::isActive()) return;
                QAccessibleEvent focus(this, QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            },
            Qt::QueuedConnection);
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Letters typed on the closed box find an option through its hidden list, whose current
        // entry Qt moves there and tells as taking the focus: a reader would hear an entry of a list
        // that does not show. That is kept quiet, and the box is heard again with its new value.
        const bool search =
            !(view() && view()->isVisible()) && !event->text().isEmpty() && event->text().at(0).isPrint() &&
            event->text() != QStringLiteral(" ") &&
            !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (!search) return QComboBox::keyPressEvent(event);
        const int before = currentIndex();
        {
            const HeldFocus held(view());
            QComboBox::keyPressEvent(event);
        }
        if (currentIndex() != before && hasFocus() && QAccessible::isActive()) {
            QAccessibleEvent focus(this, QAccessible::Focus);
            QAccessible::updateAccessibility(&focus);
        }
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && view() && watched == view()->window()) select_shown(this);
        // A cell editor's list follows the pointer, its entries taking the focus as it passes, and
        // the click that picks one ends the edit at once: a reader would find them gone. The moves
        // are handed on quietly; the cell with the value picked is heard.
        if (ends_edit && event->type() == QEvent::MouseMove && !quiet_move_ && view() &&
            watched == view()->viewport()) {
            const HeldFocus held(view());
            quiet_move_ = true;
            QCoreApplication::sendEvent(watched, event);
            quiet_move_ = false;
            return true;
        }
        // On a display server (xcb) the list hears the Return that picks an entry twice: as the
        // key's shortcut check, where Qt takes the pick and closes the list, and again as the
        // closed popup passes the key on, where Qt would take the same pick a second time. A key
        // for a list that has closed picks nothing.
        if ((event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) && view() &&
            watched == view() && !view()->window()->isVisible()) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
        }
        return QComboBox::eventFilter(watched, event);
    }

  private:
    bool watching_ = false;
    bool quiet_move_ = false;  // a pointer's move over the list being handed on
};

QComboBox* menu_combo(const QString& name, QWidget* parent) {
    install_accessibility();
    auto* combo = new MenuComboBox(parent);
    combo->ends_edit = true;
    combo->setAccessibleName(name);
    return combo;
}

Dropdown::Dropdown(const QString& label, int text_px, int height, int border_px, QWidget* parent)
    : QWidget(parent), label_(field_label(label, this)), combo_(new MenuComboBox(this)) {
    install_accessibility();
    label_->setBuddy(combo_);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(combo_);
    combo_->setFixedHeight(height);
    style::set_field_look(combo_, text_px, border_px);
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo_->setMinimumContentsLength(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(combo_, &QComboBox::activated, this,
            [this](int index) { emit selected(combo_->itemData(index).toString()); });
    combo_->installEventFilter(this);
    name_list();
}

void Dropdown::set_label(const QString& text) {
    label_->setText(text);
    name_list();
}

void Dropdown::name_list() { static_cast<MenuComboBox*>(combo_)->list_name = label_->text(); }

void Dropdown::set_menu_shape(int menu_width, int option_width, int max_lines) {
    static_cast<MenuComboBox*>(combo_)->menu_width = menu_width;
    combo_->view()->setItemDelegate(new WrappedOptionDelegate(option_width, max_lines, combo_));
    combo_->view()->setTextElideMode(Qt::ElideRight);
}

void Dropdown::choose_on_enter() { choose_on_enter_ = true; }

namespace {
// An option's name: its text past the emblems and spaces it begins with.
QString name_past_emblems(const QString& text) {
    qsizetype at = 0;
    while (at < text.size() && !text.at(at).isLetterOrNumber()) ++at;
    return text.mid(at);
}
}  // namespace

bool Dropdown::type_ahead(const QKeyEvent& key) {
    const QString text = key.text();
    if (text.isEmpty() || !text.at(0).isPrint() || text == QStringLiteral(" ") ||
        (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    bool emblems = false;
    for (int i = 0; i < combo_->count() && !emblems; ++i) {
        const QString shown = combo_->itemText(i);
        emblems = !shown.isEmpty() && !shown.at(0).isLetterOrNumber();
    }
    if (!emblems) return false;  // Qt's own search finds the options by their texts
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    if (now - typed_at_ > QApplication::keyboardInputInterval()) typed_.clear();
    typed_at_ = now;
    // The same letter again moves on to the next option it begins; more letters narrow the name.
    const bool repeated = typed_.size() == 1 && typed_ == text;
    if (!repeated) typed_ += text;
    const int count = combo_->count();
    const int current = combo_->currentIndex();
    const int first = repeated || typed_.size() == 1 ? current + 1 : std::max(current, 0);
    for (int step = 0; step < count; ++step) {
        const int i = ((first + step) % count + count) % count;
        if (!name_past_emblems(combo_->itemText(i)).startsWith(typed_, Qt::CaseInsensitive)) continue;
        if (i != current) {
            combo_->setCurrentIndex(i);
            // The box is heard again with its new value, as after Qt's own search.
            if (combo_->hasFocus() && QAccessible::isActive()) {
                QAccessibleEvent focus(combo_, QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            }
            emit combo_->activated(i);
        }
        return true;
    }
    return true;  // no option is named so: the box stays as it is
}

bool Dropdown::eventFilter(QObject* watched, QEvent* event) {
    if (watched != combo_) return QWidget::eventFilter(watched, event);
    if (event->type() != QEvent::KeyPress) {
        browsing_ = false;
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    browsing_ = false;
    if (combo_->view()->isVisible()) return false;
    browsing_ = choose_on_enter_;  // what the letters find is not chosen yet
    if (type_ahead(*key)) return true;
    browsing_ = false;
    if (!choose_on_enter_) return false;
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        !(key->modifiers() & ~Qt::KeypadModifier)) {
        if (combo_->currentIndex() < 0) return false;
        emit selected(combo_->currentData().toString());
        return true;
    }
    // The closed box moves to another option and reports it as chosen. Alt with an arrow opens the
    // menu, whose choice is a choice.
    switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            browsing_ = !(key->modifiers() & Qt::AltModifier);
            break;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
            browsing_ = true;
            break;
        default:
            browsing_ =
                !key->text().isEmpty() && key->text() != QStringLiteral(" ") && key->text().at(0).isPrint();
            break;
    }
    return false;
}

void Dropdown::set_options(const Options& options) {
    QSignalBlocker block(combo_);
    combo_->clear();
    for (const auto& [key, text] : options) combo_->addItem(text, key);
    combo_->setCurrentIndex(-1);
    select_shown(combo_);
}

namespace {
void drop_shown_only(QComboBox* combo) {
    for (int i = combo->count() - 1; i >= 0; --i)
        if (combo->itemData(i, kShownOnlyRole).toBool()) combo->removeItem(i);
}
}  // namespace

Options Dropdown::options() const {
    Options out;
    for (int i = 0; i < combo_->count(); ++i)
        if (!combo_->itemData(i, kShownOnlyRole).toBool())
            out.emplace_back(combo_->itemData(i).toString(), combo_->itemText(i));
    return out;
}

QString Dropdown::value() const {
    return combo_->currentIndex() < 0 ? QString() : combo_->currentData().toString();
}

void Dropdown::set_value(const QString& key) {
    QSignalBlocker block(combo_);
    drop_shown_only(combo_);
    combo_->setCurrentIndex(combo_->findData(key));
    select_shown(combo_);
}

void Dropdown::show_value(const QString& key) {
    QSignalBlocker block(combo_);
    drop_shown_only(combo_);
    int index = combo_->findData(key);
    if (index < 0 && !key.isEmpty()) {
        combo_->addItem(key, key);
        index = combo_->count() - 1;
        combo_->setItemData(index, true, kShownOnlyRole);
    }
    combo_->setCurrentIndex(index);
    select_shown(combo_);
}

TextField::TextField(const QString& label, int text_px, QWidget* parent)
    : QWidget(parent), label_(field_label(label, this)), edit_(new QLineEdit(this)) {
    label_->setBuddy(edit_);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(edit_);
    edit_->setFixedHeight(45);
    style::set_field_look(edit_, text_px, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

NotesField::NotesField(const QString& label, QWidget* parent)
    : QWidget(parent), label_(field_label(label, this)), edit_(new QPlainTextEdit(this)) {
    label_->setBuddy(edit_);
    // Tab leaves the notes for the next field: a keyboard user is never caught inside them.
    edit_->setTabChangesFocus(true);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lay->addWidget(label_);
    lay->addWidget(edit_);
    style::set_field_look(edit_, 13, 1);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // At least two lines, and as many more as the text holds: the field grows with the notes.
    connect(edit_->document(), &QTextDocument::contentsChanged, this, &NotesField::fit_height);
    fit_height();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int NotesField::box_top() const {
    label_->ensurePolished();
    return label_->sizeHint().height() + layout()->spacing();
}

int NotesField::lines() const {
    // The plain-text layout measures its document in lines (wrapped lines included).
    return std::max(2, static_cast<int>(edit_->document()->size().height()));
}

void NotesField::fit_height() {
    edit_->ensurePolished();  // the style sheet's text size decides the line height
    const int line = edit_->fontMetrics().lineSpacing();
    edit_->setFixedHeight(lines() * line + 24);
}

void NotesField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width wraps the text anew.
    QMetaObject::invokeMethod(this, &NotesField::fit_height, Qt::QueuedConnection);
}

void set_button_icon(QToolButton* button, const QString& icon_name, const QColor& color, int size) {
    button->setIcon(ui::icon(icon_name, color, size));
    button->setIconSize(QSize(size, size));
    button->setProperty("icon_name", icon_name);
    button->setProperty("icon_color", color);
}

QToolButton* icon_button(const QString& icon_name, const QColor& color, const QString& tooltip, int size,
                         QWidget* parent) {
    auto* b = new QToolButton(parent);
    set_button_icon(b, icon_name, color, size);
    b->setToolTip(tooltip);
    name_after_tooltip(b);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    style::set_look(b, style::look::icon_button);
    return b;
}

QPushButton* primary_button(const QString& text, const QString& icon_name) {
    auto* b = icon_name.isEmpty() ? new QPushButton(text)
                                  : new QPushButton(ui::icon(icon_name, WHITE.q(), 18), text);
    style::set_look(b, style::look::primary);
    // A shown dialog makes its first auto-default button the default one: this one, as the flat
    // buttons are not auto-default.
    b->setAutoDefault(true);
    return b;
}

QPushButton* flat_button(const QString& text) {
    auto* b = new QPushButton(text);
    b->setFlat(true);
    style::set_look(b, style::look::flat);
    // Qt makes the first auto-default button of a dialog its default: Cancel stands first in the
    // row and would take Enter from the main action.
    b->setAutoDefault(false);
    return b;
}

void make_default_action(QPushButton* action) {
    QWidget* window = action->window();
    for (QPushButton* other : window->findChildren<QPushButton*>())
        if (other != action && other->window() == window) {
            other->setDefault(false);
            other->setAutoDefault(false);
        }
    action->setAutoDefault(true);
    action->setDefault(true);
}

void style_label(QLabel* label, int px, bool bold, const QColor& color) {
    style::set_text_look(label, px, bold, color);
}

QLabel* text_label(const QString& text, int px, bool bold, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    style_label(l, px, bold, color);
    return l;
}

QLabel* read_failed_label(QWidget* parent) {
    QLabel* line = text_label(QString(), 14, false, ui::color::RED_700.q(), parent);
    line->setObjectName(QStringLiteral("read_failed"));
    line->setWordWrap(true);
    line->hide();
    return line;
}

void tell_read_failed(QLabel* line, const QString& text) {
    if (!line) return;
    line->setText(text);
    line->setAccessibleName(text);
    line->show();
}

void clear_read_failed(QLabel* line) {
    if (!line) return;
    line->hide();
    line->clear();
}

QString mnemonic_free(const QString& text) {
    QString out = text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QWidget* divider(int height, const QColor& color, int thickness) {
    auto* holder = new QWidget;
    holder->setFixedHeight(height);
    auto* lay = new QVBoxLayout(holder);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* line = new QFrame(holder);
    line->setFixedHeight(thickness);
    // A plain frame filled with the colour: no sheet of its own.
    line->setFrameShape(QFrame::NoFrame);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, color);
    line->setPalette(palette);
    lay->addWidget(line, 0, Qt::AlignVCenter);
    return holder;
}

QWidget* card(QWidget* content, const QColor& background, int padding) {
    QFrame* frame = card_frame(background, padding);
    frame->layout()->addWidget(content);
    return frame;
}

QFrame* card_frame(const QColor& background, int padding, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("card"));
    if (!style::set_card_look(frame, background)) frame->setStyleSheet(style::box("card", background, 12));
    add_card_shadow(frame);
    auto* lay = new QVBoxLayout(frame);
    lay->setContentsMargins(padding, padding, padding, padding);
    return frame;
}

bool opens_row_menu(const QKeyEvent* event) {
    const int key = event->key();
    return key == Qt::Key_Menu || (key == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier)) ||
           key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

}  // namespace ui
