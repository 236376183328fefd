// orders_table: the received-orders table as a model and a view. The model holds the shown page of
// orders; a delegate paints the status colour and each row's two actions (the PROCESS pill and the
// delete icon), so a page costs what is visible and no widget per row.
//
// The actions are reachable without the mouse: the arrow keys move to a row, and Enter, Space, the
// menu key or Shift+F10 open the row's menu ("order_actions_menu") with both actions, named for
// assistive tools too. A click on the pill or the icon acts at once.
//
// Threads: the UI thread only.
#pragma once

#include <QTableView>
#include <functional>
#include <vector>

#include "orderinbox/core/inbox_core.h"
#include "ui/row_table.h"

namespace orderinbox {

enum class OrderAction { process, remove };

// The object name of an action: "orders_process", "orders_delete".
QString order_action_name(OrderAction action);

class OrdersModel : public ui::RowTableModel<OrderRow> {
    Q_OBJECT
  public:
    explicit OrdersModel(QObject* parent = nullptr);
    // The rows of the shown page and the texts of the screen's language: the column heads, the two
    // statuses and the two actions.
    struct Texts {
        QStringList heads;
        QString status_new, status_processed, process, remove;
    };
    void set_texts(Texts texts);
    const Texts& texts() const { return texts_; }

    QVariant data(const QModelIndex& index, int role) const override;

  private:
    Texts texts_;
};

class OrdersTable : public QTableView {
    Q_OBJECT
  public:
    static constexpr int ACTIONS_COLUMN = 5;
    explicit OrdersTable(QWidget* parent = nullptr);
    OrdersModel* orders() const { return model_; }
    // Where `action` is drawn on table row `row`, in the viewport.
    QRect action_rect(int row, OrderAction action) const;

  signals:
    void action_requested(int row, OrderAction action);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void open_menu(int row, const QPoint& global);

    OrdersModel* model_;
    ui::ActionCellDelegate* delegate_;
};

}  // namespace orderinbox
