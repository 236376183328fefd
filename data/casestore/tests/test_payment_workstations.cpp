// A payment recorded on one workstation after another workstation changed the invoice (two
// processes on one folder, and a local process beside a client of the real network server): the
// paid state is decided against the total stored when the payment is written, not the one the
// screen read before.
#include <gtest/gtest.h>

#include <optional>

#include "casestore/casestore.h"
#include "lossy_proxy/lossy_proxy.h"
#include "workstations.h"

namespace {

using namespace casestore_test;
using casestore::PaymentState;

TEST(PaymentWorkstations, PaymentIsDecidedAgainstTheTotalStoredWhenItIsWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> elsewhere;  // the other workstation's commands on invoice `id`
        double received;                     // what the screen records (it shows a total of 1000)
        std::optional<PaymentState> state;   // stored afterwards; nothing when the invoice is gone
        double total;
    };
    const Case cases[] = {
        {"total raised elsewhere: the shown total is partly paid",
         {"total", "1500"},
         1000,
         PaymentState{2, 1000.0},
         1500},
        {"total lowered elsewhere: paid, with the stored total",
         {"total", "600"},
         1000,
         PaymentState{1, 600.0},
         600},
        {"total lowered below a part payment", {"total", "300"}, 400, PaymentState{1, 300.0}, 300},
        {"total raised, nothing received", {"total", "1500"}, 0, PaymentState{0, 0.0}, 1500},
        {"paid elsewhere in full, part payment recorded here",
         {"pay", "1000"},
         250,
         PaymentState{2, 250.0},
         1000},
        {"deleted elsewhere: nothing is written", {"delete"}, 1000, std::nullopt, 0},
        {"nothing changed elsewhere", {}, 1000, PaymentState{1, 1000.0}, 1000},
    };
    for (Seat seat : {Seat::local, Seat::client}) {
        SCOPED_TRACE(seat == Seat::local ? "two processes on one folder" : "a local process beside a client");
        StoreEnv env{Mode::local};
        casestore::init_casestore(database::Stores::from_config().history(), true);
        Sql db(env.history_path());
        const long long count = static_cast<long long>(std::size(cases));
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(count) +
            ") INSERT INTO invoices (id, invoice_num, date, total, paid, paid_amount) SELECT i, 'N' || i, "
            "'2025-03-01 09:00', 1000.0, 0, 0.0 FROM n");

        // The screen reads the invoices it shows.
        std::vector<double> shown;
        for (long long id = 1; id <= count; ++id)
            shown.push_back(casestore::get_invoice(database::Stores::from_config().history(), id)->total);

        // Meanwhile the other workstation changes them.
        std::unique_ptr<ServedFolder> server;
        fs::path other = env.dir();
        if (seat == Seat::client) {
            server = std::make_unique<ServedFolder>(env.dir());
            other = client_seat(env.dir() / "client", server->port());
        }
        std::vector<std::string> commands{PAYMENT_WORKER};
        for (long long id = 1; id <= count; ++id) {
            const Case& c = cases[id - 1];
            if (c.elsewhere.empty()) continue;
            commands.push_back(c.elsewhere[0]);
            commands.push_back(std::to_string(id));
            commands.insert(commands.end(), c.elsewhere.begin() + 1, c.elsewhere.end());
        }
        EXPECT_TRUE(start_at(other, commands, env.dir() / "other.log")->exited_cleanly());
        server.reset();

        // Then the screen records what it was told was received.
        for (long long id = 1; id <= count; ++id) {
            const Case& c = cases[id - 1];
            SCOPED_TRACE(c.what);
            EXPECT_EQ(shown[id - 1], 1000.0);
            auto recorded =
                casestore::record_payment(database::Stores::from_config().history(), id, c.received);
            auto stored = db.rows("SELECT paid, paid_amount, total FROM invoices WHERE id = ?", {id});
            if (!c.state) {
                EXPECT_FALSE(recorded.has_value());
                EXPECT_TRUE(stored.empty());
                continue;
            }
            ASSERT_TRUE(recorded.has_value());
            EXPECT_EQ(recorded->state, *c.state);
            EXPECT_EQ(recorded->total, c.total);
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0], (std::vector<database::Value>{c.state->status, c.state->amount, c.total}));
        }
    }
}

}  // namespace

namespace {

// The reply to the payment's COMMIT is lost on its way back: the payment is stored once and the
// screen is told so, so that paying again is never invited.
TEST(PaymentLostReply, APaymentWhoseCommitReplyIsLostIsStoredOnceAndToldStored) {
    StoreEnv env{Mode::client};
    casestore::init_casestore(env.stores().history(), true);
    Sql db(env.history_path());
    db.exec(
        "INSERT INTO invoices (id, invoice_num, date, total, paid, paid_amount) VALUES (1, 'N1', "
        "'2025-03-01 09:00', 1000.0, 0, 0.0)");
    testing_proxy::LossyProxy proxy(shared_server_port(), "/api/session/commit", "UPDATE invoices");
    const database::Stores via = database::Stores::client_of(env.main_path(), env.history_path(), proxy.url(),
                                                             config::DEFAULT_API_TOKEN);
    std::optional<casestore::RecordedPayment> recorded;
    EXPECT_NO_THROW(recorded = casestore::record_payment(via.history(), 1, 400.0, PaymentState{0, 0.0}));
    ASSERT_TRUE(proxy.lost());
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->changed_elsewhere);
    EXPECT_EQ(recorded->state, (PaymentState{2, 400.0}));
    EXPECT_EQ(db.value("SELECT paid_amount FROM invoices WHERE id = 1").as_real(), 400.0);
}

}  // namespace
