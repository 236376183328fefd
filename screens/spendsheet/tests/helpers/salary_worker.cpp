// salary_worker TECH: computes TECH's salary over all time from delivered invoices and posts it, in
// the mode that the settings of QUORVEL_BASE_DIR choose (local, or client of a server). Prints
// "posted <outlay id>" or "failed <error>". The workstation tests run it beside their own posting.
#include <iostream>
#include <string>

#include "config/config.h"
#include "spendsheet/core/salary_core.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: salary_worker TECH" << std::endl;
        return 2;
    }
    const std::string tech = argv[1];
    config::reload();
    try {
        spendsheet::SalaryQuery query{tech, "delivered", 10.0, {}, "en"};
        auto result = spendsheet::compute_salary(
            spendsheet::read_salary_inputs(database::Stores::from_config(), tech, {}), query);
        auto plan = spendsheet::posting_plan(result, tech, {}, "delivered");
        long long id = spendsheet::post_salary(database::Stores::from_config(), plan, "Salary: " + tech,
                                               result.salary, {2025, 4, 2});
        std::cout << "posted " << id << std::endl;
    } catch (const std::exception& e) {
        std::cout << "failed " << e.what() << std::endl;
    }
    return 0;
}
