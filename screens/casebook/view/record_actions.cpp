// The actions on one invoice of the history table: the payment and delivery dialogs (painted at
// once, written in order behind the screen's earlier writes, set back only when the write failed),
// the notes and the deletion.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "casebook/core/actions.h"
#include "casebook/core/documents.h"
#include "casebook/view/history_view.h"
#include "casebook/view/widgets.h"
#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "database/queries.h"
#include "phrasebook/phrasebook.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/progress_ring.h"
#include "ui/read_road.h"
#include "ui/row_table.h"
#include "ui/settings_outcome.h"
#include "ui/widgets.h"
#include "ui/write_road.h"

namespace casebook {

namespace c = ui::color;

namespace {

// In milliseconds, as are the other durations handed to ui::show_notice. It serves the failure
// notices and the word that the security settings were saved; calls that pass no duration leave it
// to show_notice.
constexpr int NOTICE_MS = 3000;
// Long enough to read that another workstation's change was kept.
constexpr int CHANGED_ELSEWHERE_MS = 9000;
// Tags group the dialogs of one errand. The missing address notice, the resend question and the
// result of a mailing all open under this one, so send_email can clear whatever is left of an
// earlier attempt with a single remove_dialogs_tagged before it opens anything new.
const QString MAIL_TAG = QStringLiteral("email_hist_dlg");
// The same for the mailed report: the dialogs that tell its outcome open under this tag, and
// send_report removes them when it starts again.
const QString REPORT_TAG = QStringLiteral("report_dlg");

// Every plain dialog of the screen has to start here, because add_text and add_buttons cast
// dialog->layout() to QVBoxLayout without checking it. The caller then appends its parts, whose
// order of calls is their order from top to bottom, and opens the finished dialog through the
// page.
QDialog* make_dialog(QWidget* parent, const QString& name, const QString& title) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    column->setSpacing(14);
    return dialog;
}

// Appends at the bottom of the dialog's column and returns the label, so that the caller can
// restyle it or change its text later, as the payment dialog does with its debt line.
QLabel* add_text(QDialog* dialog, const QString& name, const QString& text, bool bold = false) {
    auto* label = ui::text_label(text, 13, bold, c::BLUE_GREY_800.q(), dialog);
    label->setObjectName(name);
    label->setWordWrap(true);
    static_cast<QVBoxLayout*>(dialog->layout())->addWidget(label);
    return label;
}

// The label and value lines that name an invoice in a dialog.
void add_details(QDialog* dialog, const std::vector<std::pair<QString, QString>>& lines) {
    auto* box = new QFrame(dialog);
    box->setObjectName(QStringLiteral("details_box"));
    // The selector ties the border to the box's own object name. A bare border rule would be
    // inherited by the labels inside and frame each of them as well.
    box->setStyleSheet(QStringLiteral("#details_box { border: 1px solid %1; border-radius: 8px; }")
                           .arg(c::BLUE_GREY_200.css()));
    auto* grid = new QVBoxLayout(box);
    grid->setContentsMargins(14, 10, 14, 10);
    grid->setSpacing(8);
    for (const auto& [label, value] : lines) {
        auto* line = new QHBoxLayout;
        line->setSpacing(12);
        auto* l = ui::text_label(label, 12, true, c::BLUE_GREY_800.q(), box);
        // Each line is a layout of its own, so nothing aligns the lines with one another; the
        // fixed width of the captions is what makes the values start at the same x. The value
        // takes the rest through its stretch of 1.
        l->setFixedWidth(70);
        line->addWidget(l);
        line->addWidget(ui::text_label(value, 12, false, c::BLUE_GREY_800.q(), box), 1);
        grid->addLayout(line);
    }
    dialog->layout()->addWidget(box);
}

// Two buttons: the first (bold, red) confirms, the second cancels; object names as given.
std::pair<QPushButton*, QPushButton*> add_buttons(QDialog* dialog, const QString& yes_name,
                                                  const QString& yes, const QString& no_name,
                                                  const QString& no) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* yes_btn = new QPushButton(yes, dialog);
    yes_btn->setObjectName(yes_name);
    yes_btn->setStyleSheet(QStringLiteral("QPushButton { color: red; font-weight: bold; }"));
    // Stays null for a dialog with a single button, which callers ask for with an empty `no_name`;
    // they must not touch the second of the pair then.
    QPushButton* no_btn = nullptr;
    row->addWidget(yes_btn);
    if (!no_name.isEmpty()) {
        no_btn = new QPushButton(no, dialog);
        no_btn->setObjectName(no_name);
        // Cancelling needs nothing but closing, so it is connected here. The confirming button is
        // returned unconnected: a caller that forgets to connect it gets a button that does
        // nothing.
        QObject::connect(no_btn, &QPushButton::clicked, dialog, &QDialog::reject);
        row->addWidget(no_btn);
    }
    static_cast<QVBoxLayout*>(dialog->layout())->addLayout(row);
    // Enter confirms wherever the focus stands, unless another button has it.
    ui::make_default_action(yes_btn);
    return {yes_btn, no_btn};
}

// A question of the screen: its message (no title line, the title is the window's) and the
// confirming button (bold, red) before the one that cancels; (object name, text) of each button.
// Enter keeps unless `enter_keeps` is false (for an action that loses nothing).
ui::ConfirmDialog* confirm_dialog(QWidget* parent, const QString& name, const QString& title,
                                  const QString& text_name, const QString& text,
                                  const std::pair<QString, QString>& yes,
                                  const std::pair<QString, QString>& no, bool enter_keeps = true) {
    ui::ConfirmOptions o;
    o.window_title = title;
    o.text = text;
    o.text_px = 13;
    o.text_color = c::BLUE_GREY_800.q();
    o.look = ui::ConfirmOptions::Look::red_text;
    o.action_first = true;
    o.spacing = 14;
    o.min_width = 0;
    o.name = name;
    o.text_name = text_name;
    std::tie(o.action_name, o.action_text) = yes;
    std::tie(o.cancel_name, o.cancel_text) = no;
    o.enter_keeps = enter_keeps;
    // Returned unopened. The callers connect `confirmed`, close the dialog themselves with
    // accept() in that slot and open it through the page.
    return new ui::ConfirmDialog(o, parent);
}

}  // namespace

// Runs the handler at once and turns whatever it throws into a notice, so that no exception leaves
// a slot into Qt's event loop. It covers only what runs during the call: a lambda stored by the
// handler runs later, outside this try, and needs a guarded of its own. A `return` inside a
// handler leaves just the handler, not the method around it.
template <class F>
void HistoryView::guarded(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        // The log gets the raw text of the exception, the user the reason worded in the language
        // of the screen.
        console::line("[HISTORY] ", e.what());
        show_error("history_action_failed", database::failure_reason(e, lang_));
    } catch (...) {
        // Something that is not a std::exception carries no text to show, so a fixed phrase stands
        // in for the reason.
        show_error("history_action_failed", phrasebook::get_t("unknown_error", lang_));
    }
}

// The message is nested twice: `error` fills the {ex} place of the phrase `failed_key`, and the
// finished sentence fills the {ex} place of "error_generic". For a failed deletion the reason goes
// into "history_delete_failed" and that whole sentence into the generic one, so `error` should be
// a bare reason and not a sentence with its own heading.
void HistoryView::show_error(const char* failed_key, const std::string& error) {
    console::line("[HISTORY] action failed: ", error);
    const std::string sentence = phrasebook::get_t(failed_key, lang_, {{"ex", error}});
    ui::show_notice(page_, qs(phrasebook::get_t("error_generic", lang_, {{"ex", sentence}})), c::RED_700.q(),
                    NOTICE_MS);
}

QString HistoryView::failed_save_text(const std::string& reason) const {
    // The reason says what happened; a change that may have been stored is never called unsaved.
    if (reason.empty()) return tr_key("history_invoice_gone", lang_);
    // The queue hands on only text, so an unknown outcome is recognised by comparing it with its
    // phrase. This works while the reason was worded from the same key and in the same language; a
    // reason worded otherwise falls through to the line that says the save failed.
    if (reason == phrasebook::get_t("store_commit_unknown", lang_)) return qs(reason);
    return qs(phrasebook::get_t("history_save_failed", lang_, {{"ex", reason}}));
}

// ---- The writes of the screen, one after the other ------------------------------------------

void HistoryView::queue_write(std::function<void()> work, std::function<void(const std::string&)> done) {
    // `work` reports failure by throwing; `done` gets an empty string on success and the reason
    // otherwise. Both wait in the session until their turn, and the call after this one starts the
    // write at once if the session will give one out.
    session_.queue_write({std::move(work), std::move(done)});
    start_next_write();
}

// Takes one write from the session, runs it and calls itself from the final callback, so the
// writes follow one another instead of running side by side. It may be called at any time: when
// the session gives nothing out, it simply returns.
void HistoryView::start_next_write() {
    std::optional<HistorySession::Write> next = session_.next_write();
    if (!next) return;
    // A failure of the store is told with its reason in the screen's language.
    auto work = [work = std::move(next->work), lang = lang_] {
        try {
            work();
        } catch (const database::DatabaseError& e) {
            // The translated reason leaves as a plain runtime_error, since from here on just the
            // text of such a failure is needed.
            throw std::runtime_error(store_failure_reason(e, lang));
        } catch (const database::PendingWriteBase&) {
            throw;  // asked of the store again below, once it answers
        } catch (const database::CommitUnknown& e) {
            // Rethrown as the same type with a translated text. As a runtime_error it would look
            // like an ordinary failure, and the uncertainty about what was stored would be lost.
            throw database::CommitUnknown(store_failure_reason(e, lang));
        } catch (const database::RemoteError& e) {
            throw std::runtime_error(store_failure_reason(e, lang));
        }
    };
    // A write whose outcome stays unknown holds the queue (the writes after it expect what it
    // leaves) while the store is asked again; meanwhile the table shows what the store holds.
    ui::run_write(
        this, std::move(work),
        [this, done = std::move(next->done)](ui::WorkResult<std::monostate> r) {
            // Comes first, since the session has to know that this write is over before
            // start_next_write below can be given the next one.
            session_.write_ended();
            // An empty string means success to `done`, so a failure must never arrive with one: a
            // result without any text is replaced by "unknown error".
            const std::string error =
                r.ok() ? std::string() : (r.error.empty() ? "unknown error" : ui::failure_reason(r, lang_));
            // `done` has to finish before the next write starts, because it calls settle, which
            // corrects the state the later writes expect. Started earlier, the next write would
            // compare the store with an expectation already known to be wrong. The guard keeps an
            // exception in `done` from stopping the queue.
            guarded([&] { done(error); });
            emit write_finished(r.ok());
            // In these two cases the row painted ahead of the write may differ from the store, so
            // the list is read again rather than relying on what `done` put back.
            if (r.failure == database::FailureKind::unknown || r.failure == database::FailureKind::not_stored)
                reload();
            start_next_write();
        },
        [this](const ui::WorkResult<std::monostate>& r) {
            // This callback tells of an outcome still open. It does not call write_ended, so the
            // queue stays held until the final callback above has run.
            ui::show_notice(page_, qs(ui::failure_reason(r, lang_)), c::RED_700.q(), NOTICE_MS);
            reload();
        });
}

// Reads the sums of the cards again after a recorded payment. The `refresh` returned by
// begin_sums_refresh carries the query and also identifies this attempt: is_current(refresh)
// decides whether its answer still counts, so an answer that comes late cannot overwrite the sums
// of a newer state.
void HistoryView::refresh_card_sums() {
    const HistorySession::SumsRefresh refresh = session_.begin_sums_refresh(now());
    // The row keeps its new state: the write is done. Sums that could not be read are no longer the
    // store's: the cards show none, say why, and are read again until the read gets through.
    ui::run_read(
        this,
        [stores = stores_, query = refresh.query, gate = options_.before_card_sums] {
            // An optional hook from the options, run before the read itself; when it is not set,
            // the sums are loaded straight away.
            if (gate) gate();
            return load_card_sums(stores, query);
        },
        [this, refresh](ui::WorkResult<CardSums> r) {
            // An outdated answer is dropped whole, its failure included: neither the cards nor the
            // notice of a failed read are touched.
            if (!session_.is_current(refresh)) return;
            if (!r.ok()) {
                console::line("[HISTORY] sums not refreshed: ", r.error);
                // The session is changed before update_cards, which paints from it; the other way
                // round the cards would go on showing the old sums.
                session_.sums_refresh_failed(refresh);
                update_cards();
                tell_reload_failed(ui::failure_reason(r, lang_));
                return;
            }
            ui::clear_read_failed(read_failed_);
            session_.apply_sums_refresh(refresh, *r.value);
            update_cards();
            if (r.value->moved) tell_sums_moving();
        },
        [this, refresh] { return session_.is_current(refresh); });
}

// ---- Writes that expect a stored state ----------------------------------------------------------

namespace {

// The state a new write of invoice `id` expects to find stored, queued behind the earlier ones.
template <class State>
std::shared_ptr<State> expect(ExpectedStates<State>& chains, long long id, const State& as_read) {
    // One object is shared by the chain and the write. settle changes it through the chain while
    // the write waits, and the write reads it only when it runs, so it sees the corrected value. A
    // copy captured by the write would stay as it was when the button was pressed.
    auto expected = std::make_shared<State>(as_read);
    chains[id].push_back(expected);
    return expected;
}

// The write `own`, meant to leave `meant`, has ended; the store holds `stored` now as far as this
// screen knows (none when another workstation's state stands there). The later writes that
// expected `meant` expect `stored` instead.
template <class State>
void settle(ExpectedStates<State>& chains, long long id, const std::shared_ptr<State>& own,
            const State& meant, const std::optional<State>& stored) {
    // An example with delivery marks: the store holds 0, write A means to leave 1, and write B,
    // queued behind it, expects 1. If A fails, this is called with `meant` 1 and `stored` 0, and
    // B's expectation turns from 1 to 0, which is what B will find. If A succeeds, `stored` is 1
    // and B keeps its 1.
    auto it = chains.find(id);
    if (it == chains.end()) return;
    // Compares pointers, not states: exactly the ended write leaves the chain, even when a later
    // one expects an equal state. It goes first, so that the loop below sees only the writes still
    // waiting.
    std::erase(it->second, own);
    // With no state given the later writes keep what they expected. They were asked for without
    // sight of the other workstation's change, and taking that state over as their expectation
    // would let them overwrite it unasked.
    if (stored)
        for (const std::shared_ptr<State>& later : it->second)
            if (*later == meant) *later = *stored;
    // Keeps entries only for invoices with writes still waiting. `it` is not valid after this, so
    // nothing may use it below.
    if (it->second.empty()) chains.erase(it);
}

}  // namespace

// ---- Payment -----------------------------------------------------------------------------------

void HistoryView::open_payment_dialog(long long id, const std::optional<QString>& typed) {
    // `typed` is given only when the dialog opens again after another workstation's payment was
    // found; it then holds the user's own text. From a confirmed amount the path runs through
    // patch_paid, the queue and the `done` callback, which either takes over the state the store
    // recorded or puts the row back.
    guarded([&] {
        // The dialog outlives this call and the rows may change under it, so the lambdas below
        // capture copies of the values and never this pointer.
        const HistoryRow* row = session_.find(id);
        if (!row) return;
        const int current = row->paid;
        const double total = row->total;
        const double received = row->paid_amount;
        // The stored state this dialog was opened on: the write stores nothing when it has changed.
        const PaymentState as_read{row->paid, row->paid_amount};
        const std::string number = shown_number(*row, session_.num_mode(), &session_.internal_numbers());
        auto* dialog =
            make_dialog(this, QStringLiteral("paid_status_dlg"), tr_key("confirm_status_title", lang_));
        add_text(dialog, QStringLiteral("paid_status_text"), tr_key("payment_confirm_prompt", lang_));
        add_details(dialog, {{tr_key("invoice_label", lang_), qs(number)},
                             {tr_key("clinic_label", lang_), qs(detail_text(row->clinic, true))},
                             {tr_key("doctor_label", lang_), qs(detail_text(row->doctor))},
                             {tr_key("patient_label", lang_), qs(detail_text(row->patient))},
                             {tr_key("total_label", lang_), qs(currency_ + " " + format_money(total))}});
        auto* field = new QLineEdit(dialog);
        field->setObjectName(QStringLiteral("paid_partial_input"));
        field->setPlaceholderText(tr_key("partial_payment", lang_));
        field->setAccessibleName(tr_key("partial_payment", lang_));
        field->setFixedSize(300, 45);
        // Limits the characters only: an empty field or "1,2.3" still passes. Whether the text is
        // an amount is decided by parse_paid_amount, both while typing and again on confirmation.
        field->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.,]*")), field));
        // The text brought back from a conflict wins over the prefilled amount, even when it is
        // empty, since the test is whether `typed` is set and not what it holds.
        field->setText(typed ? *typed : qs(amount_text(prefilled_amount(current, received, total))));
        dialog->layout()->addWidget(field);
        QLabel* debt = add_text(dialog, QStringLiteral("paid_debt_text"), QString(), true);
        debt->setStyleSheet(QStringLiteral("color: %1;").arg(c::RED_700.css()));
        // Shows what would remain to be paid: with a total of 500 and a text read as 200 the line
        // says 300. Text that is no amount puts the reason in the same place.
        auto recompute = [this, field, debt, total] {
            std::optional<double> amount = parse_paid_amount(field->text().toStdString(), total);
            debt->setText(amount ? tr_key("debt_label", lang_) + ": " +
                                       qs(currency_ + " " + format_money(total - *amount))
                                 : tr_key("payment_amount_invalid", lang_));
        };
        connect(field, &QLineEdit::textChanged, dialog, recompute);
        // The field was filled before textChanged was connected, so the first debt line has to be
        // worked out by hand.
        recompute();
        auto [yes, no] = add_buttons(dialog, QStringLiteral("paid_yes_btn"), tr_key("yes", lang_),
                                     QStringLiteral("paid_no_btn"), tr_key("no", lang_));
        // The pointers to the dialog and its parts can be captured, because the button that sends
        // this signal is a child of the same dialog and cannot be clicked once that is gone.
        connect(yes, &QPushButton::clicked, this, [this, dialog, field, debt, id, total, as_read, number] {
            guarded([&] {
                std::optional<double> amount = parse_paid_amount(field->text().toStdString(), total);
                if (!amount) {
                    // No number: the dialog stays open with the reason and nothing changes.
                    debt->setText(tr_key("payment_amount_invalid", lang_));
                    return;
                }
                // Read while the dialog is still open: the callback of the write may need the text
                // long after the field has gone.
                const QString typed_text = field->text();
                dialog->accept();
                PaymentState next = payment_state_for(*amount, total);
                // Paints the expected result right away, worked out from the total this row was
                // read with. The store may come to another state or total; the callback replaces
                // this one then.
                session_.patch_paid(id, next);
                repaint_cached_row(id);
                // The store decides the state against the total stored now, which another
                // workstation may have changed since this row was read, and writes only
                // while the paid state is still the one expected: the one this dialog showed,
                // or what an earlier write of this screen left instead of it.
                auto expected = expect(paid_expected_, id, as_read);
                // Carries the result from the work to the callback, since a queued write returns
                // nothing. It stays empty until the store has answered, and also when the store
                // found no such invoice.
                auto recorded = std::make_shared<std::optional<casestore::RecordedPayment>>();
                queue_write(
                    [stores = stores_, id, amount = *amount, expected, recorded] {
                        try {
                            *recorded = casestore::record_payment(stores.history(), id, amount, *expected);
                        } catch (const database::PendingWrite<std::optional<casestore::RecordedPayment>>&
                                     unknown) {
                            // Queued writes have no value, so a pending payment is passed on as a
                            // pending write of std::monostate. The function given here puts the
                            // payment into `recorded` once the store can tell the outcome; without
                            // it the callback would see success with an empty result and take the
                            // invoice for gone.
                            database::rethrow_pending_as<std::monostate>(
                                unknown, [recorded](std::optional<casestore::RecordedPayment> found) {
                                    *recorded = std::move(found);
                                    return std::monostate{};
                                });
                        }
                    },
                    [this, id, next, expected, recorded, typed_text, number](const std::string& error) {
                        // No error alone is not enough: an empty result without an error means
                        // that the invoice no longer exists, and that is handled as a failure
                        // below.
                        const bool stored = error.empty() && *recorded;
                        // Must run on each way through this callback, before any return, so that
                        // the write leaves its chain. A failed write left the store at *expected;
                        // a recorded one left the state that came back, which may differ from
                        // `next` when the total had changed; after another workstation's change
                        // there is none to pass on.
                        settle(paid_expected_, id, expected, next,
                               !stored                          ? std::optional(*expected)
                               : (*recorded)->changed_elsewhere ? std::nullopt
                                                                : std::optional((*recorded)->state));
                        if (stored) {
                            // Takes the total from the store along with the state, since the two
                            // belong together: the state was decided against that total.
                            session_.patch_paid(id, (*recorded)->state, (*recorded)->total);
                            repaint_cached_row(id);
                            refresh_card_sums();
                            if (!(*recorded)->changed_elsewhere) return;
                            // Another workstation's payment stays; its user gets the amount
                            // back, on the stored state, to confirm again or drop.
                            ui::show_notice(page_,
                                            qs(phrasebook::get_t("payment_changed_elsewhere", lang_,
                                                                 {{"inv_num", number}})),
                                            c::RED_700.q(), CHANGED_ELSEWHERE_MS);
                            // Opened only after patch_paid above has put the stored state into the
                            // row. The new dialog reads its expected state from that row, so a
                            // second confirmation is compared with the other workstation's payment
                            // and can go through; opened before the patch, it would run into the
                            // same conflict again.
                            open_payment_dialog(id, typed_text);
                            return;
                        }
                        console::line("Помилка БД при зміні оплати: ",
                                      error.empty() ? "the invoice is gone" : error);
                        // Uses *expected and not `as_read`: an earlier write of this screen may
                        // have failed meanwhile, and settle has then corrected the expectation
                        // while the state first read stayed as it was.
                        session_.patch_paid(id, *expected);  // back to what is stored
                        repaint_cached_row(id);
                        ui::show_notice(page_, failed_save_text(error), c::RED_700.q(), NOTICE_MS);
                    });
            });
        });
        page_->open_dialog(dialog, QStringLiteral("paid_status_dlg"), true, false);
        // The amount is what the dialog asks for: typing replaces the prefilled one, Enter confirms it.
        field->setFocus(Qt::OtherFocusReason);
        field->selectAll();
    });
}

// ---- Delivery ----------------------------------------------------------------------------------

void HistoryView::open_delivery_dialog(long long id) {
    // The same course as the payment, with a single mark instead of an amount. The new mark is
    // fixed when the dialog opens, so what is written is what the question asked about, even if
    // the row changes while the dialog stands.
    guarded([&] {
        const HistoryRow* row = session_.find(id);
        if (!row) return;
        const int current = row->is_delivered;
        const int next = toggled_delivery(current);
        std::string number = shown_number(*row, session_.num_mode(), &session_.internal_numbers());
        auto* dialog =
            make_dialog(this, QStringLiteral("delivery_ctx_dlg"), tr_key("delivery_status_title", lang_));
        // Only a mark of exactly 1 counts as delivered here; any other value asks whether to mark
        // the invoice as delivered.
        add_text(dialog, QStringLiteral("delivery_ctx_text"),
                 qs(phrasebook::get_t(current == 1 ? "delivery_confirm_cancel" : "delivery_confirm_mark",
                                      lang_, {{"inv_num", number}})));
        add_details(dialog, {{tr_key("invoice_label", lang_), qs(number)},
                             {tr_key("clinic_label", lang_), qs(detail_text(row->clinic, true))},
                             {tr_key("doctor_label", lang_), qs(detail_text(row->doctor))},
                             {tr_key("patient_label", lang_), qs(detail_text(row->patient))}});
        auto [yes, no] = add_buttons(dialog, QStringLiteral("delivery_yes_btn"), tr_key("yes", lang_),
                                     QStringLiteral("delivery_no_btn"), tr_key("no", lang_));
        connect(yes, &QPushButton::clicked, this, [this, dialog, id, current, next, number] {
            guarded([&] {
                dialog->accept();
                session_.patch_delivered(id, next);
                repaint_cached_row(id);
                // Written only while the stored mark is still the one expected: the one this
                // dialog asked about, or what an earlier write of this screen left instead of it.
                auto expected = expect(delivery_expected_, id, current);
                // Filled by the work and read by the callback, as with the payment; empty without
                // an error means that the invoice is gone.
                auto stored = std::make_shared<std::optional<casestore::MarkedDelivery>>();
                queue_write(
                    [stores = stores_, id, expected, next, stored] {
                        try {
                            *stored = casestore::mark_delivery(stores.history(), id, *expected, next);
                        } catch (
                            const database::PendingWrite<std::optional<casestore::MarkedDelivery>>& unknown) {
                            // Keeps the late answer of a pending write: `stored` is filled when
                            // the store tells the outcome, before the callback looks at it.
                            database::rethrow_pending_as<std::monostate>(
                                unknown, [stored](std::optional<casestore::MarkedDelivery> found) {
                                    *stored = std::move(found);
                                    return std::monostate{};
                                });
                        }
                    },
                    [this, id, next, expected, stored, number](const std::string& error) {
                        const bool written = error.empty() && *stored;
                        // With a mark of 0 and `next` 1, a failed write hands 0 to the later
                        // writes that expected 1. A mark set by another workstation hands on
                        // nothing, so they keep their expectation.
                        settle(delivery_expected_, id, expected, next,
                               !written                       ? std::optional(*expected)
                               : (*stored)->changed_elsewhere ? std::nullopt
                                                              : std::optional((*stored)->state));
                        if (written) {
                            // The row was painted with the new mark on confirmation, so a plain
                            // success has nothing left to do. Only another workstation's mark has
                            // to be painted over it.
                            if (!(*stored)->changed_elsewhere) return;
                            session_.patch_delivered(id, (*stored)->state);
                            repaint_cached_row(id);
                            ui::show_notice(page_,
                                            qs(phrasebook::get_t("delivery_changed_elsewhere", lang_,
                                                                 {{"inv_num", number}})),
                                            c::RED_700.q(), CHANGED_ELSEWHERE_MS);
                            return;
                        }
                        console::line("Помилка БД при зміні статусу доставки: ",
                                      error.empty() ? "the invoice is gone" : error);
                        // As with the payment, the row goes back to the corrected expectation and
                        // not to `current`, which may be out of date by the time the write has
                        // run.
                        session_.patch_delivered(id, *expected);  // back to what is stored
                        repaint_cached_row(id);
                        ui::show_notice(page_, failed_save_text(error), c::RED_700.q(), NOTICE_MS);
                    });
            });
        });
        page_->open_dialog(dialog, QStringLiteral("delivery_ctx_dlg"), true, false);
    });
}

// ---- Documents ---------------------------------------------------------------------------------

void HistoryView::open_document(long long id, RowDocument kind) {
    // The read takes a copy of the row, and the document is written within the same work, so the
    // callback already gets a finished document or the reason there is none.
    guarded([&] {
        const HistoryRow* row = session_.find(id);
        if (!row) return;
        // The document's data is a read: one that did not get through is told and made again until
        // it does, while the screen stands; the document is written then.
        ui::run_read(
            this,
            [stores = stores_, row = *row, kind, lang = lang_] {
                // The laboratory as stored now: another workstation may have changed it.
                return write_row_document(stores, row, kind, lang, database::read_my_info(stores.main()));
            },
            [this](ui::WorkResult<DocumentResult> r) {
                // A read that failed ends here without document_written; that signal comes from
                // show_written, once there is a result to tell.
                if (!r.ok()) return show_error("history_document_failed", ui::failure_reason(r, lang_));
                show_written(std::move(*r.value),
                             [this](const QString& path, bool ok) { emit document_written(path, ok); });
            });
    });
}

// Shared by the document of one invoice and the report of a period. `told` gets the path and
// whether all went well, after any notice of an error has been shown; it is called for a failed
// document too, so a caller can wait for it in both cases.
void HistoryView::show_written(DocumentResult written, std::function<void(const QString&, bool)> told) {
    auto tell = [this, told](const DocumentResult& result) {
        if (!result.ok()) ui::show_notice(page_, qs(result.error), c::RED_600.q());
        told(qs(result.path), result.ok());
    };
    // A document that was not written is told at once, and no viewer is started for it.
    if (!written.ok()) return tell(written);
    // The viewer is started, never waited for; a failure to show the document still names it.
    const std::string path = written.path;
    // The lambda is mutable so that note_opening can change its own copy of the result. `tell`
    // runs after that, so a viewer that did not start can still turn a written document into a
    // failure that is shown.
    ui::open_document(this, path, [this, tell, written](config::OpenResult opened) mutable {
        note_opening(written, opened, lang_);
        tell(written);
    });
}

// ---- Technicians' work ----------------------------------------------------------------------------

void HistoryView::show_tech_details(long long id) {
    guarded([&] {
        const HistoryRow* row = session_.find(id);
        if (!row) return;
        // Read again until it gets through while the screen stands: the dialog opens then.
        ui::run_read(
            this,
            [stores = stores_, id, technician = row->technician, lang = lang_] {
                return technician_jobs(stores, id, technician, lang);
            },
            [this](ui::WorkResult<formats::json> r) {
                if (!r.ok()) return show_error("history_tech_read_failed", ui::failure_reason(r, lang_));
                if (r.value->empty()) return;  // nothing recorded: nothing to show
                // The read answers after the outer guarded has returned, so building the dialog
                // needs a guard of its own.
                guarded([&] {
                    auto* dialog = make_dialog(this, QStringLiteral("tech_details_dlg"),
                                               tr_key("dlg_distribute_title", lang_));
                    // One entry for each column: technician and process take the defaults, the
                    // quantity is centred and blue. The heads, the rows and the widths below must
                    // keep the same three columns in this order.
                    auto* model = new ui::TextTableModel(
                        {{}, {}, {Qt::Alignment(Qt::AlignCenter), false, c::BLUE_800.q()}}, dialog);
                    model->set_heads({tr_upper("technician_label", lang_),
                                      tr_upper("col_tech_process", lang_), tr_upper("col_qty_short", lang_)});
                    std::vector<QStringList> rows;
                    for (const auto& job : *r.value) {
                        // A key that a job lacks gives an empty cell instead of an error. The
                        // quantity always gets its prefix: 3 is shown as "x3", a missing one as
                        // "x" alone.
                        auto text = [&](const char* key) {
                            return qs(job.contains(key) ? printwork::text_form(job[key]) : std::string());
                        };
                        rows.push_back({text("tech"), text("proc"), QStringLiteral("x") + text("qty")});
                    }
                    model->set_rows(std::move(rows));
                    auto* jobs = new QTableView(dialog);
                    jobs->setModel(model);
                    jobs->setObjectName(QStringLiteral("tech_details_table"));
                    jobs->setAccessibleName(dialog->windowTitle());
                    jobs->setEditTriggers(QAbstractItemView::NoEditTriggers);
                    jobs->verticalHeader()->hide();
                    // The columns take 160 + 200 + 60 = 420 pixels; the minimum width of 460
                    // leaves 40 for the frame and a scroll bar.
                    const int widths[] = {160, 200, 60};
                    for (int col = 0; col < 3; ++col) jobs->setColumnWidth(col, widths[col]);
                    jobs->setMinimumWidth(460);
                    dialog->layout()->addWidget(jobs);
                    // The empty name asks for no second button, so `none` is null here and in the
                    // other dialogs that only inform.
                    auto [close, none] =
                        add_buttons(dialog, QStringLiteral("tech_close_btn"), tr_key("close", lang_), {}, {});
                    // Takes off the red, bold look that add_buttons gives the first button:
                    // closing confirms nothing.
                    close->setStyleSheet(QString());
                    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
                    page_->open_dialog(dialog, QStringLiteral("tech_details_dlg"), true, false);
                });
            });
    });
}

// ---- Editing -------------------------------------------------------------------------------------

void HistoryView::edit_invoice(long long id) {
    // Hands the invoice over to the page at "/" for editing. The record is put together from a
    // copy of the row and the items as stored now, so the items are fresh while the rest is what
    // the table showed.
    guarded([&] {
        const HistoryRow* row = session_.find(id);
        if (!row) return;
        // Read again until it gets through while the screen stands: the invoice opens then.
        ui::run_read(
            this,
            [stores = stores_, row = *row] {
                return edit_record(row, casestore::get_invoice_items(stores.history(), row.id));
            },
            [this](ui::WorkResult<formats::json> r) {
                if (!r.ok()) return show_error("history_edit_read_failed", ui::failure_reason(r, lang_));
                // Has to be set before go, so that the data is already in place when the page
                // changes.
                page_->edit_invoice_data = std::move(*r.value);
                page_->go(QStringLiteral("/"));
            });
    });
}

// ---- E-mail of one invoice ----------------------------------------------------------------------

void HistoryView::show_result_dialog(const ResultDialog& spec) {
    auto* dialog = make_dialog(this, spec.name, spec.title);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    if (!spec.icon.isEmpty()) {
        QLabel* icon = ui::icon_label(spec.icon, spec.icon_color, 24, dialog);
        icon->setObjectName(QStringLiteral("result_icon"));
        head->addWidget(icon);
    }
    head->addWidget(ui::text_label(spec.title, 16, true, c::BLUE_GREY_900.q(), dialog), 1);
    static_cast<QVBoxLayout*>(dialog->layout())->addLayout(head);
    if (!spec.lead.isEmpty()) add_text(dialog, QStringLiteral("result_lead"), spec.lead);
    QLabel* label = add_text(dialog, QStringLiteral("result_text"), spec.text);
    // The text may hold the answer of a mail server or an error. QLabel would otherwise guess the
    // format and could take a "<...>" in it for markup and swallow it.
    label->setTextFormat(Qt::PlainText);
    label->setMaximumWidth(400);
    // Replaces the blue grey that add_text gave the label, so that the outcome can have its own
    // colour.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(spec.text_color.name()));
    auto [ok, none] = add_buttons(dialog, QStringLiteral("result_ok_btn"), spec.button, {}, {});
    ok->setStyleSheet(QString());
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    page_->open_dialog(dialog, spec.tag, true, false);
}

void HistoryView::send_email(long long id) {
    guarded([&] {
        // Runs before any check, so a new attempt never leaves the question or the result of an
        // earlier one standing beside its own.
        page_->remove_dialogs_tagged(MAIL_TAG);
        console::line("");
        console::line("[DEBUG] --- START PROCESS ---");
        const HistoryRow* found = session_.find(id);
        if (!found) return;
        // Copied, because the resend question and the mailing both finish long after this call,
        // when the pointer may no longer be good.
        HistoryRow row = *found;
        // Without an address nothing is sent and mail_finished is not emitted; the dialog names
        // the doctor whose address is missing.
        if (missing_address(row.doctor_email)) {
            auto* dialog =
                make_dialog(this, QStringLiteral("no_email_dlg"), tr_key("missing_email_title", lang_));
            add_text(dialog, QStringLiteral("no_email_text"),
                     qs(phrasebook::get_t("missing_email_msg", lang_, {{"doctor", row.doctor}})));
            auto [ok, none] =
                add_buttons(dialog, QStringLiteral("no_email_ok_btn"), tr_key("ok", lang_), {}, {});
            connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
            page_->open_dialog(dialog, MAIL_TAG, true, false);
            return;
        }
        // An invoice not sent before goes out without a question. Only a repeated sending is asked
        // about, and there Enter confirms (the `false` below), since sending again loses nothing.
        if (!row.is_sent) return execute_send(row);
        auto* dialog = confirm_dialog(
            this, QStringLiteral("resend_dlg"), tr_key("resend_invoice_title", lang_),
            QStringLiteral("resend_text"),
            qs(phrasebook::get_t("resend_invoice_msg", lang_, {{"doctor_email", row.doctor_email}})),
            {QStringLiteral("resend_yes_btn"), tr_key("yes_resend", lang_)},
            {QStringLiteral("resend_no_btn"), tr_key("no", lang_)}, false);
        connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dialog, row] {
            dialog->accept();
            guarded([&] { execute_send(row); });
        });
        page_->open_dialog(dialog, MAIL_TAG, true, false);
    });
}

void HistoryView::execute_send(const HistoryRow& row) {
    // Turns the icon busy but hands on the stored mark, so an invoice sent earlier does not look
    // unsent while it is sent again. The callback always takes the busy look off, whatever the
    // outcome.
    set_mail_look(row.id, true, row.is_sent != 0);
    ui::run_network_async(
        this,
        [stores = stores_, row, lang = lang_, currency = currency_] {
            // The mail account and the laboratory as stored at this send.
            return mail_row_invoice(stores, row, lang, currency, database::read_my_info(stores.main()));
        },
        [this, row](ui::WorkResult<MailOutcome> r) {
            // A mailing that ran without an exception may still not have been sent, so both are
            // needed. r.value may be read only when r.ok(), which the order of the test ensures.
            bool sent = r.ok() && r.value->sent;
            // A resend that fails leaves the invoice sent: the icon keeps the stored mark.
            set_mail_look(row.id, false, sent || row.is_sent);
            guarded([&] {
                if (!r.ok()) {
                    // The first of three outcomes: an exception, with its reason; then a mail that
                    // went out; last a mail that was tried and not delivered, with the message it
                    // came back with.
                    console::line("[DEBUG] CRITICAL ERROR: ", r.error);
                    show_result_dialog({QStringLiteral("email_result_dlg"),
                                        MAIL_TAG,
                                        {},
                                        {},
                                        tr_key("system_error", lang_),
                                        {},
                                        qs(ui::failure_reason(r, lang_)),
                                        c::BLUE_GREY_800.q(),
                                        QStringLiteral("OK")});
                } else if (sent) {
                    show_result_dialog({QStringLiteral("email_result_dlg"),
                                        MAIL_TAG,
                                        QStringLiteral("CHECK_CIRCLE"),
                                        c::GREEN_600.q(),
                                        tr_key("success", lang_),
                                        {},
                                        qs(phrasebook::get_t("invoice_sent_success", lang_,
                                                             {{"inv_num", r.value->number},
                                                              {"doctor_email", row.doctor_email}})),
                                        c::GREEN_700.q(),
                                        QStringLiteral("OK")});
                    // The mail went out either way; a mark that failed is said, not hidden. A mark whose
                    // outcome is unknown is asked of the store until it answers; the list then shows it.
                    if (!r.value->marked && r.value->mark_pending) {
                        ui::show_notice(page_, qs(phrasebook::get_t("store_commit_unknown", lang_)),
                                        c::ORANGE_800.q());
                        // The outer callback is over long before the store answers, so the probe
                        // is copied out of the result. The list is read again only with the
                        // answer; read before, it could show the invoice as unsent.
                        ui::ask_until_answered<std::monostate>(
                            this,
                            [probe = r.value->mark_pending]() -> std::optional<std::monostate> {
                                // True means that the mark is found, which ends the asking; an
                                // empty optional has the question asked again.
                                if (probe()) return std::monostate{};
                                return std::nullopt;
                            },
                            [this](ui::WorkResult<std::monostate> answer) {
                                if (!answer.ok())
                                    ui::show_notice(page_, tr_key("email_sent_mark_failed", lang_),
                                                    c::ORANGE_800.q());
                                reload();
                            });
                    } else {
                        // Here the outcome of the mark is known. The list is read again in either
                        // case, so the table shows what the store holds and not what the icon was
                        // given.
                        if (!r.value->marked)
                            ui::show_notice(page_, tr_key("email_sent_mark_failed", lang_),
                                            c::ORANGE_800.q());
                        reload();
                    }
                } else {
                    show_result_dialog({QStringLiteral("email_result_dlg"),
                                        MAIL_TAG,
                                        QStringLiteral("ERROR_OUTLINE"),
                                        c::RED_600.q(),
                                        tr_key("delivery_failed", lang_),
                                        {},
                                        qs(r.value->message),
                                        c::RED_700.q(),
                                        QStringLiteral("OK")});
                }
            });
            // Outside the guard, so the end of the mailing is signalled even when a dialog above
            // could not be shown.
            emit mail_finished(sent);
        });
}

// ---- Notes and deletion ------------------------------------------------------------------------

void HistoryView::show_notes(const std::string& notes) {
    // Takes the text itself and not an invoice id, so no row is looked up and nothing has to be
    // read.
    guarded([&] {
        auto* dialog = make_dialog(this, QStringLiteral("notes_dlg"), tr_key("notes_hint", lang_));
        QLabel* text = add_text(dialog, QStringLiteral("notes_text"), qs(notes_shown(notes, lang_)));
        text->setMinimumWidth(400);
        // Notes are free text, so they are shown letter for letter; characters that look like
        // markup stay visible.
        text->setTextFormat(Qt::PlainText);
        auto [close, none] =
            add_buttons(dialog, QStringLiteral("notes_close_btn"), tr_key("close", lang_), {}, {});
        close->setStyleSheet(QString());
        connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
        page_->open_dialog(dialog, QStringLiteral("notes_dlg"), true, false);
    });
}

// Unlike payment and delivery, nothing is painted ahead: the row stays in the table until the
// store has confirmed the deletion and the list is read again. Enter keeps the invoice, as
// confirm_dialog does unless told otherwise.
void HistoryView::ask_delete(long long id) {
    guarded([&] {
        auto* dialog =
            confirm_dialog(this, QStringLiteral("del_invoice_dlg"), tr_key("delete_invoice_title", lang_),
                           QStringLiteral("delete_confirm_text"), tr_key("delete_confirm_msg", lang_),
                           {QStringLiteral("delete_confirm_btn"), tr_key("delete", lang_)},
                           {QStringLiteral("delete_cancel_btn"), tr_key("cancel", lang_)});
        connect(dialog, &ui::ConfirmDialog::confirmed, this, [this, dialog, id] {
            dialog->accept();
            ui::run_write(
                this, [stores = stores_, id] { casestore::delete_invoice_record(stores.history(), id); },
                [this](ui::WorkResult<std::monostate> r) {
                    guarded([&] {
                        if (!r.ok()) {
                            show_error("history_delete_failed", ui::failure_reason(r, lang_));
                            // After other failures the table still shows the invoice, since
                            // nothing was taken out ahead, and needs no new read.
                            if (r.failure == database::FailureKind::not_stored) reload();
                            return;
                        }
                        // Told when it is done; the reload that follows may fail or be
                        // overtaken, and says so itself.
                        ui::show_notice(page_, tr_key("invoice_deleted", lang_), c::GREEN_700.q());
                        reload();
                    });
                },
                [this](const ui::WorkResult<std::monostate>& r) {
                    // Told while the outcome is still open; the table shows what the store holds
                    // until the final answer comes to the callback above.
                    ui::show_notice(page_, qs(ui::failure_reason(r, lang_)), c::RED_700.q(), NOTICE_MS);
                    reload();
                });
        });
        page_->open_dialog(dialog, QStringLiteral("del_invoice_dlg"), true, false);
    });
}

}  // namespace casebook

namespace casebook {

// One dialog for two cases, told apart by `stored`. With a password set it asks for it before the
// choice of hidden sums may change; without one it asks for a new password twice and stores it
// together with the choice.
void HistoryView::open_security_dialog() {
    guarded([&] {
        const bool stored = security_.has_password();
        auto* dialog = make_dialog(this, QStringLiteral("sec_dlg"), tr_key("security_title", lang_));
        // Builds caption, input and a hidden error line, and returns the last two. The object
        // names derive from `name`: "pwd_field" also gives "pwd_field_label" and
        // "pwd_field_error".
        auto field = [&](const char* name, const QString& label) {
            QLabel* caption = add_text(dialog, QString::fromLatin1(name) + QStringLiteral("_label"), label);
            auto* edit = new QLineEdit(dialog);
            edit->setObjectName(QString::fromLatin1(name));
            // The field reads as its caption.
            caption->setBuddy(edit);
            edit->setAccessibleName(label);
            edit->setEchoMode(QLineEdit::Password);
            // Together with the minimum of 4 checked on saving, this makes a new password exactly
            // four characters long.
            edit->setMaxLength(4);
            edit->setFixedWidth(340);
            edit->setAlignment(Qt::AlignCenter);
            dialog->layout()->addWidget(edit);
            QLabel* error = add_text(dialog, QString::fromLatin1(name) + QStringLiteral("_error"), QString());
            error->setStyleSheet(QStringLiteral("color: %1;").arg(c::RED_700.css()));
            error->hide();
            return std::pair{edit, error};
        };
        auto [pwd, pwd_error] =
            field("pwd_field", tr_key(stored ? "enter_password_short" : "set_password", lang_));
        // Both stay null when a password is stored. The slot below captures them all the same, so
        // it may use them only in its `!stored` branch.
        QLineEdit* confirm = nullptr;
        QLabel* confirm_error = nullptr;
        if (!stored)
            std::tie(confirm, confirm_error) = field("confirm_field", tr_key("confirm_password", lang_));
        add_text(dialog, QStringLiteral("hide_sums_title"), tr_key("hide_sums_title", lang_), true);
        // The first of each pair is the key kept in hidden_keys, the second the phrase shown
        // beside the box. Changing a first one would leave choices already saved under the old key
        // without a box.
        static constexpr std::pair<const char*, const char*> ITEMS[] = {
            {"paid", "paid_stat"},           {"unpaid", "debt_stat"},     {"discount", "discount_stat"},
            {"surcharge", "surcharge_stat"}, {"outlays", "outlays_card"}, {"all", "total_stat"},
            {"reportbtn", "generate_pdf"}};
        // Shared, because the slot reads the boxes long after this function has returned.
        auto boxes = std::make_shared<std::vector<std::pair<std::string, QCheckBox*>>>();
        for (const auto& [key, label] : ITEMS) {
            auto* box = new QCheckBox(tr_key(label, lang_), dialog);
            box->setObjectName(QStringLiteral("hide_") + QString::fromLatin1(key));
            box->setChecked(std::find(security_.hidden_keys.begin(), security_.hidden_keys.end(), key) !=
                            security_.hidden_keys.end());
            dialog->layout()->addWidget(box);
            boxes->emplace_back(key, box);
        }
        auto [save, cancel] =
            add_buttons(dialog, QStringLiteral("sec_save_btn"), tr_key("btn_save_choice", lang_),
                        QStringLiteral("sec_cancel_btn"), tr_key("cancel", lang_));
        save->setStyleSheet(QString());
        connect(save, &QPushButton::clicked, this,
                [this, dialog, stored, pwd, pwd_error, confirm, confirm_error, boxes] {
                    guarded([&] {
                        // Shows the reason under its field and ends the attempt; the dialog stays
                        // open and nothing has been changed by then.
                        auto refuse = [](QLabel* error, const QString& text) {
                            error->setText(text);
                            error->show();
                        };
                        std::string entry = pwd->text().toStdString();
                        // A stored password is only compared. The checks on length and content
                        // below are for a new one, in the order length, content, repetition, and
                        // the first that fails is the one told.
                        if (stored && !security_.matches(entry))
                            return refuse(pwd_error, tr_key("wrong_password", lang_));
                        if (!stored) {
                            if (pwd->text().size() < 4)
                                return refuse(pwd_error, QStringLiteral("Мінімум 4 символи"));
                            if (auto problem = password_problem(entry))
                                return refuse(pwd_error, qs(phrasebook::get_t("error_generic", lang_,
                                                                              {{"ex", *problem}})));
                            if (pwd->text() != confirm->text())
                                return refuse(confirm_error, tr_key("password_mismatch", lang_));
                        }
                        // The choice is made on a copy, so security_ stays as it was if the save
                        // is refused below.
                        SecuritySettings next = security_;
                        next.hidden_keys.clear();
                        for (const auto& [key, box] : *boxes)
                            if (box->isChecked()) next.hidden_keys.push_back(key);
                        const fs::path file = security_file(options_.base_dir);
                        // Told as updated once it is on disk; a write that is given up puts the stored
                        // choice back and says why (the window says it when the screen is gone by then).
                        auto failed = [lang = lang_](const std::string& error) {
                            return qs(phrasebook::get_t("hidden_sums_not_saved", lang, {{"ex", error}}));
                        };
                        auto settled = ui::settled_on_ui(
                            this, page_, lang_,
                            [this, failed](const std::string& error) {
                                // An empty text means that the settings are on disk. This may run
                                // well after the dialog has closed.
                                if (error.empty())
                                    return void(ui::show_notice(page_, tr_key("password_saved", lang_),
                                                                c::GREEN_700.q(), NOTICE_MS));
                                // By now the screen already works with the new choice, so the
                                // settings are read back from the file and the list is read again
                                // to match them.
                                security_ = load_security_settings(security_file(options_.base_dir));
                                reload();
                                ui::show_notice(page_, failed(error), c::RED_700.q(), 10000);
                            },
                            failed);
                        // With a password stored, the copied settings are saved with just the
                        // choice replaced; otherwise the entry is handed over as the new password
                        // together with the chosen keys.
                        SaveResult saved =
                            stored ? save_security_settings_later(file, next, settled)
                                   : save_security_settings_later(file, entry, next.hidden_keys, settled);
                        // A save refused at once is thrown on to guarded, which shows it. The
                        // dialog then stays open, since accept comes only further down. The
                        // original exception is preferred, as its type lets failure_reason word
                        // it.
                        if (!saved.ok) {
                            if (saved.failure) std::rethrow_exception(saved.failure);
                            throw std::runtime_error(saved.message);
                        }
                        // Set before reload, so that whatever the reload shows is decided by the
                        // settings just loaded.
                        security_ = load_security_settings(security_file(options_.base_dir));
                        dialog->accept();
                        reload();
                    });
                });
        page_->open_dialog(dialog, QStringLiteral("sec_dlg"), true, false);
    });
}

}  // namespace casebook

namespace casebook {

void HistoryView::set_report_busy(bool busy) {
    // A report of many invoices takes seconds: the button says that it runs and takes no second press.
    report_btn_->setEnabled(!busy);
    report_btn_->setText(tr_key(busy ? "report_running" : "generate_pdf", lang_));
}

void HistoryView::generate_report() {
    // The button's own state is the lock: set_report_busy(true) disables it, so a call that
    // arrives by another way while a report runs is turned away too.
    if (!report_btn_->isEnabled()) return;
    guarded([&] {
        set_report_busy(true);
        // The report's rows are a read: one that did not get through is told and made again until
        // it does, the button busy meanwhile; the report is written then.
        ui::run_read(
            this,
            [stores = stores_, query = session_.query(now()), period = session_.period(),
             currency = currency_, base = options_.base_dir, lang = lang_] {
                // Query, period and language were captured when the button was pressed, so
                // changing the filter meanwhile does not alter the report. The laboratory's
                // details are read with the rows and are as stored now.
                const database::LabProfile profile = database::read_my_info(stores.main());
                return write_period_report(stores, load_report_rows(stores, query), query, period, currency,
                                           base, lang, profile);
            },
            [this](ui::WorkResult<DocumentResult> r) {
                // Stays busy after a failure that will be followed by another attempt; it is
                // released when there is a result or no further read is coming.
                set_report_busy(ui::read_goes_on(r));
                if (!r.ok()) return show_error("history_report_failed", ui::failure_reason(r, lang_));
                // Only success is told here, since show_written has already shown the error
                // otherwise. report_written is emitted in both cases.
                show_written(std::move(*r.value), [this](const QString& path, bool ok) {
                    if (ok)
                        ui::show_notice(
                            page_,
                            qs(phrasebook::get_t("report_done", lang_, {{"path", path.toStdString()}})),
                            c::GREEN_700.q());
                    emit report_written(path, ok);
                });
            });
    });
}

// The ring exists only while the button is busy and is found by its object name, so no member has
// to be kept in step with it.
void HistoryView::set_send_report_busy(bool busy) {
    auto* ring = send_report_btn_->findChild<ui::ProgressRing*>(QStringLiteral("send_report_ring"));
    if (busy) {
        send_report_btn_->setText(QString());
        send_report_btn_->setIcon(QIcon());
        // A second busy call finds the ring and uses it again instead of laying another over it.
        if (!ring) {
            ring = new ui::ProgressRing(16, 2, send_report_btn_);
            ring->setObjectName(QStringLiteral("send_report_ring"));
            ring->set_color(c::GREEN_600.q());
        }
        // Centres the ring by hand, as it is in no layout: in a button 120 wide, a ring 16 wide
        // stands at (120 - 16) / 2 = 52.
        ring->move((send_report_btn_->width() - ring->width()) / 2,
                   (send_report_btn_->height() - ring->height()) / 2);
        // A child made after its parent is on screen stays hidden until it is shown.
        ring->show();
    } else {
        // Deleting also takes the ring out of the button's children, so the next findChild does
        // not find it. Without a ring this is a delete of null, which does nothing.
        delete ring;
        send_report_btn_->setIcon(ui::icon(QStringLiteral("SEND"), c::GREEN_800.q(), 18));
        send_report_btn_->setText(tr_key("send_report", lang_));
    }
    send_report_btn_->setEnabled(!busy);
}

// Works in two stages: the rows are read, and the mailing starts from the callback of that read.
// The recipient is taken when the button is pressed, so the report goes to the doctor chosen then,
// even if the choice changes while the rows are read.
void HistoryView::send_report() {
    guarded([&] {
        page_->remove_dialogs_tagged(REPORT_TAG);
        // The rows are read again first; the button changes only when there is something to send. Rows
        // that could not be read are told, and read again until they are (while the screen stands).
        ui::run_read(
            this,
            [stores = stores_, query = session_.query(now())] { return load_report_rows(stores, query); },
            [this, query = session_.query(now()),
             to = session_.report_recipient()](ui::WorkResult<std::vector<HistoryRow>> r) {
                if (!r.ok()) {
                    show_error("history_report_rows_failed", ui::failure_reason(r, lang_));
                    // `emit` expands to nothing, so this returns the signal's void call. Whoever
                    // waits for report_mailed also hears of rows that could not be read.
                    return emit report_mailed(static_cast<int>(ReportMailOutcome::Status::failed));
                }
                // No rows is an outcome of its own, not a failure: no mail, no dialog and no
                // change of the button, only the signal with its status.
                if (r.value->empty())
                    return emit report_mailed(static_cast<int>(ReportMailOutcome::Status::nothing));
                set_send_report_busy(true);
                ui::run_network_async(
                    this,
                    [stores = stores_, rows = std::move(*r.value), to, query, period = session_.period(),
                     currency = currency_, base = options_.base_dir, lang = lang_] {
                        return mail_period_report(stores, rows, to, query, period, currency, base, lang,
                                                  database::read_my_info(stores.main()));
                    },
                    [this, to](ui::WorkResult<ReportMailOutcome> m) {
                        using Status = ReportMailOutcome::Status;
                        // An exception has no status of its own and counts as failed. For the same
                        // reason m.value may be read without a check in the branches for sent and
                        // refused, which are reached only with a value.
                        Status status = m.ok() ? m.value->status : Status::failed;
                        guarded([&] {
                            if (status == Status::sent) {
                                show_result_dialog(
                                    {QStringLiteral("report_success_dlg"),
                                     REPORT_TAG,
                                     QStringLiteral("CHECK_CIRCLE"),
                                     c::GREEN_600.q(),
                                     tr_key("success", lang_),
                                     {},
                                     qs(phrasebook::get_t("report_sent_success", lang_,
                                                          {{"doctor_name", to.doctor},
                                                           {"doctor_email", m.value->doctor_email}})),
                                     c::BLUE_GREY_800.q(),
                                     QStringLiteral("OK")});
                            } else if (status == Status::refused) {
                                show_result_dialog({QStringLiteral("report_failed_dlg"), REPORT_TAG,
                                                    QStringLiteral("ERROR_OUTLINE"), c::RED_600.q(),
                                                    tr_key("delivery_failed", lang_),
                                                    tr_key("pdf_send_error_msg", lang_), qs(m.value->message),
                                                    c::RED_700.q(), QStringLiteral("OK")});
                            } else {
                                // A failure comes either as an outcome with its message or as an
                                // exception with its error; the text is taken from whichever is
                                // there.
                                std::string message = m.ok() ? m.value->message : m.error;
                                console::line("[HISTORY] report mail failed: ", message);
                                show_result_dialog({QStringLiteral("report_error_dlg"),
                                                    REPORT_TAG,
                                                    {},
                                                    {},
                                                    tr_key("system_error", lang_),
                                                    {},
                                                    qs(message),
                                                    c::BLUE_GREY_800.q(),
                                                    tr_key("close", lang_)});
                            }
                        });
                        // After the guard and not inside it, so the button is freed and the signal
                        // sent even if the result dialog could not be built.
                        set_send_report_busy(false);
                        emit report_mailed(static_cast<int>(status));
                    });
            });
    });
}

}  // namespace casebook
