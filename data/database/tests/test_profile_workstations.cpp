// Two workstations save the app settings at once on a store without a profile row (two processes on
// one folder, and a local process beside a client of the real network server): the profile table
// never holds more than one row.
#include <gtest/gtest.h>

#include "database/queries.h"
#include "workstations.h"

namespace {

using namespace casestore_test;

TEST(ProfileWorkstations, ConcurrentFirstSavesMakeOneProfileRow) {
    for (Seat seat : {Seat::local, Seat::client}) {
        SCOPED_TRACE(seat == Seat::local ? "two processes on one folder" : "a local process beside a client");
        StoreEnv env{Mode::local};
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());  // the table in its layout, no row
        ASSERT_EQ(Sql(env.main_path()).count("My_Info"), 0);

        std::unique_ptr<ServedFolder> server;
        fs::path other = env.dir();
        if (seat == Seat::client) {
            server = std::make_unique<ServedFolder>(env.dir());
            other = client_seat(env.dir() / "client", server->port());
        }
        {
            auto first = start_at(env.dir(), {SETTINGS_WORKER, "600", "A"}, env.dir() / "first.log");
            auto second = start_at(other, {SETTINGS_WORKER, "600", "B"}, env.dir() / "second.log");
            EXPECT_TRUE(first->exited_cleanly());
            EXPECT_TRUE(second->exited_cleanly());
        }
        server.reset();

        for (const char* log : {"first.log", "second.log"})
            EXPECT_EQ(lines_of((env.dir() / log).string()), std::vector<std::string>{}) << log;
    }
}

}  // namespace
