// The received-orders core: the order file and mail reading (tables of cases), the small rules, and
// the mailbox work against a real dovecot on 127.0.0.1 with a real history store, in local mode and
// in client mode against the network server.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "casestore/casestore.h"
#include "config/config.h"
#include "config/settings_files.h"
#include "database/queries.h"
#include "mailserver/mailserver.h"
#include "orderinbox/core/imap_session.h"
#include "orderinbox/core/inbox_core.h"
#include "orderinbox/core/order_mail.h"
#include "phrasebook/phrasebook.h"
#include "process_helpers.h"
#include "store_env/store_env.h"
#include "testkit/locale.h"
#include "testkit/memory.h"
#include "testkit/testkit.h"

namespace {

using namespace orderinbox;
using casestore_test::Mode;
using casestore_test::Sql;
using casestore_test::StoreEnv;

using mailserver::base64;

struct Attachment {
    std::string name;  // as written in the header (may hold encoded words)
    std::string body;
};

std::string order_mail(const std::string& subject, const std::vector<Attachment>& files,
                       const std::string& message_id,
                       const std::string& from = "Dr Ivanenko <doc@clinic.ua>") {
    std::string m = "From: " + from + "\r\nTo: lab@example.com\r\nSubject: " + subject + "\r\n";
    if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\r\n";
    m += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    m += "--b1\r\nContent-Type: text/plain\r\n\r\nOrder attached.\r\n";
    for (const auto& f : files)
        m += "--b1\r\nContent-Type: application/json; name=\"" + f.name +
             "\"\r\nContent-Disposition: attachment; filename=\"" + f.name +
             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(f.body) + "\r\n";
    return m + "--b1--\r\n";
}

std::string order_json(int n, const std::string& patient = "Patient") {
    return "{\"order_num\": \"ORD-" + std::to_string(n) + "\", \"patient_name\": \"" + patient + " " +
           std::to_string(n) + "\", \"doctor_name\": \"Dr Ivanenko\", \"items\": []}";
}

// Resident and peak memory of this process in KiB (/proc/self/status); the peak is reset by
// writing 5 to /proc/self/clear_refs, so that it measures one step.
long long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
    return -1;
}
long long rss_kb() { return status_kb("VmRSS"); }
long long peak_rss_kb() { return status_kb("VmHWM"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// ---------------------------------------------------------------------------------------------
// The order file

// The entries are in the window's language: Ukrainian, and English for an English window.
TEST(OrderFile, AcceptsOrRefusesWithTheEntryText) {
    struct Case {
        std::string bytes;
        bool accepted;
        std::string error;  // exact entry, or its start when it ends in "*"
        std::string lang = "en";
    };
    const Case cases[] = {
        {"", false, ": порожній payload", "uk"},
        {"", false, ": empty payload"},
        {"{\"order_num\": \"1\"}", false, ": відсутні поля order_num/patient_name", "uk"},
        {"{\"order_num\": \"1\"}", false, ": missing fields order_num/patient_name"},
        {"[1, 2]", false, ": missing fields order_num/patient_name"},
        {"42", false, ": the order file holds no JSON object"},
        {"42", false, ": файл направлення не містить об'єкта JSON", "uk"},
        {"{\"order_num\": [], \"patient_name\": \"P\"}", false, ": \"order_num\" не є ні текстом, ні числом",
         "uk"},
        {"42", false, ": *"},
        {"\xEF\xBB\xBF{\"order_num\": \"1\", \"patient_name\": \"P\"}", false, ": *"},
        {"{\"order_num\": \"\xFF\", \"patient_name\": \"P\"}", false, ": *"},
        {"{\"order_num\": ", false, ": *"},
        {"{\"order_num\": null, \"patient_name\": \"P\"}", true, ""},
        {"{\"order_num\": \"\", \"patient_name\": \"P\"}", true, ""},
        {"{\"order_num\": 17, \"patient_name\": \"P\"}", true, ""},
        // Type checks before anything is stored: a row member may not be an object or an array.
        {"{\"order_num\": {\"a\": 1}, \"patient_name\": \"P\"}", false, ": \"order_num\" is neither*"},
        {"{\"order_num\": \"1\", \"patient_name\": [\"P\"]}", false, ": \"patient_name\" is neither*"},
        {"{\"order_num\": \"1\", \"patient_name\": \"P\", \"doctor_name\": {}}", false,
         ": \"doctor_name\" is neither*"},
        {"{\"order_num\": \"1\", \"patient_name\": \"P\", \"clinic_name\": []}", false,
         ": \"clinic_name\" is neither*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        OrderFileReading r = read_order_file(c.bytes, "doc@clinic.ua", c.lang);
        EXPECT_EQ(r.order.has_value(), c.accepted);
        if (!c.error.empty() && c.error.back() == '*')
            EXPECT_EQ(r.error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << r.error;
        else
            EXPECT_EQ(r.error, c.error);
    }
}

TEST(OrderFile, SenderIsReplacedInPlaceOrAppendedAndTheStoredFormEscapes) {
    auto in_place = read_order_file(
        "{\"sender_email\": \"fake@x\", \"order_num\": \"1\", \"patient_name\": \"Олена\", \"x\": 1}",
        "doc@clinic.ua");
    ASSERT_TRUE(in_place.order);
    EXPECT_EQ(stored_form(*in_place.order),
              "{\"sender_email\": \"doc@clinic.ua\", \"order_num\": \"1\", \"patient_name\": "
              "\"\\u041e\\u043b\\u0435\\u043d\\u0430\", \"x\": 1}");
    auto appended = read_order_file("{\"order_num\": \"1\", \"patient_name\": \"P\"}", "");
    ASSERT_TRUE(appended.order);
    EXPECT_EQ(stored_form(*appended.order),
              "{\"order_num\": \"1\", \"patient_name\": \"P\", \"sender_email\": \"\"}");
}

// ---------------------------------------------------------------------------------------------
// The order mail

TEST(OrderMailReading, OnlyExactExtensionsAreReadAndNamesAreDecoded) {
    const std::string good = order_json(1);
    OrderMail m = read_order_mail(order_mail("QV-ORDER 1",
                                             {{"a.qvorder", good},
                                              {"b.QVORDER", good},
                                              {"c.Json", good},
                                              {"d.json", "{\"order_num\": 1}"},
                                              {"=?UTF-8?B?" + base64("замовлення.json") + "?=", "{}"},
                                              {"notes.txt", good}},
                                             "m1@clinic.ua"));
    ASSERT_TRUE(m.readable);
    EXPECT_EQ(m.from, "doc@clinic.ua");
    EXPECT_EQ(m.message_id, "m1@clinic.ua");
    EXPECT_EQ(m.attachments, 3);
    ASSERT_EQ(m.orders.size(), 1u);
    EXPECT_EQ(m.orders[0]["sender_email"], "doc@clinic.ua");
    EXPECT_EQ(m.errors, (std::vector<std::string>{"d.json: відсутні поля order_num/patient_name",
                                                  "замовлення.json: відсутні поля order_num/patient_name"}));
}

TEST(OrderMailReading, CapsNestingAndAttachmentSize) {
    std::string deep = "From: a@b.c\r\nSubject: QV-ORDER\r\nMIME-Version: 1.0\r\n";
    for (int i = 0; i <= max_mime_depth + 1; ++i)
        deep += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" +
                std::to_string(i) + "\r\n";
    deep += "Content-Type: application/json; name=\"a.json\"\r\n\r\n" + order_json(1) + "\r\n";
    OrderMail nested = read_order_mail(deep, "en");
    EXPECT_FALSE(nested.readable);
    EXPECT_TRUE(nested.orders.empty());
    EXPECT_EQ(nested.errors, (std::vector<std::string>{"the message is nested too deeply"}));
    EXPECT_EQ(read_order_mail(deep, "uk").errors, (std::vector<std::string>{"лист вкладений надто глибоко"}));

    std::string big = "{\"order_num\": \"1\", \"patient_name\": \"P\", \"pad\": \"" +
                      std::string(max_attachment_bytes, 'x') + "\"}";
    OrderMail large = read_order_mail(order_mail("QV-ORDER", {{"big.json", big}}, "m2@x"), "en");
    EXPECT_TRUE(large.orders.empty());
    EXPECT_EQ(large.size_refused, 1);
    ASSERT_EQ(large.errors.size(), 1u);
    EXPECT_EQ(large.errors[0], "big.json: the attachment is larger than 5 MB");
}

// Order files of many tiny values, each within the size limit, would take many times their size once
// read: beyond the values one mail may keep, a file is refused as a file too large is, before it is
// read, and reading the mail takes a small multiple of its size.
TEST(OrderMailReading, OrderFilesOfManyTinyValuesAreRefusedBeforeTheyAreRead) {
    const std::string head = R"({"order_num": "1", "patient_name": "P", "items": )";
    auto many = [](std::size_t bytes, const std::string& value) {
        std::string out = "[";
        while (out.size() + value.size() + 2 < bytes) out += value + ",";
        return out + value + "]";
    };
    const std::string empty_objects = head + many(max_attachment_bytes - 100, "{}") + "}";
    const std::string zeros = many(max_attachment_bytes - 100, "0");
    const std::string members = [&] {
        std::string out = head + "{";
        for (int i = 0; out.size() < max_attachment_bytes - 100; ++i)
            out += "\"" + std::to_string(i) + "\":0,";
        return out + "\"end\":0}}";
    }();
    const std::string half = head + many(60'000, "0") + "}";  // some 30 000 values
    const std::string refused = ": the mail's order files hold more than 50000 values";
    struct Case {
        const char* what;
        std::vector<Attachment> files;
        std::vector<std::string> errors;
        std::size_t orders;
    };
    const Case cases[] = {
        {"empty objects", {{"objects.json", empty_objects}}, {"objects.json" + refused}, 0},
        {"numbers", {{"zeros.json", zeros}}, {"zeros.json" + refused}, 0},
        {"members", {{"members.json", members}}, {"members.json" + refused}, 0},
        {"two files that fit alone", {{"a.json", half}, {"b.json", half}}, {"b.json" + refused}, 1},
        {"an order", {{"o.json", order_json(1)}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mail = order_mail("QV-ORDER", c.files, "m@x");
        const long long idle = rss_kb();
        reset_peak_rss();
        const OrderMail read = read_order_mail(mail, "en");
        const long long peak = peak_rss_kb();
        EXPECT_EQ(read.orders.size(), c.orders);
        EXPECT_EQ(read.errors, c.errors);
        EXPECT_EQ(read.size_refused, static_cast<int>(c.errors.size()));
        if (!testkit::sanitized) {  // a sanitizer holds back the freed blocks
            EXPECT_LT(peak - idle, 24 * 1024) << "peak RSS above idle, KiB";
        }
    }
    EXPECT_EQ(
        read_order_mail(order_mail("QV-ORDER", {{"zeros.json", zeros}}, "m@x"), "uk").errors,
        (std::vector<std::string>{"zeros.json: файли направлень у листі разом містять понад 50000 значень"}));
}

// Which parts of a large mail are fetched, from its IMAP structure.
TEST(OrderMailReading, LargeMailsArePlannedPartByPart) {
    const std::string text = R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1 NIL NIL NIL NIL))";
    auto attachment = [](const std::string& name, long long size,
                         const std::string& disposition_name = "filename", bool type_name = true) {
        return "(\"application\" \"octet-stream\" " + (type_name ? "(\"name\" \"" + name + "\")" : "NIL") +
               " NIL NIL \"base64\" " + std::to_string(size) + " NIL (\"attachment\" (\"" + disposition_name +
               "\" \"" + name + "\")) NIL NIL)";
    };
    const std::string video = attachment("scan.mp4", 200 << 20);
    struct Case {
        const char* name;
        std::string structure;
        bool usable;
        std::vector<std::string> sections;
        int refused;
        std::vector<std::string> headers = {};  // where they differ from "<section>.MIME"
    };
    const Case cases[] = {
        {"order beside a video",
         "(" + text + video + attachment("o.qvorder", 900) + " \"mixed\")",
         true,
         {"3"},
         0},
        {"nested multipart",
         "(" + text + "(" + attachment("a.json", 10) + video + " \"mixed\")" + attachment("b.json", 10) +
             " \"mixed\")",
         true,
         {"2.1", "3"},
         0},
        {"encoded name",
         "(" + text + attachment("=?UTF-8?B?0LcuanNvbg==?=", 10) + " \"mixed\")",
         true,
         {"2"},
         0},
        {"name split by RFC 2231",
         "(" + text + attachment("o.qv", 10, "filename*0") + " \"mixed\")",
         true,
         {"2"},
         0},
        // Its names are read without case in ASCII alone: under tr_TR the C library upper-cases
        // "filename" to "FiLENAME".
        {"named in its disposition alone",
         "(" + text + attachment("o.qvorder", 10, "filename", false) + " \"mixed\")",
         true,
         {"2"},
         0},
        {"letter case counts", "(" + text + attachment("o.JSON", 10) + " \"mixed\")", true, {}, 0},
        {"order file too large", "(" + text + attachment("big.json", 9 << 20) + " \"mixed\")", true, {}, 1},
        {"order files over the budget",
         "(" + attachment("a.json", 5 << 20) + attachment("b.json", 5 << 20) + " \"mixed\")",
         true,
         {"1"},
         1},
        {"attached mail",
         "(" + text + "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 99 NIL " + text +
             " 3 NIL NIL NIL NIL) \"mixed\")",
         true,
         {},
         0},
        {"order file inside an attached mail",
         "(" + text + video + "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 99 NIL (" + text +
             attachment("o.qvorder", 900) + " \"mixed\") 3 NIL NIL NIL NIL) \"mixed\")",
         true,
         {"3.2"},
         0,
         {"3.2.MIME"}},
        {"attached mail that is an order file",
         "(" + text + "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 99 NIL " + attachment("o.json", 900) +
             " 3 NIL NIL NIL NIL) \"mixed\")",
         true,
         {"2.1"},
         0,
         {"2.HEADER"}},
        {"attached mail without its structure",
         "(" + text + "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 99 NIL) \"mixed\")",
         false,
         {},
         0},
        {"one part only", text, false, {}, 0},
        {"cut short", "(" + text + attachment("o.json", 10), false, {}, 0},
        {"nested too deep", std::string(100, '(') + text + std::string(100, ')'), false, {}, 0},
    };
    for (const char* locale_name : testkit::machine_text_locales) {
        SCOPED_TRACE(locale_name);
        testkit::ScopedLocale locale(locale_name);
        ASSERT_TRUE(locale.made()) << locale.why_not();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            OrderPartsPlan plan = plan_order_parts(c.structure);
            EXPECT_EQ(plan.usable, c.usable);
            EXPECT_EQ(plan.sections, c.sections);
            std::vector<std::string> headers = c.headers;
            if (headers.empty())
                for (const std::string& section : c.sections) headers.push_back(section + ".MIME");
            EXPECT_EQ(plan.headers, headers);
            EXPECT_EQ(plan.refused, c.refused);
            EXPECT_EQ(plan.errors.size(), static_cast<std::size_t>(c.refused));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Small rules

TEST(InboxRules, ImapHostDateTextAndPaging) {
    const std::pair<const char*, const char*> hosts[] = {{"smtp.gmail.com", "imap.gmail.com"},
                                                         {"mail.smtpx.com", "mail.imapx.com"},
                                                         {"SMTP.gmail.com", "SMTP.gmail.com"},
                                                         {"mx.example.com", "mx.example.com"}};
    for (auto [in, out] : hosts) EXPECT_EQ(imap_host_for(in), out);
    const std::pair<const char*, const char*> dates[] = {{"2025-03-07 14:05:09", "07 03 2025 14:05"},
                                                         {"2025-03-07 14:05", "07 03 2025 14:05"},
                                                         {" 2025-03-07 ", "07 03 2025"},
                                                         {"", ""},
                                                         {"07.03.2025", "07.03.2025"}};
    for (auto [in, out] : dates) EXPECT_EQ(format_date_display(in), out) << in;
    EXPECT_EQ(month_pattern(2025, 3), "2025-03-%");
    EXPECT_EQ(page_count(0), 1);
    EXPECT_EQ(page_count(20), 1);
    EXPECT_EQ(page_count(21), 2);
    EXPECT_EQ(page_count(41), 3);
    EXPECT_EQ(last_sync_text("2025-03-05 14:07:09", "en"), "Last sync: 05.03.2025 - 14:07");
    EXPECT_EQ(last_sync_text("05.03.2025 - 14:07", "en"), "Last sync: 05.03.2025 - 14:07");
    EXPECT_EQ(last_sync_text("", "en"), "Last sync: Never");
    EXPECT_EQ(last_sync_text("soon", "en"), "Last sync: soon");
}

// A process whose first network use is the mailbox (local mode, nothing else connected yet) sets
// its network libraries up as every other road does: their TLS library is still standing after the
// exit handlers ran, so a worker thread still ending then never finds it torn down under it.
TEST(InboxRules, TheMailboxAsTheFirstNetworkUseLeavesTheTlsLibraryStandingAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered first, so run after every handler the mailbox's first use registers.
            std::atexit([] {
                if (OPENSSL_init_crypto(0, nullptr) != 1) std::_Exit(3);
            });
            try {
                ImapSession session("127.0.0.1", testkit::free_port(), 5);
            } catch (const ImapError&) {
                // Nothing listens there: only the set-up on the way matters.
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(InboxRules, SearchIsFullUnicodeCaseAndSkipsDateStatusAndJson) {
    std::vector<OrderRow> rows = {
        {1, "ORD-7", "2025-03-01", "Д-р Петренко", "Усмішка", "Олена", "New", "{\"x\":\"zz\"}"},
        {2, "ORD-8", "2025-03-02", "Dr Smith", "Smile", "Anna", "New", "{}"}};
    auto ids = [&](const std::string& q) {
        std::vector<long long> out;
        for (const auto& r : filter_orders(rows, q)) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids("ОЛЕНА "), (std::vector<long long>{1}));
    EXPECT_EQ(ids("усміш"), (std::vector<long long>{1}));
    EXPECT_EQ(ids("  "), (std::vector<long long>{1, 2}));
    EXPECT_EQ(ids("ord-8"), (std::vector<long long>{2}));
    EXPECT_EQ(ids("new"), (std::vector<long long>{}));
    EXPECT_EQ(ids("zz"), (std::vector<long long>{}));
}

// ---------------------------------------------------------------------------------------------
// The store and the mailbox

class Inbox : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
        setenv("QUORVEL_CA_FILE", imap.ca_file().c_str(), 1);
        set_profile("lab@example.com", "secret", "smtp.localhost");
    }
    void TearDown() override { unsetenv("QUORVEL_CA_FILE"); }
    // The laboratory's mail account: the profile the screen passes in, and the same in the stored
    // profile, which another workstation's process reads.
    void set_profile(const std::string& email, const std::string& password, const std::string& smtp) {
        profile_.email = email;
        profile_.password = password;
        profile_.smtp_server = smtp;
        profile_.language = "en";
        Sql(env.main_path())
            .exec(
                "DELETE FROM My_Info; INSERT INTO My_Info (\"My Email\", \"My Password\", smtp_server, "
                "language) "
                "VALUES ('" +
                email + "', '" + password + "', '" + smtp + "', 'en')");
    }
    std::vector<std::vector<database::Value>> rows(const std::string& sql) {
        std::vector<std::vector<database::Value>> out;
        for (auto& r : Sql(env.history_path()).rows(sql)) out.push_back(r);
        return out;
    }
    Endpoint at() const { return {"localhost", imap.port()}; }
    StoreEnv env{GetParam()};
    mailserver::ImapServer imap{"lab@example.com", "secret"};
    database::LabProfile profile_;
};

TEST_P(Inbox, FortyFiveMailsTheThirtyNewestAreStoredAndExpungedTheRestStayUnseen) {
    std::vector<std::string> mails;
    for (int i = 1; i <= 45; ++i)
        mails.push_back(order_mail("QV-ORDER " + std::to_string(i), {{"o.qvorder", order_json(i)}},
                                   "m" + std::to_string(i) + "@clinic.ua"));
    mails.push_back(order_mail("Hello", {{"o.qvorder", order_json(99)}}, "other@clinic.ua"));
    imap.append(mails);
    ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 30);
    EXPECT_EQ(r.diagnostics, "emails found: 45 | .qvorder attachments: 30 | parsed: 30");
    auto left = imap.inbox();
    ASSERT_EQ(left.size(), 16u);
    for (const auto& m : left) {
        EXPECT_TRUE(std::find(m.flags.begin(), m.flags.end(), "\\Seen") == m.flags.end()) << m.subject;
        EXPECT_TRUE(std::find(m.flags.begin(), m.flags.end(), "\\Deleted") == m.flags.end()) << m.subject;
    }
    EXPECT_EQ(left.front().subject, "QV-ORDER 1");
    EXPECT_EQ(left[14].subject, "QV-ORDER 15");
    EXPECT_EQ(left.back().subject, "Hello");
    auto stored = rows("SELECT order_num, patient, doctor, clinic, status FROM received_orders ORDER BY id");
    ASSERT_EQ(stored.size(), 30u);
    EXPECT_EQ(stored.front(),
              (std::vector<database::Value>{"ORD-45", "Patient 45", "Dr Ivanenko", "N/A", "New"}));
    EXPECT_EQ(stored.back()[0], database::Value("ORD-16"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM received_order_mail")[0][0], database::Value(30));
}

// A sync tells the store's read and its write apart, each in its own sentence: orders the store
// refuses are told not stored, a read of what the letters gave before that fails is told not read
// (nothing was to be stored then); neither in the other's words.
TEST_P(Inbox, AStoreFailureOfTheSyncIsToldAsTheReadOrTheWriteItWas) {
    imap.append({order_mail("QV-ORDER 1", {{"o.qvorder", order_json(1)}}, "m1@clinic.ua")});
    const auto sentence = [](const char* key) {
        const std::string text = phrasebook::get_t(key, "en");
        return text.substr(0, text.find('{'));
    };
    Sql(env.history_path())
        .exec(
            "CREATE TRIGGER refuse_orders BEFORE INSERT ON received_orders BEGIN "
            "SELECT RAISE(ABORT, 'refused by the test'); END");
    ScanResult refused = scan(database::Stores::from_config(), profile_, "en", at());
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find(sentence("orders_store_failed")), std::string::npos) << refused.message;
    EXPECT_EQ(refused.message.find(sentence("orders_read_failed")), std::string::npos) << refused.message;
    EXPECT_EQ(imap.inbox().size(), 1u);  // the mail stays for the next sync

    // What the mailbox's letters gave before cannot be read: its table stands as something else.
    Sql(env.history_path())
        .exec(
            "DROP TRIGGER refuse_orders; DROP TABLE received_order_orderless_mail; "
            "CREATE VIEW received_order_orderless_mail AS SELECT 'x' AS mailbox, 0 AS uidvalidity, 0 AS uid");
    ScanResult unread = scan(database::Stores::from_config(), profile_, "en", at());
    EXPECT_FALSE(unread.ok);
    EXPECT_NE(unread.message.find(sentence("orders_read_failed")), std::string::npos) << unread.message;
    EXPECT_EQ(unread.message.find(sentence("orders_store_failed")), std::string::npos) << unread.message;
    EXPECT_EQ(imap.inbox().size(), 1u);
}

TEST_P(Inbox, EmptyMailboxAndDiagnosticsWithABrokenMailAndIgnoredNames) {
    ScanResult empty = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(empty.ok) << empty.message;
    EXPECT_EQ(empty.diagnostics, "emails found: 0 | .qvorder attachments: 0 | parsed: 0");

    imap.append(
        {order_mail("QV-ORDER a", {{"a.qvorder", order_json(1)}, {"b.json", "{\"order_num\": \"2\"}"}},
                    "a@clinic.ua"),
         order_mail("QV-ORDER upper", {{"c.QVORDER", order_json(3)}}, "c@clinic.ua"),
         // Not base64 at all: the attachment gives an error entry, the scan goes on.
         std::string(
             "From: x@y\r\nSubject: QV-ORDER broken\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
             "boundary=\"q\"\r\n\r\n--q\r\nContent-Type: application/json; name=\"e.json\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n!!!not base64!!!\r\n--q--\r\n"),
         order_mail("QV-ORDER good", {{"f.json", order_json(5, "Олена")}}, "f@clinic.ua")});
    ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.diagnostics.substr(0, r.diagnostics.find(" | errors: ")),
              "emails found: 4 | .qvorder attachments: 4 | parsed: 2");
    EXPECT_NE(r.diagnostics.find("errors: "), std::string::npos);
    EXPECT_NE(r.diagnostics.find("b.json: missing fields order_num/patient_name"), std::string::npos)
        << r.diagnostics;
    EXPECT_NE(r.diagnostics.find("e.json: "), std::string::npos);
    auto stored = rows("SELECT patient, raw_json FROM received_orders ORDER BY id");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0][0], database::Value("Олена 5"));
    EXPECT_NE(stored[0][1].as_text().find("\\u041e\\u043b"), std::string::npos);
    // The mails that gave an order are gone; the ".QVORDER" one and the broken one stay unread.
    std::vector<std::string> left;
    for (const auto& m : imap.inbox()) left.push_back(m.subject);
    EXPECT_EQ(left, (std::vector<std::string>{"QV-ORDER upper", "QV-ORDER broken"}));
}

TEST_P(Inbox, AMailAlreadyImportedIsNeverImportedTwice) {
    imap.append({order_mail("QV-ORDER 1", {{"a.qvorder", order_json(1)}}, "same@clinic.ua")});
    // An earlier version's run stored this mail's order but never got to expunge it (its record
    // has no content hash yet: the order's stored form stands in for it).
    const std::string form = stored_form(*read_order_file(order_json(1), "doc@clinic.ua").order);
    Sql(env.history_path())
        .exec(
            "CREATE TABLE IF NOT EXISTS received_order_mail (order_id INTEGER PRIMARY KEY, mail_key TEXT NOT "
            "NULL, message_id TEXT, uid INTEGER, uidvalidity INTEGER);"
            "INSERT INTO received_orders (order_num, patient, status, raw_json) VALUES ('ORD-1', 'Patient "
            "1', "
            "'New', '" +
            form +
            "');"
            "INSERT INTO received_order_mail VALUES (last_insert_rowid(), 'mid:same@clinic.ua', "
            "'same@clinic.ua', 1, 1)");
    ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM received_orders")[0][0], database::Value(1));
    EXPECT_TRUE(imap.inbox().empty());
}

// Two workstations import from the one mailbox at once (two processes on one folder, or two clients of
// the server): every order is stored once, and the counts they report add up to the rows stored.
TEST_P(Inbox, TwoWorkstationsImportingAtOnceStoreEachOrderOnce) {
    const int mails_per_round = 20;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> mails;
        for (int i = 1; i <= mails_per_round; ++i) {
            const int n = round * 100 + i;
            mails.push_back(order_mail("QV-ORDER " + std::to_string(n), {{"o.qvorder", order_json(n)}},
                                       "w" + std::to_string(n) + "@clinic.ua"));
        }
        imap.append(mails);
        const std::vector<std::string> env_vars{"QUORVEL_BASE_DIR=" + env.dir().string(),
                                                "QUORVEL_BUNDLE_DIR=" + (env.dir() / "bundle").string(),
                                                "QUORVEL_CA_FILE=" + imap.ca_file().string()};
        const std::string port = std::to_string(imap.port());
        // Both hold between their first read and their first write until the other arrives.
        const std::string meeting = (env.dir() / ("meeting" + std::to_string(round))).string();
        long long reported = 0;
        {
            Child first({INBOX_WORKER, port, meeting}, env_vars, (env.dir() / "first.log").string());
            Child second({INBOX_WORKER, port, meeting}, env_vars, (env.dir() / "second.log").string());
            const bool clean = first.exited_cleanly() & second.exited_cleanly();
            EXPECT_TRUE(clean);
            if (!clean)
                for (const char* log : {"first.log", "second.log"})
                    for (const auto& line : lines_of((env.dir() / log).string()))
                        ADD_FAILURE() << log << ": " << line;
        }
        for (const char* log : {"first.log", "second.log"})
            for (const auto& line : lines_of((env.dir() / log).string()))
                reported += std::atoll(line.c_str());
        const long long expected = static_cast<long long>(round + 1) * mails_per_round;
        EXPECT_EQ(rows("SELECT COUNT(*) FROM received_orders")[0][0], database::Value(expected));
        EXPECT_EQ(rows("SELECT COUNT(DISTINCT raw_json) FROM received_orders")[0][0],
                  database::Value(expected));
        EXPECT_EQ(rows("SELECT COUNT(*) FROM received_order_mail")[0][0], database::Value(expected));
        EXPECT_EQ(reported, mails_per_round);
    }
}

// Message-IDs are chosen by the sender's program and repeat in practice: each different order under
// one id is imported, and only a true re-delivery of the same order is not.
TEST_P(Inbox, MailsSharingAMessageIdAreEachImported) {
    auto mail = [&](const std::string& num) {
        return order_mail(
            "QV-ORDER " + num,
            {{"o.qvorder", "{\"order_num\": \"" + num + "\", \"patient_name\": \"P " + num + "\"}"}},
            "dup@clinic.ua");
    };
    imap.append({mail("ORD-A"), mail("ORD-B")});
    ScanResult first = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.count, 2);
    EXPECT_TRUE(imap.inbox().empty());

    struct Step {
        const char* name;
        std::vector<std::string> arriving;
        int stored;
    };
    const Step steps[] = {
        {"a third order under the same id", {mail("ORD-C")}, 1},
        {"the same order delivered again", {mail("ORD-A")}, 0},
        {"a re-delivery beside a new order", {mail("ORD-B"), mail("ORD-D")}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        imap.append(step.arriving);
        ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.count, step.stored);
        EXPECT_TRUE(imap.inbox().empty());  // every order of these mails is stored now
    }
    std::vector<std::string> nums;
    for (const auto& r : rows("SELECT order_num FROM received_orders ORDER BY id"))
        nums.push_back(r[0].as_text());
    EXPECT_EQ(nums, (std::vector<std::string>{"ORD-B", "ORD-A", "ORD-C", "ORD-D"}));
}

// Replies that carry the order tag but no order file do not keep an older order from being read,
// and are not fetched again by the next sync.
TEST_P(Inbox, OrderlessRepliesNeitherStarveOlderOrdersNorAreFetchedAgain) {
    std::vector<std::string> mails{order_mail("QV-ORDER 1", {{"o.qvorder", order_json(1)}}, "o1@clinic.ua")};
    for (int i = 0; i < 30; ++i)
        mails.push_back(
            order_mail("Re: QV-ORDER 1 question " + std::to_string(i), {}, "re" + std::to_string(i) + "@x"));
    imap.append(mails);
    ScanResult first = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(first.diagnostics, "emails found: 31 | .qvorder attachments: 1 | parsed: 1");
    EXPECT_EQ(imap.inbox().size(), 30u);  // the replies stay, unread

    const std::size_t before = imap.sessions(3).size();  // two appends, one scan
    ScanResult second = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_EQ(second.diagnostics, "emails found: 30 | .qvorder attachments: 0 | parsed: 0");
    auto sessions = imap.sessions(before + 1);
    ASSERT_EQ(sessions.size(), before + 1);
    EXPECT_EQ(sessions.back().body_count, 0);  // nothing downloaded

    // A new order behind them is read at once.
    imap.append({order_mail("QV-ORDER 2", {{"o.qvorder", order_json(2)}}, "o2@clinic.ua")});
    ScanResult third = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(third.ok) << third.message;
    EXPECT_EQ(third.count, 1);
    EXPECT_EQ(imap.inbox().size(), 30u);
}

// A mail over the size cap is never downloaded whole: its order parts alone are fetched where its
// structure allows, else it is reported. Hostile mails beside them (an order file nested 30,000
// deep, a hundred thousand parts, many refused files) neither crash the scan nor take much memory,
// and the diagnostics stay short.
TEST_P(Inbox, LargeAndHostileMailsAreReadCheaplyOrRefused) {
    std::string deep =
        "{\"order_num\": \"X\", \"patient_name\": \"P\", \"extra\": " + std::string(30000, '[') +
        std::string(30000, ']') + "}";
    std::string many_parts =
        "From: a@b.c\r\nSubject: QV-ORDER parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
    for (int i = 0; i < 100000; ++i) many_parts += "--p\r\n\r\nx\r\n";
    many_parts += "--p--\r\n";
    std::vector<Attachment> refused;
    for (int i = 0; i < 15; ++i)
        refused.push_back({"bad" + std::to_string(i) + ".json", "{\"order_num\": 1}"});
    {
        std::string single = "From: a@b.c\r\nSubject: QV-ORDER single\r\nContent-Type: text/plain\r\n\r\n";
        for (int i = 0; i < 120000; ++i) single += std::string(76, 'y') + "\r\n";
        imap.append(
            {order_mail("QV-ORDER refused", refused, "r@x"),  // UID 1
             order_mail("QV-ORDER video",
                        {{"scan.mp4", std::string(12 << 20, 'v')}, {"o.qvorder", order_json(7)}},
                        "video@clinic.ua"),                                                      // UID 2
             order_mail("QV-ORDER huge", {{"huge.json", std::string(9 << 20, ' ')}}, "huge@x"),  // UID 3
             single,                                                                             // UID 4
             order_mail("QV-ORDER deep", {{"d.json", deep}}, "d@x"),                             // UID 5
             many_parts,                                                                         // UID 6
             order_mail("QV-ORDER good", {{"o.qvorder", order_json(1)}}, "g@clinic.ua")});       // UID 7
    }
    const std::size_t before = imap.sessions(1).size();
    const long long idle = rss_kb();
    reset_peak_rss();
    ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
    const long long peak = peak_rss_kb();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.count, 2);
    EXPECT_LT(peak - idle, 100 * 1024) << "peak RSS above idle, KiB";
    const char* entries[] = {
        "UID 6: the message has more than 200 parts", "d.json: nested deeper than 64 levels",
        "UID 4: the mail is larger than 8 MB and was not downloaded",
        "huge.json: the attachment is larger than 5 MB", "; and 10 more"};  // 20 entries, 10 shown
    for (const char* entry : entries) EXPECT_NE(r.diagnostics.find(entry), std::string::npos) << entry;
    EXPECT_LT(r.diagnostics.size(), 1500u) << r.diagnostics;
    auto sessions = imap.sessions(before + 1);
    ASSERT_EQ(sessions.size(), before + 1);
    EXPECT_LT(sessions.back().out, 4 << 20) << "bytes the server sent to the scan";
    std::vector<std::string> nums;
    for (const auto& row : rows("SELECT order_num, clinic FROM received_orders ORDER BY id"))
        nums.push_back(row[0].as_text());
    EXPECT_EQ(nums, (std::vector<std::string>{"ORD-1", "ORD-7"}));
    std::vector<std::string> left;
    for (const auto& m : imap.inbox()) left.push_back(m.subject);
    EXPECT_EQ(left, (std::vector<std::string>{"QV-ORDER refused", "QV-ORDER huge", "QV-ORDER single",
                                              "QV-ORDER deep", "QV-ORDER parts"}));
}

// A mail leaves the inbox only when every order file in it was stored or could not be read at all:
// an order file refused for its size keeps the mail there, told once; later syncs pass it over
// (so it takes nothing from their reading), and deleting the order stored from it leaves it too.
TEST_P(Inbox, AnOrderFileRefusedForItsSizeKeepsItsMail) {
    auto order_of = [](const std::string& num, std::size_t pad) {
        return "{\"order_num\": \"" + num + "\", \"patient_name\": \"P\", \"pad\": \"" +
               std::string(pad, 'x') + "\"}";
    };
    const std::size_t mb = 1024 * 1024;
    struct Case {
        const char* name;
        std::vector<Attachment> files;
        std::string entry;  // the refusal told
    };
    const Case cases[] = {
        {"two files over the mail's 5 MB, read whole",
         {{"p1.qvorder", order_of("ORD-P1", 2600 * 1024)}, {"p2.qvorder", order_of("ORD-P2", 2600 * 1024)}},
         "p2.qvorder: the mail's order files exceed 5 MB in all"},
        {"beside a photo, read part by part",
         {{"photo.jpg", std::string(7 * mb, 'j')},
          {"p1.qvorder", order_of("ORD-P1", 4 * mb)},
          {"p2.qvorder", order_of("ORD-P2", 2 * mb)}},
         "p2.qvorder: not downloaded, the mail's order files exceed 8 MB"},
    };
    std::size_t kept = 0;  // the mails of the cases so far, all left in the inbox
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++kept;
        imap.append(
            {order_mail("QV-ORDER " + std::string(c.name), c.files, std::string(c.name) + "@clinic.ua")});
        const long long uid = imap.inbox().back().uid;
        ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.count, 1);
        EXPECT_NE(r.diagnostics.find(c.entry), std::string::npos) << r.diagnostics;
        EXPECT_NE(r.diagnostics.find("UID " + std::to_string(uid) + ": the mail stays in the inbox"),
                  std::string::npos)
            << r.diagnostics;
        auto left = imap.inbox();
        ASSERT_EQ(left.size(), kept);
        EXPECT_EQ(left.back().uid, uid);
        EXPECT_TRUE(left.back().flags.empty()) << left.back().flags.front();
        auto stored = rows("SELECT id, order_num FROM received_orders");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0][1], database::Value("ORD-P1"));

        // Told once: the next sync neither downloads it nor tells it again.
        const std::size_t before = imap.sessions(1).size();
        ScanResult again = scan(database::Stores::from_config(), profile_, "en", at());
        ASSERT_TRUE(again.ok) << again.message;
        EXPECT_EQ(again.diagnostics,
                  "emails found: " + std::to_string(kept) + " | .qvorder attachments: 0 | parsed: 0");
        auto sessions = imap.sessions(before + 1);
        EXPECT_EQ(sessions.back().body_count, 0);

        // Deleting the order that was stored from it leaves the mail with the other one.
        EXPECT_EQ(
            delete_order_mail(database::Stores::from_config(), profile_, stored[0][0].as_int(), "en", at()),
            std::make_pair(false, std::string("The mail stays in the inbox: it holds an order file too large "
                                              "to import. Deleted from app only.")));
        delete_order_row(database::Stores::from_config(), stored[0][0].as_int());
        ASSERT_EQ(imap.inbox().size(), kept);
    }
}

// An order forwarded inside a mail (a message/rfc822 part) is read as the whole-mail reading reads
// it, also from a mail too large to download whole: its parts are looked for inside the attached
// mail, whether that is a multipart or a single order file.
TEST_P(Inbox, AnOrderForwardedInsideALargeMailIsImported) {
    const std::string photo =
        "--o\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\n"
        "Content-Disposition: attachment; filename=\"photo.jpg\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        base64(std::string(7 * 1024 * 1024, 'p')) + "\r\n";
    auto forwarding = [&](const std::string& subject, const std::string& inner) {
        return "From: Clinic <doc@clinic.ua>\r\nTo: lab@example.com\r\nSubject: " + subject +
               "\r\nMessage-ID: <" + subject.substr(9) +
               "@clinic.ua>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
               "--o\r\nContent-Type: text/plain\r\n\r\nForwarded.\r\n" +
               photo + "--o\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "\r\n--o--\r\n";
    };
    const std::string single_part =
        "From: x@y\r\nSubject: order\r\nMIME-Version: 1.0\r\n"
        "Content-Type: application/json; name=\"o.qvorder\"\r\n"
        "Content-Disposition: attachment; filename=\"o.qvorder\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        base64(order_json(9)) + "\r\n";
    imap.append({forwarding("QV-ORDER multipart",
                            order_mail("QV-ORDER 8", {{"o.qvorder", order_json(8)}}, "inner@clinic.ua")),
                 forwarding("QV-ORDER single", single_part)});
    ScanResult r = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.diagnostics, "emails found: 2 | .qvorder attachments: 2 | parsed: 2");
    EXPECT_EQ(r.count, 2);
    auto stored = rows("SELECT order_num, raw_json FROM received_orders ORDER BY id");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0][0], database::Value("ORD-9"));
    EXPECT_EQ(stored[1][0], database::Value("ORD-8"));
    for (const auto& row : stored)
        EXPECT_NE(row[1].as_text().find("\"sender_email\": \"doc@clinic.ua\""), std::string::npos);
    EXPECT_TRUE(imap.inbox().empty());
}

// Deleting an order removes the one mail it was imported from (by its UID in the mailbox it was
// read from), never another mail that shares its Message-ID, number or subject.
TEST_P(Inbox, DeletionRemovesOnlyTheOrdersOwnMail) {
    auto mail = [](const std::string& num, const std::string& message_id) {
        return order_mail(
            "QV-ORDER " + num,
            {{"o.qvorder", "{\"order_num\": \"" + num + "\", \"patient_name\": \"P " + num + "\"}"}},
            message_id);
    };
    auto subjects = [&] {
        std::vector<std::string> out;
        for (const auto& m : imap.inbox()) out.push_back(m.subject);
        return out;
    };
    auto order_id = [&](const std::string& num) {
        auto r = rows("SELECT id FROM received_orders WHERE order_num = '" + num + "'");
        return r.empty() ? 0LL : r[0][0].as_int();
    };

    // A is imported (and leaves the inbox); B arrives later under the same Message-ID, unread.
    imap.append({mail("ORD-A", "dup@clinic")});
    ASSERT_EQ(scan(database::Stores::from_config(), profile_, "en", at()).count, 1);
    imap.append({mail("ORD-B", "dup@clinic")});
    auto [ok, message] =
        delete_order_mail(database::Stores::from_config(), profile_, order_id("ORD-A"), "en", at());
    delete_order_row(database::Stores::from_config(), order_id("ORD-A"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "Email not found on server, deleted from app only.");
    EXPECT_EQ(subjects(), (std::vector<std::string>{"QV-ORDER ORD-B"}));
    ScanResult next = scan(database::Stores::from_config(), profile_, "en", at());
    ASSERT_TRUE(next.ok) << next.message;
    EXPECT_EQ(next.count, 1);
    EXPECT_NE(order_id("ORD-B"), 0);
    EXPECT_TRUE(imap.inbox().empty());

    // C is imported; mails that share its number, its Message-ID or a subject naming it arrive, one
    // of them a copy of C itself that was never imported.
    imap.append({mail("7", "c7@clinic.ua")});
    ASSERT_EQ(scan(database::Stores::from_config(), profile_, "en", at()).count, 1);
    const long long c = order_id("7");
    imap.append({mail("7", "b7@clinic.ua"), order_mail("Re: QV-ORDER 7 question", {}, "d7@clinic.ua"),
                 mail("7", "c7@clinic.ua")});
    const std::vector<std::string> three{"QV-ORDER 7", "Re: QV-ORDER 7 question", "QV-ORDER 7"};
    auto [ok_c, message_c] = delete_order_mail(database::Stores::from_config(), profile_, c, "en", at());
    EXPECT_FALSE(ok_c);
    EXPECT_EQ(subjects(), three);

    // The order's own mail still in the inbox (a run that stored it but whose expunge failed): it
    // alone goes, and only while its mailbox still has the UIDVALIDITY recorded.
    const long long copy = imap.inbox().back().uid;
    Sql(env.history_path())
        .exec("UPDATE received_order_mail SET uidvalidity = uidvalidity + 1, uid = " + std::to_string(copy) +
              " WHERE order_id = " + std::to_string(c));
    EXPECT_FALSE(delete_order_mail(database::Stores::from_config(), profile_, c, "en", at()).first);
    EXPECT_EQ(subjects(), three);
    Sql(env.history_path())
        .exec("UPDATE received_order_mail SET uidvalidity = uidvalidity - 1 WHERE order_id = " +
              std::to_string(c));
    auto [ok_own, message_own] = delete_order_mail(database::Stores::from_config(), profile_, c, "en", at());
    EXPECT_TRUE(ok_own) << message_own;
    EXPECT_EQ(message_own, "Order deleted from database and inbox!");
    EXPECT_EQ(subjects(), (std::vector<std::string>{"QV-ORDER 7", "Re: QV-ORDER 7 question"}));
    delete_order_row(database::Stores::from_config(), c);

    // An order without a recorded mail (an empty number, say) touches no mail at all.
    Sql(env.history_path()).exec("INSERT INTO received_orders (order_num, status) VALUES ('', 'New')");
    auto [ok2, message2] =
        delete_order_mail(database::Stores::from_config(), profile_, order_id(""), "en", at());
    EXPECT_FALSE(ok2);
    EXPECT_EQ(message2, "Email not found on server, deleted from app only.");
    EXPECT_EQ(imap.inbox().size(), 2u);
}

TEST_P(Inbox, FailuresAreReportedAsFailures) {
    imap.append({order_mail("QV-ORDER 1", {{"a.qvorder", order_json(1)}}, "x1@clinic.ua")});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Endpoint endpoint;
        std::string start;  // the sentence in the screen's language; the transport's words follow
        const char* lang = "en";
    };
    mailserver::Certificates other = mailserver::make_certificates(env.dir() / "other-ca");
    const std::string other_ca = other.ca_file.string();
    const std::string here = "localhost:" + std::to_string(imap.port());
    const std::string missing_ca = (env.dir() / "no-such-ca.pem").string();
    const int closed_port = testkit::free_port();
    const Case cases[] = {
        {"untrusted certificate", [&] { setenv("QUORVEL_CA_FILE", other_ca.c_str(), 1); }, at(),
         "❌ The mail server " + here + " shows a certificate that is not trusted. Details: "},
        {"untrusted certificate, uk", [&] { setenv("QUORVEL_CA_FILE", other_ca.c_str(), 1); }, at(),
         "❌ Поштовий сервер " + here + " показав недовірений сертифікат. Подробиці: ", "uk"},
        // The file of trusted authorities is this computer's: named as the mailer names it.
        {"missing file of trusted authorities", [&] { setenv("QUORVEL_CA_FILE", missing_ca.c_str(), 1); },
         at(),
         "❌ " + phrasebook::get_t("error_mail_certificate_file", "en") + " Details: " + missing_ca + ": " +
             std::strerror(ENOENT)},
        {"missing file of trusted authorities, uk", [&] { setenv("QUORVEL_CA_FILE", missing_ca.c_str(), 1); },
         at(),
         "❌ " + phrasebook::get_t("error_mail_certificate_file", "uk") + " Подробиці: " + missing_ca + ": " +
             std::strerror(ENOENT),
         "uk"},
        {"nothing listens on that address",
         [] {},
         {"127.0.0.2", imap.port()},
         "❌ Cannot reach the mail server 127.0.0.2:" + std::to_string(imap.port()) + ". Details: "},
        {"no server",
         [] {},
         {"localhost", closed_port},
         "❌ Cannot reach the mail server localhost:" + std::to_string(closed_port) + ". Details: "},
        {"no server, uk",
         [] {},
         {"localhost", closed_port},
         "❌ Не вдається з'єднатися з поштовим сервером localhost:" + std::to_string(closed_port) +
             ". Подробиці: ",
         "uk"},
        {"wrong password", [&] { set_profile("lab@example.com", "nope", "smtp.localhost"); }, at(),
         "❌ The mail server refused the login of lab@example.com: check the e-mail and password in Lab Info. "
         "Details: login refused"},
        {"no password", [&] { set_profile("lab@example.com", "", "smtp.localhost"); }, at(),
         "❌ Please set your email and password in Lab Info!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("QUORVEL_CA_FILE", imap.ca_file().c_str(), 1);
        set_profile("lab@example.com", "secret", "smtp.localhost");
        c.arrange();
        ScanResult r = scan(database::Stores::from_config(), profile_, c.lang, c.endpoint);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message.rfind(c.start, 0), 0u) << r.message;
        EXPECT_EQ(r.message.find("✅"), std::string::npos);
        auto [ok, msg] = delete_order_mail(database::Stores::from_config(), profile_, 1, "en", c.endpoint);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM received_orders")[0][0], database::Value(0));
    EXPECT_EQ(imap.inbox().size(), 1u);

    // One sync at a time: while the slot is held, a scan does nothing.
    setenv("QUORVEL_CA_FILE", imap.ca_file().c_str(), 1);
    set_profile("lab@example.com", "secret", "smtp.localhost");
    {
        auto held = try_begin_sync();
        ASSERT_TRUE(held.owns_lock());
        ScanResult busy = std::async(std::launch::async, [&] {
                              return scan(database::Stores::from_config(), profile_, "en", at());
                          }).get();
        EXPECT_TRUE(busy.busy);
        EXPECT_FALSE(busy.ok);
    }
    EXPECT_EQ(imap.inbox().size(), 1u);
    EXPECT_EQ(scan(database::Stores::from_config(), profile_, "en", at()).count, 1);
}

// The mailbox is that of the account in the profile passed in (the screen reads it for each sync);
// the scan reads no profile of its own.
TEST_P(Inbox, TheMailboxIsTheOneOfTheGivenProfile) {
    imap.append({order_mail("QV-ORDER 1", {{"a.qvorder", order_json(1)}}, "x1@clinic.ua")});
    struct Case {
        const char* name;
        std::string stored_password;  // in the main store's profile row
        std::string given_password;   // in the profile passed in
        bool ok;
    };
    const Case cases[] = {
        {"the stored password is wrong, the given one right", "nope", "secret", true},
        {"the stored password is right, the given one missing", "secret", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_profile("lab@example.com", c.stored_password, "smtp.localhost");
        database::LabProfile given = profile_;
        given.password = c.given_password;
        ScanResult r = scan(database::Stores::from_config(), given, "en", at());
        EXPECT_EQ(r.ok, c.ok) << r.message;
        if (!c.ok) EXPECT_EQ(r.message, "❌ Please set your email and password in Lab Info!");
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM received_orders")[0][0], database::Value(1));
}

TEST_P(Inbox, TheMonthListIsNewestFirst) {
    Sql(env.history_path())
        .exec(
            "INSERT INTO received_orders (order_num, date_received, patient, status) VALUES "
            "('1', '2025-03-01 10:00:00', 'A', 'New'), ('2', '2025-03-31 09:00:00', 'B', 'Processed'), "
            "('3', '2025-04-01 00:00:00', 'C', 'New'), ('4', '03.2025', 'D', 'New')");
    std::vector<std::string> march;
    for (const auto& r : load_orders(database::Stores::from_config(), {false, 2025, 3}))
        march.push_back(r.order_num);
    EXPECT_EQ(march, (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(load_orders(database::Stores::from_config(), {true, 0, 1}).size(), 4u);
}

// The list leaves each order's stored form out; the one order handed on is read by its id.
TEST_P(Inbox, TheStoredOrderIsReadByItsIdAlone) {
    Sql(env.history_path())
        .exec(
            "INSERT INTO received_orders (order_num, date_received, patient, status, raw_json) VALUES "
            "('1', '2025-03-01 10:00:00', 'A', 'New', '{\"order_num\": \"1\"}')");
    const auto listed = load_orders(database::Stores::from_config(), {false, 2025, 3});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].raw_json.empty());
    EXPECT_EQ(load_order_json(database::Stores::from_config(), listed[0].id),
              std::optional<std::string>("{\"order_num\": \"1\"}"));
    EXPECT_EQ(load_order_json(database::Stores::from_config(), listed[0].id + 1), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Modes, Inbox, ::testing::ValuesIn(casestore_test::modes()),
                         [](const auto& info) { return casestore_test::mode_name(info.param); });

// ---------------------------------------------------------------------------------------------
// Servers that misbehave: a scripted IMAP peer on 127.0.0.1

using mailserver::ScriptedImapServer;

// What an ordinary server answers to the commands around the one a case makes misbehave, for a
// mailbox of one order-tagged mail, UID 1, of `size` bytes (RFC822.SIZE).
bool ordinary_answer(ScriptedImapServer::Peer& peer, const std::string& tag, const std::string& command,
                     long long size) {
    auto ok = [&](const std::string& untagged) { return peer.send(untagged + tag + " OK done\r\n"); };
    if (command.rfind("SELECT", 0) == 0) return ok("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n");
    if (command.rfind("UID SEARCH", 0) == 0) return ok("* SEARCH 1\r\n");
    if (command.find("(RFC822.SIZE)") != std::string::npos)
        return ok("* 1 FETCH (UID 1 RFC822.SIZE " + std::to_string(size) + ")\r\n");
    if (command == "LOGOUT") return ok("* BYE bye\r\n");
    return ok("");
}

class MisbehavingServer : public ::testing::Test {
  protected:
    void SetUp() override {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        profile.email = "lab@example.com";
        profile.password = "secret";
        profile.smtp_server = "smtp.localhost";
        profile.language = "en";
    }
    void TearDown() override { unsetenv("QUORVEL_CA_FILE"); }
    ScanResult scan_at(const ScriptedImapServer& peer, const std::string& lang,
                       std::chrono::seconds deadline = default_scan_deadline) {
        setenv("QUORVEL_CA_FILE", peer.ca_file().c_str(), 1);
        return scan(database::Stores::from_config(), profile, lang, Endpoint{"localhost", peer.port()},
                    deadline);
    }
    StoreEnv env{Mode::local};
    database::LabProfile profile;  // the laboratory's mail account, as the screen passes it in
};

// A server that sends without end (a literal of 100 GB, endless untagged lines, one endless line),
// one whose mail is larger than the size it gave, and one that dribbles a byte every 10 s: each
// sync ends as a failure told in the window's language, with little memory, and nothing in the
// mailbox is flagged or removed.
TEST_F(MisbehavingServer, EndlessOrSlowRepliesEndTheSyncAsAFailure) {
    // Streams `piece` until the client goes.
    auto stream = [](ScriptedImapServer::Peer& peer, const std::string& head, const std::string& piece) {
        if (!peer.send(head)) return;
        std::string chunk;
        while (chunk.size() < (64 << 10)) chunk += piece;
        while (peer.send(chunk)) {
        }
    };
    struct Case {
        const char* name;
        std::string lang;
        std::function<bool(ScriptedImapServer::Peer&, const std::string&, const std::string&)> misbehave;
        std::string key;  // the failure told
        std::chrono::seconds deadline = default_scan_deadline;
    };
    const Case cases[] = {
        {"a literal of 100 GB", "en",
         [&](auto& peer, const std::string&, const std::string& command) {
             if (command.find("BODY.PEEK[]") == std::string::npos) return false;
             stream(peer, "* 1 FETCH (UID 1 BODY[] {99999999999}\r\n", "x");
             return true;
         },
         "err_mail_too_large"},
        {"a mail larger than the size it was given", "uk",
         [&](auto& peer, const std::string& tag, const std::string& command) {
             if (command.find("BODY.PEEK[]") == std::string::npos) return false;
             const std::string body(5 << 20, 'b');
             peer.send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n" +
                       tag + " OK done\r\n");
             return true;
         },
         "err_mail_too_large"},
        {"endless untagged lines", "en",
         [&](auto& peer, const std::string&, const std::string& command) {
             if (command.find("BODY.PEEK[]") == std::string::npos) return false;
             stream(peer, "", "* 1 FETCH (FLAGS ())\r\n");
             return true;
         },
         "err_mail_too_large"},
        {"one endless line", "uk",
         [&](auto& peer, const std::string&, const std::string& command) {
             if (command.rfind("UID SEARCH", 0) != 0) return false;
             stream(peer, "* SEARCH", " 1");
             return true;
         },
         "err_mail_too_large"},
        {"a byte every 10 s", "en",
         [&](auto& peer, const std::string&, const std::string& command) {
             if (command.rfind("SELECT", 0) != 0) return false;
             for (char c : std::string("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n"))
                 if (!peer.send(std::string(1, c)) || !peer.pause(std::chrono::seconds(10))) return true;
             return true;
         },
         "err_mail_too_slow", std::chrono::seconds(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer peer([&](auto& p, const std::string& tag, const std::string& command) {
            if (!c.misbehave(p, tag, command)) ordinary_answer(p, tag, command, 1000);
        });
        const std::string server = "localhost:" + std::to_string(peer.port());
        const long long idle = rss_kb();
        reset_peak_rss();
        ScanResult r = scan_at(peer, c.lang, c.deadline);
        const long long peak = peak_rss_kb();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message,
                  "❌ " + phrasebook::get_t(
                             c.key, c.lang,
                             {{"server", server}, {"seconds", static_cast<long long>(c.deadline.count())}}));
        EXPECT_LT(peak - idle, 64 * 1024) << "peak RSS above idle, KiB";
        for (const std::string& command : peer.commands()) {
            EXPECT_EQ(command.find("STORE"), std::string::npos) << command;
            EXPECT_EQ(command.find("EXPUNGE"), std::string::npos) << command;
        }
        EXPECT_EQ(Sql(env.history_path()).value("SELECT COUNT(*) FROM received_orders"), database::Value(0));
    }
}

// A server that leaves a command unanswered: the sync ends when one wait passes its 15 s, and the
// window says so in its own language after the failure's sentence.
TEST_F(MisbehavingServer, AnUnansweredCommandIsToldInTheWindowsLanguage) {
    ScriptedImapServer peer([&](auto& p, const std::string& tag, const std::string& command) {
        if (command.rfind("SELECT", 0) != 0) ordinary_answer(p, tag, command, 1000);
    });
    const std::string server = "localhost:" + std::to_string(peer.port());
    struct Case {
        std::string lang;
        std::string message;
    };
    const Case cases[] = {
        {"uk", "❌ Обмін з поштовим сервером " + server +
                   " перервався. Подробиці: час очікування відповіді сервера минув"},
        {"en", "❌ The exchange with the mail server " + server +
                   " broke off. Details: timed out waiting for the server"},
    };
    for (const Case& c : cases) {
        const ScanResult r = scan_at(peer, c.lang);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
}

// A large mail whose order parts the server will not give (a NO, or a reply without them) is not
// taken for a mail without orders: the sync says so, and the next one asks for it again.
TEST_F(MisbehavingServer, OrderPartsTheServerWillNotGiveAreAskedForAgain) {
    const std::string structure =
        R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1 NIL NIL NIL NIL))"
        R"(("application" "json" ("name" "o.qvorder") NIL NIL "base64" 800 NIL ("attachment" ("filename" "o.qvorder")) NIL NIL) "mixed"))";
    const char* const replies[] = {"NO [UNAVAILABLE] try again later", "OK but nothing sent"};
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        ScriptedImapServer peer([&](auto& p, const std::string& tag, const std::string& command) {
            if (command.find("(BODYSTRUCTURE)") != std::string::npos)
                p.send("* 1 FETCH (UID 1 BODYSTRUCTURE " + structure + ")\r\n" + tag + " OK done\r\n");
            else if (command.find("BODY.PEEK[") != std::string::npos)
                p.send(tag + " " + reply + "\r\n");
            else
                ordinary_answer(p, tag, command, 9 << 20);
        });
        auto structures_asked = [&] {
            const auto commands = peer.commands();
            return std::count_if(commands.begin(), commands.end(), [](const std::string& command) {
                return command.find("(BODYSTRUCTURE)") != std::string::npos;
            });
        };
        for (int sync = 1; sync <= 2; ++sync) {
            ScanResult r = scan_at(peer, "en");
            ASSERT_TRUE(r.ok) << r.message;
            EXPECT_EQ(r.count, 0);
            EXPECT_NE(
                r.diagnostics.find("UID 1: the server did not give the mail's order files; the next sync "
                                   "tries again"),
                std::string::npos)
                << r.diagnostics;
            EXPECT_EQ(structures_asked(), sync);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The list's page reads (no mailbox needed)

class OrderList : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        casestore::init_casestore(database::Stores::from_config().history(), true);
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());
    }
    std::vector<std::vector<database::Value>> rows(const std::string& sql) {
        return Sql(env.history_path()).rows(sql);
    }
    // Runs `check` on the table as the program makes it (its TEXT columns store numbers as text),
    // then on the table as a store made elsewhere may hold it, without column types (numbers stay
    // numbers): check(true).
    void for_each_table_form(const std::function<void(bool)>& check) {
        {
            SCOPED_TRACE("as the program makes it");
            check(false);
        }
        SCOPED_TRACE("without column types");
        Sql(env.history_path())
            .exec(
                "DROP TABLE received_orders; CREATE TABLE received_orders (id INTEGER PRIMARY KEY "
                "AUTOINCREMENT, order_num, date_received, doctor, clinic, patient, status, raw_json)");
        check(true);
    }
    void search_cases(bool numbers_as_numbers);
    StoreEnv env{GetParam()};
};

// Every page of a search, read one after the other (`size` to a page).
std::vector<long long> paged_ids(const Period& period, const std::string& search, int size,
                                 long long& total) {
    std::vector<long long> ids;
    OrderPage first = load_order_page(database::Stores::from_config(), period, search, 1, size);
    total = first.total;
    for (int page = 1; page <= page_count(static_cast<std::size_t>(first.total), size); ++page) {
        OrderPage p = load_order_page(database::Stores::from_config(), period, search, page, size);
        EXPECT_EQ(p.page, page);
        EXPECT_EQ(p.total, first.total);
        for (const OrderRow& r : p.rows) ids.push_back(r.id);
    }
    return ids;
}

// The store's search matches exactly the rows filter_orders keeps from the whole list: full Unicode
// lower case on both sides (Cyrillic, Turkish, German and Greek special cases), numbers stored as
// numbers seen as they are shown, NULL columns, text that is not valid UTF-8, the LIKE wildcards
// kept literal, the search text trimmed.
TEST_P(OrderList, TheStoreSearchKeepsTheRowsTheListRuleKeeps) {
    for_each_table_form([&](bool untyped) { search_cases(untyped); });
}

void OrderList::search_cases(bool numbers_as_numbers) {
    Sql(env.history_path())
        .exec(
            "DELETE FROM received_orders; INSERT INTO received_orders (order_num, date_received, doctor, "
            "clinic, patient, status) VALUES "
            "('ORD-1', '2025-03-01 10:00:00', 'Д-р ПЕТРЕНКО', 'УСМІШКА', 'Олена', 'New'),"
            "('ord-2', '2025-03-02 10:00:00', 'Dr Smith', 'Smile', 'Anna', 'New'),"
            "(12345, '2025-03-03 10:00:00', NULL, NULL, 'İrem IŞIK', 'New'),"
            "(1.0 / 3, '2025-03-04 10:00:00', 'STRASSE', 'Straße', 'GROẞ', 'New'),"
            "('50%', '2025-03-05 10:00:00', 'a_b', 'x', 'Ǆemal', 'Processed'),"
            "(NULL, '2025-03-06 10:00:00', CAST(X'FF41' AS TEXT), CAST(X'D0' AS TEXT), '  Пробіл  ', 'New'),"
            "('N7', '2025-03-06 10:00:00', 'ΟΔΟΣ', '', 'ОЛЕНА ІВАНІВНА', 'New'),"
            "(2.5, '2025-03-07 10:00:00', 'Dr 100', 1e20, 'Ґанна', 'New'),"
            "('ORD-9', '2025-04-01 10:00:00', 'Д-р Петренко', 'Усмішка', 'Олена', 'New')");
    const struct Case {
        const char* search;
        std::size_t march;  // the March rows it keeps (the list rule's own count)
    } cases[] = {
        {"", 8},        {"   ", 8},   {"олена", 2}, {"ОЛЕНА ", 2},  {"  усміш", 1}, {"ПЕТР", 1},
        {"ord-", 2},    {"2345", 1},  {"333", 1},   {"0.33", 1},    {"2.5", 1},     {"3333333333333333", 0},
        {"1.0e+20", 1}, {"1e+20", 0}, {"i̇rem", 1},  {"İ", 1},       {"ı", 0},       {"işik", 1},
        {"ß", 1},       {"ẞ", 1},     {"ss", 1},    {"STRASSE", 1}, {"%", 1},       {"_", 1},
        {"50%", 1},     {"a_b", 1},   {"a%b", 0},   {"ǆ", 1},       {"Ǆ", 1},       {"\xef\xbf\xbd", 1},
        {"a", 4},       {"σ", 0},     {"ΟΣ", 1},    {"пробіл", 1},  {"ґ", 1},       {"nobody", 0},
        {"new", 0},     {"2025", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        for (const Period& period : {Period{false, 2025, 3}, Period{true, 0, 1}}) {
            std::vector<long long> kept;
            for (const OrderRow& r :
                 filter_orders(load_orders(database::Stores::from_config(), period), c.search))
                kept.push_back(r.id);
            if (!period.all_time) {
                EXPECT_EQ(kept.size(), c.march);
            }
            long long total = 0;
            EXPECT_EQ(paged_ids(period, c.search, 2, total), kept);
            EXPECT_EQ(total, static_cast<long long>(kept.size()));
            EXPECT_FALSE(load_order_page(database::Stores::from_config(), period, c.search, 1).period_empty);
        }
    }
    // The list shows a number as the search sees it.
    std::vector<std::string> numbers;
    for (const OrderRow& r : load_order_page(database::Stores::from_config(), {false, 2025, 3}, "3", 1).rows)
        numbers.push_back(r.order_num);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0.333333333333333", "12345"}));
    EXPECT_EQ(Sql(env.history_path())
                  .value("SELECT typeof(order_num) FROM received_orders WHERE patient = 'GROẞ'")
                  .as_text(),
              numbers_as_numbers ? "real" : "text");
}

// A month is read as a range of the date index; it keeps exactly the rows its pattern keeps
// (`date_received LIKE month_pattern`), for the texts, numbers and NULLs a date column can hold,
// both in the table as the program makes it and in one without column types.
TEST_P(OrderList, AMonthKeepsTheRowsItsPatternKeeps) {
    const char* const dates[] = {"'2025-03-'",
                                 "'2025-03-01 00:00:00'",
                                 "'2025-03-31 23:59:59'",
                                 "'2025-03-15'",
                                 "'2025-03-%'",
                                 "'2025-03-' || CAST(X'FF' AS TEXT)",
                                 "'2025-03-' || char(0x10FFFF)",
                                 "'2025-03.'",
                                 "'2025-03/01'",
                                 "'2025-03'",
                                 "'2025-03,01'",
                                 "'2025-02-28 23:59:59'",
                                 "'2025-04-01 00:00:00'",
                                 "'2025-3-01'",
                                 "' 2025-03-01'",
                                 "'2025_03-01'",
                                 "'2025-12-31 23:59:59'",
                                 "'2025-12.'",
                                 "'2026-01-01'",
                                 "'999-03-01'",
                                 "'0999-03-01'",
                                 "'-1-03-01'",
                                 "'１２'",
                                 "''",
                                 "NULL",
                                 "2025",
                                 "2025.03",
                                 "20250301",
                                 "-2025"};
    const Period periods[] = {{false, 2025, 3}, {false, 2025, 12}, {false, 2025, 2}, {false, 999, 3},
                              {false, -1, 3},   {false, 2026, 1},  {false, 2024, 3}};
    for_each_table_form([&](bool) {
        {
            Sql history(env.history_path());
            history.exec("DELETE FROM received_orders");
            for (const char* date : dates)
                history.exec("INSERT INTO received_orders (order_num, date_received, patient) VALUES ('x', " +
                             std::string(date) + ", 'P')");
        }
        for (const Period& period : periods) {
            SCOPED_TRACE(month_pattern(period.year, period.month));
            std::vector<long long> by_pattern;
            for (const auto& r :
                 Sql(env.history_path())
                     .rows("SELECT id FROM received_orders WHERE date_received LIKE ? ORDER BY "
                           "date_received DESC, id DESC",
                           {month_pattern(period.year, period.month)}))
                by_pattern.push_back(r[0].as_int());
            std::vector<long long> listed;
            for (const OrderRow& r : load_orders(database::Stores::from_config(), period))
                listed.push_back(r.id);
            EXPECT_EQ(listed, by_pattern);
            long long total = 0;
            EXPECT_EQ(paged_ids(period, "p", 3, total), by_pattern);
            EXPECT_EQ(load_order_page(database::Stores::from_config(), period, "", 1).period_empty,
                      by_pattern.empty());
        }
        EXPECT_EQ(load_orders(database::Stores::from_config(), {false, 2025, 3}).size(),
                  7u);  // the first seven dates
    });
}

// Pages of orders received at the same time: each order is on exactly one page, newest first and
// by id among equals; a page past the end is the last one; an empty period and a search without
// matches are told apart without reading any order.
TEST_P(OrderList, PagesCoverEveryOrderOnceAmongEqualTimes) {
    {
        Sql history(env.history_path());
        history.exec("BEGIN");
        for (int i = 0; i < 47; ++i)
            history.exec(
                "INSERT INTO received_orders (order_num, date_received, patient, status) VALUES ('N" +
                std::to_string(i) + "', '2025-03-1" + std::to_string(i % 3) + " 10:00:00', 'P', 'New')");
        history.exec(
            "INSERT INTO received_orders (order_num, date_received, patient, status) VALUES "
            "('A', '2025-02-28 23:59:59', 'P', 'New'), ('B', '2025-04-01 00:00:00', 'P', 'New')");
        history.exec("COMMIT");
    }
    std::vector<long long> expected;
    for (const auto& r : rows("SELECT id FROM received_orders WHERE date_received LIKE '2025-03-%' "
                              "ORDER BY date_received DESC, id DESC"))
        expected.push_back(r[0].as_int());
    ASSERT_EQ(expected.size(), 47u);
    const Period march{false, 2025, 3};
    const struct Case {
        int asked, read;
        std::size_t first, count;  // the page's place in `expected`
    } cases[] = {{1, 1, 0, 20},  {2, 2, 20, 20}, {3, 3, 40, 7}, {4, 3, 40, 7},
                 {99, 3, 40, 7}, {0, 1, 0, 20},  {-5, 1, 0, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        OrderPage page = load_order_page(database::Stores::from_config(), march, "", c.asked);
        EXPECT_EQ(page.page, c.read);
        EXPECT_EQ(page.total, 47);
        EXPECT_FALSE(page.period_empty);
        std::vector<long long> ids;
        for (const OrderRow& r : page.rows) ids.push_back(r.id);
        EXPECT_EQ(ids,
                  std::vector<long long>(expected.begin() + c.first, expected.begin() + c.first + c.count));
    }
    long long total = 0;
    EXPECT_EQ(paged_ids(march, "", 20, total), expected);
    EXPECT_EQ(paged_ids({true, 0, 1}, " p ", 7, total).size(), 49u);

    const struct Empty {
        Period period;
        const char* search;
        bool period_empty;
    } empties[] = {
        {{false, 2025, 5}, "", true}, {{false, 2025, 5}, "p", true}, {{false, 2025, 3}, "nobody", false}};
    for (const Empty& e : empties) {
        OrderPage page = load_order_page(database::Stores::from_config(), e.period, e.search, 3);
        EXPECT_EQ(page.total, 0);
        EXPECT_EQ(page.page, 1);
        EXPECT_TRUE(page.rows.empty());
        EXPECT_EQ(page.period_empty, e.period_empty) << e.search;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OrderList, ::testing::ValuesIn(casestore_test::modes()),
                         [](const auto& info) { return casestore_test::mode_name(info.param); });

// ---------------------------------------------------------------------------------------------
// The price-list mail

// The screen's profile for the price-list mail: Lab One sending from lab@example.com through the
// mail server at `host`:`port` over TLS (the stored profile keeps its defaults).
database::LabProfile mailing_lab(const std::string& host, int port) {
    database::LabProfile lab;
    lab.name = "Lab One";
    lab.email = "lab@example.com";
    lab.password = "secret";
    lab.currency = "$";
    lab.smtp_server = host;
    lab.smtp_port = port;
    lab.smtp_use_ssl = 1;
    return lab;
}

TEST(PriceListMail, ArrivesWithTheExactSubjectAttachmentNameAndJson) {
    StoreEnv env{Mode::local};
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());
    mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "lab@example.com", "secret");
    setenv("QUORVEL_CA_FILE", smtp.ca_file().c_str(), 1);
    database::LabProfile lab = mailing_lab("localhost", smtp.port());
    lab.address = "Kyiv";
    Sql main(env.main_path());
    main.exec(
        "CREATE TABLE \"Smile_Dent\" (Work TEXT, \"Unit Price (USD)\" REAL, Doctor TEXT, \"Doctor Email\" "
        "TEXT, Address TEXT);"
        "INSERT INTO \"Smile_Dent\" VALUES ('Crown', 1500, 'Dr A', 'a@smile.ua', 'Lviv'),"
        "('Veneer', 99.5, 'Dr B', '', 'Lviv')");
    auto [ok, message] =
        send_price_list(database::Stores::from_config(), lab, "Smile Dent", "a@smile.ua", "en");
    unsetenv("QUORVEL_CA_FILE");
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(message, "✅ Price list successfully sent to a@smile.ua!");
    auto mails = smtp.received();
    ASSERT_EQ(mails.size(), 1u);
    OrderMail parsed = read_order_mail(mails[0].data);
    const std::string& data = mails[0].data;
    EXPECT_NE(data.find("Subject: [QV-PRICELIST] Price list from Lab One\r\n"), std::string::npos);
    EXPECT_NE(data.find("filename=\"pricelist_Smile_Dent.qvpl\""), std::string::npos);
    EXPECT_EQ(
        formats::json_indented(price_list(database::Stores::from_config(), lab, "Smile Dent")),
        "{\n    \"sender_lab\": \"Lab One\",\n    \"contact_email\": \"lab@example.com\",\n    \"address\": "
        "\"Kyiv\",\n    \"currency\": \"$\",\n    \"catalog\": {\n        \"Crown \u2014 $ 1 500\": 1500.0,\n"
        "        \"Veneer \u2014 $ 99.50\": 99.5\n    }\n}");
    EXPECT_NE(data.find(base64(formats::json_indented(
                                   price_list(database::Stores::from_config(), lab, "Smile Dent")))
                            .substr(0, 60)),
              std::string::npos);
}

// The clinic was deleted on another workstation after the dialog listed it: its price list cannot be
// read, and no mail with an empty catalog goes out in its name.
TEST(PriceListMail, AClinicThatCannotBeReadIsNotMailedEmpty) {
    StoreEnv env{Mode::local};
    database::reset_my_info_schema_check();
    database::get_my_info(env.stores().main());
    mailserver::SmtpServer smtp(mailserver::SmtpMode::implicit_tls, "lab@example.com", "secret");
    setenv("QUORVEL_CA_FILE", smtp.ca_file().c_str(), 1);
    const database::LabProfile lab = mailing_lab("localhost", smtp.port());
    Sql main(env.main_path());
    main.exec(
        "CREATE TABLE \"Smile_Dent\" (Work TEXT, \"Unit Price (USD)\" REAL); INSERT INTO \"Smile_Dent\" "
        "VALUES ('Crown', 1500); DROP TABLE \"Smile_Dent\"");
    EXPECT_THROW(price_list(env.stores(), lab, "Smile Dent"), std::exception);
    auto [ok, message] = send_price_list(env.stores(), lab, "Smile Dent", "a@smile.ua", "en");
    unsetenv("QUORVEL_CA_FILE");
    EXPECT_FALSE(ok);
    const std::string lead = phrasebook::get_t("pricelist_send_error", "en", {{"ex", ""}});
    EXPECT_EQ(message.rfind(lead, 0), 0u) << message;
    // The store's answer in the window's words, naming the clinic as the window shows it.
    EXPECT_NE(message.find(phrasebook::get_t("store_no_table", "en", {{"table", "Smile Dent"}})),
              std::string::npos)
        << message;
    EXPECT_TRUE(smtp.received().empty());
}

// A failed send is named as an invoice's would be, in the window's language, the transport's own
// words after it.
TEST(PriceListMail, AFailureIsNamedInTheWindowsLanguage) {
    StoreEnv env{Mode::local};
    database::reset_my_info_schema_check();
    database::get_my_info(database::Stores::from_config().main());
    const database::LabProfile lab = mailing_lab("127.0.0.1", testkit::free_port());
    Sql main(env.main_path());
    main.exec(
        "CREATE TABLE \"Smile_Dent\" (Work TEXT, \"Unit Price (USD)\" REAL); INSERT INTO \"Smile_Dent\" "
        "VALUES ('Crown', 1500)");
    for (const char* lang : {"uk", "en"}) {
        auto [ok, message] =
            send_price_list(database::Stores::from_config(), lab, "Smile Dent", "a@smile.ua", lang);
        EXPECT_FALSE(ok);
        const std::string lead = phrasebook::get_t("pricelist_send_error", lang, {{"ex", ""}}) +
                                 phrasebook::get_t("error_connection_detailed", lang) + "\n\n" +
                                 phrasebook::get_t("error_details", lang) + ": ";
        EXPECT_EQ(message.rfind(lead, 0), 0u) << message;
        EXPECT_GT(message.size(), lead.size());
    }
}

}  // namespace

// The sync time: read back at once, written in the form every version wrote, and a file that is
// there but cannot be read is left for the user instead of being written over.
TEST(SyncState, IsKeptInItsFormAndADamagedFileIsNotWrittenOver) {
    StoreEnv env{Mode::local};
    const std::filesystem::path file = sync_settings_path();
    auto on_disk = [&] {
        settings::flush();
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(load_sync_settings().last_sync, "");
    save_sync_settings({"05.03.2025 - 14:07"});
    EXPECT_EQ(load_sync_settings().last_sync, "05.03.2025 - 14:07");
    save_sync_settings({"06.03.2025 - 09:00"});
    EXPECT_EQ(load_sync_settings().last_sync, "06.03.2025 - 09:00");
    EXPECT_EQ(on_disk(), "{\n    \"last_sync\": \"06.03.2025 - 09:00\"\n}");

    for (const std::string damaged : {"{\"last_sync\": ", "[\"05.03.2025\"]", "\x01\x02"}) {
        StoreEnv::write_file(file, damaged);
        EXPECT_EQ(load_sync_settings().last_sync, "");
        save_sync_settings({"07.03.2025 - 10:00"});
        EXPECT_EQ(on_disk(), damaged);
    }
}
