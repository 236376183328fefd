// Workstations on slow links, through the real server: a request that keeps arriving, however slowly,
// is served.
#include <gtest/gtest.h>

#include <string>

#include "database/queries.h"
#include "lossy_proxy/lossy_proxy.h"
#include "test_queries_env.h"

using namespace casestore_test;

namespace {

// An invoice whose notes take several seconds to cross the link (a remote site's VPN): the server
// reads them to their end and the invoice is stored whole, once.
TEST(SlowLink, AnInvoiceWithLargeNotesIsStoredOverASlowLink) {
    struct Case {
        std::size_t rate;          // bytes a second, each way
        std::size_t notes;         // bytes of the notes
        double statement_timeout;  // what the workstation gives a statement besides its sending
    };
    // The last row's notes take longer to send than a statement's own time: the workstation waits
    // for them as the server does.
    const Case cases[] = {
        {32u << 10, 192u << 10, 30.0}, {8u << 10, 48u << 10, 30.0}, {16u << 10, 96u << 10, 2.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate >> 10) + " KiB/s, notes of " + std::to_string(c.notes >> 10) +
                     " KiB");
        database::RemoteTiming timing;
        timing.statement_timeout = c.statement_timeout;
        database::set_remote_timing(timing);
        StoreEnv env(Mode::client);
        testing_proxy::LossyProxy link(shared_server_port(), "");
        link.set_rate(c.rate);
        const database::Stores stores = database::Stores::client_of(env.main_path(), env.history_path(),
                                                                    link.url(), config::DEFAULT_API_TOKEN);
        database::NewInvoice invoice;
        invoice.clinic_info = {{"name", "Far Dent"}};
        invoice.total = 250.0;
        invoice.items = formats::json::parse(
            R"([{"name": "Bridge", "teeth": "11", "qty": 1, "price": 250, "total": 250}])");
        for (std::size_t line = 0; invoice.notes.size() < c.notes; ++line)
            invoice.notes += "Shade A2, margin on 2" + std::to_string(line % 8) + " to be checked again.\n";
        const database::SavedInvoice saved = database::save_to_history(stores.history(), invoice);
        ASSERT_TRUE(saved) << saved.error;
        Sql db(env.history_path());
        EXPECT_EQ(db.rows("SELECT notes FROM invoices"),
                  (std::vector<std::vector<database::Value>>{{database::Value(invoice.notes)}}));
    }
    database::set_remote_timing({});
}

}  // namespace
