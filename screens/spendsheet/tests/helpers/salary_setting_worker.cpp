// salary_setting_worker FILE KEY JSON: sets KEY of the shared settings file FILE to the JSON value,
// as the outlays screen of another program does when its user makes a choice. Prints "saved" or
// "failed".
#include <iostream>

#include "spendsheet/core/salary_core.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: salary_setting_worker FILE KEY JSON" << std::endl;
        return 2;
    }
    auto value = formats::parse_json(argv[3]);
    const bool saved = value && !spendsheet::save_salary_setting(argv[1], argv[2], *value);
    std::cout << (saved ? "saved" : "failed") << std::endl;
    return 0;
}
