/*
 * Checks the phrasebook through its public calls, against the real compiled-in tables. One group
 * walks the keys of the tables and compares the languages with each other: same keys, same
 * placeholders, no empty text. Another pins exact wording, so a changed text must be changed here
 * too. The rest covers fallback, filling, plural forms and simultaneous reading. Most cases sit in
 * small local tables, and failure messages usually name the key or language, since one loop serves
 * many rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phrasebook/phrasebook.h"

using phrasebook::Args;
using phrasebook::get_list;
using phrasebook::get_t;
using phrasebook::has_key;

namespace {

// keys() reads hash maps and has no fixed order; the set supplies the sorted ranges that
// std::set_difference requires.
std::set<std::string> key_set(const std::string& lang) {
    const auto keys = phrasebook::keys(lang);
    return {keys.begin(), keys.end()};
}

// get_t does not search the lists and would return such a key itself, so the tests that walk over
// texts skip these keys.
const std::set<std::string> kListKeys = {"months", "months_short", "months_long", "week_days_short"};

// Collects placeholder names with their ":g" suffix, so "{balance}" and "{balance:g}" count as
// different. A multiset keeps repeats: a text that uses "{lab}" twice must be matched by one that
// also uses it twice, in whatever order.
std::multiset<std::string> placeholders(const std::string& text) {
    static const std::regex pattern(R"(\{([a-z_]+(?::g)?)\})");
    std::multiset<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it)
        found.insert((*it)[1]);
    return found;
}

}  // namespace

TEST(PhrasebookTable, BothLanguagesHoldTheSameKeysExceptSubtotal) {
    const auto uk = key_set("uk");
    const auto en = key_set("en");
    // The two tables hold the same keys but one; each holds at least the 507 keys it was first
    // written with, so a table cut short is caught.
    EXPECT_GE(uk.size(), 508u);
    // The Ukrainian minimum is one higher because of "subtotal", the key that only that table
    // holds.
    EXPECT_GE(en.size(), 507u);
    std::vector<std::string> only_uk, only_en;
    std::set_difference(uk.begin(), uk.end(), en.begin(), en.end(), std::back_inserter(only_uk));
    std::set_difference(en.begin(), en.end(), uk.begin(), uk.end(), std::back_inserter(only_en));
    // Naming the exact difference makes the test fail both when another key lacks its English row
    // and when "subtotal" gains one.
    EXPECT_EQ(only_uk, std::vector<std::string>{"subtotal"});
    EXPECT_TRUE(only_en.empty());
    EXPECT_EQ(phrasebook::languages(), (std::vector<std::string>{"uk", "en"}));
    // keys() does not fall back, so a language without a table yields nothing rather than the
    // Ukrainian keys.
    EXPECT_TRUE(phrasebook::keys("sv").empty());
}

// An English window shows no Ukrainian: no English text holds a Cyrillic letter.
TEST(PhrasebookTable, EnglishTextsHoldNoCyrillic) {
    for (const auto& key : phrasebook::keys("en")) {
        if (kListKeys.count(key)) continue;
        const std::string& text = get_t(key, "en");
        bool cyrillic = false;
        // Stops before the last byte, since a two-byte character cannot start there. Writing the
        // bound as i + 1 also keeps an empty text from wrapping the unsigned size.
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            const auto lead = static_cast<unsigned char>(text[i]);
            // In UTF-8 the lead bytes 0xD0 to 0xD3 start the characters U+0400 to U+04FF, the
            // Cyrillic block. The cast to unsigned char matters: where char is signed, these bytes
            // would be negative and never equal the constants.
            if (lead == 0xD0 || lead == 0xD1 || lead == 0xD2 || lead == 0xD3) cyrillic = true;
        }
        EXPECT_FALSE(cyrillic) << key << ": " << text;
    }
}

TEST(PhrasebookTable, KeysAreLowerCaseNamesAndEveryTextIsNonEmpty) {
    // regex_match must cover the whole key, so a single capital, space or hyphen anywhere in it
    // fails.
    const std::regex key_form("[a-z0-9_]+");
    for (const std::string lang : {"uk", "en"}) {
        for (const auto& key : phrasebook::keys(lang)) {
            EXPECT_TRUE(std::regex_match(key, key_form)) << key;
            if (kListKeys.count(key)) continue;
            const std::string& text = get_t(key, lang);
            EXPECT_FALSE(text.empty()) << lang << ":" << key;
            // The text of this key is a single space in both languages, as the lookup test below
            // pins, so it passes the empty check but cannot pass this one.
            if (key != "patient_hint") {
                EXPECT_NE(text.find_first_not_of(" \n"), std::string::npos) << lang << ":" << key;
            }
        }
    }
}

TEST(PhrasebookTable, EveryKeyHoldsTheSamePlaceholdersInBothLanguages) {
    int with_placeholders = 0;
    // Walking the English keys leaves out "subtotal", which has no English text to compare.
    for (const auto& key : phrasebook::keys("en")) {
        if (kListKeys.count(key)) continue;
        const auto en = placeholders(get_t(key, "en"));
        EXPECT_EQ(en, placeholders(get_t(key, "uk"))) << key;
        if (!en.empty()) ++with_placeholders;
        // A brace that is not part of a placeholder would break the callers' filling.
        for (const std::string lang : {"uk", "en"}) {
            const auto& text = get_t(key, lang);
            // Every opening brace must belong to a recognised placeholder. A text with "{Name}"
            // holds one brace but no match, because the pattern takes lower-case letters and
            // underscores only, and so fails with 1 against 0.
            EXPECT_EQ(std::count(text.begin(), text.end(), '{'), static_cast<long>(placeholders(text).size()))
                << lang << ":" << key;
        }
    }
    // Guards the comparison itself: if the pattern stopped matching, the sets would all be empty
    // and equal, and the loop alone would not notice.
    EXPECT_GE(with_placeholders, 40);
    EXPECT_EQ(placeholders(get_t("err_insufficient_stock", "en")), std::multiset<std::string>{"balance:g"});
}

TEST(PhrasebookTable, ListsHoldTheirNamesInCalendarOrder) {
    struct Case {
        const char* key;
        const char* lang;
        size_t size;
        const char* first;
        const char* last;
    };
    // The "xx" row expects the Ukrainian week days, which shows that lists fall back by language
    // just as texts do.
    const Case cases[] = {
        {"months", "en", 12, "Jan", "Dec"},
        {"months", "uk", 12, "січ", "гру"},
        {"months_short", "uk", 12, "Січ", "Гру"},
        {"months_long", "en", 12, "January", "December"},
        {"months_long", "uk", 12, "Січень", "Грудень"},
        {"week_days_short", "uk", 7, "Пн", "Нд"},
        {"week_days_short", "en", 7, "Mon", "Sun"},
        {"week_days_short", "xx", 7, "Пн", "Нд"},
    };
    for (const auto& c : cases) {
        const auto& list = get_list(c.key, c.lang);
        // ASSERT rather than EXPECT, because front() and back() on an empty list would be
        // undefined behaviour.
        ASSERT_EQ(list.size(), c.size) << c.key << " " << c.lang;
        EXPECT_EQ(list.front(), c.first);
        EXPECT_EQ(list.back(), c.last);
    }
    EXPECT_EQ(get_list("months", "en"), get_list("months_short", "en"));
    // "btn_save" exists, but as a text; get_list searches the lists alone, so it is as absent
    // there as an unknown key.
    EXPECT_TRUE(get_list("btn_save", "en").empty());
    EXPECT_TRUE(get_list("no_such_list", "uk").empty());
}

TEST(PhrasebookLookup, FallsBackToUkrainianAndToTheKeyItself) {
    struct Case {
        const char* key;
        const char* lang;
        const char* expected;
    };
    // Two fallbacks meet here. An unknown code, which includes "" and the upper-case "EN" since
    // codes are compared exactly, reads the Ukrainian table. A key missing from a table that does
    // exist gives the key itself, without trying the other language.
    const Case cases[] = {
        {"subtotal", "uk", "Проміжний підсумок:"},
        {"subtotal", "en", "subtotal"},  // no English row: the key, not the Ukrainian text
        {"btn_save", "sv", "Зберегти"},
        {"btn_save", "", "Зберегти"},
        {"btn_save", "EN", "Зберегти"},
        {"btn_save", "en", "Save"},
        {"add_item", "uk", "add_item"},
        {"add_item", "en", "add_item"},
        {"patient_hint", "uk", " "},
        {"patient_hint", "en", " "},
        {"module_not_found", "en", "{module} module not found"},
        {"log_title", "en", "History: "},
        {"report_sent_success", "en", "Report sent successfully!"},
        {"confirm_delete_msg", "uk", "Ви впевнені, що хочете видалити"},
        {"type_e", "en", "Erase from Chart (Eraser)"},
        {"full_invoice_percent", "uk", "Весь інвойс (%)."},
        {"total_discounts_label", "uk", "ЗАГАЛЬНА ЗНИЖКА:"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_t(c.key, c.lang), c.expected) << c.key << " " << c.lang;
    EXPECT_EQ(get_t("btn_save"), get_t("btn_save", "uk"));
    // The reference handed out for a missing key stays valid and stable.
    const std::string& first = get_t("some_missing_key", "en");
    // Compares addresses, not texts: missing keys are stored by key alone, so both languages must
    // hand out the same object.
    EXPECT_EQ(&first, &get_t("some_missing_key", "uk"));
}

// Texts that the screens, documents and mails show word for word.
TEST(PhrasebookTable, ScreenTextsReadAsTheScreensShowThem) {
    struct Case {
        const char* key;
        const char* en;
        const char* uk;
    };
    // A null Ukrainian text marks a row where only the English wording is pinned.
    const Case cases[] = {
        {"clinic_hint", "Choose a clinic from the list", "Виберіть клініку зі списку"},
        {"no_clinics_found", "No clinics found", "Клінік не знайдено"},
        {"patient_name", "Patient Name", "Прізвище та ім'я пацієнта"},
        {"btn_save_only", "Save to database", nullptr},
        {"btn_save_open", "SAVE & OPEN PDF", nullptr},
        {"btn_save_send", "SAVE & SEND EMAIL", "ЗБЕРЕГТИ ТА НАДІСЛАТИ"},
        {"btn_cancel_clear", "CANCEL & CLEAR", nullptr},
        {"table_paid", "Stat.", "Опл."},
        {"table_inv_internal", "Internal #", "Внутр. №"},
        {"table_discount", "Adj.", "Корекція"},
        {"col_work", "WORK", "РОБОТА"},
        {"col_email", "Email", nullptr},
        {"tooltip_media_folder",
         "Open invoice folder.\nYou can save photos or videos here\nto keep them securely linked to this "
         "case.",
         "Відкрити папку інвойсу.\nСюди можна зберегти фото або відео,\nщоб вони завжди були прив'язані до "
         "цієї роботи."},
        {"tab_templates", "Templates", "Шаблони"},
        {"password_saved", "Settings updated", "Налаштування оновлено"},
        {"pricelist_email_body",
         "Hello!\n\nLaboratory '{lab}' is sending you an updated price list.\n\nPlease import the attached "
         "file in "
         "Vellicor.\n\nBest regards,\n{lab}",
         "Вітаємо!\n\nЛабораторія '{lab}' надсилає актуальний прайс-лист.\n\nІмпортуйте прикріплений файл у "
         "Vellicor.\n\nЗ повагою,\n{lab}"},
        {"gdrive_not_found_msg",
         "Google Drive is not installed on your PC. It is a free service from Google (provides 15 GB).\n\n1. "
         "Click "
         "'Download' to install the official app.\n2. Log in to your Google account.\n3. Then click 'Check "
         "Again'.",
         nullptr},
        {"connection_failed", "Connection failed! Check IP and verify server is running.", nullptr},
        {"restore_success", "Database restored successfully! Please restart the app.", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_t(c.key, "en"), c.en) << c.key;
        // The null test must come first, as comparing a std::string with a null char pointer is
        // undefined behaviour.
        if (c.uk) EXPECT_EQ(get_t(c.key, "uk"), c.uk) << c.key;
    }
}

// has_key answers for the named table alone. "btn_save" in "sv" is therefore false, although get_t
// returns a Ukrainian text for the same pair.
TEST(PhrasebookLookup, PresenceTestFollowsTheLanguageTable) {
    EXPECT_TRUE(has_key("subtotal", "uk"));
    EXPECT_FALSE(has_key("subtotal", "en"));
    EXPECT_FALSE(has_key("add_item", "uk"));
    EXPECT_FALSE(has_key("add_item", "en"));
    EXPECT_TRUE(has_key("months", "en"));
    EXPECT_FALSE(has_key("btn_save", "sv"));
}

TEST(PhrasebookFilling, PlaceholdersAreFilledByName) {
    struct Case {
        const char* key;
        const char* lang;
        Args args;
        const char* expected;
    };
    // The balance rows exercise ":g", which keeps six significant digits: 1234567.0 becomes
    // 1.23457e+06, and 5.0 loses its fraction. The two invoice rows give their arguments in
    // different orders, since matching goes by name. The last row has no table entry; the key
    // comes back as the text and is then filled like any other, so "{x}" turns into "y".
    const Case cases[] = {
        {"err_insufficient_stock", "en", {{"balance", 2.5}}, "Not enough in stock. Available: 2.5"},
        {"err_insufficient_stock", "en", {{"balance", 5.0}}, "Not enough in stock. Available: 5"},
        {"err_insufficient_stock",
         "uk",
         {{"balance", 1234567.0}},
         "Недостатньо на залишку. Доступно: 1.23457e+06"},
        {"err_insufficient_stock", "en", {{"balance", 0.0001}}, "Not enough in stock. Available: 0.0001"},
        {"err_insufficient_stock", "en", {{"balance", 7LL}}, "Not enough in stock. Available: 7"},
        {"invoice_sent_success",
         "en",
         {{"inv_num", "007"}, {"doctor_email", "a@b.c"}},
         "Invoice #007 sent to a@b.c"},
        {"invoice_sent_success",
         "uk",
         {{"doctor_email", "a@b.c"}, {"inv_num", 12LL}},
         "Інвойс №12 надіслано на a@b.c"},
        {"orders_new_count", "en", {{"n", 3LL}}, "✅ New orders: 3"},
        // A value that is not asked for changes nothing; a missing one leaves its placeholder.
        {"report_sent_success", "en", {{"doctor_name", "Ann"}}, "Report sent successfully!"},
        {"server_status_running",
         "en",
         {{"host", "10.0.0.2"}},
         "Server is running at: http://10.0.0.2:{port}"},
        // Values are inserted as they are: braces inside a value are not filled again.
        {"error_generic", "en", {{"ex", "{ex} broke"}}, "❌ Error: {ex} broke"},
        {"no_such_key_{x}", "en", {{"x", "y"}}, "no_such_key_y"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_t(c.key, c.lang, c.args), c.expected) << c.key;
}

TEST(PhrasebookFilling, RealsFillPlainPlaceholdersInTheirShortestForm) {
    struct Case {
        double value;
        const char* expected;
    };
    // "{n}" has no ":g", so a whole number keeps its ".0" here, and 123456.789 keeps all nine
    // digits where ":g" would round to six.
    const Case cases[] = {{150.0, "150.0"},          {12.5, "12.5"},  {0.1, "0.1"},
                          {1e-05, "1e-05"},          {1e16, "1e+16"}, {-2.0, "-2.0"},
                          {123456.789, "123456.789"}};
    for (const auto& c : cases)
        EXPECT_EQ(get_t("orders_new_count", "en", {{"n", c.value}}),
                  std::string("✅ New orders: ") + c.expected);
}

TEST(PhrasebookLookup, ConcurrentReadersSeeTheSameTexts) {
    std::vector<std::thread> readers;
    // Sized before the threads start, so the vector never reallocates under them. Each thread
    // writes only its own element, which needs no lock, and the counts are compared on the main
    // thread.
    std::vector<int> mismatches(4, 0);
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([i, &mismatches] {
            for (int n = 0; n < 2000; ++n) {
                if (get_t("btn_save", i % 2 ? "en" : "uk") != (i % 2 ? "Save" : "Зберегти")) ++mismatches[i];
                // The 50 missing keys are each requested 40 times by every thread, so threads can
                // compete both to insert a key and to find one already stored.
                if (get_t("missing_" + std::to_string(n % 50), "en") != "missing_" + std::to_string(n % 50))
                    ++mismatches[i];
            }
        });
    }
    // Joining first makes the final read of the counters free of races, and a std::thread
    // destroyed while still joinable would end the program.
    for (auto& t : readers) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A count is told in the plural form its language asks for: Ukrainian has one form for 1 and 21,
// another for 2 to 4 and 22, a third for 5 to 20 and 11; English one for 1 and one for the rest.
TEST(PhrasebookPlurals, CountsTakeTheirLanguagesPluralForms) {
    struct Case {
        const char* lang;
        long long count;
        const char* text;
    };
    // Zero takes the "many" form in Ukrainian and the plural in English. 21 separates the
    // languages: Ukrainian treats it like 1, English does not. The "sv" row shows that the
    // fallback covers the rules as well as the text, as 2 gives "2 позиції".
    const Case cases[] = {
        {"uk", 1, "1 позиція"},   {"uk", 2, "2 позиції"},   {"uk", 5, "5 позицій"}, {"uk", 11, "11 позицій"},
        {"uk", 21, "21 позиція"}, {"uk", 22, "22 позиції"}, {"uk", 0, "0 позицій"}, {"en", 1, "1 item"},
        {"en", 2, "2 items"},     {"en", 5, "5 items"},     {"en", 11, "11 items"}, {"en", 21, "21 items"},
        {"en", 22, "22 items"},   {"en", 0, "0 items"},     {"sv", 2, "2 позиції"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(phrasebook::get_plural("invoice_items", c.lang, c.count), c.text)
            << c.lang << " " << c.count;
    // A missing key comes back bare, with no count added.
    EXPECT_EQ(phrasebook::get_plural("no_such_key", "en", 3), "no_such_key");
    EXPECT_TRUE(has_key("invoice_items", "uk") && has_key("invoice_items", "en"));

    // The message of the invoice's clear question: the whole sentence follows the count's form.
    const Case messages[] = {
        {"uk", 1, "В інвойсі 1 позиція. Очищення видалить її, і цього не можна скасувати."},
        {"uk", 21, "В інвойсі 21 позиція. Очищення видалить її, і цього не можна скасувати."},
        {"uk", 22, "В інвойсі 22 позиції. Очищення видалить їх, і цього не можна скасувати."},
        {"uk", 5, "В інвойсі 5 позицій. Очищення видалить їх, і цього не можна скасувати."},
        {"en", 1, "The invoice holds 1 item. Clearing removes it, and this cannot be undone."},
        {"en", 5, "The invoice holds 5 items. Clearing removes them, and this cannot be undone."},
    };
    for (const Case& c : messages)
        EXPECT_EQ(phrasebook::get_plural("clear_invoice_msg", c.lang, c.count), c.text);
}
