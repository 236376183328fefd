// The shared row-table parts: the rows and heads of the model, and the action cell: where its
// actions are found, which click it takes (and which it leaves to the view), the tooltip under the
// pointer, and a row without actions; and the Tab keys that let the focus leave a grid.
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include "ui/row_table.h"

namespace {

struct Item {
    QString name;
    bool has_actions = true;
};

class Items : public ui::RowTableModel<Item> {
  public:
    Items() : RowTableModel(2) {}
    QVariant data(const QModelIndex& index, int role) const override {
        const Item* item = row(index.row());
        if (item && index.column() == 0 && role == Qt::DisplayRole) return item->name;
        return {};
    }
    void rename(int at, QString name) { replace_row(at, {std::move(name), row(at)->has_actions}); }
};

// Two icons of 30 px side by side at the cell's left, the second with no tooltip.
ui::ActionCellDelegate::Layout two_icons(bool takes_clicks) {
    ui::ActionCellDelegate::Layout layout;
    layout.actions = [](const QModelIndex& index) {
        const auto* model = static_cast<const Items*>(index.model());
        std::vector<ui::CellAction> actions;
        if (model->row(index.row())->has_actions)
            actions = {{QStringLiteral("edit"), Qt::blue, {}, QStringLiteral("Edit")},
                       {QStringLiteral("delete"), Qt::red, {}, {}}};
        return actions;
    };
    layout.place = [](const QRect& cell, const QFont&, int i) {
        return QRect(cell.left() + i * 30, cell.top(), 30, cell.height());
    };
    layout.takes_clicks = takes_clicks;
    return layout;
}

// A grid of 2 x 3 texts between two buttons, on a tab of a tab widget (which takes Ctrl+Tab for
// itself when nothing else does). A cell's text "refused" is refused when written.
struct GridWindow {
    QTabWidget tabs;
    QWidget* page = new QWidget;
    QPushButton* before = new QPushButton(QStringLiteral("Before"));
    QTableView* grid = new QTableView;
    QPushButton* after = new QPushButton(QStringLiteral("After"));
    QStandardItemModel model{2, 3};
    GridWindow() {
        auto* lay = new QVBoxLayout(page);
        lay->addWidget(before);
        lay->addWidget(grid);
        lay->addWidget(after);
        tabs.addTab(page, QStringLiteral("One"));
        tabs.addTab(new QPushButton(QStringLiteral("Other")), QStringLiteral("Two"));
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                model.setItem(r, c, new QStandardItem(QStringLiteral("%1%2").arg(r).arg(c)));
        grid->setModel(&model);
        ui::let_focus_go(grid, [this](QWidget* editor, const QModelIndex& index) {
            const QString text = static_cast<QLineEdit*>(editor)->text();
            if (text == QStringLiteral("refused")) return false;
            return model.setData(index, text);
        });
        tabs.resize(500, 400);
        tabs.show();
    }
    QLineEdit* editor() const { return qobject_cast<QLineEdit*>(grid->indexWidget(grid->currentIndex())); }
};

}  // namespace

class TestRowTable : public QObject {
    Q_OBJECT
  private slots:
    void model_holds_rows_and_heads();
    void text_model_shows_each_column_in_its_look();
    void clicks_reach_the_action_under_the_pointer();
    void tooltip_is_the_action_under_the_pointer();
    void tab_keys_let_the_focus_leave_a_grid_data();
    void tab_keys_let_the_focus_leave_a_grid();
};

void TestRowTable::model_holds_rows_and_heads() {
    Items items;
    QSignalSpy reset(&items, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&items, &QAbstractItemModel::dataChanged);
    items.set_rows({{QStringLiteral("a")}, {QStringLiteral("b")}});
    QCOMPARE(reset.size(), 1);
    QCOMPARE(items.rowCount(), 2);
    QCOMPARE(items.columnCount(), 2);
    QCOMPARE(items.rowCount(items.index(0, 0)), 0);  // a flat table
    QVERIFY(items.row(-1) == nullptr);
    QVERIFY(items.row(2) == nullptr);
    items.rename(1, QStringLiteral("c"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].toModelIndex(), items.index(1, 0));
    QCOMPARE(changed[0][1].toModelIndex(), items.index(1, 1));
    QCOMPARE(items.index(1, 0).data().toString(), QStringLiteral("c"));

    QSignalSpy heads(&items, &QAbstractItemModel::headerDataChanged);
    items.set_heads({QStringLiteral("Name")});
    QCOMPARE(heads.size(), 1);
    QCOMPARE(items.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Name"));
    QVERIFY(!items.headerData(1, Qt::Horizontal, Qt::DisplayRole).isValid());  // none given
    QVERIFY(!items.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
}

void TestRowTable::text_model_shows_each_column_in_its_look() {
    ui::TextTableModel texts({{}, {Qt::Alignment(Qt::AlignCenter), true, Qt::blue}});
    texts.set_rows({{QStringLiteral("Crown"), QStringLiteral("x2")}, {QStringLiteral("Inlay")}});
    QCOMPARE(texts.columnCount(), 2);
    QCOMPARE(texts.index(0, 1).data().toString(), QStringLiteral("x2"));
    QVERIFY(!texts.index(1, 1).data().isValid());  // a short row leaves its last cell without text
    // The first column is the view's own look; the second is centred, bold and blue.
    for (int role : {Qt::TextAlignmentRole, Qt::FontRole, Qt::ForegroundRole})
        QVERIFY(!texts.index(0, 0).data(role).isValid());
    QCOMPARE(texts.index(0, 1).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
             Qt::Alignment(Qt::AlignCenter));
    QVERIFY(texts.index(0, 1).data(Qt::FontRole).value<QFont>().bold());
    QCOMPARE(texts.index(0, 1).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::blue));
    QVERIFY(!texts.index(0, 2).data().isValid());
}

void TestRowTable::clicks_reach_the_action_under_the_pointer() {
    for (const bool takes : {true, false}) {
        QTableView view;
        Items items;
        items.set_rows({{QStringLiteral("a")}, {QStringLiteral("new"), false}});
        view.setModel(&items);
        auto* delegate = new ui::ActionCellDelegate(1, two_icons(takes), &view);
        view.setItemDelegate(delegate);
        view.setColumnWidth(1, 100);
        view.resize(400, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QSignalSpy triggered(delegate, &ui::ActionCellDelegate::triggered);
        const QRect cell = view.visualRect(items.index(0, 1));
        const QFont font = view.font();
        QCOMPARE(delegate->action_at(items.index(0, 1), cell, font, cell.topLeft() + QPoint(45, 5)), 1);
        QCOMPARE(delegate->action_at(items.index(0, 1), cell, font, cell.topLeft() + QPoint(80, 5)), -1);
        QCOMPARE(delegate->action_at(items.index(1, 1), view.visualRect(items.index(1, 1)), font,
                                     view.visualRect(items.index(1, 1)).topLeft() + QPoint(5, 5)),
                 -1);  // a row without actions

        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(45, 5));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(80, 5));
        QTest::mouseClick(view.viewport(), Qt::RightButton, {}, cell.topLeft() + QPoint(5, 5));
        const QRect bare = view.visualRect(items.index(1, 1));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, bare.topLeft() + QPoint(5, 5));
        if (takes) {
            QCOMPARE(triggered.size(), 1);
            QCOMPARE(triggered[0][0].toInt(), 0);
            QCOMPARE(triggered[0][1].toInt(), 1);
        } else {
            QCOMPARE(triggered.size(), 0);  // the view takes its own clicks
        }
    }
}

void TestRowTable::tooltip_is_the_action_under_the_pointer() {
    QTableView view;
    Items items;
    items.set_rows({{QStringLiteral("a")}});
    view.setModel(&items);
    view.setItemDelegate(new ui::ActionCellDelegate(1, two_icons(false), &view));
    view.setColumnWidth(1, 100);
    view.resize(400, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QRect cell = view.visualRect(items.index(0, 1));
    auto tip_at = [&](QPoint pos) {
        QToolTip::hideText();  // a tip goes on its own timer: wait until it has gone
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); })) return QStringLiteral("(still shown)");
        QHelpEvent event(QEvent::ToolTip, pos, view.viewport()->mapToGlobal(pos));
        QApplication::sendEvent(view.viewport(), &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    QCOMPARE(tip_at(cell.topLeft() + QPoint(5, 5)), QStringLiteral("Edit"));
    QCOMPARE(tip_at(cell.topLeft() + QPoint(45, 5)), QString());  // an action without a tooltip
    QCOMPARE(tip_at(cell.topLeft() + QPoint(80, 5)), QString());  // beside the actions
}

void TestRowTable::tab_keys_let_the_focus_leave_a_grid_data() {
    QTest::addColumn<int>("row");        // the cell the keyboard stands on
    QTest::addColumn<int>("column");     //
    QTest::addColumn<QString>("typed");  // into the cell's open editor; no editor when empty
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("focus");  // "before", "after", "grid" or "editor" after the key
    QTest::addColumn<int>("to_row");     // the grid's current cell then
    QTest::addColumn<int>("to_column");  //
    const int none = Qt::NoModifier;
    const int shift = Qt::ShiftModifier;
    const int ctrl = Qt::ControlModifier;
    const int ctrl_shift = Qt::ControlModifier | Qt::ShiftModifier;
    // On the grid: Tab walks the cells and leaves past the last, Shift+Tab before the first.
    QTest::newRow("Tab inside") << 0 << 2 << "" << int(Qt::Key_Tab) << none << "grid" << 1 << 0;
    QTest::newRow("Tab on the last cell") << 1 << 2 << "" << int(Qt::Key_Tab) << none << "after" << 1 << 2;
    QTest::newRow("Shift+Tab inside") << 1 << 0 << "" << int(Qt::Key_Backtab) << shift << "grid" << 0 << 2;
    QTest::newRow("Shift+Tab on the first cell")
        << 0 << 0 << "" << int(Qt::Key_Backtab) << shift << "before" << 0 << 0;
    QTest::newRow("Ctrl+Tab") << 0 << 0 << "" << int(Qt::Key_Tab) << ctrl << "after" << 0 << 0;
    QTest::newRow("Ctrl+Shift+Tab") << 1 << 2 << "" << int(Qt::Key_Backtab) << ctrl_shift << "before" << 1
                                    << 2;
    // In an open editor the typed text is written first, then the same.
    QTest::newRow("editor: Tab inside") << 0 << 1 << "x" << int(Qt::Key_Tab) << none << "editor" << 0 << 2;
    QTest::newRow("editor: Tab on the last cell")
        << 1 << 2 << "x" << int(Qt::Key_Tab) << none << "after" << 1 << 2;
    QTest::newRow("editor: Shift+Tab inside")
        << 1 << 0 << "x" << int(Qt::Key_Backtab) << shift << "editor" << 0 << 2;
    QTest::newRow("editor: Shift+Tab on the first cell")
        << 0 << 0 << "x" << int(Qt::Key_Backtab) << shift << "before" << 0 << 0;
    QTest::newRow("editor: Ctrl+Tab") << 0 << 1 << "x" << int(Qt::Key_Tab) << ctrl << "after" << 0 << 1;
    QTest::newRow("editor: Ctrl+Shift+Tab")
        << 1 << 1 << "x" << int(Qt::Key_Backtab) << ctrl_shift << "before" << 1 << 1;
    // A refused text stays in its editor, which keeps the focus.
    QTest::newRow("refused: Tab on the last cell")
        << 1 << 2 << "refused" << int(Qt::Key_Tab) << none << "editor" << 1 << 2;
    QTest::newRow("refused: Ctrl+Tab")
        << 0 << 1 << "refused" << int(Qt::Key_Tab) << ctrl << "editor" << 0 << 1;
}

void TestRowTable::tab_keys_let_the_focus_leave_a_grid() {
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, focus);
    QFETCH(int, to_row);
    QFETCH(int, to_column);
    GridWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.tabs));
    const QModelIndex start = w.model.index(row, column);
    const QString before_text = start.data().toString();
    w.grid->setFocus(Qt::TabFocusReason);
    w.grid->setCurrentIndex(start);
    if (!typed.isEmpty()) {
        QTest::keyClick(w.grid, Qt::Key_F2);
        QVERIFY(w.editor());
        w.editor()->selectAll();
        QTest::keyClicks(w.editor(), typed);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QWidget* const expected = focus == "before"  ? static_cast<QWidget*>(w.before)
                              : focus == "after" ? static_cast<QWidget*>(w.after)
                              : focus == "grid"  ? static_cast<QWidget*>(w.grid)
                                                 : w.editor();
    QVERIFY(expected);
    QCOMPARE(QApplication::focusWidget(), expected);
    QCOMPARE(w.tabs.currentIndex(), 0);
    QCOMPARE(w.grid->currentIndex(), w.model.index(to_row, to_column));
    // What was typed is in its cell, or still in its editor when refused.
    if (typed == QStringLiteral("refused")) {
        QCOMPARE(w.editor()->text(), typed);
        QCOMPARE(start.data().toString(), before_text);
    } else {
        QCOMPARE(start.data().toString(), typed.isEmpty() ? before_text : typed);
    }
}

QTEST_MAIN(TestRowTable)
#include "test_row_table.moc"
