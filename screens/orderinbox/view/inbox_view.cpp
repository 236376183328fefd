/*
 * Shows the stored orders a page at a time, filtered by period and search text, and lets the user
 * fetch orders from the mailbox, open or delete one, and mail a price list. Store and mail work
 * goes through the ui::run_ helpers with copied values, and their callbacks update the widgets and
 * members. Filter changes, paging and finished writes lead to read_page(), whose answer render()
 * puts on screen before loaded() is emitted. sync() and delete_order() hook a single-shot slot to
 * loaded() before they call load(), so their notices follow the fresh list. The widgets exist only
 * after build().
 */
#include "orderinbox/view/inbox_view.h"

#include <QCheckBox>
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "database/queries.h"
#include "formats/formats.h"
#include "phrasebook/phrasebook.h"
#include "ui/confirm_dialog.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/palette.h"
#include "ui/read_road.h"
#include "ui/styles.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace orderinbox {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The first non-empty doctor address of a clinic, in its clinic data's order (read in the
// laboratory's currency as stored now); empty for none. Throws when the profile or the clinic cannot
// be read (gone, or the store unreadable).
std::string doctor_address(const database::Stores& stores, const std::string& clinic) {
    // Read at each call, so a currency changed in the profile counts from the next lookup. An
    // empty one is replaced by "$" before the clinic data is read with it.
    const std::string currency = database::read_my_info(stores.main()).currency;
    auto data = database::read_clinic_full_data(stores.main(), clinic, currency.empty() ? "$" : currency);
    // Doctors without an address are passed over: with emails (A, ""), (B, "b@x") the result is
    // "b@x".
    for (const auto& [doctor, email] : data.emails)
        if (!email.empty()) return email;
    return {};
}

// What the worker hands to the UI side to open the price dialog. The email belongs to the first
// clinic in the list, the one the dialog starts on, and is empty when there are no clinics or that
// clinic has no address.
struct PriceDialogData {
    std::vector<std::string> clinics;
    std::string email;
};

}  // namespace

// Only sets the starting month and starts the settings read; the widgets are created in that
// read's callback. The chain is settings, build(), load(), then an automatic sync once the first
// list has arrived.
InboxView::InboxView(ui::Page* page, const ui::ScreenContext& context, std::optional<Endpoint> endpoint,
                     QWidget* parent)
    : QWidget(parent),
      page_(page),
      context_(context),
      stores_(context.stores()),
      endpoint_(std::move(endpoint)) {
    const QDate today = QDate::currentDate();
    month_ = today.month();
    year_ = today.year();
    // The language is the profile's as the shell read it; the sync time is read off the UI thread.
    const std::string& lang = context_.profile().language;
    // The language is captured by value, with "uk" standing in for an empty one, because the local
    // reference is gone by the time the callback runs.
    ui::run_async(
        this, [] { return load_sync_settings(); },
        [this, lang = lang.empty() ? std::string("uk") : lang](ui::WorkResult<SyncSettings> r) {
            // When the settings cannot be read, lang_ and settings_ keep the values they had and
            // the screen is built all the same.
            if (r.ok()) {
                lang_ = lang;
                settings_ = *r.value;
            }
            // Must come before load(): read_page() takes its search text from the field created
            // here, and t() needs lang_ to be set already.
            build();
            // The stored orders first, then the mailbox; a first load that failed starts no sync.
            connect(
                this, &InboxView::loaded, this,
                [this] {
                    // The automatic flag keeps this sync quiet when it finds no new orders.
                    if (!last_load_failed_) sync(true);
                },
                Qt::SingleShotConnection);
            load();
        });
}

// Looks the text up in lang_ at the moment of the call, so a text already put on a widget does not
// follow a later change of lang_.
QString InboxView::t(const char* key) const { return q(phrasebook::get_t(key, lang_)); }

// Puts the common error prefix before the text of failed_key, with the reason filled into that
// text's "ex" placeholder. Load, open, delete and price dialog failures are worded through it.
QString InboxView::failure(const char* failed_key, const std::string& error) const {
    return q("❌ " + phrasebook::get_t("error_prefix", lang_) + " " +
             phrasebook::get_t(failed_key, lang_, {{"ex", error}}));
}

// Creates the widgets and wires their signals, from top to bottom of the screen. It runs once,
// from the constructor's callback, after lang_ and settings_ are set, since the labels and the
// sync time are filled from them here.
void InboxView::build() {
    using namespace ui::color;
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(15, 10, 15, 10);
    root->setSpacing(10);

    auto* header = new QHBoxLayout;
    // The button gets no tooltip, so its accessible name is given separately on the next line.
    auto* back = ui::icon_button("arrow_back", BLUE_GREY_700.q(), QString());
    back->setAccessibleName(t("tooltip_back"));
    connect(back, &QToolButton::clicked, this, [this] { page_->go(QStringLiteral("/")); });
    header->addWidget(back);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(ui::text_label(t("orders_title"), 20, true));
    sync_time_ = ui::text_label(q(last_sync_text(settings_.last_sync, lang_)), 11, false, BLUE_GREY_400.q());
    titles->addWidget(sync_time_);
    // A failed sync stays said under the time of the last good one until the next sync: the notice
    // goes after a few seconds.
    sync_error_ = ui::text_label(QString(), 11, false, RED_700.q());
    sync_error_->setObjectName(QStringLiteral("orders_sync_error"));
    sync_error_->setWordWrap(true);
    sync_error_->hide();
    titles->addWidget(sync_error_);
    header->addLayout(titles);
    header->addStretch();
    send_price_ = ui::primary_button(t("btn_send_price"), QStringLiteral("send"));
    send_price_->setObjectName(QStringLiteral("orders_send_price"));
    send_price_->setStyleSheet(
        QStringLiteral("QPushButton{background:%1;color:white;border:none;border-radius:8px;"
                       "padding:6px 14px;}QPushButton:disabled{background:%2;}")
            .arg(ORANGE_700.q().name(), BLUE_GREY_200.q().name()));
    connect(send_price_, &QPushButton::clicked, this, [this] { open_price_dialog(); });
    header->addWidget(send_price_);
    auto* sync_button = ui::primary_button(t("btn_sync"), QStringLiteral("sync"));
    sync_button->setObjectName(QStringLiteral("orders_sync"));
    connect(sync_button, &QPushButton::clicked, this, [this] { sync(false); });
    header->addWidget(sync_button);
    root->addLayout(header);
    root->addWidget(ui::divider(1));

    auto* filters = new QHBoxLayout;
    filters->setSpacing(6);
    search_ = new QLineEdit;
    search_->setPlaceholderText(t("orders_search_hint"));
    ui::name_search_field(search_, t("orders_search_hint"));
    // Each edit reads the page again; an answer for an earlier text is dropped.
    connect(search_, &QLineEdit::textChanged, this, [this] { read_page(target_page_); });
    filters->addWidget(search_, 1);
    all_time_ = new QCheckBox;
    ui::name_after_tooltip(all_time_);
    all_time_->setToolTip(t("all_time"));
    all_time_->setText(t("all_time"));
    // all_time_on_ is set before load(), because read_page() builds its period from the member and
    // not from the checkbox. clear_filters() repeats these steps by hand while the signal is
    // blocked, so a change here belongs there too.
    connect(all_time_, &QCheckBox::toggled, this, [this](bool on) {
        all_time_on_ = on;
        set_month_controls(!on);
        load();
    });
    filters->addWidget(all_time_);
    auto* clear = ui::icon_button("filter_alt_off", BLUE_GREY_700.q(), t("clear_filters"));
    connect(clear, &QToolButton::clicked, this, [this] { clear_filters(); });
    filters->addWidget(clear);
    ui::PeriodBarOptions months;
    months.prev_icon = QStringLiteral("chevron_left");
    months.next_icon = QStringLiteral("chevron_right");
    months.prev_tip = t("prev_month");
    months.next_tip = t("next_month");
    // Months count from 1 and the list from 0, so January (1) takes entry 0 and December (12)
    // takes entry 11.
    months.month_form = [this](int year, int month) {
        return q(phrasebook::get_list("months_long", lang_).at(month - 1)) + " " + QString::number(year);
    };
    month_bar_ = new ui::PeriodBar(months);
    connect(month_bar_, &ui::PeriodBar::changed, this, [this](const formats::Period& p) { load_month(p); });
    filters->addWidget(month_bar_);
    root->addLayout(filters);

    loading_ = new QProgressBar;
    // A range of 0 to 0 makes Qt draw a busy bar without a percentage, as the length of a send is
    // not known.
    loading_->setRange(0, 0);
    loading_->setMaximumHeight(4);
    loading_->setTextVisible(false);
    loading_->hide();
    root->addWidget(loading_);

    table_ = new OrdersTable;
    table_->setObjectName(QStringLiteral("orders_table"));
    table_->setAccessibleName(t("orders_title"));
    {
        OrdersModel::Texts texts;
        for (const char* h : {"table_date", "patient", "doctor", "table_clinic", "col_status", "col_actions"})
            texts.heads << q(formats::upper(phrasebook::get_t(h, lang_)));
        texts.status_new = t("status_new");
        texts.status_processed = t("status_processed");
        texts.process = t("btn_process");
        texts.remove = t("delete");
        table_->orders()->set_texts(std::move(texts));
    }
    connect(table_, &OrdersTable::action_requested, this, &InboxView::run_action);
    root->addWidget(table_, 1);
    placeholder_ = ui::text_label(QString(), 13, false, BLUE_GREY_400.q());
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->hide();
    root->addWidget(placeholder_);
    read_failed_ = ui::read_failed_label();
    root->addWidget(read_failed_);

    pager_row_ = new QWidget;
    auto* pager = new QHBoxLayout(pager_row_);
    pager->addStretch();
    // The three arrays run in parallel: entry i gives the icon, the direction word for
    // change_page() and the accessible name of pager_[i]. render() enables the buttons by the same
    // positions, so a new order here must be carried over there.
    const char* icons[] = {"first_page", "chevron_left", "chevron_right", "last_page"};
    const char* directions[] = {"first", "prev", "next", "last"};
    const char* names[] = {"first_page", "prev_page", "next_page", "last_page"};
    for (int i = 0; i < 4; ++i) {
        pager_[i] = ui::icon_button(icons[i], BLUE_900.q(), QString());
        pager_[i]->setAccessibleName(t(names[i]));
        const QString dir = QString::fromLatin1(directions[i]);
        connect(pager_[i], &QToolButton::clicked, this, [this, dir] { change_page(dir); });
        // The page label goes in just before the third button, which gives first, previous, "1 /
        // 1", next, last.
        if (i == 2) {
            page_info_ = ui::text_label(QStringLiteral("1 / 1"), 13, false, BLUE_GREY_700.q());
            pager->addWidget(page_info_);
        }
        pager->addWidget(pager_[i]);
    }
    pager->addStretch();
    // Stays hidden until render() finds more orders than one page holds.
    pager_row_->hide();
    root->addWidget(pager_row_);
}

void InboxView::set_month_controls(bool enabled) { month_bar_->set_usable(enabled); }

// Goes back to the first page. Used when the period changes and after a sync or a delete, where
// the old page number may no longer fit the list; a search edit calls read_page() directly
// instead.
void InboxView::load() { read_page(1); }

// Starts reading one page with the current filters and returns at once; the outcome comes through
// the callback and loaded(). The filters are copied first, so the worker touches neither widgets
// nor members that the user may change meanwhile.
void InboxView::read_page(int page) {
    // Each read takes a new number, and the last lambda below compares against it, so a slow
    // answer to earlier filters cannot overwrite the list of later ones.
    const int gen = generation_.next();
    target_page_ = page;
    // The year and month go along even with all time on; the flag in front tells the reader of the
    // period which case it is.
    const Period period{all_time_on_, year_, month_};
    const std::string search = search_->text().toStdString();
    // A read that did not get through to the server is said over the list and made again until it
    // does; the list is the store's only then.
    ui::run_read(
        this,
        [stores = stores_, period, search, page] {
            return load_order_page(stores, period, search, page, page_size_);
        },
        [this](ui::WorkResult<OrderPage> r) {
            // Set before loaded() is emitted, because the constructor's slot reads it to decide
            // whether to start the first sync.
            last_load_failed_ = !r.ok();
            if (!r.ok()) {
                // The asked page was not reached, so paging goes on from the one on screen.
                // Example: on page 2 a press of next sets the target to 3; if that read fails the
                // target is 2 again, and the next press asks for 3 and not 4.
                target_page_ = current_page_;
                const QString told = failure("inbox_orders_read_failed", ui::failure_reason(r, lang_));
                ui::show_notice(page_, told, ui::color::RED_700.q(), 9000);
                placeholder_->hide();
                ui::tell_read_failed(read_failed_, told);
                // Emitted on failure as well, otherwise the single-shot slots of sync() and
                // delete_order() would stay connected and their notices would wait. The signal
                // does not say which read ended, so a waiting slot runs on the first one to end
                // after it was connected.
                emit loaded();
                return;
            }
            ui::clear_read_failed(read_failed_);
            // Render first, then emit: slots on loaded() find the new list and page numbers in
            // place.
            render(std::move(*r.value));
            emit loaded();
        },
        [this, gen] { return generation_.is_current(gen); });
}

// Shifts from the first day of the selected month and hands the resulting period to load_month(),
// which takes the year from it as well as the month.
void InboxView::shift_month(int delta) { load_month(formats::shift_month({year_, month_, 1}, delta)); }

// Takes only the year and month of the period's start; its day and its end are not used. The
// members are set before load(), which builds the query from them.
void InboxView::load_month(const formats::Period& month) {
    month_ = month.start.month;
    year_ = month.start.year;
    load();
}

// Resets search, all time and month together and then reads once. The date is taken anew, so a
// screen left open into the next month goes to that month and not to the one it was opened in.
void InboxView::clear_filters() {
    const QDate today = QDate::currentDate();
    // Without the blocking, clear() would start a read through textChanged and setChecked()
    // another through toggled, both with filters only partly reset.
    search_->blockSignals(true);
    search_->clear();
    search_->blockSignals(false);
    all_time_->blockSignals(true);
    all_time_->setChecked(false);
    all_time_->blockSignals(false);
    // The toggled handler was blocked, so the flag and the month controls it looks after are set
    // by hand here.
    all_time_on_ = false;
    set_month_controls(true);
    month_ = today.month();
    year_ = today.year();
    load();
}

// Turns a direction word into a page number and reads that page. With 5 pages and target 3, two
// quick presses of next ask for 4 and then 5. At either end the number stays as it is and the page
// is simply read again.
void InboxView::change_page(const QString& direction) {
    // From the page last asked for, so that a second press while the first is read goes on from it.
    const int pages = page_count(static_cast<std::size_t>(total_), page_size_);
    // total_ comes from the last rendered answer and may have shrunk since the target was set, so
    // the target is cut to the last page first.
    int page = std::min(target_page_, pages);
    if (direction == "first")
        page = 1;
    else if (direction == "prev" && page > 1)
        --page;
    else if (direction == "next" && page < pages)
        ++page;
    else if (direction == "last")
        page = pages;
    read_page(page);
}

// Handles a press on a row's action: process opens the order on the "/" route, anything else asks
// to delete it. The row number is resolved to an order right away, and a row without an order is
// ignored.
void InboxView::run_action(int row, OrderAction action) {
    const OrderRow* order = table_->orders()->row(row);
    if (!order) return;
    if (action == OrderAction::process) {
        // The stored order is read when it is handed on (the list leaves it out); an order that
        // another workstation deleted meanwhile is not opened, and the list is read again.
        if (opening_order_) return;  // a second press while the first is read
        // Blocks a second opening until the callback below clears it, which it does only when no
        // further read attempt is to follow.
        opening_order_ = true;
        // An order that could not be read is told, and read again until it is (while the screen
        // stands, no second press meanwhile): it opens then.
        ui::run_read(
            this, [stores = stores_, id = order->id] { return load_order_to_process(stores, id); },
            [this, id = order->id, shown = order->status,
             number = order->order_num](ui::WorkResult<std::optional<OrderToProcess>> r) {
                opening_order_ = ui::read_goes_on(r);
                if (!r.ok()) {
                    ui::show_notice(page_, failure("inbox_order_open_failed", ui::failure_reason(r, lang_)),
                                    ui::color::RED_700.q(), 9000);
                    return;
                }
                // An empty result means that the order is no longer stored, so the list is read
                // again to drop its row.
                if (!*r.value) return load();
                // Another workstation processed the order (or set it back) since the list was read:
                // it is not opened a second time unseen; the list shows what is stored now.
                if ((*r.value)->status != shown) {
                    // Any stored status other than "New" is worded as processed.
                    const std::string stored = phrasebook::get_t(
                        (*r.value)->status == "New" ? "status_new" : "status_processed", lang_);
                    ui::show_notice(page_,
                                    q(phrasebook::get_t("order_changed_elsewhere", lang_,
                                                        {{"order_num", number}, {"status", stored}})),
                                    ui::color::RED_700.q(), 9000);
                    return load();
                }
                // The order's text and id are placed on the page before go(), so they are there
                // when the route changes.
                page_->prefilled_order_json = std::move((*r.value)->raw_json);
                page_->processing_order_id = id;
                page_->go(QStringLiteral("/"));
            });
    } else {
        // Only the id picks the order to delete; the number is passed on for the texts shown to
        // the user.
        confirm_delete(order->id, q(order->order_num));
    }
}

// Puts one answer on screen and brings the paging members in line with it. It is the only place
// that sets total_ and current_page_, so both always describe the last page that was read
// successfully.
void InboxView::render(OrderPage shown) {
    using namespace ui::color;
    // A shift of 0 just turns the selected year and month into a period, so the bar also follows
    // changes made through clear_filters().
    month_bar_->set_period(formats::shift_month({year_, month_, 1}, 0));
    total_ = shown.total;
    // The page number is taken from the answer, not from the request, so the label and the buttons
    // match the rows actually delivered. Setting the target too makes the next press start from
    // here.
    current_page_ = target_page_ = shown.page;
    const int pages = page_count(static_cast<std::size_t>(total_), page_size_);
    if (shown.rows.empty()) {
        table_->orders()->set_rows({});
        // Two different cases: the period holds no orders at all, or it does but none matches the
        // search.
        placeholder_->setText(shown.period_empty ? t("orders_no_data") : t("orders_no_results"));
        placeholder_->show();
    } else {
        placeholder_->hide();
        table_->orders()->set_rows(std::move(shown.rows));
    }
    page_info_->setText(QString::number(current_page_) + " / " + QString::number(pages));
    // The first two buttons lead backwards, the last two forwards. On page 3 of 3, first and
    // previous are enabled while next and last are not.
    pager_[0]->setEnabled(current_page_ != 1);
    pager_[1]->setEnabled(current_page_ != 1);
    pager_[2]->setEnabled(current_page_ != pages);
    pager_[3]->setEnabled(current_page_ != pages);
    // Exactly page_size_ orders still fit on one page, so the row appears only from one order
    // more.
    pager_row_->setVisible(total_ > page_size_);
}

// Scans the mailbox in the background and ends in one of four ways: storing unconfirmed, failed,
// busy elsewhere, or done. Each of them emits synced(), but the time of the last sync moves only
// when the scan is done. The automatic flag matters only in that last case.
void InboxView::sync(bool automatic) {
    if (syncing_) return;  // one sync of this screen at a time; the core refuses overlapping ones too
    syncing_ = true;
    sync_error_->hide();
    ui::show_notice(page_, t("orders_checking_mail"), ui::color::BLUE_700.q(), 15000);
    const std::string lang = lang_;
    const auto endpoint = endpoint_;
    ui::run_network_async(
        this,
        [stores = stores_, lang, endpoint] {
            // The mailbox of the account stored now: another workstation may have changed it.
            return scan(stores, database::read_my_info(stores.main()), lang, endpoint);
        },
        [this, automatic](ui::WorkResult<ScanResult> r) {
            // Cleared before the cases are told apart, so that every outcome lets the user sync
            // again.
            syncing_ = false;
            // Tested before the failure branch, so that orders which may well be stored are not
            // reported as a failed sync.
            if (r.ok() && r.value->stored_count) {
                // The orders may be stored: said so, and the store asked until it answers; the list
                // then shows what it holds.
                ui::show_notice(page_, q(r.value->message), ui::color::ORANGE_800.q(), 9000);
                ui::ask_until_answered<int>(this, r.value->stored_count, [this](ui::WorkResult<int> answer) {
                    if (answer.ok())
                        ui::show_notice(page_,
                                        q(phrasebook::get_t("orders_new_count", lang_,
                                                            {{"n", static_cast<long long>(*answer.value)}})),
                                        ui::color::GREEN_700.q(), 9000);
                    else
                        ui::show_notice(page_, q(ui::failure_reason(answer, lang_)), ui::color::RED_700.q(),
                                        9000);
                    load();
                });
                // Emitted without waiting for the store's answer, so here synced() can come before
                // the list has been read again.
                emit synced();
                return;
            }
            // Covers both a scan that could not be run, where r holds no value, and one that ran
            // and reported an error itself. Busy is kept out of it, since another running sync is
            // not an error.
            if (!r.ok() || (!r.value->ok && !r.value->busy)) {
                QString message = r.ok() ? q(r.value->message)
                                         : failure("inbox_profile_read_failed", ui::failure_reason(r, lang_));
                ui::show_notice(page_, message, ui::color::RED_700.q(), 9000);
                sync_error_->setText(message);
                sync_error_->show();
                emit synced();
                return;
            }
            // Ends quietly: no error line, no new sync time and no reload, as this scan did no
            // work of its own.
            if (r.value->busy) {
                emit synced();
                return;
            }
            const ScanResult res = *r.value;
            // The time is this workstation's local clock, taken when the answer arrives and not
            // when the sync was started. It is saved at once, so the next opening of the screen
            // shows it.
            settings_.last_sync =
                QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy - HH:mm")).toStdString();
            save_sync_settings(settings_);
            sync_time_->setText(q(last_sync_text(settings_.last_sync, lang_)));
            // Connected before load() so that the count is told once the list has been read. The
            // result is copied into the slot because r does not outlive this callback.
            connect(
                this, &InboxView::loaded, this,
                [this, res, automatic] {
                    // An automatic sync with no new orders says nothing; one started by the button
                    // reports even a count of 0, in grey instead of green. Diagnostics, if there
                    // are any, follow in brackets.
                    if (res.count > 0 || !automatic) {
                        QString msg = q(phrasebook::get_t("orders_new_count", lang_,
                                                          {{"n", static_cast<long long>(res.count)}}));
                        if (!res.diagnostics.empty()) msg += "  (" + q(res.diagnostics) + ")";
                        ui::show_notice(
                            page_, msg,
                            res.count > 0 ? ui::color::GREEN_700.q() : ui::color::BLUE_GREY_700.q(), 9000);
                    }
                    emit synced();
                },
                Qt::SingleShotConnection);
            load();
        });
}

// Asks before deleting and changes nothing itself; closing or cancelling the dialog leaves the
// order alone. The id and number are copied into the slot, since the list may be read again while
// the dialog is open.
void InboxView::confirm_delete(long long id, const QString& order_num) {
    ui::ConfirmOptions o;
    o.title = t("delete_order_title");
    o.text = t("delete_order_msg");
    o.text_px = 13;
    o.action_text = t("delete_btn");
    o.cancel_text = t("cancel").toUpper();
    o.look = ui::ConfirmOptions::Look::primary;
    o.name = QStringLiteral("delete_confirm_dlg");
    o.action_name = QStringLiteral("delete_confirm");
    auto* dlg = new ui::ConfirmDialog(o);
    connect(dlg, &ui::ConfirmDialog::confirmed, this, [this, dlg, id, order_num] {
        dlg->close();
        delete_order(id, order_num);
    });
    page_->open_dialog(dlg, QStringLiteral("delete_confirm_dlg"), true, false);
}

// Removes the order's mail and then its stored row, both in one job on the network pool because
// the mail step talks to a server. The notice about the result waits for the list to be read
// again.
void InboxView::delete_order(long long id, const QString& order_num) {
    ui::show_notice(page_,
                    q(phrasebook::get_t("orders_deleting_msg", lang_, {{"num", order_num.toStdString()}})),
                    ui::color::BLUE_700.q(), 15000);
    const std::string lang = lang_;
    const auto endpoint = endpoint_;
    using Told = std::pair<bool, std::string>;
    ui::run_write_on(
        ui::network_pool(), this,
        [stores = stores_, id, lang, endpoint]() -> Told {
            // Runs while the row is still stored. Its result is not checked before the row is
            // deleted: a false flag does not keep the order, it only changes the colour of the
            // final notice. An exception here, however, skips the row's deletion.
            Told mail = delete_order_mail(stores, database::read_my_info(stores.main()), id, lang, endpoint);
            try {
                delete_order_row(stores, id);
            } catch (const database::PendingWrite<std::monostate>& unknown) {
                // The row's deletion is neither confirmed nor refused yet. It carries no value of
                // its own, so it is passed on with the mail result attached, and a later
                // confirmation can still give the callback the usual message.
                database::rethrow_pending_as<Told>(unknown, [mail](std::monostate) { return mail; });
            }
            return mail;
        },
        [this](ui::WorkResult<Told> r) {
            if (!r.ok()) {
                ui::show_notice(page_,
                                ui::write_failure_text(r, lang_,
                                                       [this](const QString& why) {
                                                           return failure("inbox_order_delete_failed",
                                                                          why.toStdString());
                                                       }),
                                ui::color::RED_700.q(), 9000);
                // An outcome that was unknown is answered: the list shows what the store holds.
                if (r.failure == database::FailureKind::not_stored ||
                    r.failure == database::FailureKind::unknown)
                    load();
                return;
            }
            // Copied for the slot below, which runs after this callback has returned.
            const auto result = *r.value;
            connect(
                this, &InboxView::loaded, this,
                [this, result] {
                    ui::show_notice(page_, q("✅ " + result.second),
                                    result.first ? ui::color::GREEN_700.q() : ui::color::ORANGE_700.q(),
                                    9000);
                },
                Qt::SingleShotConnection);
            load();
        },
        [this](const ui::WorkResult<Told>& r) {
            // Stored or not is asked of the store until it answers, and the list is read again then.
            ui::show_notice(page_, q(ui::failure_reason(r, lang_)), ui::color::ORANGE_700.q(), 9000);
        });
}

// Reads the clinics and the first one's address before any dialog is shown, so the dialog opens
// already filled in. A failure in either read counts as a failure of the whole.
void InboxView::open_price_dialog() {
    // Clinics that could not be read are told, and read again until they are (while the screen
    // stands): the dialog opens then.
    ui::run_read(
        this,
        [stores = stores_] {
            // A store that cannot be read is reported as such, never as a store without clinics.
            PriceDialogData data{database::read_all_clinics(stores.main()), {}};
            // The dialog starts on the first clinic, so its address is the one fetched; front()
            // needs the check for an empty list.
            if (!data.clinics.empty()) data.email = doctor_address(stores, data.clinics.front());
            return data;
        },
        [this](ui::WorkResult<PriceDialogData> r) {
            if (!r.ok()) {
                ui::show_notice(page_, failure("inbox_clinics_read_failed", ui::failure_reason(r, lang_)),
                                ui::color::RED_700.q(), 5000);
                return;
            }
            // Stops here with a notice, because show_price_dialog() takes the first clinic without
            // checking.
            if (r.value->clinics.empty()) {
                ui::show_notice(page_, t("err_no_clinics"), ui::color::RED_700.q());
                return;
            }
            show_price_dialog(r.value->clinics, r.value->email);
        });
}

// Builds and opens the dialog for choosing a clinic and an address. The list of clinics must not
// be empty, and email must belong to its first entry, as that is the one preselected.
void InboxView::show_price_dialog(const std::vector<std::string>& clinics, const std::string& email) {
    using namespace ui::color;
    auto* dlg = new QDialog;
    dlg->setObjectName(QStringLiteral("price_dlg"));
    dlg->setWindowTitle(t("send_pricelist_title"));
    ui::style::set_look(dlg, ui::style::look::dialog);
    auto* lay = new QVBoxLayout(dlg);
    lay->setSpacing(12);
    auto* title = new QHBoxLayout;
    title->setSpacing(10);
    auto* icon = ui::icon_button("send", ORANGE.q(), QString());
    icon->setAccessibleName(t("send_pricelist_title"));
    icon->setEnabled(false);
    title->addWidget(icon);
    title->addWidget(ui::text_label(t("send_pricelist_title"), 18, true));
    title->addStretch();
    lay->addLayout(title);
    auto* desc = ui::text_label(t("send_pricelist_desc"), 13, false, BLUE_GREY_600.q());
    desc->setWordWrap(true);
    desc->setFixedWidth(340);
    QFont italic = desc->font();
    italic.setItalic(true);
    desc->setFont(italic);
    lay->addWidget(desc);
    lay->addSpacing(5);
    auto* clinic_box = new ui::Dropdown(t("clinic_cho"), 13, 48);
    clinic_box->setObjectName(QStringLiteral("clinics_dropdown"));
    clinic_box->setFixedWidth(320);
    ui::Options options;
    for (const auto& name : clinics) options.emplace_back(q(name), q(name));
    clinic_box->set_options(options);
    // Set before the selected signal is connected further down, so the preselection starts no
    // second read of an address that is already at hand.
    clinic_box->set_value(q(clinics.front()));
    lay->addWidget(clinic_box);
    auto* email_field = new ui::TextField(t("doctor_email_label"), 13);
    email_field->setObjectName(QStringLiteral("doctor_email_input"));
    email_field->setFixedWidth(320);
    email_field->edit()->setPlaceholderText(QStringLiteral("doctor@example.com"));
    email_field->edit()->setText(q(email));
    lay->addWidget(email_field);
    // Whether the chosen clinic's address could not be read (yet): a send then says so, never that
    // the address typed is wrong. An address the user types is theirs.
    auto unread = std::make_shared<bool>(false);
    // textEdited fires for the user's typing but not for setText(), so filling the field from the
    // store leaves the flag alone.
    connect(email_field->edit(), &QLineEdit::textEdited, dlg, [unread] { *unread = false; });
    // A later choice replaces the address; an answer for an earlier choice is dropped.
    connect(clinic_box, &ui::Dropdown::selected, this, [this, email_field, unread](const QString& key) {
        // An empty choice returns before a new number is taken, so a read already under way for
        // the last real choice stays current.
        if (key.isEmpty()) return;
        const int generation = price_generation_.next();
        const std::string clinic = key.toStdString();
        // An address that could not be read is told, and read again until it is, while this clinic
        // stays chosen.
        ui::run_read(
            email_field, [stores = stores_, clinic] { return doctor_address(stores, clinic); },
            [this, email_field, generation, unread](ui::WorkResult<std::string> r) {
                // Keeps the answer for clinic A out of the field when B was chosen while A's
                // address was still being read.
                if (!price_generation_.is_current(generation)) return;
                // The address of the clinic chosen before must not stay proposed for this one.
                email_field->edit()->setText(r.ok() ? q(*r.value) : QString());
                *unread = !r.ok();
                if (!r.ok())
                    ui::show_notice(page_,
                                    failure("inbox_doctor_address_read_failed", ui::failure_reason(r, lang_)),
                                    ui::color::RED_700.q(), 5000);
            },
            [this, generation] { return price_generation_.is_current(generation); });
    });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = ui::flat_button(t("cancel").toUpper());
    cancel->setStyleSheet(QStringLiteral("QPushButton{color:%1;}").arg(RED_700.q().name()));
    auto* send = ui::primary_button(t("btn_send_email"));
    send->setObjectName(QStringLiteral("btn_send_email"));
    send->setStyleSheet(
        QStringLiteral(
            "QPushButton{background:%1;color:white;border:none;border-radius:8px;padding:6px 14px;}")
            .arg(ORANGE_700.q().name()));
    buttons->addWidget(cancel);
    buttons->addWidget(send);
    lay->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dlg, &QDialog::close);
    connect(send, &QPushButton::clicked, this, [this, dlg, clinic_box, email_field, unread] {
        // Applies only when the read failed, a clinic is chosen and the field is empty. Typing
        // clears the flag, so a typed address goes on to send_price() and is judged there. The
        // dialog stays open, so the user can type an address or wait for the next read.
        if (*unread && !clinic_box->value().isEmpty() && email_field->text().trimmed().isEmpty()) {
            ui::show_notice(page_, t("inbox_doctor_address_unread"), ui::color::RED_700.q());
            return;
        }
        send_price(dlg, clinic_box->value(), email_field->text().trimmed());
    });
    page_->open_dialog(dlg, QStringLiteral("price_dlg"), false, false);
    emit price_dialog_ready();
}

// Checks the input, closes the dialog and mails the price list in the background. The checks come
// before close(), so after a wrong entry the dialog is still there to correct. An address passes
// here when it contains an "@".
void InboxView::send_price(QDialog* dlg, const QString& clinic, const QString& email) {
    if (clinic.isEmpty()) {
        ui::show_notice(page_, t("err_select_clinic"), ui::color::RED_700.q());
        return;
    }
    if (email.isEmpty() || !email.contains(QLatin1Char('@'))) {
        ui::show_notice(page_, t("err_invalid_doctor_email"), ui::color::RED_700.q());
        return;
    }
    if (sending_price_) return;  // one send at a time
    // The flag, the disabled button and the busy bar belong together: they are set here and undone
    // first thing in the callback, whatever the outcome, so that a failed send can be tried again.
    sending_price_ = true;
    send_price_->setEnabled(false);
    dlg->close();
    loading_->show();
    const std::string lang = lang_;
    const std::string name = clinic.toStdString();
    const std::string dest = email.toStdString();
    ui::run_network_async(
        this,
        [stores = stores_, name, dest, lang] {
            // The laboratory and its mail account as stored at this send.
            return send_price_list(stores, database::read_my_info(stores.main()), name, dest, lang);
        },
        [this](ui::WorkResult<std::pair<bool, std::string>> r) {
            loading_->hide();
            sending_price_ = false;
            send_price_->setEnabled(true);
            // No value means that the job itself failed, and the reason is worded here. Otherwise
            // send_price_list() has supplied the text, and its flag only picks green or red.
            if (!r.ok()) {
                ui::show_notice(page_,
                                q(phrasebook::get_t("pricelist_send_error", lang_,
                                                    {{"ex", ui::failure_reason(r, lang_)}})),
                                ui::color::RED_700.q(), 5000);
            } else {
                ui::show_notice(page_, q(r.value->second),
                                r.value->first ? ui::color::GREEN_700.q() : ui::color::RED_700.q(), 5000);
            }
            emit price_sent();
        });
}

}  // namespace orderinbox
