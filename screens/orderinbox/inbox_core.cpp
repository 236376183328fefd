/*
 * Brings orders from the lab's mailbox into the history database, lists and deletes them there,
 * and mails price lists to clinics. scan reads the tagged mails through read_order_mail, writes
 * one order row and one received_order_mail row per order file, and only then deletes the mails,
 * so a failure in between leaves them for the next run. The mail key in that second table is what
 * prevents a repeated import. Call delete_order_mail before delete_order_row, because the latter
 * removes the row by which the mail is found.
 */
#include "orderinbox/inbox_core.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "config/config.h"
#include "database/database.h"
#include "database/queries.h"
#include "mailer/transport.h"
#include "orderinbox/imap_session.h"
#include "orderinbox/order_mail.h"
#include "phrasebook/phrasebook.h"

namespace orderinbox {

namespace {

using database::Connection;
using database::Value;

// scan finds its mails by this, and delete_order_mail adds it to both of its searches, so a mail
// whose subject lacks the tag is not matched for deletion.
const char* const order_tag_search = "SUBJECT \"QV-ORDER\"";

// The mail each stored order came from; owned by this module, made on first use.
const char* const create_mail_table =
    "CREATE TABLE IF NOT EXISTS received_order_mail (order_id INTEGER PRIMARY KEY, mail_key TEXT NOT NULL, "
    "message_id TEXT, uid INTEGER, uidvalidity INTEGER)";
// The index must not be made unique: a mail with three order files gives three rows with the same
// mail_key.
const char* const create_mail_index =
    "CREATE INDEX IF NOT EXISTS idx_received_order_mail_key ON received_order_mail(mail_key)";

// Run first in each database step here that uses received_order_mail, so those steps also work on
// a database that has not seen a scan. IF NOT EXISTS makes the repetition harmless.
void ensure_mail_table(Connection& conn) {
    conn.execute(create_mail_table);
    conn.execute(create_mail_index);
}

std::string now_text(std::string_view pattern) {
    return formats::format_date(formats::local_date_time(static_cast<long long>(std::time(nullptr))), pattern);
}

const std::string& t(std::string_view key, const std::string& lang) { return phrasebook::get_t(key, lang); }

// The Message-ID comes first because it stays with the mail when the server renumbers the mailbox.
// Without one, validity 7 and uid 42 give "uid:7:42"; the validity belongs in the key because a
// uid means the same mail only under the same UIDVALIDITY. The prefixes keep the two kinds of key
// apart.
std::string mail_key(const OrderMail& mail, long long validity, long long uid) {
    if (!mail.message_id.empty()) return "mid:" + mail.message_id;
    return "uid:" + std::to_string(validity) + ":" + std::to_string(uid);
}

// A JSON member as a column value: texts and numbers as they are, true/false as 1/0, absent/null
// as the fallback (NULL when none is given). Objects and arrays never get here (refused earlier).
Value column_value(const formats::json& order, const char* key, std::optional<std::string> fallback) {
    auto it = order.find(key);
    // The fallback is used here only, for a member that is missing from the order.
    if (it == order.end()) return fallback ? Value(*fallback) : Value();
    if (it->is_string()) return Value(it->get<std::string>());
    if (it->is_boolean()) return Value(it->get<bool>() ? 1 : 0);
    // Tested before is_number, which is also true for integers; the other way round 12 would be
    // stored as 12.0.
    if (it->is_number_integer()) return Value(it->get<long long>());
    if (it->is_number()) return Value(it->get<double>());
    return Value();
}

// Null, "", false, 0 and empty containers count as no value; the text "0" counts as one. scan uses
// this to decide whether clinic_name is worth storing.
bool json_truthy(const formats::json& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return !v.empty();
}

// One read mail, held in memory between the download and the database step. The uid is needed
// afterwards to delete the mail, the key to recognise it.
struct FetchedMail {
    long long uid = 0;
    std::string key;
    OrderMail mail;
};

}  // namespace

// Gives the process-wide lock without waiting; the caller must test owns_lock(). A thread that
// already holds the lock must not call this again, nor call scan, which takes it itself:
// std::mutex does not allow try_lock by its owner.
std::unique_lock<std::mutex> try_begin_sync() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m, std::try_to_lock);
}


// ---------------------------------------------------------------------------------------------

std::string sync_settings_path() { return (config::SETTINGS_DIR() / "email_sync_settings.json").string(); }

// A missing file, broken JSON, a value that is not an object or an absent member all give the
// default settings, with no error reported.
SyncSettings load_sync_settings() {
    SyncSettings s;
    std::ifstream in(sync_settings_path(), std::ios::binary);
    if (!in) return s;
    std::stringstream buf;
    buf << in.rdbuf();
    auto value = formats::parse_json(buf.str());
    if (!value || !value->is_object()) return s;
    auto it = value->find("last_sync");
    if (it == value->end()) return s;
    // A value that is not a text is kept as its JSON text, so the number 5 becomes "5".
    s.last_sync = it->is_string() ? it->get<std::string>() : it->dump();
    return s;
}

// The file is replaced as a whole, so members other than last_sync do not survive a save. The
// folder must already exist, since ofstream does not create it; when the file cannot be opened,
// nothing is written.
void save_sync_settings(const SyncSettings& s) {
    formats::json obj = formats::json::object();
    obj["last_sync"] = s.last_sync;
    std::ofstream out(sync_settings_path(), std::ios::binary | std::ios::trunc);
    if (out) out << formats::json_indented(obj);
}

// Accepts both forms of the stored time. A text with " - " in it is taken as ready for display,
// and "2024-03-05 14:07:00" becomes "05.03.2024 - 14:07". A text that does not parse is shown as
// it stands, and an empty one gives the "never" wording.
std::string last_sync_text(const std::string& stored, const std::string& lang) {
    std::string raw = stored;
    if (!raw.empty() && raw.find(" - ") == std::string::npos) {
        if (auto dt = formats::parse_date(raw, "%Y-%m-%d %H:%M:%S")) raw = formats::format_date(*dt, "%d.%m.%Y - %H:%M");
    }
    return t("last_sync_label", lang) + " " + (raw.empty() ? t("never", lang) : raw);
}

// "smtp.host" becomes "imap.host". Otherwise the first "smtp" anywhere is replaced, so
// "out-smtp.host" becomes "out-imap.host", and a name without it is returned unchanged.
std::string imap_host_for(const std::string& smtp_server) {
    if (smtp_server.rfind("smtp.", 0) == 0) return "imap." + smtp_server.substr(5);
    std::string host = smtp_server;
    if (auto pos = host.find("smtp"); pos != std::string::npos) host.replace(pos, 4, "imap");
    return host;
}

// The mailbox is opened with the same address and password as the outgoing mail; 993 is the
// standard port for IMAP over TLS.
ImapCreds imap_creds() {
    database::LabProfile p = database::get_my_info();
    return {p.email, p.password, imap_host_for(p.smtp_server), "993"};
}

// ---------------------------------------------------------------------------------------------

ScanResult scan(const std::string& lang, const std::optional<Endpoint>& endpoint) {
    ScanResult result;
    // The lock must stay in a named variable: it is held until the function returns, which makes a
    // second scan report busy instead of importing the same mails alongside this one.
    std::unique_lock<std::mutex> one_at_a_time = try_begin_sync();
    if (!one_at_a_time.owns_lock()) {
        result.busy = true;
        return result;
    }
    ImapCreds creds = imap_creds();
    if (creds.email.empty() || creds.password.empty()) {
        result.message = t("err_sync_no_email", lang);
        return result;
    }
    try {
        // A given endpoint replaces the host and port only; the login still comes from the
        // profile. std::stol throws on a port that is not a number, which the catch below turns
        // into a message.
        Endpoint at = endpoint ? *endpoint : Endpoint{creds.host, std::stol(creds.port)};
        ImapSession session(at.host, at.port);
        session.login(creds.email, creds.password);
        const long long validity = session.select("INBOX");
        // No value means the search itself failed. An empty list is a normal result and runs
        // through to ok with a count of 0.
        std::optional<std::vector<long long>> uids = session.uid_search(order_tag_search);
        if (!uids) {
            result.message = t("err_sync_server", lang);
            return result;
        }
        std::vector<std::string> diagnostics{
            phrasebook::get_t("diag_found_emails", lang, {{"n", static_cast<long long>(uids->size())}})};

        // The newest mails first, at most 30 of them.
        std::vector<long long> chosen(uids->end() - std::min<std::ptrdiff_t>(uids->size(), max_mails_per_scan),
                                      uids->end());
        // Taking the tail relies on the uids arriving in ascending order. With 45 found and a
        // limit of 30, the 16th to 45th are taken, and the reversal puts the 45th first.
        std::reverse(chosen.begin(), chosen.end());
        std::vector<FetchedMail> fetched;
        std::vector<std::string> errors;
        int attachments = 0;
        int parsed = 0;
        for (long long uid : chosen) {
            std::optional<std::string> bytes = session.uid_fetch_peek(uid);
            // A mail that gives no bytes is passed over without an entry and stays on the server,
            // as its uid does not reach done_uids.
            if (!bytes) continue;
            FetchedMail f{uid, "", read_order_mail(*bytes)};
            if (!f.mail.readable) {
                // The last entry is the one that tells why reading stopped, since read_order_mail
                // appends that reason after those of single attachments. It can also leave the
                // list empty, hence the fixed text.
                std::string why = f.mail.errors.empty() ? "the message cannot be read" : f.mail.errors.back();
                errors.push_back("UID " + std::to_string(uid) + ": " + why);
                continue;
            }
            // Set only now because the key needs the Message-ID from the parsed mail.
            f.key = mail_key(f.mail, validity, uid);
            attachments += f.mail.attachments;
            parsed += static_cast<int>(f.mail.orders.size());
            errors.insert(errors.end(), f.mail.errors.begin(), f.mail.errors.end());
            fetched.push_back(std::move(f));
        }
        diagnostics.push_back(phrasebook::get_t("diag_attachments", lang, {{"n", static_cast<long long>(attachments)}}));
        diagnostics.push_back(phrasebook::get_t("diag_parsed", lang, {{"n", static_cast<long long>(parsed)}}));
        if (!errors.empty()) {
            std::string joined;
            for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
            diagnostics.push_back(phrasebook::get_t("diag_errors", lang, {{"errs", joined}}));
        }

        // The rows first, in one transaction; the mails are touched only once it has committed.
        std::vector<long long> done_uids;
        int stored = 0;
        // An exception in this step jumps to the outer catch and so skips the deletion below,
        // whatever done_uids holds by then.
        database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
            ensure_mail_table(conn);
            std::set<std::string> seen_keys;
            for (const FetchedMail& f : fetched) {
                // A mail without an accepted order is neither recorded nor deleted, so later scans
                // can find it again.
                if (f.mail.orders.empty()) continue;
                // seen_keys covers copies within this run, the table those of earlier runs. Two
                // mails with the same Message-ID therefore count as one.
                bool known = seen_keys.count(f.key) > 0 ||
                             conn.execute("SELECT 1 FROM received_order_mail WHERE mail_key = ? LIMIT 1", {f.key})
                                 .fetchone()
                                 .has_value();
                // Noted before the check for known mails, so that a mail imported earlier is still
                // deleted now.
                done_uids.push_back(f.uid);
                if (known) continue;  // imported by an earlier run whose expunge did not happen
                seen_keys.insert(f.key);
                for (const formats::json& order : f.mail.orders) {
                    // The sender's address decides the clinic first, then the clinic_name in the
                    // file, and "N/A" is left when neither gives one. sender needs no check
                    // against end(), because read_order_file sets "sender_email" as a text in each
                    // order it accepts.
                    std::string clinic = "N/A";
                    auto sender = order.find("sender_email");
                    if (auto found = database::find_clinic_by_email(sender->get<std::string>()))
                        clinic = *found;
                    else if (auto c = order.find("clinic_name"); c != order.end() && json_truthy(*c))
                        clinic = c->is_string() ? c->get<std::string>() : c->dump();
                    // date_received must keep this year-first, zero-padded form: load_orders sorts
                    // it and matches its month as plain text.
                    auto cur = conn.execute(
                        "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, status, "
                        "raw_json) VALUES (?, ?, ?, ?, ?, 'New', ?)",
                        {column_value(order, "order_num", std::nullopt), now_text("%Y-%m-%d %H:%M:%S"),
                         column_value(order, "doctor_name", std::string("N/A")), clinic,
                         column_value(order, "patient_name", std::nullopt), stored_form(order)});
                    // lastrowid belongs to the insert just above and ties the order to its mail,
                    // so no other insert may come between the two.
                    conn.execute(
                        "INSERT INTO received_order_mail (order_id, mail_key, message_id, uid, uidvalidity) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {*cur.lastrowid(), f.key, f.mail.message_id, f.uid, validity});
                    ++stored;
                }
            }
        });
        // The expunge runs only if marking the mails succeeded. A mail that stays behind is not
        // imported twice, as its key is found in the table on the next scan.
        if (!done_uids.empty() && session.uid_store_deleted(done_uids)) session.uid_expunge(done_uids);
        try {
            session.logout();
        } catch (const ImapError&) {
            // The orders are stored and their mails removed; a lost goodbye changes nothing.
        }
        result.ok = true;
        result.count = stored;
        for (const auto& d : diagnostics) result.diagnostics += (result.diagnostics.empty() ? "" : " | ") + d;
    } catch (const std::exception& e) {
        // Starts from an empty result so that no partial count or diagnostics go out with the
        // error.
        result = ScanResult{};
        result.message = "❌ " + t("error_prefix", lang) + " " + e.what();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

std::pair<bool, std::string> delete_order_mail(long long order_id, const std::string& lang,
                                               const std::optional<Endpoint>& endpoint) {
    // Removes only the mail; the order's rows are left to delete_order_row. The flag is true only
    // when the mail was removed, and the text tells the user what happened. If the mail carried
    // several orders, it goes for all of them.
    ImapCreds creds = imap_creds();
    if (creds.email.empty() || creds.password.empty()) return {false, t("err_mail_settings_missing", lang)};
    struct Origin {
        std::string message_id;
        long long uid = 0, validity = 0;
    };
    std::optional<Origin> origin;
    try {
        database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
            ensure_mail_table(conn);
            if (auto r = conn.execute("SELECT message_id, uid, uidvalidity FROM received_order_mail WHERE order_id = ?",
                                      {order_id})
                             .fetchone())
                origin = Origin{r->at(0).text_or(""), r->at(1).int_or(0), r->at(2).int_or(0)};
        });
        // Without a recorded origin there is nothing to search for, so the server is not
        // contacted.
        if (!origin) return {false, t("orders_deleted_db_only", lang)};
        Endpoint at = endpoint ? *endpoint : Endpoint{creds.host, std::stol(creds.port)};
        ImapSession session(at.host, at.port);
        session.login(creds.email, creds.password);
        const long long validity = session.select("INBOX");
        std::optional<std::vector<long long>> uids;
        // The Message-ID is preferred because it outlives renumbering; the angle brackets are put
        // back, as it is stored without them. The uid serves only while the mailbox still has the
        // UIDVALIDITY recorded at import, since otherwise it could point at a different mail. If
        // neither applies, uids stays without a value.
        if (!origin->message_id.empty())
            uids = session.uid_search(std::string(order_tag_search) + " HEADER Message-ID " +
                                      imap_quote("<" + origin->message_id + ">"));
        else if (origin->uid > 0 && origin->validity == validity)
            uids = session.uid_search("UID " + std::to_string(origin->uid) + " " + order_tag_search);
        // Covers a failed search, an unusable origin and a mail that is no longer in the inbox.
        if (!uids || uids->empty()) {
            session.logout();
            return {false, t("orders_deleted_db_only", lang)};
        }
        // Both steps must succeed before success is reported; the exception is caught just below
        // and becomes the returned message.
        if (!session.uid_store_deleted(*uids) || !session.uid_expunge(*uids))
            throw ImapError("the server did not remove the mail");
        session.logout();
        return {true, t("orders_deleted_db_email", lang)};
    } catch (const std::exception& e) {
        return {false, t("err_mail_prefix", lang) + ": " + e.what() + ". " + t("orders_deleted_db_only", lang)};
    }
}

// Removing the received_order_mail row also forgets the mail: once the last row with its key is
// gone, a scan that still finds the mail imports it again.
void delete_order_row(long long order_id) {
    database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        ensure_mail_table(conn);
        conn.execute("DELETE FROM received_orders WHERE id = ?", {order_id});
        conn.execute("DELETE FROM received_order_mail WHERE order_id = ?", {order_id});
    });
}

// ---------------------------------------------------------------------------------------------

std::string month_pattern(int year, int month) {
    // Year 2024 and month 3 give "2024-03-%". The month is padded to match the stored dates, and
    // "%%" prints the single "%" that LIKE reads as any ending.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%02d-%%", year, month);
    return buf;
}

// Newest first; the descending text order equals time order because the dates are stored year
// first.
std::vector<OrderRow> load_orders(const Period& period) {
    std::vector<OrderRow> rows;
    database::get_safe_db_connection(config::DB_HISTORY_PATH(), [&](Connection& conn) {
        const std::string select =
            "SELECT id, order_num, date_received, doctor, clinic, patient, status, raw_json FROM received_orders";
        auto cur = period.all_time
                       ? conn.execute(select + " ORDER BY date_received DESC")
                       : conn.execute(select + " WHERE date_received LIKE ? ORDER BY date_received DESC",
                                      {month_pattern(period.year, period.month)});
        // The columns can hold numbers as well as texts, since column_value keeps the type from
        // the order file. NULL becomes an empty text.
        auto text = [](const Value& v) {
            if (v.is_null()) return std::string();
            if (v.is_text()) return v.as_text();
            if (v.is_int()) return std::to_string(v.as_int());
            return formats::float_text(v.as_real());
        };
        // The values are placed by position, so the SELECT list, these indexes and the members of
        // OrderRow must change together.
        for (const database::Row& r : cur.fetchall())
            rows.push_back({r[0].int_or(0), text(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5]), text(r[6]),
                            text(r[7])});
    });
    return rows;
}

// Both sides are lower-cased, so case does not matter, and a search of blanks only returns all
// rows.
std::vector<OrderRow> filter_orders(const std::vector<OrderRow>& rows, const std::string& search) {
    const std::string needle = formats::trim(formats::lower(search));
    if (needle.empty()) return rows;
    std::vector<OrderRow> out;
    for (const OrderRow& r : rows) {
        for (const std::string* field : {&r.order_num, &r.doctor, &r.clinic, &r.patient}) {
            if (formats::lower(*field).find(needle) != std::string::npos) {
                out.push_back(r);
                // Stops at the first matching field; otherwise a row matching by doctor and clinic
                // would be listed twice.
                break;
            }
        }
    }
    return out;
}

// Rounds up: 41 rows at 20 a page give 60 / 20 = 3. No rows still give one page. page_size must be
// above zero, as it is the divisor.
int page_count(std::size_t total, int page_size) {
    return std::max<int>(1, static_cast<int>((total + page_size - 1) / page_size));
}

// Tries the fuller patterns first: "2024-03-05 14:07:00" gives "05 03 2024 14:07", and
// "2024-03-05" gives "05 03 2024" without a time. A text that fits none is returned as it came,
// blanks included.
std::string format_date_display(const std::string& value) {
    if (value.empty()) return "";
    const std::string trimmed = formats::trim(value);
    for (const char* pattern : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"})
        if (auto dt = formats::parse_date(trimmed, pattern)) return formats::format_date(*dt, "%d %m %Y %H:%M");
    if (auto dt = formats::parse_date(trimmed, "%Y-%m-%d")) return formats::format_date(*dt, "%d %m %Y");
    return value;
}

// ---------------------------------------------------------------------------------------------

formats::json price_list(const std::string& clinic_name) {
    database::LabProfile p = database::get_my_info();
    database::ClinicData data = database::get_clinic_full_data(clinic_name, p.currency);
    // Made an object at once so that a clinic without prices gives {} and not null.
    formats::json catalog = formats::json::object();
    // Each price keeps its stored type, so a price entered as text stays a text in the file; a
    // value that is none of the three becomes null.
    for (const auto& [label, price] : data.prices) {
        if (price.is_int())
            catalog[label] = price.as_int();
        else if (price.is_real())
            catalog[label] = price.as_real();
        else if (price.is_text())
            catalog[label] = price.as_text();
        else
            catalog[label] = nullptr;
    }
    formats::json file = formats::json::object();
    file["sender_lab"] = p.name;
    file["contact_email"] = p.email;
    file["address"] = p.address;
    file["currency"] = p.currency;
    file["catalog"] = std::move(catalog);
    return file;
}

// "Alfa Dent" gives "pricelist_Alfa_Dent.qvpl". Only spaces are replaced; other characters stay as
// they are.
std::string price_list_file_name(const std::string& clinic_name) {
    std::string name = clinic_name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return "pricelist_" + name + ".qvpl";
}

// Builds the file from price_list and sends it as an attachment from the lab's own address. The
// text of the pair is ready to show in both outcomes.
std::pair<bool, std::string> send_price_list(const std::string& clinic_name, const std::string& dest_email,
                                             const std::string& lang) {
    try {
        database::LabProfile p = database::get_my_info();
        if (p.email.empty() || p.password.empty()) return {false, t("err_email_creds_not_set", lang)};
        formats::json file = price_list(clinic_name);
        mailer::detail::Letter letter;
        letter.from = p.email;
        letter.to = dest_email;
        letter.subject = phrasebook::get_t("pricelist_email_subject", lang, {{"lab", p.name}});
        letter.body = phrasebook::get_t("pricelist_email_body", lang, {{"lab", p.name}});
        letter.attachment_name = price_list_file_name(clinic_name);
        letter.attachment = formats::json_indented(file);
        mailer::ConnectionSettings settings{p.smtp_server, p.smtp_port, p.smtp_use_ssl};
        mailer::detail::Outcome out = mailer::detail::deliver(settings, p.password, letter);
        // deliver reports its failures in the outcome, while the catch below handles exceptions,
        // such as those from the database; both use the same message.
        if (out.failure != mailer::detail::Failure::none)
            return {false, phrasebook::get_t("pricelist_send_error", lang,
                                             {{"ex", mailer::failure_message(out, lang)}})};
        return {true, phrasebook::get_t("pricelist_sent_success", lang, {{"email", dest_email}})};
    } catch (const std::exception& e) {
        return {false, phrasebook::get_t("pricelist_send_error", lang, {{"ex", std::string(e.what())}})};
    }
}

}  // namespace orderinbox
