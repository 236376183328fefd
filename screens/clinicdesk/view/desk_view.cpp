#include "clinicdesk/view/desk_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>

#include "clinicdesk/core/desk_store.h"
#include "clinicdesk/view/desk_dialogs.h"
#include "clinicdesk/view/price_grid.h"
#include "clinicdesk/view/profile_tab.h"
#include "config/console.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/progress_ring.h"
#include "ui/read_road.h"
#include "ui/styles.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace clinicdesk {

namespace {

namespace color = ui::color;

const QString OVERLAY_TAG = QStringLiteral("clinicdesk_overlay");

QString q(const std::string& s) { return QString::fromStdString(s); }

QPushButton* toolbar_button(const QString& text, const QString& icon, bool filled, const char* name) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(ui::icon(icon, filled ? color::WHITE.q() : color::BLUE_900.q(), 20));
    b->setStyleSheet(
        filled ? QStringLiteral(
                     "QPushButton { background: %1; color: white; border: none; border-radius: 8px; "
                     "padding: 12px 20px; font-weight: bold; } QPushButton:disabled { background: %2; }")
                     .arg(color::BLUE_900.css(), color::BLUE_GREY_300.css())
               : QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 8px; "
                                "padding: 12px 15px; background: white; } QPushButton:disabled { color: %2; "
                                "border-color: %2; }")
                     .arg(color::BLUE_900.css(), color::BLUE_GREY_300.css()));
    return b;
}

// The red text that stands in the tab area when a tab cannot be read.
QLabel* error_label(const QString& text) {
    auto* error = new QLabel(text);
    error->setObjectName(QStringLiteral("tab_error"));
    error->setTextFormat(Qt::PlainText);  // the store's error text may hold anything
    error->setWordWrap(true);
    error->setStyleSheet(QStringLiteral("color: %1;").arg(color::RED_600.css()));
    error->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return error;
}

}  // namespace

DeskView::DeskView(ui::Page* page, const ui::ScreenContext& context, QWidget* parent)
    : QWidget(parent), page_(page), context_(context), stores_(context.stores()) {
    setObjectName(QStringLiteral("clinicdesk_view"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color::GREY_50.q());
    setPalette(pal);
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);

    loading_ = new QWidget;
    auto* centre = new QVBoxLayout(loading_);
    centre->setAlignment(Qt::AlignCenter);
    centre->addWidget(new ui::ProgressRing(36, 4), 0, Qt::AlignHCenter);
    loading_text_ = new QLabel;
    loading_text_->setObjectName(QStringLiteral("loading_text"));
    loading_text_->setStyleSheet(QStringLiteral("color: %1;").arg(color::BLUE_GREY_400.css()));
    loading_text_->setTextFormat(Qt::PlainText);  // the store's words may hold anything
    loading_text_->setWordWrap(true);
    centre->addWidget(loading_text_, 0, Qt::AlignHCenter);
    // The way back while the screen waits for its first read (the server may be away a while).
    auto* leave = ui::flat_button(QString());
    leave->setObjectName(QStringLiteral("loading_back_btn"));
    connect(leave, &QPushButton::clicked, this, [this] { page_->go(QStringLiteral("/")); });
    centre->addWidget(leave, 0, Qt::AlignHCenter);
    root_->addWidget(loading_);
    // The window's back gestures leave the way the back button does: asking first.
    page_->set_back_handler(this, [this] { safe_go_back(); });

    // The profile's language (as the shell read it) gives the loading text; the clinics and the
    // profile form are read as stored now.
    lang_ = context_.profile().language;
    loading_text_->setText(lang_ == "uk" ? QStringLiteral("Завантаження бази...")
                                         : QStringLiteral("Loading DB..."));
    leave->setText(t("tooltip_back", "Back"));
    const ProfileValues fallback = info_values_;
    // A read that did not get through to the server is said on the loading view and made again
    // until it does: the screen is built then.
    ui::run_read(
        this,
        [stores = stores_, fallback] {
            return Loaded{clinic_tables(stores), read_profile(stores, fallback)};
        },
        [this](ui::WorkResult<Loaded> loaded) {
            if (!loading_) return;  // built already
            if (!loaded.ok()) {
                // The loading view stays, saying why (no spinner as if all were well), with its way
                // back; the read goes on by itself.
                console::line("[CLINICDESK] ", loaded.error);
                for (auto* ring : loading_->findChildren<ui::ProgressRing*>()) ring->hide();
                loading_text_->setText(q(phrasebook::get_t(
                    "error_generic", lang_,
                    {{"ex", phrasebook::get_t("clinicdesk_read_failed", lang_,
                                              {{"ex", ui::failure_reason(loaded, lang_)}})}})));
                loading_text_->setStyleSheet(QStringLiteral("color: %1;").arg(color::RED_700.css()));
                return;
            }
            // The keyboard on the view that stood while the read was made goes on into the screen.
            QWidget* focus = QApplication::focusWidget();
            const bool had_keyboard = !focus || (loading_ && loading_->isAncestorOf(focus));
            build_content();
            apply_loaded(*loaded.value);
            if (had_keyboard && clinic_dropdown_) clinic_dropdown_->combo()->setFocus(Qt::OtherFocusReason);
            QPointer<DeskView> guard(this);
            page_->on_keyboard = [guard](const QKeyEvent& e) {
                if (guard) guard->handle_key(e);
            };
            emit content_ready();
        });
}

DeskView::~DeskView() = default;

PriceGrid* DeskView::grid() const { return grid_; }

QString DeskView::t(const char* key, const char* fallback) const {
    const std::string& text = phrasebook::get_t(key, lang_);
    return text.empty() ? QString::fromUtf8(fallback) : q(text);
}

void DeskView::build_content() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("clinicdesk_content"));
    auto* column = new QVBoxLayout(content);
    // The grid's "Add row" ends the screen: it stays clear of the notices at the bottom.
    column->setContentsMargins(20, 20, 20, ui::kNoticeBand);
    column->setSpacing(15);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* back = ui::icon_button(QStringLiteral("ARROW_BACK_ROUNDED"), color::BLUE_900.q(), QString(), 24);
    back->setObjectName(QStringLiteral("back_btn"));
    back->setAccessibleName(t("tooltip_back", "Back"));
    connect(back, &QToolButton::clicked, this, &DeskView::safe_go_back);
    header->addWidget(back);
    header->addWidget(ui::icon_label(QStringLiteral("STORAGE_ROUNDED"), color::BLUE_900.q(), 28));
    auto* title = new QLabel(t("clinicdesk_title", "DB Manager"));
    title->setObjectName(QStringLiteral("clinicdesk_title"));
    title->setStyleSheet(
        QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(color::BLUE_900.css()));
    header->addWidget(title);
    header->addStretch(1);
    btn_export_ = toolbar_button(t("export_excel_btn", "Export"), QStringLiteral("DOWNLOAD_ROUNDED"), false,
                                 "export_btn");
    btn_import_ = toolbar_button(t("import_excel_btn", "Import"), QStringLiteral("UPLOAD_FILE_ROUNDED"),
                                 false, "import_btn");
    btn_save_ = toolbar_button(button_text(t("save"), QStringLiteral("SAVE")), QStringLiteral("SAVE_ROUNDED"),
                               true, "save_btn");
    connect(btn_export_, &QPushButton::clicked, this, &DeskView::run_export_click);
    connect(btn_import_, &QPushButton::clicked, this, &DeskView::run_import_click);
    connect(btn_save_, &QPushButton::clicked, this, &DeskView::save_current);
    header->addWidget(btn_export_);
    header->addWidget(btn_import_);
    header->addWidget(btn_save_);
    column->addLayout(header);

    column->addWidget(ui::divider(1));

    auto* selector_row = new QHBoxLayout;
    selector_row->setSpacing(10);
    clinic_dropdown_ = new ui::Dropdown(QString(), 14, 50);
    clinic_dropdown_->setObjectName(QStringLiteral("clinic_dropdown"));
    // No caption stands above it: it reads as one, and so does its open list.
    clinic_dropdown_->combo()->setAccessibleName(t("clinic_label", "Clinic"));
    connect(clinic_dropdown_, &ui::Dropdown::selected, this, [this](const QString& key) {
        const int index = key.toInt();
        // The shown tab stays selected until the user agrees to drop its edits.
        select_entry(shown_index_);
        unless_unsaved("clinicdesk_switch_unsaved", [this, index] {
            select_entry(index);
            change_tab(index);
        });
    });
    selector_row->addWidget(clinic_dropdown_, 1);
    auto* add = ui::icon_button(QStringLiteral("ADD_CIRCLE_ROUNDED"), color::BLUE_400.q(),
                                t("tooltip_add_clinic", "Add clinic"), 35);
    add->setObjectName(QStringLiteral("add_clinic_btn"));
    connect(add, &QToolButton::clicked, this,
            [this] { unless_unsaved("clinicdesk_add_unsaved", [this] { add_clinic_click(); }); });
    selector_row->addWidget(add);
    column->addLayout(selector_row);

    main_container_ = new QFrame;
    main_container_->setObjectName(QStringLiteral("main_container"));
    main_container_->setStyleSheet(
        QStringLiteral("#main_container { background: %1; }").arg(color::GREY_100.css()));
    auto* holder = new QVBoxLayout(main_container_);
    holder->setContentsMargins(10, 10, 10, 10);
    column->addWidget(main_container_, 1);

    root_->removeWidget(loading_);
    loading_->deleteLater();
    loading_ = nullptr;
    root_->addWidget(content);
}

void DeskView::reload_tabs(std::function<void()> then) {
    const ProfileValues fallback = info_values_;
    const int generation = reload_generation_.next();
    // After a delete or an import: a read that did not get through is said, in place of the tab
    // that stood, and made again until it does (unless a newer reload took over); `then` follows
    // the first answer.
    auto after = std::make_shared<std::function<void()>>(std::move(then));
    ui::run_read(
        this,
        [stores = stores_, fallback] {
            return Loaded{clinic_tables(stores), read_profile(stores, fallback)};
        },
        [this, after](ui::WorkResult<Loaded> loaded) {
            if (loaded.ok()) {
                apply_loaded(*loaded.value);
            } else {
                show_clinics_unread(tab_failure("clinicdesk_read_failed", ui::failure_reason(loaded, lang_)));
            }
            if (*after) std::exchange(*after, nullptr)();
        },
        [this, generation] { return reload_generation_.is_current(generation); });
}

void DeskView::show_clinics_unread(const QString& told) {
    // The box offers no clinic it could not read (a deleted or renamed one among them): only the
    // laboratory's entry, with the failure where the tab stood, until a read gets through.
    tab_generation_.next();  // a tab still loading is no longer wanted
    set_clinics({});
    QLabel* unread = ui::read_failed_label();
    ui::tell_read_failed(unread, told);
    show_tab_widget(unread, 0);
}

void DeskView::apply_loaded(const Loaded& loaded) {
    set_clinics(loaded.clinics);
    info_values_ = loaded.profile;
    tab_generation_.next();  // a tab still loading is no longer wanted
    show_profile_tab();
}

void DeskView::set_clinics(const std::vector<std::string>& clinics) {
    tab_names_ = {"My_Info"};
    tab_names_.insert(tab_names_.end(), clinics.begin(), clinics.end());
    ui::Options options{{QStringLiteral("0"), QStringLiteral("⚙️ ") + t("lab_info_title", "Info")}};
    for (std::size_t i = 1; i < tab_names_.size(); ++i)
        options.emplace_back(QString::number(i), QStringLiteral("🏢 ") + q(shown_name_of(tab_names_[i])));
    clinic_dropdown_->set_options(options);
    clinic_dropdown_->set_value(QStringLiteral("0"));
}

void DeskView::select_entry(int index) { clinic_dropdown_->set_value(QString::number(index)); }

int DeskView::entry_of(const std::string& table) const {
    for (std::size_t i = 1; i < tab_names_.size(); ++i)
        if (tab_names_[i] == table) return static_cast<int>(i);
    // SQLite compares table names without ASCII letter case: "smile_dent" opens Smile_Dent.
    const QString wanted = q(table);
    for (std::size_t i = 1; i < tab_names_.size(); ++i)
        if (q(tab_names_[i]).compare(wanted, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    return 0;
}

void DeskView::change_tab(int index) {
    const int generation = tab_generation_.next();
    if (index <= 0) {
        const ProfileValues fallback = info_values_;
        ui::run_read(
            this, [stores = stores_, fallback] { return read_profile(stores, fallback); },
            [this](ui::WorkResult<ProfileValues> r) {
                if (!r.ok())
                    return show_tab_widget(error_label(tab_failure("clinicdesk_profile_read_failed",
                                                                   ui::failure_reason(r, lang_))),
                                           0);
                info_values_ = *r.value;
                show_profile_tab();
            },
            [this, generation] { return tab_generation_.is_current(generation); });
        return;
    }
    const std::string table = index < static_cast<int>(tab_names_.size()) ? tab_names_[index] : std::string();
    // A read that did not get through to the server is said in the tab and made again until it
    // does, while the tab stays chosen.
    ui::run_read(
        this,
        [stores = stores_, table] {
            if (table.empty()) throw std::out_of_range("no such clinic entry");
            return grid_rows(read_clinic_table(stores, table));
        },
        [this, index, table](ui::WorkResult<ClinicGrid> r) {
            if (!r.ok())
                return show_tab_widget(
                    error_label(tab_failure("clinicdesk_prices_read_failed", ui::failure_reason(r, lang_))),
                    index);
            auto* grid = new PriceGrid(
                table, std::move(*r.value), [this](const char* k, const char* f) { return t(k, f); }, lang_);
            connect(grid, &PriceGrid::edited, this, [this] { has_unsaved_ = true; });
            connect(grid, &PriceGrid::price_refused, this, [this](const QString& text) {
                show_error(
                    q(phrasebook::get_t("clinicdesk_price_refused", lang_, {{"price", text.toStdString()}})));
            });
            connect(grid, &PriceGrid::rename_requested, this, [this](const std::string& table) {
                unless_unsaved("clinicdesk_rename_unsaved", [this, table] { rename_clinic_click(table); });
            });
            connect(grid, &PriceGrid::delete_requested, this, &DeskView::delete_clinic_click);
            show_tab_widget(grid, index);
        },
        [this, generation] { return tab_generation_.is_current(generation); });
}

void DeskView::show_profile_tab() {
    auto* tab = new ProfileTab(info_values_, [this](const char* k, const char* f) { return t(k, f); });
    connect(tab, &ProfileTab::edit_requested, this, &DeskView::edit_profile_field);
    show_tab_widget(tab, 0);
}

void DeskView::show_tab_widget(QWidget* widget, int index) {
    // The keyboard in the tab that goes (on a control whose dialog changed it) goes on in the new
    // one, on the control of the same name (a profile field's tile, a clinic's rename), else on the
    // clinic box, which names the tab shown. The window's own: it may not be active again yet as
    // the dialog closes.
    QWidget* focus = window()->focusWidget();
    const bool keyboard_in_tab = tab_widget_ && focus && tab_widget_->isAncestorOf(focus);
    const QString held = keyboard_in_tab ? focus->objectName() : QString();
    // The new tab takes the old one's place in the layout at once: the two never stand one above the
    // other, so the page does not jump and a reader finds the controls where they are drawn. The old
    // one goes later (the call may come from one of its own signals), hidden once the keyboard left it.
    QWidget* old = tab_widget_;
    tab_widget_ = widget;
    shown_index_ = index;
    has_unsaved_ = false;  // a grid's edits go with it; every way here asked first
    grid_ = qobject_cast<PriceGrid*>(widget);
    QLayout* layout = main_container_->layout();
    QLayoutItem* replaced = old && widget ? layout->replaceWidget(old, widget) : nullptr;
    if (replaced)
        delete replaced;
    else if (widget)
        layout->addWidget(widget);
    if (old) layout->removeWidget(old);
    if (widget) widget->show();
    if (keyboard_in_tab) {
        QWidget* same = widget && !held.isEmpty() ? widget->findChild<QWidget*>(held) : nullptr;
        (same && same->isVisible() ? same : static_cast<QWidget*>(clinic_dropdown_->combo()))
            ->setFocus(Qt::OtherFocusReason);
    }
    if (old) {
        old->hide();
        old->deleteLater();
    }
    emit tab_shown(index);
}

void DeskView::edit_profile_field(int field) {
    const ProfileField& f = profile_fields()[field];
    const std::size_t column = profile_index(f.column);
    const QString label = t(f.label_key, f.label_fallback);
    auto* dialog = new FieldDialog(t("update_title", "Update"), label, q(info_values_[column]),
                                   f.password ? t("show_password_name", "Show password") : QString(),
                                   button_text(t("save"), QStringLiteral("SAVE")),
                                   button_text(t("cancel"), QStringLiteral("CANCEL")));
    page_->open_dialog(dialog, OVERLAY_TAG, true, false);
    QPointer<FieldDialog> guard(dialog);
    connect(dialog, &FieldDialog::submitted, this, [this, guard, column, label](const QString& text) {
        // A field left as shown is not written: a NULL stays NULL.
        if (text.toStdString() == info_values_[column]) {
            guard->close();
            return;
        }
        guard->set_busy(true, t("status_saving", "Saving"));
        // Only this field is written, and only while it still holds what the tile showed.
        ui::run_write(
            this,
            [stores = stores_, read = info_values_, column, value = text.toStdString()] {
                return save_profile_changes(stores, read, {{column, value}});
            },
            [this, guard, label](ui::WorkResult<ProfileSave> r) {
                if (!r.ok()) {
                    console::line("Error: ", r.error);
                    if (guard) guard->set_busy(false);
                    return show_error(ui::write_failure_text(r, lang_, [this](const QString& why) {
                        return q(phrasebook::get_t(
                            "error_generic", lang_,
                            {{"ex", phrasebook::get_t("clinicdesk_profile_save_failed", lang_,
                                                      {{"ex", why.toStdString()}})}}));
                    }));
                }
                info_values_ = r.value->stored;
                if (!r.value->written) {
                    // The tiles show the stored values; the dialog keeps the typed text for another try.
                    if (!grid_ && clinic_dropdown_->value().toInt() == 0) show_profile_tab();
                    if (guard) guard->set_busy(false);
                    return show_error(q(phrasebook::get_t("clinicdesk_profile_changed_elsewhere", lang_,
                                                          {{"field", label.toStdString()}})));
                }
                if (guard) guard->close();
                if (!grid_ && clinic_dropdown_->value().toInt() == 0) {
                    show_profile_tab();
                }
                release_stored_bar();
                ui::show_notice(page_, QStringLiteral("✅ ") + label + " " + t("saved_msg", "saved") + "!");
                notify_change();
            },
            [this](const ui::WorkResult<ProfileSave>& r) { show_error(q(ui::failure_reason(r, lang_))); });
    });
}

void DeskView::handle_key(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress) return;
    if (!(event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) return;
    const QString letter = event.text().toLower();
    // "м" is the same key as "v" on a Ukrainian keyboard layout.
    const bool v_key = event.key() == Qt::Key_V || event.key() == 0x041C || letter == QStringLiteral("v") ||
                       letter == QStringLiteral("м");
    if (!v_key || !grid_ || !grid_->active_work_row()) return;
    const auto lines = paste_lines(QApplication::clipboard()->text().toStdString());
    if (lines.empty()) return;  // a plain paste stays with the cell editor
    // The cell editor handles the same key first; the block replaces what it took in.
    QPointer<PriceGrid> grid = grid_;
    QTimer::singleShot(100, this, [this, grid, lines] {
        if (!grid || grid != grid_) return;
        auto row = grid->active_work_row();
        if (!row) return;
        grid->paste(*row, lines);
        if (std::any_of(lines.begin(), lines.end(), [](const PasteLine& l) { return l.price_refused; }))
            show_error(t("clinicdesk_paste_refused"));
    });
}

bool DeskView::commit_open_edit() { return !grid_ || grid_->commit_open_editor(); }

void DeskView::unless_unsaved(const char* title_key, std::function<void()> action) {
    if (!commit_open_edit()) return;
    if (!has_unsaved_) return action();
    auto* dialog = confirm_dialog(t(title_key, "Unsaved changes"),
                                  t("inv_unsaved_discard", "You have unsaved changes. Discard them?"),
                                  button_text(t("btn_yes"), QStringLiteral("YES")),
                                  button_text(t("cancel"), QStringLiteral("CANCEL")), color::RED_600.q());
    dialog->setObjectName(QStringLiteral("discard_dialog"));
    page_->open_dialog(dialog, OVERLAY_TAG, true, false);
    connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dialog, action = std::move(action)] {
        dialog->close();
        action();
    });
}

void DeskView::safe_go_back() {
    if (!commit_open_edit()) return;
    if (!has_unsaved_) return leave();
    // The question is the title; the text says what leaving takes away.
    auto* dialog =
        confirm_dialog(t("unsaved_warning", "Unsaved changes"),
                       t("clinicdesk_unsaved_lost", "The changes that were not saved will be lost."),
                       button_text(t("btn_yes"), QStringLiteral("YES")),
                       button_text(t("cancel"), QStringLiteral("CANCEL")), color::RED_600.q());
    page_->open_dialog(dialog, OVERLAY_TAG, true, false);
    connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dialog] {
        dialog->close();
        leave();
    });
}

void DeskView::leave() {
    ui::Page* page = page_;
    page->on_keyboard = nullptr;
    page->go(QStringLiteral("/"));  // the router may delete this view: nothing of it is used after
}

void DeskView::save_current() {
    if (saving_ || workbook_running_) return;
    const int index = clinic_dropdown_->value().toInt();
    if (index > 0 && !grid_) return;  // the clinic's rows could not be read: nothing to save
    // A cell still being edited is part of what the user means to save.
    if (!commit_open_edit()) return;
    // The save writes only while the store holds what this screen read; else it writes nothing and
    // gives the stored state back (another workstation saved it meanwhile).
    struct Refused {
        std::optional<ClinicGrid> grid;
    };
    std::function<Refused()> write;
    if (index > 0) {
        if (auto refused = grid_->model()->first_refused_row()) {
            const GridRow& row = grid_->rows()[*refused];
            return show_failure(phrasebook::get_t("clinicdesk_bad_price", lang_,
                                                  {{"row", row[0]}, {"price", row[PRICE_COLUMN]}}));
        }
        StoreRows stored = rows_to_store(grid_->rows(), lang_, grid_->model()->sources(), grid_->read());
        if (!stored.ok()) return show_failure(stored.error);
        write = [stores = stores_, table = grid_->table_name(), read = grid_->read(),
                 rows = std::move(stored.rows), sources = std::move(stored.sources),
                 as_read = std::move(stored.as_read)] {
            try {
                return Refused{save_clinic_rows(stores, table, read, rows, sources, as_read)};
            } catch (const database::PendingWrite<std::optional<ClinicGrid>>& unknown) {
                database::rethrow_pending_as<Refused>(
                    unknown, [](std::optional<ClinicGrid> grid) { return Refused{grid}; });
            }
        };
    } else {
        // Each tile writes its own field when its dialog is saved: the form holds no change of its
        // own, and its SAVE writes nothing (a NULL stays NULL, another workstation's change stays).
        write = [] { return Refused{}; };
    }
    saving_ = true;
    btn_save_->setEnabled(false);
    btn_save_->setText(t("status_saving", "Saving"));
    btn_export_->hide();
    btn_import_->hide();
    QPointer<PriceGrid> saved_grid = grid_;
    // While the outcome of a save is unknown the store is asked again until it answers; the save
    // stays busy meanwhile, so no second press writes the grid over what it stored.
    ui::run_write(
        this, std::move(write),
        [this, saved_grid, index](ui::WorkResult<Refused> r) {
            if (!r.ok()) {
                console::line("SAVE ERROR: ", r.error);
                return finish_save(false, ui::write_failure_text(r, lang_, [this](const QString& why) {
                                       return q(phrasebook::get_t("clinicdesk_save_failed", lang_,
                                                                  {{"ex", why.toStdString()}}));
                                   }));
            }
            if (r.value->grid) {
                // The user's edits stay, made again on the stored rows, for another look and save.
                if (saved_grid) saved_grid->rebase(*r.value->grid);
                finish_save(true, {});
                return show_error(t("clinicdesk_prices_changed_elsewhere"));
            }
            has_unsaved_ = false;
            notify_change();
            select_entry(0);
            change_tab(0);
            QTimer::singleShot(500, this, [this] {
                ui::Page* page = page_;
                const QString message = QStringLiteral("✅ ") + t("save_success_msg", "Saved");
                finish_save(true, {});
                leave();
                ui::show_notice(page, message);
            });
        },
        [this](const ui::WorkResult<Refused>& r) { show_error(q(ui::failure_reason(r, lang_))); });
}

void DeskView::finish_save(bool ok, const QString& error) {
    saving_ = false;
    btn_save_->setEnabled(!workbook_running_);
    btn_save_->setText(button_text(t("save"), QStringLiteral("SAVE")));
    btn_export_->show();
    btn_import_->show();
    if (!ok) show_failure(error.toStdString());
}

void DeskView::notify_change() { context_.refresh(); }

void DeskView::show_error(const QString& text) {
    release_stored_bar();
    ui::show_notice(page_, text, color::RED_600.q());
}

void DeskView::show_failure(const std::string& error) {
    show_error(q(phrasebook::get_t("error_generic", lang_, {{"ex", error}})));
}

void DeskView::show_store_failure(const char* failed_key, const std::string& error) {
    show_error(store_failure_text(lang_, failed_key, error));
}

QString DeskView::store_failure_text(const std::string& lang, const char* failed_key,
                                     const std::string& error) {
    return q(phrasebook::get_t("error_generic", lang,
                               {{"ex", phrasebook::get_t(failed_key, lang, {{"ex", error}})}}));
}

QString DeskView::tab_failure(const char* failed_key, const std::string& error) const {
    return q(phrasebook::get_t("error_prefix", lang_) + " " +
             phrasebook::get_t(failed_key, lang_, {{"ex", error}}));
}

}  // namespace clinicdesk
