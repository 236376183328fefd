// The payment dialog's amount rules, the cache patches and the detail texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "casebook/core/actions.h"
#include "casebook/core/documents.h"
#include "config/config.h"
#include "database/database.h"
#include "phrasebook/phrasebook.h"
#include "temp_folder.h"

using namespace casebook;

TEST(PaymentAmount, TypedTextReadsByTheRules) {
    struct Case {
        const char* typed;
        double total;
        std::optional<double> amount;
    };
    const Case cases[] = {
        {"", 1500, 0.0},
        {"   ", 1500, 0.0},
        {"0", 1500, 0.0},
        {"1000", 1500, 1000.0},
        {"1,5", 1500, 1.5},
        {"1,000", 1500, 1.0},
        {"1 000", 1500, 1000.0},
        {"2000", 1500, 1500.0},
        {"100", 0, 0.0},
        {"1.000,50", 1500, std::nullopt},
        {"..", 1500, std::nullopt},
        {"12a", 1500, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_paid_amount(c.typed, c.total), c.amount) << c.typed;
}

TEST(PaymentAmount, StateFollowsTheAmount) {
    EXPECT_EQ(payment_state_for(0, 1500), (PaymentState{0, 0.0}));
    EXPECT_EQ(payment_state_for(1500, 1500), (PaymentState{1, 1500.0}));
    EXPECT_EQ(payment_state_for(600, 1500), (PaymentState{2, 600.0}));
    EXPECT_EQ(payment_state_for(0, 0), (PaymentState{0, 0.0}));
    EXPECT_EQ(prefilled_amount(2, 500, 1500), 500.0);
    EXPECT_EQ(prefilled_amount(1, 1500, 1500), 1500.0);
    EXPECT_EQ(prefilled_amount(0, 0, 1500), 1500.0);
}

TEST(PaymentAmount, FieldText) {
    EXPECT_EQ(amount_text(1500.0), "1500");
    EXPECT_EQ(amount_text(1234.5), "1234.50");
    EXPECT_EQ(amount_text(std::nan("")), "0");
}

TEST(CachedRows, PatchTheFirstMatchOnly) {
    std::vector<HistoryRow> rows(3);
    rows[0].id = 4;
    rows[1].id = 7;
    rows[2].id = 7;
    EXPECT_TRUE(patch_paid(rows, 7, {2, 30.0}));
    EXPECT_EQ(rows[1].paid, 2);
    EXPECT_EQ(rows[1].paid_amount, 30.0);
    EXPECT_EQ(rows[2].paid, 0);
    EXPECT_TRUE(patch_delivered(rows, 4, 1));
    EXPECT_EQ(rows[0].is_delivered, 1);
    EXPECT_FALSE(patch_paid(rows, 99, {1, 1.0}));
    EXPECT_FALSE(patch_delivered(rows, 99, 1));
    EXPECT_EQ(toggled_delivery(1), 0);
    EXPECT_EQ(toggled_delivery(0), 1);
    EXPECT_EQ(toggled_delivery(5), 1);
}

// A failure is told by its kind: the server's state in the window's words (the HTTP library's words
// never reach the user), a refusal after the sentence, by its reason in the window's words (a file
// another program holds, a table that is gone) or else as a refusal, the store's words only after it.
TEST(WriteFailure, TheReasonIsToldByTheFailuresKind) {
    struct Case {
        std::function<void()> fail;
        const char* key;
        bool words;  // the reason follows the sentence
        // The window's words for the reason the store gave; none: a refusal of no known kind, told as
        // one with the store's words on a detail line after it.
        const char* reason = nullptr;
        phrasebook::Args args = {};
    };
    const std::string no_answer = "API Server Connection Error: Failed to connect to 127.0.0.1 port 9";
    const std::string refused =
        R"(API Server Connection Error: Failed to start session: {"detail":"Unauthorized: Invalid API Token"})";
    const Case cases[] = {
        {[&] { throw database::ServerUnreachable(no_answer); }, "store_unreachable", false},
        {[] {
             throw database::ServerBusy("API Server Connection Error: Request failed after maximum retries");
         },
         "store_busy", false},
        {[] { throw database::CommitUnknown("Remote commit not confirmed: Empty reply from server"); },
         "store_commit_unknown", false},
        {[&] { throw database::TokenRefused(refused); }, "store_token_refused", false},
        {[] { throw database::NotOurServer("API Server Connection Error: Failed to start session: <html>"); },
         "store_not_server", false},
        {[] {
             throw database::ReplyLost(
                 "Remote SQL Execute Error: The connection closed before the server's reply; the request may "
                 "have been run");
         },
         "store_reply_lost", false},
        {[] {
             throw database::SessionGone(
                 R"(Remote commit failed: Server Error 404: {"detail":"Session not found or timed out"})");
         },
         "store_session_gone", false},
        {[&] { throw database::RemoteError(refused); }, "history_store_refused", true},
        {[] { throw database::RemoteError("Remote SQL Execute Error: no such table: x"); },
         "history_store_refused",
         true,
         "store_no_table",
         {{"table", "x"}}},
        {[] { throw database::DatabaseError("database is locked"); }, "history_store_refused", true,
         "store_file_busy"},
        // Not the server's words: a local store cannot be "unreachable".
        {[&] { throw database::DatabaseError(no_answer); }, "history_store_refused", true},
    };
    for (const std::string lang : {"uk", "en"})
        for (const Case& c : cases) {
            try {
                c.fail();
            } catch (const std::exception& e) {
                const std::string words =
                    c.reason
                        ? phrasebook::get_t(c.reason, lang, c.args)
                        : phrasebook::get_t("store_refused_other", lang) + "\n" +
                              phrasebook::get_t("reason_detail", lang, {{"detail", std::string(e.what())}});
                const std::string expected = c.words ? phrasebook::get_t(c.key, lang, {{"ex", words}})
                                                     : phrasebook::get_t(c.key, lang);
                EXPECT_EQ(store_failure_reason(e, lang), expected) << lang << ": " << e.what();
            }
        }
}

TEST(DetailTexts, DashesBlanksAndNotes) {
    EXPECT_EQ(detail_text("Dental_Care", true), "Dental Care");
    EXPECT_EQ(detail_text("Dr_Who"), "Dr_Who");
    EXPECT_EQ(detail_text(""), "-");
    EXPECT_EQ(notes_shown("", "en"), "Not specified");
    EXPECT_EQ(notes_shown("", "uk"), "Не вказано");
    EXPECT_EQ(notes_shown("  ", "en"), "  ");
}

TEST(WorkList, SourcesInTheirOrder) {
    auto item = [](const char* work, const char* tech) {
        casestore::ItemRow r;
        r.work_type = work;
        r.tech_data = tech;
        return r;
    };
    HistoryRow row;
    row.technician = "T1 (Crown x2 @50.0) + T2 + T3 (Model x1) + T4 (Crown)";
    row.tech_data = R"([{"tech": "Inv", "proc": "Whole", "qty": 1}])";
    // Items' own entries win; an item whose list is no JSON adds nothing; "item_idx" tells items apart.
    formats::json list =
        work_list(row,
                  {item("Crown", R"([{"tech": "A", "proc": "Mill", "qty": 1}])"), item("Crown", "not json"),
                   item("Crown", R"([{"tech": "B", "proc": "Glaze", "qty": 2}, 5, {"tech": "C"}])")},
                  "en");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["service"], "Crown");
    EXPECT_EQ(list[0]["item_idx"], 0);
    EXPECT_EQ(list[1]["tech"], "B");
    EXPECT_EQ(list[1]["item_idx"], 2);
    // No item entries: the invoice's list as stored.
    list = work_list(row, {item("Crown", "")}, "en");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["tech"], "Inv");
    // Neither: the technician text's pieces.
    row.tech_data = "";
    list = work_list(row, {}, "en");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (formats::json{{"tech", "T1"}, {"proc", "Crown"}, {"qty", "2"}}));
    EXPECT_EQ(list[1], (formats::json{{"tech", "T2"}, {"proc", "Full invoice (%)."}, {"qty", "1"}}));
    EXPECT_EQ(list[2], (formats::json{{"tech", "T3"}, {"proc", "Model"}, {"qty", "1"}}));
    EXPECT_EQ(list[3]["tech"], "T4 (Crown)");
    row.technician = " N/A ";
    EXPECT_TRUE(work_list(row, {}, "en").empty());
}

TEST(DocumentItems, PricesWithTwoDecimalsAndTheLaterToothWins) {
    casestore::ItemRow a, b;
    a.work_type = "Crown";
    a.quantity = 2LL;
    a.price = 120LL;
    a.total_item = 240.0;
    a.teeth_dict = R"({"11": "crown", "12": "crown"})";
    b.teeth_dict = R"({"12": "bridge"})";
    casestore::ItemRow c;
    c.teeth_dict = "oops";
    auto items = document_items({a}, "en");
    EXPECT_EQ(items[0].qty, "2");
    EXPECT_EQ(items[0].price.read(), 120.0);
    EXPECT_EQ(merged_teeth({a, b, c}), (printwork::TeethMap{{"11", "crown"}, {"12", "bridge"}}));
    EXPECT_EQ(document_date("2025-03-07 14:05", "ISO", "en"), "07 Mar 2025");
    EXPECT_EQ(document_date("2025-03-07 14:05", "US", "en"), "Mar 07, 2025");
    EXPECT_EQ(document_date("07/03/2025", "US", "en"), "07/03/2025");
}

// A written document that no program could show still says where it is, in either language.
TEST(DocumentOpening, AMissingViewerNamesTheWrittenFile) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("Invoice_007-" + std::to_string(::getpid()) + ".pdf");
    std::ofstream(file) << "%PDF-1.4";
    for (const char* lang : {"uk", "en"}) {
        casebook::DocumentResult written{file.string(), "007", ""};
        casebook::note_opening(written, config::OpenResult{false, "no viewer"}, lang);
        EXPECT_NE(written.error.find(file.string()), std::string::npos) << written.error;
        EXPECT_NE(written.error.find("no viewer"), std::string::npos) << written.error;
        EXPECT_EQ(written.error.find("{"), std::string::npos) << written.error;
    }
    std::filesystem::remove(file);
}

// The details dialog's jobs: a history kept before the jobs were stored (no jobs table) tells them by
// the technician text; a store that cannot be read throws, never giving the text for the stored jobs.
TEST(TechnicianJobs, AnOlderHistoryGivesTheTextAnUnreadableOneThrows) {
    casebook_test::TempFolder dir("tech-jobs");
    const std::string main = (dir.path() / "main.db").string();
    const std::string older = (dir.path() / "older.db").string();
    const database::Stores readable = database::Stores::local(main, older);
    database::get_safe_db_connection(readable.history(), [](database::Connection& conn) {
        conn.execute("CREATE TABLE invoices (id INTEGER PRIMARY KEY, technician TEXT)");
    });
    const formats::json jobs = technician_jobs(readable, 1, "Anna (Crown x2)", "en");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["tech"], "Anna");
    EXPECT_EQ(jobs[0]["proc"], "Crown");
    EXPECT_EQ(jobs[0]["qty"], "2");
    // A folder where the history file should be: the store cannot be opened at all.
    const database::Stores unreadable = database::Stores::local(main, dir.path().string());
    EXPECT_ANY_THROW(technician_jobs(unreadable, 1, "Anna (Crown x2)", "en"));
}
