// A write whose commit's outcome stays unknown learns it by reading the store again: a stored write
// is told stored (with its result), one that is not is told so (and may be sent again), and while
// the store cannot be read either the caller gets the read to ask again later.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/write_outcome.h"
#include "lossy_proxy/lossy_proxy.h"
#include "test_queries_env.h"

using namespace casestore_test;

namespace {

using testing_proxy::LossyProxy;

// Adds a mark and gives its row id; the mark's text tells this write's row.
long long add_mark(const database::Store& store, const std::string& text) {
    return database::write_once<long long>(
        store,
        [&](database::Connection& conn) {
            auto cur = conn.cursor();
            cur.execute("INSERT INTO marks (text) VALUES (?)", {text});
            return *cur.lastrowid();
        },
        [text](database::Connection& conn) -> std::optional<long long> {
            auto row = conn.execute("SELECT id FROM marks WHERE text = ?", {text}).fetchone();
            if (!row) return std::nullopt;
            return row->at(0).int_or(0);
        });
}

class WriteOnce : public ::testing::Test {
  protected:
    void SetUp() override {
        database::get_safe_db_connection(env.stores().history(), [](database::Connection& conn) {
            conn.execute("CREATE TABLE marks (id INTEGER PRIMARY KEY, text TEXT)");
        });
        database::RemoteTiming quick;
        quick.delay = 0.05;
        database::set_remote_timing(quick);
    }
    void TearDown() override { database::set_remote_timing({}); }

    database::Stores via(const LossyProxy& proxy) const {
        return database::Stores::client_of(env.main_path(), env.history_path(), proxy.url(),
                                           config::DEFAULT_API_TOKEN);
    }
    long long marks() { return Sql(env.history_path()).count("marks"); }

    StoreEnv env{Mode::client};
};

// The commit's reply is lost and the server, asked again, no longer knows the session (as after a
// restart): the store is read at once, and the write is told stored with its row's id.
TEST_F(WriteOnce, AnUnknownCommitThatTheStoreHoldsIsToldStored) {
    LossyProxy proxy(shared_server_port(), "/api/session/commit", "INSERT INTO marks");
    proxy.forget_lost_session(true);
    long long id = 0;
    EXPECT_NO_THROW(id = add_mark(via(proxy).history(), "crown"));
    ASSERT_TRUE(proxy.lost());
    EXPECT_EQ(marks(), 1);
    EXPECT_EQ(Sql(env.history_path()).value("SELECT id FROM marks WHERE text = 'crown'").as_int(), id);
}

// The server is away from the moment the reply is lost: the write's outcome stays unknown, told so
// by its kind, and its read answers once the server is back; the store holds the write once.
TEST_F(WriteOnce, AnUnknownCommitWhileTheServerIsAwayIsAnsweredOnceItIsBack) {
    LossyProxy proxy(shared_server_port(), "/api/session/commit", "INSERT INTO marks");
    proxy.go_away_on_loss(true);
    std::function<std::optional<long long>()> find;
    try {
        add_mark(via(proxy).history(), "inlay");
        FAIL() << "told stored while the server is away";
    } catch (const database::PendingWrite<long long>& unknown) {
        EXPECT_EQ(database::failure_kind(unknown), database::FailureKind::unknown);
        EXPECT_NE(database::failure_reason(unknown, "uk").find("можливо, збережено"), std::string::npos);
        find = unknown.finder();
    }
    ASSERT_TRUE(proxy.lost());
    EXPECT_ANY_THROW(find()) << "the store cannot be read while the server is away";
    proxy.set_away(false);
    std::optional<long long> found;
    ASSERT_NO_THROW(found = find());
    ASSERT_TRUE(found);
    EXPECT_EQ(marks(), 1);
}

// A block that ended without storing its work (rolled back) while its outcome was unknown: the read
// finds nothing, and the write is told "not stored", in the window's language, never "may have been
// stored"; sent again, it is stored once.
TEST_F(WriteOnce, AnUnknownCommitThatStoredNothingIsToldNotStored) {
    for (const auto& [lang, words] :
         {std::pair{"uk", "Зміну не збережено"}, std::pair{"en", "was not stored"}}) {
        SCOPED_TRACE(lang);
        Sql(env.history_path()).exec("DELETE FROM marks");
        const database::Store store = env.stores().history();
        try {
            database::write_once<void>(
                store,
                [](database::Connection& conn) {
                    conn.execute("INSERT INTO marks (text) VALUES ('bridge')");
                    throw database::CommitUnknown("Remote commit not confirmed");
                },
                [](database::Connection& conn) -> std::optional<std::monostate> {
                    if (!conn.execute("SELECT 1 FROM marks WHERE text = 'bridge'").fetchone())
                        return std::nullopt;
                    return std::monostate{};
                });
            FAIL() << "told stored";
        } catch (const database::CommitNotStored& e) {
            EXPECT_EQ(database::failure_kind(e), database::FailureKind::not_stored);
            EXPECT_NE(database::failure_reason(e, lang).find(words), std::string::npos)
                << database::failure_reason(e, lang);
        }
        EXPECT_EQ(marks(), 0);
        add_mark(store, "bridge");
        EXPECT_EQ(marks(), 1);
    }
}

}  // namespace
