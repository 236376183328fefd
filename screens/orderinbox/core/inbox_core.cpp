#include "orderinbox/core/inbox_core.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "config/config.h"
#include "config/console.h"
#include "config/settings_files.h"
#include "database/database.h"
#include "database/queries.h"
#include "database/write_outcome.h"
#include "formats/record_values.h"
#include "mailer/transport.h"
#include "orderinbox/core/imap_session.h"
#include "orderinbox/core/order_mail.h"
#include "phrasebook/phrasebook.h"

namespace orderinbox {

namespace {

using database::Connection;
using database::Value;

const char* const order_tag_search = "SUBJECT \"QV-ORDER\"";

// The mail each stored order came from, with the hash of the order's stored form: a mail counts as
// imported only when an order of the same content was recorded from it. Owned by this module,
// made on first use.
const char* const create_mail_table =
    "CREATE TABLE IF NOT EXISTS received_order_mail (order_id INTEGER PRIMARY KEY, mail_key TEXT NOT NULL, "
    "message_id TEXT, uid INTEGER, uidvalidity INTEGER, content_hash TEXT, mailbox TEXT)";
const char* const create_mail_index =
    "CREATE INDEX IF NOT EXISTS idx_received_order_mail_key ON received_order_mail(mail_key)";
// Order-tagged mails that later syncs pass over: those that carry no order (replies, say), and those
// left in the inbox because an order file of theirs was too large to import (told once). Remembered
// so that later syncs neither fetch them again nor let them use up a sync's reading.
const char* const create_orderless_table =
    "CREATE TABLE IF NOT EXISTS received_order_orderless_mail (mailbox TEXT NOT NULL, uidvalidity INTEGER "
    "NOT NULL, "
    "uid INTEGER NOT NULL, PRIMARY KEY (mailbox, uidvalidity, uid))";

void ensure_mail_table(Connection& conn) {
    conn.execute(create_mail_table);
    conn.execute(create_mail_index);
    conn.execute(create_orderless_table);
    auto cols = database::table_columns(conn, "received_order_mail");
    // The mailbox an order's mail was read from ("<login>@<host>:<port>"); records of earlier
    // versions have none.
    if (std::find(cols.begin(), cols.end(), "mailbox") == cols.end())
        conn.execute("ALTER TABLE received_order_mail ADD COLUMN mailbox TEXT");
    if (std::find(cols.begin(), cols.end(), "content_hash") == cols.end()) {
        conn.execute("ALTER TABLE received_order_mail ADD COLUMN content_hash TEXT");
        // Records of earlier versions: their order's stored form is the order's raw_json.
        for (const database::Row& r :
             conn.execute("SELECT m.order_id, o.raw_json FROM received_order_mail m JOIN received_orders o "
                          "ON o.id = m.order_id WHERE m.content_hash IS NULL")
                 .fetchall())
            conn.execute("UPDATE received_order_mail SET content_hash = ? WHERE order_id = ?",
                         {content_hash(r[1].text_or("")), r[0].int_or(0)});
    }
}

std::string now_text(std::string_view pattern) {
    return formats::format_date(formats::local_date_time(static_cast<long long>(std::time(nullptr))),
                                pattern);
}

const std::string& t(std::string_view key, const std::string& lang) { return phrasebook::get_t(key, lang); }

// The mailbox a sync reads and a deletion removes from, as the records name it.
std::string mailbox_name(const ImapCreds& creds, const Endpoint& at) {
    return creds.email + "@" + at.host + ":" + std::to_string(at.port);
}

std::string uid_entry(long long uid, const std::string& text) {
    return "UID " + std::to_string(uid) + ": " + text;
}

std::string mail_key(const OrderMail& mail, long long validity, long long uid) {
    if (!mail.message_id.empty()) return "mid:" + mail.message_id;
    return "uid:" + std::to_string(validity) + ":" + std::to_string(uid);
}

// A JSON member as a column value: texts and numbers as they are, true/false as 1/0, absent/null
// as the fallback (NULL when none is given). Objects and arrays never get here (refused earlier).
Value column_value(const formats::json& order, const char* key, std::optional<std::string> fallback) {
    auto it = order.find(key);
    if (it == order.end()) return fallback ? Value(*fallback) : Value();
    if (it->is_string()) return Value(it->get<std::string>());
    if (it->is_boolean()) return Value(it->get<bool>() ? 1 : 0);
    if (it->is_number_integer()) return Value(it->get<long long>());
    if (it->is_number()) return Value(it->get<double>());
    return Value();
}

bool json_truthy(const formats::json& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return !v.empty();
}

struct FetchedMail {
    long long uid = 0;
    std::string key;
    OrderMail mail;
    bool keep = false;  // an order file of it was too large: the mail stays in the inbox
};

// The refused attachments of a scan: the first few entries, then how many more there were.
std::string error_list(const std::vector<std::string>& errors, const std::string& lang) {
    std::string joined;
    const std::size_t shown = std::min(errors.size(), max_error_entries);
    for (std::size_t i = 0; i < shown; ++i) joined += (i == 0 ? "" : "; ") + errors[i];
    if (errors.size() > shown)
        joined += "; " + phrasebook::get_t("diag_more_errors", lang,
                                           {{"n", static_cast<long long>(errors.size() - shown)}});
    return joined;
}

// A mailbox failure as the user reads it: what failed, in the screen's language, then the
// transport's own words.
std::string failure_text(const ImapError& e, const Endpoint& at, const std::string& email,
                         const std::string& lang, std::chrono::seconds deadline) {
    const std::string server = at.host + ":" + std::to_string(at.port);
    // The bounds this program sets: said in the window's language alone.
    if (e.kind() == ImapError::Kind::too_large)
        return "❌ " + phrasebook::get_t("err_mail_too_large", lang, {{"server", server}});
    if (e.kind() == ImapError::Kind::too_slow)
        return "❌ " +
               phrasebook::get_t("err_mail_too_slow", lang,
                                 {{"server", server}, {"seconds", static_cast<long long>(deadline.count())}});
    // The file of trusted authorities is this computer's, not the server's: said as the mailer says it.
    if (e.kind() == ImapError::Kind::certificate_file)
        return "❌ " + phrasebook::get_t("error_mail_certificate_file", lang) + " " +
               t("err_mail_detail", lang) + " " + e.told(lang);
    const char* key = e.kind() == ImapError::Kind::unreachable   ? "err_mail_unreachable"
                      : e.kind() == ImapError::Kind::certificate ? "err_mail_certificate"
                      : e.kind() == ImapError::Kind::login       ? "err_mail_login"
                                                                 : "err_mail_exchange";
    const std::string sentence = phrasebook::get_t(key, lang, {{"server", server}, {"email", email}});
    return "❌ " + sentence + " " + t("err_mail_detail", lang) + " " + e.told(lang);
}

// A failure of the orders' store during a sync, in `lang`: the read of what the mailbox's letters
// already gave, or the store of the orders (`storing`), then why (database::failure_reason).
std::string store_failure_text(const std::exception& e, const std::string& lang, bool storing) {
    if (!storing)
        return phrasebook::get_t("orders_read_failed", lang,
                                 {{"ex", database::failure_reason(e, lang, database::Road::read)}});
    return phrasebook::get_t("orders_store_failed", lang, {{"ex", database::failure_reason(e, lang)}});
}

// The read of the letter an order came from, failed: said in a read's words in `lang`.
std::string origin_failure_text(const std::exception& e, const std::string& lang) {
    return phrasebook::get_t("orders_mail_origin_read_failed", lang,
                             {{"ex", database::failure_reason(e, lang, database::Road::read)}});
}

}  // namespace

std::unique_lock<std::mutex> try_begin_sync() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m, std::try_to_lock);
}

// ---------------------------------------------------------------------------------------------

std::string sync_settings_path() { return (config::SETTINGS_DIR() / "email_sync_settings.json").string(); }

SyncSettings load_sync_settings() {
    SyncSettings s;
    auto content = settings::read(sync_settings_path());
    if (!content->is_object()) return s;
    auto it = content->json->find("last_sync");
    if (it == content->json->end()) return s;
    s.last_sync = it->is_string() ? it->get<std::string>() : it->dump();
    return s;
}

void save_sync_settings(const SyncSettings& s) {
    try {
        settings::change_later(
            sync_settings_path(),
            [last_sync = s.last_sync](const settings::Content& current) -> std::optional<std::string> {
                // A file that is there but cannot be used is left for the user, never written over.
                if (current.state != settings::Content::State::missing && !current.is_object())
                    throw std::runtime_error(sync_settings_path() + " cannot be read; it was left unchanged");
                formats::json obj = formats::json::object();
                obj["last_sync"] = last_sync;
                return formats::json_indented(obj);
            },
            "[ORDERS] sync time");
    } catch (const std::exception& e) {
        console::line("[ORDERS] sync time not stored: ", e.what());
    }
}

std::string last_sync_text(const std::string& stored, const std::string& lang) {
    std::string raw = stored;
    if (!raw.empty() && raw.find(" - ") == std::string::npos) {
        if (auto dt = formats::parse_date(raw, "%Y-%m-%d %H:%M:%S"))
            raw = formats::format_date(*dt, "%d.%m.%Y - %H:%M");
    }
    return t("last_sync_label", lang) + " " + (raw.empty() ? t("never", lang) : raw);
}

std::string imap_host_for(const std::string& smtp_server) {
    if (smtp_server.rfind("smtp.", 0) == 0) return "imap." + smtp_server.substr(5);
    std::string host = smtp_server;
    if (auto pos = host.find("smtp"); pos != std::string::npos) host.replace(pos, 4, "imap");
    return host;
}

ImapCreds imap_creds(const database::LabProfile& p) {
    return {p.email, p.password, imap_host_for(p.smtp_server), "993"};
}

// ---------------------------------------------------------------------------------------------

namespace {
std::function<void()>& store_pause() {
    static std::function<void()> pause;
    return pause;
}
}  // namespace

void set_store_pause(std::function<void()> pause) { store_pause() = std::move(pause); }

namespace {

// Mails already known to carry no order are passed over; the ones no longer in the inbox are
// forgotten.
std::set<long long> known_orderless(const database::Stores& stores, const std::string& mailbox,
                                    long long validity, const std::vector<long long>& uids) {
    // What it forgets is the program's own upkeep: what it read stands whatever became of that.
    return database::read_keeping_layout(
               stores.history(),
               [&](Connection& conn) {
                   std::set<long long> orderless;
                   ensure_mail_table(conn);
                   const std::set<long long> present(uids.begin(), uids.end());
                   conn.execute(
                       "DELETE FROM received_order_orderless_mail WHERE mailbox = ? AND uidvalidity <> ?",
                       {mailbox, validity});
                   for (const database::Row& r :
                        conn.execute("SELECT uid FROM received_order_orderless_mail WHERE "
                                     "mailbox = ? AND uidvalidity = ?",
                                     {mailbox, validity})
                            .fetchall()) {
                       const long long uid = r[0].int_or(0);
                       if (present.count(uid))
                           orderless.insert(uid);
                       else
                           conn.execute(
                               "DELETE FROM received_order_orderless_mail WHERE mailbox = ? AND uidvalidity "
                               "= ? "
                               "AND uid = ?",
                               {mailbox, validity, uid});
                   }
                   return orderless;
               })
        .value;
}

// What the reading of the inbox gathered: the mails with orders to store, the mails to pass over
// from now on, the refused attachments and the counts the diagnostics tell.
struct Harvest {
    std::vector<FetchedMail> fetched;
    std::vector<long long> new_orderless;
    std::vector<std::string> errors;
    int attachments = 0;
    int parsed = 0;
};

// A mail too large to download whole: only its order parts, where its structure allows. Nothing
// when it gives no mail to read (the reason is in the harvest); `refused` counts its order files
// left on the server.
std::optional<OrderMail> read_large_mail(ImapSession& session, long long uid, const std::string& lang,
                                         Harvest& h, int& refused) {
    std::optional<std::string> structure = session.uid_bodystructure(uid);
    if (!structure) {  // the server's failure, not the mail's: the next sync tries again
        h.errors.push_back(uid_entry(uid, t("order_err_parts_not_fetched", lang)));
        return std::nullopt;
    }
    OrderPartsPlan plan = plan_order_parts(*structure, max_mail_bytes, lang);
    if (!plan.usable) {
        h.errors.push_back(uid_entry(
            uid, phrasebook::get_t("order_err_mail_too_large", lang,
                                   {{"mb", static_cast<long long>(max_mail_bytes / (1024 * 1024))}})));
        return std::nullopt;
    }
    refused = plan.refused;
    h.attachments += plan.refused;
    h.errors.insert(h.errors.end(), plan.errors.begin(), plan.errors.end());
    if (plan.sections.empty()) {
        if (refused > 0) h.errors.push_back(uid_entry(uid, t("order_err_kept", lang)));
        h.new_orderless.push_back(uid);
        return std::nullopt;
    }
    std::vector<std::string> sections{"HEADER.FIELDS (FROM MESSAGE-ID)"};
    for (std::size_t i = 0; i < plan.sections.size(); ++i) {
        sections.push_back(plan.headers[i]);
        sections.push_back(plan.sections[i]);
    }
    // The planned parts are each at most an encoded order file and all together within the mail
    // cap; their headers are small.
    std::optional<std::map<std::string, std::string>> got = session.uid_fetch_sections(
        uid, sections, max_encoded_attachment_bytes + 64 * 1024, max_mail_bytes + 1024 * 1024);
    if (!got) {  // refused or left out by the server: the next sync tries again
        h.errors.push_back(uid_entry(uid, t("order_err_parts_not_fetched", lang)));
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> parts;
    for (std::size_t i = 0; i < plan.sections.size(); ++i)
        parts.emplace_back((*got)[plan.headers[i]], (*got)[plan.sections[i]]);
    return read_order_parts((*got)[sections.front()], parts, lang);
}

// Takes one read mail into the harvest: its orders to store, or a note why it is passed over.
void take_mail(FetchedMail f, long long validity, int refused, const std::string& lang, Harvest& h) {
    const long long uid = f.uid;
    if (!f.mail.readable) {
        std::string why = f.mail.errors.empty() ? t("order_err_unreadable", lang) : f.mail.errors.back();
        h.errors.push_back(uid_entry(uid, why));
        h.new_orderless.push_back(uid);
        return;
    }
    f.key = mail_key(f.mail, validity, uid);
    h.attachments += f.mail.attachments;
    h.parsed += static_cast<int>(f.mail.orders.size());
    h.errors.insert(h.errors.end(), f.mail.errors.begin(), f.mail.errors.end());
    // A mail with an order file refused for its size stays in the inbox, whatever else of it is
    // stored; it is told this once and passed over by later syncs.
    refused += f.mail.size_refused;
    f.keep = refused > 0;
    if (f.keep) h.errors.push_back(uid_entry(uid, t("order_err_kept", lang)));
    if (f.mail.orders.empty()) {
        h.new_orderless.push_back(uid);
        return;
    }
    h.fetched.push_back(std::move(f));
}

// The newest mails first, until 30 order files have been read or the inbox is done; each mail's
// size is asked before it is downloaded.
Harvest read_inbox(ImapSession& session, const std::vector<long long>& uids,
                   const std::set<long long>& orderless, long long validity, const std::string& lang) {
    std::vector<long long> candidates;
    for (auto it = uids.rbegin(); it != uids.rend(); ++it)
        if (!orderless.count(*it)) candidates.push_back(*it);
    Harvest h;
    std::map<long long, long long> sizes;
    const std::size_t size_batch = 100;
    for (std::size_t i = 0; i < candidates.size() && h.attachments < max_order_files_per_scan; ++i) {
        const long long uid = candidates[i];
        if (i % size_batch == 0) {
            const auto end = candidates.begin() + std::min(candidates.size(), i + size_batch);
            sizes = session.uid_sizes(std::vector<long long>(candidates.begin() + i, end));
        }
        auto size = sizes.find(uid);
        if (size == sizes.end()) continue;  // gone meanwhile
        FetchedMail f{uid, "", {}};
        int refused = 0;  // order attachments of a large mail left on the server
        if (size->second > static_cast<long long>(max_mail_bytes)) {
            std::optional<OrderMail> mail = read_large_mail(session, uid, lang, h, refused);
            if (!mail) continue;
            f.mail = std::move(*mail);
        } else {
            std::optional<std::string> bytes =
                session.uid_fetch_peek(uid, static_cast<std::size_t>(size->second));
            if (!bytes) continue;
            f.mail = read_order_mail(*bytes, lang);
        }
        take_mail(std::move(f), validity, refused, lang, h);
    }
    return h;
}

std::string diagnostics_text(std::size_t found, const Harvest& h, const std::string& lang) {
    std::vector<std::string> diagnostics{
        phrasebook::get_t("diag_found_emails", lang, {{"n", static_cast<long long>(found)}}),
        phrasebook::get_t("diag_attachments", lang, {{"n", static_cast<long long>(h.attachments)}}),
        phrasebook::get_t("diag_parsed", lang, {{"n", static_cast<long long>(h.parsed)}})};
    if (!h.errors.empty())
        diagnostics.push_back(phrasebook::get_t("diag_errors", lang, {{"errs", error_list(h.errors, lang)}}));
    std::string text;
    for (const auto& d : diagnostics) text += (text.empty() ? "" : " | ") + d;
    return text;
}

// The clinic an order is recorded under: the clinic whose address sent it, else the clinic the
// order names, else "N/A".
std::string order_clinic(const database::Stores& stores, const formats::json& order) {
    auto sender = order.find("sender_email");
    if (auto found = database::find_clinic_by_email(stores.main(), sender->get<std::string>())) return *found;
    if (auto c = order.find("clinic_name"); c != order.end() && json_truthy(*c))
        return c->is_string() ? c->get<std::string>() : c->dump();
    return "N/A";
}

struct Stored {
    int count = 0;
    std::vector<long long> done_uids;  // mails whose every order file is stored now
};

// The rows first, in one transaction; the mails are touched only once it has committed. The
// "already recorded" checks decide the inserts: they are read under the write lock, so that
// another workstation importing the same mails at once cannot store an order a second time.
Stored store_orders(const database::Stores& stores, const Harvest& h, const std::string& mailbox,
                    long long validity) {
    // The orders the block stored, by their mail key and content: they are stored together or not at
    // all, so the last one tells a block whose commit's outcome was unknown. A block that stored no
    // order wrote only the marks of orderless mails, which the next sync writes again.
    auto answered = std::make_shared<Stored>();
    auto last = std::make_shared<std::optional<std::pair<std::string, std::string>>>();
    return database::write_once<Stored>(
        stores.history(),
        [&](Connection& conn) {
            Stored stored;
            std::vector<long long> orderless = h.new_orderless;
            ensure_mail_table(conn);
            std::set<std::pair<std::string, std::string>> stored_now;  // (mail key, content hash)
            for (const FetchedMail& f : h.fetched) {
                for (const formats::json& order : f.mail.orders) {
                    const std::string form = stored_form(order);
                    const std::string hash = content_hash(form);
                    // The same content from the same mail (a re-delivery, or an earlier run whose
                    // expunge did not happen) is there already; a different order under a reused
                    // Message-ID is not.
                    if (!stored_now.insert({f.key, hash}).second ||
                        conn.execute("SELECT 1 FROM received_order_mail WHERE mail_key = ? AND content_hash "
                                     "= ? LIMIT 1",
                                     {f.key, hash})
                            .fetchone())
                        continue;
                    if (stored.count == 0 && store_pause()) store_pause()();
                    auto cur = conn.execute(
                        "INSERT INTO received_orders (order_num, date_received, doctor, clinic, patient, "
                        "status, "
                        "raw_json) VALUES (?, ?, ?, ?, ?, 'New', ?)",
                        {column_value(order, "order_num", std::nullopt), now_text("%Y-%m-%d %H:%M:%S"),
                         column_value(order, "doctor_name", std::string("N/A")), order_clinic(stores, order),
                         column_value(order, "patient_name", std::nullopt), form});
                    conn.execute(
                        "INSERT INTO received_order_mail (order_id, mail_key, message_id, uid, "
                        "uidvalidity, content_hash, mailbox) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {*cur.lastrowid(), f.key, f.mail.message_id, f.uid, validity, hash, mailbox});
                    *last = std::pair{f.key, hash};
                    ++stored.count;
                }
                if (f.keep)
                    orderless.push_back(f.uid);
                else
                    stored.done_uids.push_back(f.uid);
            }
            for (long long uid : orderless)
                conn.execute(
                    "INSERT OR IGNORE INTO received_order_orderless_mail (mailbox, uidvalidity, uid) "
                    "VALUES "
                    "(?, ?, ?)",
                    {mailbox, validity, uid});
            return *answered = stored;
        },
        [answered, last](Connection& conn) -> std::optional<Stored> {
            if (*last &&
                !conn.execute("SELECT 1 FROM received_order_mail WHERE mail_key = ? AND content_hash = ? "
                              "LIMIT 1",
                              {(*last)->first, (*last)->second})
                     .fetchone())
                return std::nullopt;
            return *answered;
        });  // the "already recorded" checks decide the inserts: the block holds the write lock
}

}  // namespace

ScanResult scan(const database::Stores& stores, const database::LabProfile& profile, const std::string& lang,
                const std::optional<Endpoint>& endpoint, std::chrono::seconds deadline) {
    ScanResult result;
    std::unique_lock<std::mutex> one_at_a_time = try_begin_sync();
    if (!one_at_a_time.owns_lock()) {
        result.busy = true;
        return result;
    }
    ImapCreds creds = imap_creds(profile);
    if (creds.email.empty() || creds.password.empty()) {
        result.message = t("err_sync_no_email", lang);
        return result;
    }
    Endpoint at;
    bool storing = false;  // the orders are being stored (else the store is only read)
    try {
        at = endpoint ? *endpoint : Endpoint{creds.host, std::stol(creds.port)};
        ImapSession session(at.host, at.port, 15, ImapSession::Clock::now() + deadline);
        session.login(creds.email, creds.password);
        const long long validity = session.select("INBOX");
        std::optional<std::vector<long long>> uids = session.uid_search(order_tag_search);
        if (!uids) {
            result.message = t("err_sync_server", lang);
            return result;
        }
        const std::string mailbox = mailbox_name(creds, at);
        const std::set<long long> orderless = known_orderless(stores, mailbox, validity, *uids);
        const Harvest harvest = read_inbox(session, *uids, orderless, validity, lang);
        const std::string diagnostics = diagnostics_text(uids->size(), harvest, lang);
        storing = true;
        const Stored stored = store_orders(stores, harvest, mailbox, validity);
        storing = false;
        if (!stored.done_uids.empty() && session.uid_store_deleted(stored.done_uids))
            session.uid_expunge(stored.done_uids);
        try {
            session.logout();
        } catch (const ImapError&) {
            // The orders are stored and their mails removed; a lost goodbye changes nothing.
        }
        result.ok = true;
        result.count = stored.count;
        result.diagnostics = diagnostics;
    } catch (const ImapError& e) {
        result = ScanResult{};
        result.message = failure_text(e, at, creds.email, lang, deadline);
    } catch (const database::PendingWrite<Stored>& unknown) {
        // Told as what it is, a change that may be stored, and asked after by the screen.
        result = ScanResult{};
        result.message = database::failure_reason(unknown, lang);
        result.stored_count = [find = unknown.finder()]() -> std::optional<int> {
            if (auto stored = find()) return stored->count;
            return std::nullopt;
        };
    } catch (const database::DatabaseError& e) {
        result = ScanResult{};
        result.message = "❌ " + t("error_prefix", lang) + " " + store_failure_text(e, lang, storing);
    } catch (const database::RemoteError& e) {
        result = ScanResult{};
        result.message = "❌ " + t("error_prefix", lang) + " " + store_failure_text(e, lang, storing);
    } catch (const std::exception& e) {
        result = ScanResult{};
        result.message = "❌ " + t("error_prefix", lang) + " " + e.what();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------

std::pair<bool, std::string> delete_order_mail(const database::Stores& stores,
                                               const database::LabProfile& profile, long long order_id,
                                               const std::string& lang,
                                               const std::optional<Endpoint>& endpoint) {
    ImapCreds creds = imap_creds(profile);
    if (creds.email.empty() || creds.password.empty()) return {false, t("err_mail_settings_missing", lang)};
    struct Origin {
        std::string message_id, mailbox;
        long long uid = 0, validity = 0;
        bool kept = false;  // the mail holds an order file the sync left in the inbox
    };
    std::optional<Origin> origin;
    try {
        Endpoint at = endpoint ? *endpoint : Endpoint{creds.host, std::stol(creds.port)};
        const std::string mailbox = mailbox_name(creds, at);
        database::read_keeping_layout(stores.history(), [&](Connection& conn) {
            ensure_mail_table(conn);
            if (auto r =
                    conn.execute(
                            "SELECT m.message_id, m.uid, m.uidvalidity, m.mailbox, EXISTS (SELECT 1 FROM "
                            "received_order_orderless_mail k WHERE k.mailbox = ? AND k.uidvalidity = "
                            "m.uidvalidity AND k.uid = m.uid) FROM received_order_mail m WHERE "
                            "m.order_id = ?",
                            {mailbox, order_id})
                        .fetchone())
                origin = Origin{r->at(0).text_or(""), r->at(3).text_or(""), r->at(1).int_or(0),
                                r->at(2).int_or(0), r->at(4).int_or(0) != 0};
            return std::monostate{};
        });
        // Only the very mail the order was read from, in the mailbox it was read from; another mail
        // under the same Message-ID, never imported, is not the order's. A mail that still holds an
        // order file too large to import stays with it.
        if (origin && origin->kept) return {false, t("orders_deleted_mail_kept", lang)};
        if (!origin || origin->uid <= 0 || (!origin->mailbox.empty() && origin->mailbox != mailbox))
            return {false, t("orders_deleted_db_only", lang)};
        ImapSession session(at.host, at.port, 15, ImapSession::Clock::now() + default_scan_deadline);
        session.login(creds.email, creds.password);
        const long long validity = session.select("INBOX");
        std::optional<std::vector<long long>> uids;
        if (origin->validity == validity) {
            std::string criteria = "UID " + std::to_string(origin->uid) + " " + order_tag_search;
            if (!origin->message_id.empty())
                criteria += " HEADER Message-ID " + imap_quote("<" + origin->message_id + ">");
            uids = session.uid_search(criteria);
        }
        if (!uids || uids->empty()) {
            session.logout();
            return {false, t("orders_deleted_db_only", lang)};
        }
        if (!session.uid_store_deleted(*uids) || !session.uid_expunge(*uids))
            throw ImapError("imap_mail_not_removed", {}, {});
        session.logout();
        return {true, t("orders_deleted_db_email", lang)};
    } catch (const ImapError& e) {
        return {false,
                t("err_mail_prefix", lang) + ": " + e.told(lang) + ". " + t("orders_deleted_db_only", lang)};
    } catch (const database::DatabaseError& e) {
        return {false, origin_failure_text(e, lang) + ". " + t("orders_deleted_db_only", lang)};
    } catch (const database::RemoteError& e) {
        return {false, origin_failure_text(e, lang) + ". " + t("orders_deleted_db_only", lang)};
    } catch (const std::exception& e) {
        return {false,
                t("err_mail_prefix", lang) + ": " + e.what() + ". " + t("orders_deleted_db_only", lang)};
    }
}

void delete_order_row(const database::Stores& stores, long long order_id) {
    database::write_once<void>(
        stores.history(),
        [&](Connection& conn) {
            ensure_mail_table(conn);
            conn.execute("DELETE FROM received_orders WHERE id = ?", {order_id});
            conn.execute("DELETE FROM received_order_mail WHERE order_id = ?", {order_id});
        },
        [order_id](Connection& conn) -> std::optional<std::monostate> {
            if (conn.execute("SELECT 1 FROM received_orders WHERE id = ?", {order_id}).fetchone())
                return std::nullopt;
            return std::monostate{};
        });
}

// ---------------------------------------------------------------------------------------------

std::string month_pattern(int year, int month) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%02d-%%", year, month);
    return buf;
}

namespace {

// The list's columns. The searched ones are read in the store's own text form, so that a number
// stored as a number is shown as the search sees it (both modes).
const char* const list_select =
    "SELECT id, CAST(order_num AS TEXT), date_received, CAST(doctor AS TEXT), CAST(clinic AS TEXT), "
    "CAST(patient AS TEXT), status FROM received_orders";
// Newest first; orders received at the same time by id, newest first, so that pages never overlap.
const char* const list_order = " ORDER BY date_received DESC, id DESC";

std::string value_text(Value&& v) {
    if (v.is_text()) return std::get<std::string>(std::move(v).release());
    return formats::stored_text(v.variant());
}

OrderRow list_row(database::Row&& r) {
    std::vector<Value> v = std::move(r).release_values();
    OrderRow row;
    row.id = v[0].int_or(0);
    row.order_num = value_text(std::move(v[1]));
    row.date_received = value_text(std::move(v[2]));
    row.doctor = value_text(std::move(v[3]));
    row.clinic = value_text(std::move(v[4]));
    row.patient = value_text(std::move(v[5]));
    row.status = value_text(std::move(v[6]));
    return row;
}

// The period's condition ("" for all time), its values added to `params`. A month is the texts that
// begin with its month_pattern's prefix ("2025-03-"), which is a range of the date index: from the
// prefix up to the prefix with its last '-' made '.', the next character. It keeps exactly the
// texts, numbers and NULLs that `date_received LIKE month_pattern` keeps (the prefix has no letter
// for LIKE to fold), without reading the index outside the month.
std::string period_condition(const Period& period, database::Params& params) {
    if (period.all_time) return "";
    std::string from = month_pattern(period.year, period.month);
    from.pop_back();  // the '%'
    std::string until = from;
    until.back() = '.';
    params.emplace_back(std::move(from));
    params.emplace_back(std::move(until));
    return "date_received >= ? AND date_received < ?";
}

// What a search looks for: its text in full Unicode lower case, trimmed ("" for a blank search).
std::string search_needle(const std::string& search) { return formats::trim(formats::lower(search)); }

// The search's condition ("" for a blank search): the rule of filter_orders, in SQL. lower() is the
// full Unicode lower case on every connection (local and the server's), and instr() keeps '%' and
// '_' literal.
std::string search_condition(const std::string& search, database::Params& params) {
    const std::string needle = search_needle(search);
    if (needle.empty()) return "";
    std::string condition;
    for (const char* column : {"order_num", "doctor", "clinic", "patient"}) {
        condition += std::string(condition.empty() ? "(" : " OR ") + "instr(lower(" + column + "), ?) > 0";
        params.emplace_back(needle);
    }
    return condition + ")";
}

std::string where(const std::vector<std::string>& conditions) {
    std::string out;
    for (const std::string& c : conditions)
        if (!c.empty()) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
}

}  // namespace

std::vector<OrderRow> load_orders(const database::Stores& stores, const Period& period) {
    std::vector<OrderRow> rows;
    database::read_block(stores.history(), [&](Connection& conn) {
        database::Params params;
        const std::string sql = list_select + where({period_condition(period, params)}) + list_order;
        // Each row is moved into its order as it is read: a month may hold thousands.
        conn.cursor().execute_each(sql, params,
                                   [&](database::Row&& r) { rows.push_back(list_row(std::move(r))); });
    });
    return rows;
}

OrderPage load_order_page(const database::Stores& stores, const Period& period, const std::string& search,
                          int page, int page_size) {
    page_size = std::max(page_size, 1);
    OrderPage out;
    database::read_block(stores.history(), [&](Connection& conn) {
        database::Params in_period, matching;
        const std::string period_where = where({period_condition(period, in_period)});
        const std::string matching_where =
            where({period_condition(period, matching), search_condition(search, matching)});
        // The pager's count and whether the period holds any order at all, from the index alone
        // where there is no search.
        database::Params count_params = matching;
        count_params.insert(count_params.end(), in_period.begin(), in_period.end());
        auto counts = conn.execute("SELECT (SELECT count(*) FROM received_orders" + matching_where +
                                       "), EXISTS (SELECT 1 FROM received_orders" + period_where + ")",
                                   count_params)
                          .fetchone();
        out.total = counts ? counts->at(0).int_or(0) : 0;
        out.period_empty = !counts || counts->at(1).int_or(0) == 0;
        const int pages = formats::page_count(static_cast<std::size_t>(out.total), page_size);
        out.page = std::clamp(page, 1, pages);
        if (out.total == 0) return;
        database::Params page_params = matching;
        page_params.emplace_back(static_cast<long long>(page_size));
        page_params.emplace_back(static_cast<long long>(out.page - 1) * page_size);
        conn.cursor().execute_each(list_select + matching_where + list_order + " LIMIT ? OFFSET ?",
                                   page_params,
                                   [&](database::Row&& r) { out.rows.push_back(list_row(std::move(r))); });
    });
    return out;
}

std::optional<std::string> load_order_json(const database::Stores& stores, long long id) {
    return database::read_block(stores.history(), [&](Connection& conn) {
        auto row = conn.execute("SELECT raw_json FROM received_orders WHERE id = ?", {id}).fetchone();
        if (!row) return std::optional<std::string>();
        return std::optional<std::string>(row->at(0).text_or(""));
    });
}

std::optional<OrderToProcess> load_order_to_process(const database::Stores& stores, long long id) {
    return database::read_block(stores.history(), [&](Connection& conn) {
        auto row = conn.execute("SELECT raw_json, status FROM received_orders WHERE id = ?", {id}).fetchone();
        if (!row) return std::optional<OrderToProcess>();
        return std::optional<OrderToProcess>(
            OrderToProcess{row->at(0).text_or(""), value_text(Value(row->at(1)))});
    });
}

std::vector<OrderRow> filter_orders(const std::vector<OrderRow>& rows, const std::string& search) {
    const std::string needle = search_needle(search);
    if (needle.empty()) return rows;
    std::vector<OrderRow> out;
    for (const OrderRow& r : rows) {
        for (const std::string* field : {&r.order_num, &r.doctor, &r.clinic, &r.patient}) {
            if (formats::lower(*field).find(needle) != std::string::npos) {
                out.push_back(r);
                break;
            }
        }
    }
    return out;
}

std::string format_date_display(const std::string& value) {
    if (value.empty()) return "";
    const std::string trimmed = formats::trim(value);
    for (const char* pattern : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"})
        if (auto dt = formats::parse_date(trimmed, pattern))
            return formats::format_date(*dt, "%d %m %Y %H:%M");
    if (auto dt = formats::parse_date(trimmed, "%Y-%m-%d")) return formats::format_date(*dt, "%d %m %Y");
    return value;
}

// ---------------------------------------------------------------------------------------------

formats::json price_list(const database::Stores& stores, const database::LabProfile& p,
                         const std::string& clinic_name) {
    database::ClinicData data = database::read_clinic_full_data(stores.main(), clinic_name, p.currency);
    formats::json catalog = formats::json::object();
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

std::string price_list_file_name(const std::string& clinic_name) {
    std::string name = clinic_name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return "pricelist_" + name + ".qvpl";
}

std::pair<bool, std::string> send_price_list(const database::Stores& stores, const database::LabProfile& p,
                                             const std::string& clinic_name, const std::string& dest_email,
                                             const std::string& lang) {
    try {
        if (p.email.empty() || p.password.empty()) return {false, t("err_email_creds_not_set", lang)};
        formats::json file = price_list(stores, p, clinic_name);
        mailer::detail::Letter letter;
        letter.from = p.email;
        letter.to = dest_email;
        letter.subject = phrasebook::get_t("pricelist_email_subject", lang, {{"lab", p.name}});
        letter.body = phrasebook::get_t("pricelist_email_body", lang, {{"lab", p.name}});
        letter.attachment_name = price_list_file_name(clinic_name);
        letter.attachment = formats::json_indented(file);
        mailer::ConnectionSettings settings{p.smtp_server, p.smtp_port, p.smtp_use_ssl};
        mailer::detail::Outcome out = mailer::detail::deliver(settings, p.password, letter);
        if (out.failure != mailer::detail::Failure::none)
            return {false, phrasebook::get_t("pricelist_send_error", lang,
                                             {{"ex", mailer::failure_message(out, lang)}})};
        return {true, phrasebook::get_t("pricelist_sent_success", lang, {{"email", dest_email}})};
    } catch (const std::exception& e) {
        // The price list could not be read (the mail's failures are told above): a read's words in the
        // window's language, the library's only as a detail.
        return {false, phrasebook::get_t("pricelist_send_error", lang,
                                         {{"ex", database::failure_reason(e, lang, database::Road::read)}})};
    }
}

}  // namespace orderinbox
