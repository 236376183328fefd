// Two workstations change the technician roster at once (two processes on one folder, and a local
// process beside a client of the real network server): no change of either is lost.
#include <gtest/gtest.h>

#include <algorithm>

#include "benchroom/core/bench_core.h"
#include "benchroom_data/benchroom_data.h"
#include "database/queries.h"
#include "workstations.h"

namespace {

using namespace casestore_test;

// Starts two worker processes that edit one stored technician roster at the same time, then
// compares the final roster with the union of both workers' changes. The first pass points both at
// the same folder; the second points worker B at a client folder set up with the port of a server
// over that folder. Each worker's log must also show that every step succeeded.
TEST(RosterWorkstations, ChangesFromTwoWorkstationsAtOnceAreAllKept) {
    const int per_workstation = 40;
    for (Seat seat : {Seat::local, Seat::client}) {
        SCOPED_TRACE(seat == Seat::local ? "two processes on one folder" : "a local process beside a client");
        StoreEnv env{Mode::local};
        database::reset_my_info_schema_check();
        database::get_my_info(database::Stores::from_config().main());  // creates My_Info
        Sql(env.main_path()).exec("INSERT INTO My_Info (technicians) VALUES ('Anna')");
        benchroom_data::init_laboratory_db(database::Stores::from_config().main(), true);

        std::unique_ptr<ServedFolder> server;
        // Stays the shared folder for the local seat, so both workers then open the same store
        // directly.
        fs::path other = env.dir();
        if (seat == Seat::client) {
            server = std::make_unique<ServedFolder>(env.dir());
            other = client_seat(env.dir() / "client", server->port());
        }
        const std::string count = std::to_string(per_workstation);
        {
            // Both workers start before either is waited for; waiting in between would run them
            // one after the other and test no overlap.
            auto first = start_at(env.dir(), {ROSTER_WORKER, "A", count}, env.dir() / "a.log");
            auto second = start_at(other, {ROSTER_WORKER, "B", count}, env.dir() / "b.log");
            EXPECT_TRUE(first->exited_cleanly());
            EXPECT_TRUE(second->exited_cleanly());
        }
        server.reset();

        for (const char* log : {"a.log", "b.log"}) {
            auto lines = lines_of((env.dir() / log).string());
            // With 40 names per worker, 42 lines are expected, and all of them must be "ok".
            EXPECT_EQ(lines.size(), static_cast<std::size_t>(per_workstation + 2)) << log;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "ok"), per_workstation + 2) << log;
        }
        std::vector<std::string> want{"Anna"};
        // Name 1 is expected with an "r" suffix and name 2 is absent, so each prefix leaves 39
        // names: A1r, A3 to A40. With Anna the roster holds 79.
        for (const char* prefix : {"A", "B"})
            for (int i = 1; i <= per_workstation; ++i)
                if (i != 2) want.push_back(prefix + std::to_string(i) + (i == 1 ? "r" : ""));
        std::vector<std::string> stored = benchroom::split_roster(
            Sql(env.main_path()).value("SELECT technicians FROM My_Info").text_or(""));
        // The order in which the two workers' names interleave varies between runs, so only the
        // contents are compared; a duplicate would still fail.
        std::sort(want.begin(), want.end());
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, want);
    }
}

}  // namespace
