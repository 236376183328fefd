// The C library's locale switched for a scope, as another library or a second toolkit in the
// process might switch it, and put back at the scope's end.
//
//   testkit::ScopedLocale turkish("tr_TR.UTF-8");
//   ASSERT_TRUE(turkish.made()) << turkish.why_not();
//
// The test command makes the locales the tests walk (uk_UA.UTF-8, tr_TR.UTF-8; scripts/setup.sh).
#pragma once

#include <clocale>
#include <string>

namespace testkit {

class ScopedLocale {
  public:
    explicit ScopedLocale(const std::string& name) : name_(name) {
        const char* now = std::setlocale(LC_ALL, nullptr);
        before_ = now ? now : "C";
        made_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, before_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool made() const { return made_; }
    std::string why_not() const {
        return "the locale " + name_ +
               " is not made on this machine (bash scripts/setup.sh --tests makes it)";
    }

  private:
    std::string name_;
    std::string before_;
    bool made_ = false;
};

// The locales the system's machine text is checked under: the C locale, a lab's own (a decimal
// comma, blanks between thousands) and the Turkish one (a dotless upper-case "i").
inline const char* const machine_text_locales[] = {"C", "uk_UA.UTF-8", "tr_TR.UTF-8"};

}  // namespace testkit
