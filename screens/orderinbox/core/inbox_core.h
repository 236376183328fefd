// inbox_core: the received-orders screen's work without a window: the sync-state file, the IMAP
// login, the mailbox scan that stores order mails in the history store, the deletion of an order
// and its own mail, the list query and its search and paging rules, and the price-list file.
//
//   orderinbox::ScanResult r = orderinbox::scan(stores, profile, "en");  // on a worker thread
//   if (r.ok) show(fmt(r.count), r.diagnostics); else show_error(r.message);
//   auto shown = orderinbox::load_order_page({.all_time = false, .year = 2025, .month = 3}, "smith", 1);
//
// Decisions the whole module relies on:
//   - a scan commits its rows first; only then does it flag and expunge, by UID, exactly the mails
//     whose orders were stored (or that an earlier run had already stored);
//   - every stored order keeps the mail it came from (Message-ID, UID and UIDVALIDITY) and the hash
//     of its stored form in "received_order_mail"; an order counts as imported only when the same
//     content was recorded from the same mail (Message-IDs are not unique in practice), and
//     deleting an order removes only that mail, by its UID (an order without a recorded mail
//     removes none);
//   - a mail leaves the inbox only when every order file in it was stored or could not be read at
//     all: one refused for its size keeps the mail there (told once, then passed over);
//   - a mail is never downloaded before its size is known: one over the cap is reported, not read;
//   - a malformed mail or attachment is skipped with a diagnostic entry; the scan goes on;
//   - one scan runs at a time in the process; a second one returns `busy` at once.
// Errors: scan and delete_order_mail never throw, they give their result texts in `lang`; the
// store functions throw what the connection block throws. Threads: all of it may run on workers.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/queries.h"
#include "database/stores.h"
#include "formats/calendar.h"
#include "formats/formats.h"

namespace orderinbox {

// --- Sync-state file ("email_sync_settings.json" in the settings folder) -----------------------

struct SyncSettings {
    std::string last_sync;  // "%d.%m.%Y - %H:%M", or "" before the first sync
};
// The file is kept by the settings files' owner (config/settings_files.h): read once, and again
// only after another program changed it.
std::string sync_settings_path();
SyncSettings load_sync_settings();  // never fails: damage reads as ""
// Returns at once (the UI thread calls it): readers see the time at once, the settings writer
// writes the file, synced and renamed into place. Never fails visibly: a file that is there but
// cannot be read or holds no JSON object is left as it is, and that and a failed write are told on
// the console.
void save_sync_settings(const SyncSettings& s);
// The text under the title: "<last_sync_label> <time or never>"; a stored "%Y-%m-%d %H:%M:%S" is
// shown as "%d.%m.%Y - %H:%M".
std::string last_sync_text(const std::string& stored, const std::string& lang);

// --- Mailbox login ---------------------------------------------------------------------------

struct ImapCreds {
    std::string email, password, host, port = "993";
};
// The IMAP host derived from the outgoing server: "smtp." becomes "imap.", else the first "smtp"
// becomes "imap" (case counts), else the text unchanged.
std::string imap_host_for(const std::string& smtp_server);
// The mailbox login of the laboratory's mail account in `profile`.
ImapCreds imap_creds(const database::LabProfile& profile);

// Where the mailbox is reached: by default the host and port of imap_creds(); tests and the
// benchmark name their own server.
struct Endpoint {
    std::string host;
    long port = 993;
};

// --- Scan ------------------------------------------------------------------------------------

// A sync reads mails, newest first, until this many order files were read or the inbox is done;
// mails found to carry no order are remembered (by UID and UIDVALIDITY) and not fetched again.
inline constexpr int max_order_files_per_scan = 30;
// The refused attachments listed in the diagnostics; the rest are counted.
inline constexpr std::size_t max_error_entries = 10;

struct ScanResult {
    bool ok = false;
    bool busy = false;        // another scan was running: nothing was done, nothing to show
    int count = 0;            // orders stored (ok)
    std::string message;      // failure text (not ok)
    std::string diagnostics;  // "emails found: n | ..." (ok)
    // Set when the orders' store did not confirm their commit and could not be asked afterwards
    // (the message then says they may be stored): asks the store again (a read; throws while it
    // cannot be read) and gives the count stored, or nullopt when none of them is. Their mails stay
    // in the inbox, and the next sync passes over the orders already recorded.
    std::function<std::optional<int>()> stored_count;
};
// The process's one sync slot: owned while the lock is held (scan takes it itself; a caller may
// hold it to keep scans out).
std::unique_lock<std::mutex> try_begin_sync();
// The longest a sync may take, from connecting to the goodbye; past it the sync fails and nothing
// of it is stored or removed.
inline constexpr std::chrono::seconds default_scan_deadline{600};
// The mailbox is that of the mail account in `profile`; the screen reads the profile from the main
// store for each sync, so an account changed elsewhere counts at the next one.
ScanResult scan(const database::Stores& stores, const database::LabProfile& profile, const std::string& lang,
                const std::optional<Endpoint>& endpoint = std::nullopt,
                std::chrono::seconds deadline = default_scan_deadline);
// For the workstation tests only: when set, scan calls it once inside its store block, after the
// first "already recorded" check was read and before that order is written, so that a test can
// hold a second workstation's import between its read and its write. Unset in the program.
void set_store_pause(std::function<void()> pause);

// --- Deletion ----------------------------------------------------------------------------------

// (success, message): removes the order's own mail from the mailbox of the mail account in
// `profile`, if one is recorded.
std::pair<bool, std::string> delete_order_mail(const database::Stores& stores,
                                               const database::LabProfile& profile, long long order_id,
                                               const std::string& lang,
                                               const std::optional<Endpoint>& endpoint = std::nullopt);
// Removes the order's row and its mail record.
void delete_order_row(const database::Stores& stores, long long order_id);

// --- List --------------------------------------------------------------------------------------

struct OrderRow {
    long long id = 0;
    std::string order_num, date_received, doctor, clinic, patient, status;
    std::string raw_json;  // the stored order: left empty by the list reads (see load_order_json)
};
struct Period {
    bool all_time = false;
    int year = 0;
    int month = 1;
};
std::string month_pattern(int year, int month);  // "2025-03-%"
// Every order of the period, newest first (equal times by id, newest first), without their stored
// order. The list reads one page (load_order_page); this is the whole of it.
std::vector<OrderRow> load_orders(const database::Stores& stores, const Period& period);
// One page of the list, read in one connection block: the orders of the period that the search
// matches (the rule of filter_orders, applied by the store), in the order of load_orders,
// `page_size` to a page. The searched columns come in the store's text form (a number as the
// store writes it).
struct OrderPage {
    std::vector<OrderRow> rows;  // the page's orders, without their stored order
    long long total = 0;         // the orders of the period that the search matches
    int page = 1;                // the page read: the one asked for, clamped to 1..page_count(total)
    bool period_empty = true;    // the period holds no order at all, whatever the search
};
OrderPage load_order_page(const database::Stores& stores, const Period& period, const std::string& search,
                          int page, int page_size = 20);
// The stored order (raw_json) of order `id`; nullopt when no such order is stored any more. Throws
// what the store throws.
std::optional<std::string> load_order_json(const database::Stores& stores, long long id);
// The stored order (raw_json) of order `id` with its status as stored now (read as the list reads
// it), for the list's "process": the screen hands the order on only while the status is the one it
// showed. nullopt when no such order is stored any more. Throws what the store throws.
struct OrderToProcess {
    std::string raw_json;
    std::string status;
};
std::optional<OrderToProcess> load_order_to_process(const database::Stores& stores, long long id);
// Rows whose order number, doctor, clinic or patient holds the search text (full Unicode lower
// case, the search text trimmed); a blank search keeps every row.
std::vector<OrderRow> filter_orders(const std::vector<OrderRow>& rows, const std::string& search);
inline int page_count(std::size_t total, int page_size = 20) { return formats::page_count(total, page_size); }
// "2025-03-07 14:05:09" -> "07 03 2025 14:05", "2025-03-07" -> "07 03 2025"; other text unchanged.
std::string format_date_display(const std::string& value);

// --- Price list ----------------------------------------------------------------------------------

// The price-list file of one clinic: sender_lab, contact_email, address and currency of the
// laboratory in `profile`, and the clinic's catalog in that currency. Throws the store's error when
// the clinic cannot be read (its table gone, the store unreadable): a failed read never makes an
// empty catalog.
formats::json price_list(const database::Stores& stores, const database::LabProfile& profile,
                         const std::string& clinic_name);
std::string price_list_file_name(const std::string& clinic_name);
// Sends the price list of `clinic_name` to `dest_email` from the mail account in `profile`:
// (true, pricelist_sent_success) or (false, the error text).
std::pair<bool, std::string> send_price_list(const database::Stores& stores,
                                             const database::LabProfile& profile,
                                             const std::string& clinic_name, const std::string& dest_email,
                                             const std::string& lang);

}  // namespace orderinbox
