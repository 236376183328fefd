/*
 * Answers Qt's accessibility queries about a tab bar. The factory at the end wraps the bar in a
 * TabBarAccessible, which makes a TabAccessible for a tab when that child is first asked for and
 * registers it with QAccessible. A tab object holds only the bar and a position and reads text,
 * state and geometry from the bar at each query. The bar object keeps the registered ids and
 * deletes those interfaces when it goes.
 */
#include "ui/tab_access.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QTabBar>
#include <QToolButton>

namespace ui {

namespace {

// A tab's text as read aloud: "&&" is a written "&", a single "&" only marks a shortcut letter.
QString without_marks(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "&File && Edit" becomes "File & Edit". A lone "&" at the very end has nothing to mark,
        // so it fails the bounds test and is copied as it is.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            if (text[i + 1] == QLatin1Char('&'))
                out += QLatin1Char('&');
            else
                out += text[i + 1];
            // Skips the character just handled, so the second "&" of a pair does not start a new
            // mark: "&&&A" gives "&A".
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Stands for a position, not for a particular tab: after tabs are moved or removed it describes
// whichever tab is now at that index.
class TabAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    TabAccessible(QTabBar* bar, int index) : bar_(bar), index_(index) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast must be explicit: the action base lies at its own address within the object,
        // and a void pointer cannot be adjusted later.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    // False once the bar is destroyed, which clears the QPointer, or once fewer tabs remain than
    // the index needs.
    bool isValid() const override { return bar_ && index_ < bar_->count(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(bar_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::PageTab; }

    QAccessible::State state() const override {
        if (!isValid()) {
            QAccessible::State invalid;
            invalid.invalid = true;
            return invalid;
        }
        // Starting from the bar's state lets a tab inherit a hidden or disabled bar; the lines
        // below only add those two flags. The focus flag is overwritten, or every tab would copy
        // the bar's.
        QAccessible::State s = parent()->state();
        const bool current = index_ == bar_->currentIndex();
        // The current tab has the focus only while its bar has it.
        s.focused = current && bar_->hasFocus();
        s.selectable = true;
        s.selected = current;
        if (!bar_->isTabVisible(index_)) s.invisible = true;
        if (!bar_->isTabEnabled(index_)) s.disabled = true;
        return s;
    }
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect tab = bar_->tabRect(index_);
        return QRect(bar_->mapToGlobal(tab.topLeft()), tab.size());
    }
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        if (t == QAccessible::Name) return without_marks(bar_->tabText(index_));
        if (t == QAccessible::Description) return bar_->tabToolTip(index_);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (isValid() && name == pressAction()) bar_->setCurrentIndex(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    int index() const { return index_; }
    const QTabBar* bar() const { return bar_; }

  private:
    QPointer<QTabBar> bar_;
    int index_;
};

// The tab bar: its tabs, then its two scroll buttons, numbered as Qt numbers them in the focus and
// selection events it sends for the bar.
class TabBarAccessible : public QAccessibleWidget {
  public:
    explicit TabBarAccessible(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
    ~TabBarAccessible() override {
        // A tab interface has no QObject whose destruction would remove it from Qt's cache, so it
        // is deleted here by id.
        for (QAccessible::Id id : std::as_const(tabs_)) QAccessible::deleteAccessibleInterface(id);
    }

    // Both scroll buttons count even when not found. With three tabs, children 0 to 2 are tabs, 3
    // is the left button and 4 the right.
    int childCount() const override { return bar()->count() + 2; }
    QAccessibleInterface* child(int index) const override {
        if (index < 0) return nullptr;
        if (index < bar()->count()) {
            // Reusing the registered interface keeps one id per position across queries.
            if (const auto it = tabs_.constFind(index); it != tabs_.cend())
                return QAccessible::accessibleInterface(*it);
            auto* tab = new TabAccessible(bar(), index);
            tabs_.insert(index, QAccessible::registerAccessibleInterface(tab));
            return tab;
        }
        QToolButton* button = scroll_button(index - bar()->count());
        return button ? QAccessible::queryAccessibleInterface(button) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        // A tab of another bar is refused, since its index would mean nothing here.
        if (const auto* tab = dynamic_cast<const TabAccessible*>(child); tab && tab->bar() == bar())
            return tab->index();
        for (int i = 0; i < 2; ++i)
            if (QToolButton* button = scroll_button(i); button && child->object() == button)
                return bar()->count() + i;
        return -1;
    }
    QAccessibleInterface* focusChild() const override {
        // The current index is -1 when no tab is current, and then no child has the focus.
        return bar()->hasFocus() && bar()->currentIndex() >= 0 ? child(bar()->currentIndex()) : nullptr;
    }

    // The bar reads as its current tab, unless it was given a name of its own.
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !bar()->accessibleName().isEmpty()) return QAccessibleWidget::text(t);
        return without_marks(bar()->tabText(bar()->currentIndex()));
    }

  private:
    QTabBar* bar() const { return static_cast<QTabBar*>(object()); }
    QToolButton* scroll_button(int which) const {
        return bar()->findChild<QToolButton*>(
            which == 0 ? QStringLiteral("ScrollLeftButton") : QStringLiteral("ScrollRightButton"),
            Qt::FindDirectChildrenOnly);
    }
    // Tab position to registered id, filled by the const child(), hence mutable.
    mutable QHash<int, QAccessible::Id> tabs_;
};

}  // namespace

// Returning null lets Qt go on to its other factories.
QAccessibleInterface* tab_bar_interface(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QTabBar") || !object) return nullptr;
    auto* bar = qobject_cast<QTabBar*>(object);
    return bar ? new TabBarAccessible(bar) : nullptr;
}

}  // namespace ui
