// Every test program runs in its user's locale, as the window does: QApplication switches the C
// library to the environment's locale when it starts, a GoogleTest program would stay in "C".
// A locale that is asked for but not made on this machine is said: the test would otherwise walk
// the C locale unnoticed.
#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

const bool in_user_locale = [] {
    if (std::setlocale(LC_ALL, "") != nullptr) return true;
    const char* wanted = std::getenv("LC_ALL");
    std::fprintf(stderr,
                 "user_locale: the locale \"%s\" is not made on this machine, the test runs in \"C\" "
                 "(bash scripts/setup.sh --tests makes it)\n",
                 wanted ? wanted : "");
    return false;
}();

}  // namespace
