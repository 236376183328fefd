// The editor's technician area: the technician choice, or the technicians' work in its compact or
// table view, and the work distribution dialog.
#include "mainwindow/technician_panel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "config/console.h"
#include "invoicing/techwork.h"
#include "mainwindow/dialog_frame.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/worker.h"

namespace mainwindow {
using namespace ui::color;

namespace {
// Work display texts: the summary without its price parts.
QString compact_text(const std::string& summary) {
    return QString::fromStdString(invoicing::summary_without_prices(summary));
}

}  // namespace

TechnicianPanel::TechnicianPanel(ui::Page* page, invoicing::Composer& composer, const WindowContext& context,
                                 std::function<bool()> locked, QObject* parent)
    : QObject(parent), page_(page), composer_(composer), context_(context), locked_(std::move(locked)) {
    technician_dropdown = new ui::Dropdown(t("select_technician"));
    technician_dropdown->setObjectName("technician_dropdown");
    technician_dropdown->set_options(technician_options(context_));
    technician_dropdown->set_value(QString());
    // The arrows move through the technicians; the choice in the menu or Enter opens the
    // distribution dialog.
    technician_dropdown->choose_on_enter();
    connect(technician_dropdown, &ui::Dropdown::selected, this, &TechnicianPanel::on_select);

    auto* display = new QFrame;
    display->setObjectName("custom_work_display");
    display->setStyleSheet(ui::style::box("custom_work_display", BLUE_50.q(), 8, BLUE_400.q()));
    display->setFixedHeight(45);
    // The compact or expanded content of the technicians' work goes into this padding.
    auto* display_layout = new QHBoxLayout(display);
    display_layout->setContentsMargins(10, 5, 10, 5);
    display_layout->setSpacing(5);
    display->setProperty("is_expanded", false);
    display->hide();
    display->setCursor(Qt::PointingHandCursor);
    display->setFocusPolicy(Qt::StrongFocus);
    display->installEventFilter(this);
    custom_work_display = display;

    technician_area = new QWidget;
    technician_area->setObjectName("technician_area");
    auto* ta = new QVBoxLayout(technician_area);
    ta->setContentsMargins(0, 0, 0, 0);
    ta->addWidget(technician_dropdown);
    ta->addWidget(custom_work_display);
}

void TechnicianPanel::redraw(invoicing::InvoiceDraft::Changes what) {
    if (what & invoicing::InvoiceDraft::TechWork) update_work_display();
}

void TechnicianPanel::apply_translations() {
    technician_dropdown->set_label(t("select_technician"));
    const QString tech_value = technician_dropdown->value();
    technician_dropdown->set_options(technician_options(context_));
    technician_dropdown->set_value(tech_value);
}

void TechnicianPanel::reload() {
    // The draft's technician stays chosen while the roster still holds that name.
    const QString chosen = QString::fromStdString(composer_.draft().technician());
    const auto options = technician_options(context_);
    technician_dropdown->set_options(options);
    const bool offered = std::any_of(options.begin(), options.end(),
                                     [&](const auto& option) { return option.first == chosen; });
    if (!offered) composer_.draft().set_technician("");
    technician_dropdown->set_value(offered ? chosen : QString());
}

bool TechnicianPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != custom_work_display) return QObject::eventFilter(watched, event);
    if (!acts_as_click(event)) return QObject::eventFilter(watched, event);
    // A running save road keeps the draft as it was pressed.
    if (locked_ && locked_()) return true;
    toggle_view();
    return true;
}

void TechnicianPanel::on_select(const QString& key) {
    const bool asks = composer_.choose_technician(key.toStdString());
    // Passing over "several" with the arrows shows it, with no technician chosen yet, without
    // opening its dialog: Enter opens it.
    if (asks && technician_dropdown->browsing()) return technician_dropdown->set_value(key);
    if (asks) {
        technician_dropdown->set_value(QString());
        open_distribution_dialog();
    }
}

void TechnicianPanel::update_work_display() {
    const bool work =
        !composer_.draft().tech_work().empty() || !composer_.draft().tech_work_summary().empty();
    technician_dropdown->show_value(QString::fromStdString(composer_.draft().technician()));
    technician_dropdown->setVisible(!work);
    custom_work_display->setVisible(work);
    // Whoever shows the work shows it compact.
    custom_work_display->setProperty("is_expanded", false);
    if (work) show_work_view();
}

void TechnicianPanel::show_work_view() {
    QLayout* lay = custom_work_display->layout();
    while (QLayoutItem* item = lay->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const bool expanded = custom_work_display->property("is_expanded").toBool();
    auto* view = new QWidget;
    view->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    auto buttons = [this](QBoxLayout* row) {
        QToolButton* edit = ui::icon_button("EDIT_OUTLINED", BLUE_700.q(), t("btn_edit"), 16);
        edit->setObjectName("work_edit");
        QToolButton* clear = ui::icon_button("CLOSE", RED_700.q(), t("delete"), 16);
        clear->setObjectName("work_clear");
        connect(edit, &QToolButton::clicked, this, [this] { open_distribution_dialog(); });
        // Queued: the redraw deletes this button.
        connect(
            clear, &QToolButton::clicked, this, [this] { composer_.clear_custom_work(); },
            Qt::QueuedConnection);
        row->addWidget(edit);
        row->addWidget(clear);
    };
    if (!expanded) {
        auto* row = new QHBoxLayout(view);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(5);
        row->addWidget(ui::icon_label("BUSINESS_CENTER_ROUNDED", BLUE_700.q(), 16));
        const QString text = compact_text(composer_.draft().tech_work_summary());
        custom_work_display->setAccessibleName(t("technician_label") + QStringLiteral(": ") + text);
        auto* label = ui::text_label(text, 11, false, BLUE_900.q());
        label->setObjectName("work_summary");
        label->setToolTip(ui::plain_tooltip(text));
        label->setMinimumWidth(40);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(label, 1);
        buttons(row);
        custom_work_display->setFixedHeight(45);
    } else {
        auto* col = new QVBoxLayout(view);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(5);
        auto* head = new QHBoxLayout;
        head->addWidget(ui::icon_label("PEOPLE_ALT_ROUNDED", BLUE_700.q(), 16));
        head->addWidget(ui::text_label(t("dlg_distribute_title"), 11, true, BLUE_700.q()), 1);
        buttons(head);
        col->addLayout(head);
        const auto& entries = composer_.draft().tech_work();
        auto* table = new QTableView;
        auto* work = new ui::TextTableModel({{}, {}, {Qt::Alignment(Qt::AlignCenter)}}, table);
        work->set_heads({t("technician_label"), t("col_tech_process"), t("col_qty_short")});
        std::vector<QStringList> rows;
        for (const auto& entry : entries)
            rows.push_back({QString::fromStdString(entry.tech), QString::fromStdString(entry.proc),
                            "x" + QString::fromStdString(entry.qty)});
        work->set_rows(std::move(rows));
        table->setModel(work);
        table->setObjectName("work_table");
        table->setAccessibleName(t("dlg_distribute_title"));
        table->verticalHeader()->hide();
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setColumnWidth(0, 130);
        table->setColumnWidth(1, 140);
        table->setColumnWidth(2, 37);
        for (int i = 0; i < static_cast<int>(entries.size()); ++i) table->setRowHeight(i, 25);
        table->horizontalHeader()->setFixedHeight(25);
        table->setFixedHeight(27 + 25 * static_cast<int>(entries.size()) + 2);
        col->addWidget(table);
        custom_work_display->setMinimumHeight(45);
        custom_work_display->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    lay->addWidget(view);
}

void TechnicianPanel::toggle_view() {
    custom_work_display->setProperty("is_expanded", !custom_work_display->property("is_expanded").toBool());
    show_work_view();
}

// ---- work distribution dialog ------------------------------------------------------------------
void TechnicianPanel::open_distribution_dialog() {
    // The technicians' processes are read off the UI thread; the dialog opens when they are there.
    // Processes that could not be read are told, never offered as none, and read again until they
    // are (while the editor stands): the dialog opens then.
    ui::run_read(
        this, [stores = context_.stores] { return database::read_tech_processes_dict(stores.main()); },
        [this](ui::WorkResult<database::TechProcesses> r) {
            if (!r.ok()) {
                ui::show_notice(page_,
                                QString::fromStdString(
                                    phrasebook::get_t("tech_processes_read_failed", context_.language,
                                                      {{"ex", ui::failure_reason(r, context_.language)}})),
                                RED.q());
                return;
            }
            show_distribution_dialog(*r.value);
        },
        [this] { return page_->isVisible(); });
}

DistributionDialog::DistributionDialog(const database::TechProcesses& processes,
                                       const std::vector<invoicing::TechWorkEntry>& saved,
                                       const WindowContext& context) {
    auto t = [&](const char* key) { return mainwindow::t(context, key); };
    auto processes_of = [processes](const QString& tech) {
        ui::Options out;
        for (const auto& [name, list] : processes)
            if (name && QString::fromStdString(*name) == tech)
                for (const auto& p : list)
                    if (p) out.emplace_back(QString::fromStdString(*p), QString::fromStdString(*p));
        return out;
    };
    // The profile's technicians: the technician choice without its first two options.
    ui::Options techs = technician_options(context);
    techs.erase(techs.begin(), techs.begin() + 2);

    auto* content = new QWidget;
    content->setFixedWidth(550);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(15);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    const std::pair<const char*, int> headings[] = {
        {"technician_label", 160}, {"col_tech_process", 200}, {"col_qty_short", 70}};
    for (const auto& [key, width] : headings) {
        auto* l = ui::text_label(t(key), 12, true, GREY_600.q());
        l->setFixedWidth(width);
        if (width == 70) l->setAlignment(Qt::AlignCenter);
        head->addWidget(l);
    }
    head->addStretch();
    col->addLayout(head);
    auto* rows = new QWidget;
    rows->setObjectName("dist_rows");
    auto* rows_layout = new QVBoxLayout(rows);
    rows_layout->setContentsMargins(0, 0, 0, 0);
    rows_layout->setSpacing(10);
    col->addWidget(rows);

    // Below the rows while a row with its technician and process has a quantity that is no whole
    // number above 0: such a row is never dropped unseen, the save waits for it.
    auto* qty_hint = ui::text_label(t("dist_qty_hint"), 12, false, RED_700.q());
    qty_hint->setObjectName("dist_qty_hint");
    qty_hint->setWordWrap(true);
    qty_hint->hide();
    col->addWidget(qty_hint);
    // Shows the hint when a row's quantity is refused, and gives back that row's quantity field.
    auto refused_quantity = [rows, qty_hint]() -> QLineEdit* {
        QLineEdit* first = nullptr;
        for (QWidget* row : rows->findChildren<QWidget*>("dist_row", Qt::FindDirectChildrenOnly)) {
            QLineEdit* qty = row->findChild<ui::TextField*>("dist_qty")->edit();
            const bool refused = !row->findChild<ui::Dropdown*>("dist_tech")->value().isEmpty() &&
                                 !row->findChild<ui::Dropdown*>("dist_proc")->value().isEmpty() &&
                                 !invoicing::share_quantity(qty->text().toStdString());
            qty->setAccessibleDescription(refused ? qty_hint->text() : QString());
            if (refused && !first) first = qty;
        }
        qty_hint->setVisible(first != nullptr);
        return first;
    };

    // The row's fields stand under the column headings, which name them for assistive tools.
    const QString tech_name = t("technician_label"), proc_name = t("col_tech_process"),
                  qty_name = t("col_qty_short"), remove_name = t("delete");
    auto* add = ui::flat_button(t("btn_add_executor"));
    add->setObjectName("dist_add");
    // Each row's delete reads as its technician and process, a row without them as its number.
    auto name_rows = [rows_layout, remove_name, lang = context.language] {
        int number = 0;
        for (int i = 0; i < rows_layout->count(); ++i) {
            QWidget* row = rows_layout->itemAt(i)->widget();
            if (!row) continue;
            ++number;
            QStringList said;
            for (const char* field : {"dist_tech", "dist_proc"})
                if (auto* box = row->findChild<ui::Dropdown*>(field);
                    box && !box->combo()->currentText().isEmpty())
                    said << box->combo()->currentText();
            if (auto* remove = row->findChild<QWidget*>("dist_remove"))
                remove->setAccessibleName(ui::row_action_name(
                    lang, remove_name,
                    said.isEmpty() ? QString::number(number) : said.join(QStringLiteral(" "))));
        }
    };
    auto add_row = [rows, rows_layout, techs, processes_of, tech_name, proc_name, qty_name, remove_name,
                    qty_hint, refused_quantity, add,
                    name_rows](const QString& tech, const QString& proc, const QString& qty) {
        auto* row = new QWidget;
        row->setObjectName("dist_row");
        auto* rl = new QHBoxLayout(row);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(10);
        auto* tech_dd = choice_field(QString(), 160, techs, "dist_tech");
        tech_dd->combo()->setAccessibleName(tech_name);
        auto* proc_dd = choice_field(QString(), 200, {}, "dist_proc");
        proc_dd->combo()->setAccessibleName(proc_name);
        auto* qty_tf = new ui::TextField(QString());
        qty_tf->setObjectName("dist_qty");
        qty_tf->edit()->setAccessibleName(qty_name);
        qty_tf->setFixedWidth(70);
        qty_tf->edit()->setAlignment(Qt::AlignCenter);
        qty_tf->edit()->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), qty_tf));
        qty_tf->edit()->setText(qty);
        // Once the hint shows, it follows the typing until every quantity reads.
        QObject::connect(qty_tf->edit(), &QLineEdit::textChanged, qty_hint, [qty_hint, refused_quantity] {
            if (qty_hint->isVisible()) refused_quantity();
        });
        auto* remove = ui::icon_button("DELETE_OUTLINE", RED_400.q(), remove_name);
        remove->setObjectName("dist_remove");
        rl->addWidget(tech_dd);
        rl->addWidget(proc_dd);
        rl->addWidget(qty_tf);
        rl->addWidget(remove);
        rl->addStretch();
        // A technician kept from earlier work stays the row's value even when the profile no longer
        // lists it; its process is taken only when it is still among the technician's processes.
        tech_dd->show_value(tech);
        if (!tech.isEmpty()) {
            proc_dd->set_options(processes_of(tech));
            proc_dd->set_value(proc);
        }
        QObject::connect(tech_dd, &ui::Dropdown::selected, proc_dd,
                         [proc_dd, processes_of](const QString& key) {
                             if (key.isEmpty()) return;
                             proc_dd->set_options(processes_of(key));
                             proc_dd->set_value(QString());
                         });
        // The keyboard on the row goes on to the row that takes its place, else to the add button,
        // before the row goes.
        QObject::connect(
            remove, &QToolButton::clicked, row,
            [row, rows_layout, add, name_rows] {
                QList<QWidget*> all;
                for (int i = 0; i < rows_layout->count(); ++i)
                    if (QWidget* w = rows_layout->itemAt(i)->widget()) all << w;
                ui::focus_past_row(all, row, add);
                rows_layout->removeWidget(row);
                row->hide();
                row->deleteLater();
                name_rows();
            },
            Qt::QueuedConnection);
        for (QComboBox* box : {tech_dd->combo(), proc_dd->combo()})
            QObject::connect(box, &QComboBox::currentTextChanged, row, name_rows);
        rows_layout->addWidget(row);
        name_rows();
    };
    if (saved.empty()) add_row({}, {}, "1");
    for (const auto& e : saved)
        add_row(QString::fromStdString(e.tech), QString::fromStdString(e.proc),
                QString::fromStdString(e.qty));
    connect(add, &QPushButton::clicked, content, [add_row] { add_row({}, {}, "1"); });
    col->addWidget(add, 0, Qt::AlignLeft);

    frame_dialog(this, "dist_dlg", "PEOPLE_ALT_ROUNDED", BLUE_700.q(), t("dlg_distribute_title"), content,
                 t("cancel"), t("btn_save_choice"));
    connect(findChild<QPushButton*>("dist_dlg_save"), &QPushButton::clicked, this,
            [this, rows, refused_quantity] {
                if (QLineEdit* refused = refused_quantity()) return refused->setFocus();
                std::vector<invoicing::DistributionRow> shares;
                for (QWidget* row : rows->findChildren<QWidget*>("dist_row", Qt::FindDirectChildrenOnly))
                    shares.push_back({row->findChild<ui::Dropdown*>("dist_tech")->value().toStdString(),
                                      row->findChild<ui::Dropdown*>("dist_proc")->value().toStdString(),
                                      row->findChild<ui::TextField*>("dist_qty")->text().toStdString()});
                close();
                emit chosen(shares);
            });
}

void TechnicianPanel::show_distribution_dialog(const database::TechProcesses& processes) {
    auto* dialog = new DistributionDialog(processes, composer_.draft().tech_work(), context_);
    connect(dialog, &DistributionDialog::chosen, this,
            [this](std::vector<invoicing::DistributionRow> shares) {
                const int gen = distribution_gen_.next();
                // Unread prices count 0; the user is told in a read's words, the work is saved all the
                // same, and the prices are read again until they are: the same shares are saved with
                // them then, unless another distribution was chosen meanwhile.
                // The prices read before a failure (a price that is no number) count as read.
                auto partial = std::make_shared<invoicing::TechPrices>();
                ui::run_read(
                    this,
                    [stores = context_.stores, partial] {
                        partial->clear();
                        invoicing::fetch_tech_prices(stores.main(), *partial);
                        return *partial;
                    },
                    [this, shares, gen, partial](ui::WorkResult<invoicing::TechPrices> r) {
                        if (!distribution_gen_.is_current(gen)) return;
                        if (!r.ok()) {
                            console::line("Error loading tech prices: ", r.error);
                            ui::show_notice(page_,
                                            t("tech_prices_read_failed")
                                                .replace("{error}", QString::fromStdString(ui::failure_reason(
                                                                        r, context_.language))),
                                            RED.q());
                        }
                        composer_.save_distribution(shares, r.ok() ? *r.value : *partial);
                    },
                    [this, gen] { return distribution_gen_.is_current(gen); });
            });
    page_->open_dialog(dialog, "dist_dlg", true, false);
}

}  // namespace mainwindow
