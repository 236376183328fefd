// The save road without a window: each step's failure on a real history store (local and client
// mode), the document read back with pdftotext, the mail taken by a real SMTP server on 127.0.0.1,
// and a commit whose reply is lost on its way back from the real network server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QGuiApplication>
#include <cstdio>
#include <thread>

#include "casestore/casestore.h"
#include "invoicing/publish.h"
#include "mailserver/mailserver.h"
#include "store_env/store_env.h"
#include "testkit/testkit.h"

using namespace casestore_test;
using database::Value;
using invoicing::json;
using invoicing::SaveKind;
using invoicing::SaveOutcome;

namespace {

// Creates the process's one QGuiApplication on the first call; later calls find it through
// instance() and do nothing. It is never deleted, so the documents of every later test can rely on
// it.
void ensure_app() {
    // These are static because QGuiApplication keeps references to argc and argv for as long as it
    // lives; plain locals would dangle once this function returns.
    static int argc = 1;
    static char name[] = "test_publish";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
}

// One server serves the whole run: the static pointer is filled on the first call and never freed.
// That first call also points QUORVEL_CA_FILE at the server's own CA file, so smtp() has to be
// called before a mail is sent to it. Its list of received mails keeps growing across tests, so
// compare counts from before and after, not totals.
mailserver::SmtpServer& smtp() {
    static auto* server = [] {
        auto* s = new mailserver::SmtpServer(mailserver::SmtpMode::implicit_tls, "lab@quorvel.test", "pw");
        setenv("QUORVEL_CA_FILE", s->ca_file().c_str(), 1);
        return s;
    }();
    return *server;
}

// Builds a save whose two halves, the record for the store and the document for the PDF, are
// filled independently but agree: one Crown, quantity 1 at 60.00, total 60. Because they are
// separate, a test can spoil one half and leave the other usable. The tests check the revision 7
// on the outcome.
invoicing::SaveSnapshot snapshot(SaveKind kind, const std::string& patient) {
    invoicing::SaveSnapshot snap;
    snap.kind = kind;
    snap.revision = 7;
    database::NewInvoice& inv = snap.record;
    inv.clinic_info = {{"name", "Smile Dent"}, {"address", "Kyiv"}};
    inv.doctor = "Dr Oleh";
    inv.doctor_email = "oleh@smile.test";
    inv.patient = patient;
    inv.total = 60;
    inv.items = json::parse(R"([{"name": "Crown", "teeth": "11", "qty": 1, "price": 60.0, "total": 60.0,
        "tech_data": [{"tech": "Ivan", "proc": "Milling", "qty": "1", "price": 20.0}]}])");
    // The same work as in the item's own tech_data, now flat for the whole invoice; item_idx 0
    // points back to the first entry of items. This one entry is why a stored invoice is expected
    // to have one row in technician_jobs.
    inv.tech_data = json::parse(R"([{"tech": "Ivan", "proc": "Milling", "qty": "1", "price": 20.0,
        "service": "Crown", "item_idx": 0}])");
    inv.technician = "Ivan (Milling x1 @20.0)";
    printwork::InvoiceArgs& doc = snap.document;
    doc.clinic_info = {"Smile Dent", "Kyiv"};
    doc.doctor = "Dr Oleh";
    doc.patient = patient;
    doc.items = {{"Crown", "11", "1", "60.00", "60.00", ""}};
    doc.total_sum = "60.00";
    return snap;
}

// The address, password and SSL flag match the server made by smtp(), so the port alone decides
// whether a mail can be delivered.
database::LabProfile profile(int smtp_port) {
    database::LabProfile p;
    p.name = "Quorvel Lab";
    p.email = "lab@quorvel.test";
    p.password = "pw";
    p.smtp_server = "127.0.0.1";
    p.smtp_port = smtp_port;
    p.smtp_use_ssl = 1;
    return p;
}

class Publish : public ::testing::TestWithParam<Mode> {
  protected:
    // Googletest constructs the fixture, and with it env, before calling SetUp. The reload comes
    // ahead of from_config(), so the history store is initialised with settings read after the
    // environment is in place.
    void SetUp() override {
        ensure_app();
        // The fonts and pictures of the documents.
        setenv("QUORVEL_BUNDLE_DIR", QUORVEL_ASSETS_DIR, 1);
        config::reload();
        casestore::init_casestore(database::Stores::from_config().history(), true);
    }
    // Opens the history database directly instead of asking casestore, so in client mode too it
    // counts the rows really written, whatever the client believes.
    long long count(const std::string& table) { return Sql(env.history_path()).count(table); }

    StoreEnv env{GetParam()};
};

// Runs each row of the table against the same store, which is reset at the start of the row. A
// failed ASSERT leaves the whole test, so the rows after it are not tried.
TEST_P(Publish, EachStepsFailureLeavesTheInvoiceStoredAndSaysWhere) {
    enum class Fault { none, store, document, mail, sent_mark };
    struct Case {
        const char* name;
        SaveKind kind;
        Fault fault;
        long long stored;            // invoices in the store afterwards
        bool document_written;       // a PDF with the patient's name exists
        // Three answers are told apart: nullopt means the mailer was not asked, false that it was
        // asked and failed, true that it delivered.
        std::optional<bool> mailed;  // the mailer's answer, when it was asked
        long long sent;              // the invoice's is_sent
    };
    // The steps run in the order store, document, mail, sent mark, and a failure stops what
    // follows but undoes nothing. With "document fails" the invoice stays stored and no mail is
    // tried; with "sent mark fails" the mail has gone out and the PDF exists, yet is_sent stays 0.
    const Case cases[] = {
        {"store fails", SaveKind::mail, Fault::store, 0, false, std::nullopt, 0},
        {"document fails", SaveKind::mail, Fault::document, 1, false, std::nullopt, 0},
        {"mail fails", SaveKind::mail, Fault::mail, 1, true, false, 0},
        {"sent mark fails", SaveKind::mail, Fault::sent_mark, 1, true, true, 0},
        {"all steps", SaveKind::mail, Fault::none, 1, true, true, 1},
        {"document only", SaveKind::document, Fault::none, 1, true, std::nullopt, 0},
        {"save only", SaveKind::only, Fault::none, 1, false, std::nullopt, 0},
    };
    const int refused_port = testkit::free_port();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql db(env.history_path());
        // With the table emptied, the count after the save is exactly 0 or 1, which is what the
        // stored column holds.
        db.exec("DELETE FROM invoices");
        // The trigger would otherwise survive from the "sent mark fails" row and refuse the mark
        // in "all steps", which comes next.
        db.exec("DROP TRIGGER IF EXISTS no_sent_mark");
        invoicing::SaveSnapshot snap = snapshot(c.kind, std::string("Patient ") + c.name);
        // An item without its total makes the store step itself fail, with no change to the
        // database.
        if (c.fault == Fault::store) snap.record.items[0].erase("total");
        // Only the document's sum is spoiled; the record keeps its number 60, so the invoice is
        // stored before the document fails.
        if (c.fault == Fault::document) snap.document.total_sum = std::string("no number");
        // BEFORE UPDATE OF is_sent fires just for updates that set that column. The insert of the
        // invoice passes, and the failure comes after the mail has been sent.
        if (c.fault == Fault::sent_mark)
            db.exec(
                "CREATE TRIGGER no_sent_mark BEFORE UPDATE OF is_sent ON invoices "
                "BEGIN SELECT RAISE(ABORT, 'sent marks refused'); END");
        const int port = c.fault == Fault::mail ? refused_port : smtp().port();
        // This call also starts the server and sets its CA file, even in the row that mails to the
        // refused port.
        const std::size_t mails_before = smtp().received().size();

        std::vector<invoicing::SaveStep> steps;
        const SaveOutcome out =
            invoicing::save_and_publish(database::Stores::from_config(), snap, profile(port),
                                        [&](invoicing::SaveStep s) { steps.push_back(s); });

        EXPECT_EQ(out.revision, 7u);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(count("invoices"), c.stored);
        EXPECT_EQ(out.stored(), c.stored == 1);
        EXPECT_EQ(out.store_error.empty(), c.stored == 1);
        // Holds for the failing store too: at least one step must be reported before the failure.
        EXPECT_FALSE(steps.empty());
        if (c.stored == 1) {
            // The id may be dereferenced here because this branch is entered only when an invoice
            // is expected in the store.
            auto row = casestore::get_invoice(database::Stores::from_config().history(), *out.saved.id);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->patient, std::string("Patient ") + c.name);
            EXPECT_EQ(row->is_sent, c.sent);
            EXPECT_EQ(db.value("SELECT COUNT(*) FROM technician_jobs WHERE invoice_id = ?", {*out.saved.id}),
                      Value(1));
        }
        // Checks both directions: the error is present in the document row and absent in all
        // others, including the row where the store failed first.
        EXPECT_EQ(c.fault == Fault::document, !out.document_error.empty());
        // The extracted text is searched for the upper-case word, not for the name as the snapshot
        // spells it. Where no document is expected the path must be empty, except after a document
        // failure, when it may be set.
        if (c.document_written)
            EXPECT_NE(testkit::pdf_text(out.pdf_path).find("PATIENT"), std::string::npos) << out.pdf_path;
        else
            EXPECT_TRUE(out.pdf_path.empty() || c.fault == Fault::document);
        // An ASSERT, since the next check dereferences out.mail whenever c.mailed has a value.
        ASSERT_EQ(out.mail.has_value(), c.mailed.has_value());
        if (c.mailed) EXPECT_EQ(out.mail->first, *c.mailed) << out.mail->second;
        // A mail that was refused and one never tried both add nothing; one more arrives only
        // where mailed is true.
        EXPECT_EQ(smtp().received().size(), mails_before + (c.mailed.value_or(false) ? 1 : 0));
        EXPECT_EQ(out.sent_mark.state == invoicing::MarkOutcome::State::failed, c.fault == Fault::sent_mark);
    }
}

// A store that refuses the invoice is told in the window's language, the store's words after it
// (they go to the console too); a document that cannot be written is told so too, the writer's words after
// it.
TEST_P(Publish, FailuresAreToldInTheSnapshotsLanguage) {
    // The trigger is in place at the start of each pass of the loop: the first half needs the
    // refusal, then it is dropped so that the second half can store its invoice and fail at the
    // document.
    Sql(env.history_path())
        .exec(
            "CREATE TRIGGER read_only BEFORE INSERT ON invoices "
            "BEGIN SELECT RAISE(ABORT, 'invoices are read only'); END");
    struct Case {
        const char* lang;
        std::string not_stored;
        std::string no_document;  // the start of the document's failure
    };
    const Case cases[] = {
        {"uk", "Не вдалося зберегти інвойс у базі даних: ", "Не вдалося створити документ інвойсу: "},
        {"en", "Failed to save invoice to database: ", "The invoice's document could not be written: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        invoicing::SaveSnapshot snap = snapshot(SaveKind::only, "Ann");
        snap.language = c.lang;
        SaveOutcome out = invoicing::save_and_publish(database::Stores::from_config(), snap, {});
        EXPECT_FALSE(out.stored());
        // rfind with position 0 looks only at the start of the text, so a result of 0 means the
        // message begins with the expected words.
        EXPECT_EQ(out.store_error.rfind(c.not_stored, 0), 0u) << out.store_error;
        EXPECT_NE(out.store_error.find("invoices are read only"), std::string::npos) << out.store_error;
        // A refusal is an answer from the store, so it must not be taken for a lost connection, in
        // client mode either.
        EXPECT_FALSE(out.server_unreachable);

        Sql(env.history_path()).exec("DROP TRIGGER read_only");
        snap = snapshot(SaveKind::document, "Bob");
        snap.language = c.lang;
        snap.document.total_sum = std::string("no number");
        out = invoicing::save_and_publish(database::Stores::from_config(), snap, profile(smtp().port()));
        EXPECT_TRUE(out.stored());
        EXPECT_EQ(out.document_error.rfind(c.no_document, 0), 0u) << out.document_error;
        // The message must be longer than its translated opening, which shows that the writer's
        // own words follow it.
        EXPECT_GT(out.document_error.size(), c.no_document.size());
        // Puts the refusal back for the next language, whose pass begins by expecting it.
        Sql(env.history_path())
            .exec(
                "CREATE TRIGGER read_only BEFORE INSERT ON invoices "
                "BEGIN SELECT RAISE(ABORT, 'invoices are read only'); END");
    }
}

// A stored invoice is rewritten, never stored again.
TEST_P(Publish, AnEditedInvoiceIsRewrittenInPlace) {
    invoicing::SaveSnapshot first = snapshot(SaveKind::only, "Ann");
    const SaveOutcome stored = invoicing::save_and_publish(database::Stores::from_config(), first, {});
    ASSERT_TRUE(stored.stored());
    invoicing::SaveSnapshot again = snapshot(SaveKind::only, "Ann B.");
    // The id, number and date of the first save mark the snapshot as an edit. Without them it
    // would be saved as a new invoice, and the count below would be 2.
    again.edited = invoicing::EditedInvoice{*stored.saved.id, *stored.saved.invoice_num, *stored.saved.date};
    const SaveOutcome rewritten = invoicing::save_and_publish(database::Stores::from_config(), again, {});
    ASSERT_TRUE(rewritten.stored());
    EXPECT_EQ(rewritten.saved.id, stored.saved.id);
    EXPECT_EQ(count("invoices"), 1);
    EXPECT_EQ(casestore::get_invoice(database::Stores::from_config().history(), *stored.saved.id)->patient,
              "Ann B.");
}

// Each TEST_P above runs once for every mode in modes(), with the mode's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, Publish, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return mode_name(info.param); });

// A proxy in front of the real network server that passes every request on, except that the reply
// to the first commit never reaches the client intact: the commit is either run and its reply garbled, or
// turned into a rollback and its reply garbled, or run with the server unreachable from then on.
class LosingProxy {
  public:
    enum class Commit { run, roll_back, run_then_gone };

    // The handler is registered and the port bound before the thread starts, and the constructor
    // returns only once the server is running. A caller can therefore use port() and connect at
    // once.
    LosingProxy(int server_port, Commit commit) : upstream_("127.0.0.1", server_port), commit_(commit) {
        auto pass = [this](const httplib::Request& req, httplib::Response& res) {
            std::string path = req.path;
            // Only the first commit's reply is lost; the store's check afterwards gets through.
            const bool commit = path == "/api/session/commit" && commits_ == 0;
            // Tested ahead of everything else, so once the server is "gone" the store's check
            // after the lost commit gets a 502 as well.
            if (gone_) {
                res.status = 502;
                return;
            }
            // The server really rolls the session back, while the client sees the same garbled
            // reply as after a commit that ran.
            if (commit && commit_ == Commit::roll_back) path = "/api/session/rollback";
            httplib::Headers headers;
            // Of the request's headers only X-Token and the content type are passed on; a request
            // that depends on another header would need it added here.
            if (req.has_header("X-Token")) headers.emplace("X-Token", req.get_header_value("X-Token"));
            const std::string target = path + (req.params.empty() ? "" : "?" + query(req));
            auto reply = req.method == "GET" ? upstream_.Get(target, headers)
                                             : upstream_.Post(target, headers, req.body,
                                                              req.get_header_value("Content-Type").empty()
                                                                  ? "application/json"
                                                                  : req.get_header_value("Content-Type"));
            // Reached after the upstream call has finished, so the commit or rollback has taken
            // effect before its reply is thrown away. Status 200 with a body that is not JSON
            // looks like success until the client tries to read it.
            if (commit) {
                ++commits_;
                gone_ = commit_ == Commit::run_then_gone;
                res.status = 200;
                res.set_content("<html>proxy error", "text/html");
                return;
            }
            // The result is empty when the upstream call itself failed; reading its status would
            // then be invalid, so the client gets a 502.
            if (!reply) {
                res.status = 502;
                return;
            }
            res.status = reply->status;
            res.set_content(reply->body, reply->get_header_value("Content-Type"));
        };
        server_.Get(".*", pass);
        server_.Post(".*", pass);
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, hence its own thread.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // stop() makes the listening thread return, and join() waits for it. Destroying a thread that
    // is still joinable would end the process.
    ~LosingProxy() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    int commits() const { return commits_; }

  private:
    // Rebuilds the query string from the parsed parameters, since req.path does not contain it:
    // a=1 and b=2 become "a=1&b=2". Names and values are encoded again because the server has
    // already decoded them.
    static std::string query(const httplib::Request& req) {
        std::string q;
        for (const auto& [k, v] : req.params)
            q += (q.empty() ? "" : "&") + httplib::detail::encode_query_param(k) + "=" +
                 httplib::detail::encode_query_param(v);
        return q;
    }
    httplib::Client upstream_;
    Commit commit_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Atomic, like gone_, because the server handles requests on its own threads while the test
    // reads the count from another.
    std::atomic<int> commits_{0};
    std::atomic<bool> gone_{false};
};

// The client's settings point at `port` instead of the server's own.
void use_port(const StoreEnv& env, int port) {
    // Replaces the whole settings file, so mode and address are written along with the port. The
    // reload makes the next from_config() go through the proxy.
    json settings = {{"database_mode", "client"}, {"server_ip", "127.0.0.1"}, {"server_port", port}};
    StoreEnv::write_file(env.dir() / "backup_settings.json", formats::json_indented(settings));
    config::reload();
}

TEST(PublishLostReply, TheStoreIsAskedBeforeAFailureIsTold) {
    ensure_app();
    struct Case {
        LosingProxy::Commit commit;
        SaveOutcome::Store want;
        // Rows really in the database, which can differ from what the client knows: with
        // run_then_gone the invoice is there, but the client can only say unknown.
        long long stored;
    };
    for (const Case& c : {Case{LosingProxy::Commit::run, SaveOutcome::Store::stored, 1},
                          Case{LosingProxy::Commit::roll_back, SaveOutcome::Store::not_stored, 0},
                          Case{LosingProxy::Commit::run_then_gone, SaveOutcome::Store::unknown, 1}}) {
        // A new environment for each case, so the counts below start from an empty store. It is
        // initialised straight against the server, before the proxy exists; a commit made through
        // the proxy would use up the one reply it spoils.
        StoreEnv env(Mode::client);
        casestore::init_casestore(database::Stores::from_config().history(), true);
        LosingProxy proxy(shared_server_port(), c.commit);
        use_port(env, proxy.port());

        const SaveOutcome out = invoicing::save_and_publish(database::Stores::from_config(),
                                                            snapshot(SaveKind::only, "Lost Reply"), {});

        EXPECT_EQ(proxy.commits(), 1);  // the lost commit was never sent again
        EXPECT_EQ(out.store, c.want) << out.store_error;
        // Reads the database file itself, not through the proxy, so it works even when the proxy
        // answers nothing but 502.
        Sql db(env.history_path());
        EXPECT_EQ(db.count("invoices"), c.stored);
        // A garbled commit reply is asked after: the server's own answer or, failing that, the store
        // tells the outcome, so which of the two confirmed it is not asked here.
        if (c.want != SaveOutcome::Store::stored) EXPECT_FALSE(out.confirmed_after_lost_reply);
        // An unknown outcome has to carry an error text too, not just a definite failure.
        EXPECT_EQ(out.store_error.empty(), c.want == SaveOutcome::Store::stored);
        if (c.want == SaveOutcome::Store::stored) {
            // Although the commit's reply was lost, the outcome must hold the id and number of the
            // stored row. No WHERE is needed, as the table has exactly one row.
            EXPECT_EQ(Value(*out.saved.id), db.value("SELECT id FROM invoices"));
            EXPECT_EQ(Value(*out.saved.invoice_num), db.value("SELECT invoice_num FROM invoices"));
        }
    }
}

}  // namespace
