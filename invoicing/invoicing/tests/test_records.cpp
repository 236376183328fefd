// The composition records, their JSON forms and the texts of an item card.
#include <gtest/gtest.h>

#include "invoicing/clinic.h"
#include "invoicing/records.h"

using namespace invoicing;

namespace {
// Sets just these four fields; the others, such as is_pt and base_qty, keep their defaults.
TechWorkEntry entry(const char* tech, const char* proc, const char* qty, double price) {
    TechWorkEntry e;
    e.tech = tech, e.proc = proc, e.qty = qty, e.price = price;
    return e;
}

InvoiceItem crown() {
    InvoiceItem item;
    item.name = "Crown";
    item.teeth = "12, 11, 21";
    // Set in a different order from the teeth text on purpose for the checks: the stored form is
    // expected to keep the order of insertion, 21, 11, 12.
    item.teeth_dict.set("21", "C");
    item.teeth_dict.set("11", "C");
    item.teeth_dict.set("12", "Cm");
    item.qty = 3;
    item.price = 100.0;
    item.total = 300.0;
    // The shade is JSON held as a string, so its quotes appear escaped in the stored form.
    item.shade = "{\"body\": \"A2\"}";
    TechWorkEntry t = entry("Anna", "Crown", "3", 150.0);
    t.is_pt = 1;
    t.base_qty = json(1);
    item.tech_data = {t};
    // Must come after tech_data is filled, since the text is derived from it: "Anna (Crown x3
    // @150.0)".
    item.tech_summary = tech_summary_text(item.tech_data);
    return item;
}
}  // namespace

TEST(TechSummary, PartsAndPrices) {
    // A price of 0 leaves out the "@" part altogether, while 40 in the next check is written as
    // 40.0.
    EXPECT_EQ(tech_summary_text({entry("Tech B", "Glazing", "1", 0)}), "Tech B (Glazing x1)");
    EXPECT_EQ(tech_summary_text({entry("Tech A", "Milling", "3", 40), entry("Tech C", "Scan", "1", 12.5)}),
              "Tech A (Milling x3 @40.0) + Tech C (Scan x1 @12.5)");
    EXPECT_EQ(tech_summary_text({}), "");
    EXPECT_EQ(summary_without_prices("Tech A (Crown x2 @150.0) + Tech B (Model x1)"),
              "Tech A (Crown x2) + Tech B (Model x1)");
    // What is removed is an "@" directly followed by digits or a point, with the blanks before it.
    // The first "@" has a blank after it and stays; "  @1" goes but leaves "e5"; "@.5" goes
    // without needing a blank in front.
    EXPECT_EQ(summary_without_prices("a @ b  @1e5 x@.5"), "a @ be5 x");
    const TechWorkEntry single = single_technician_entry("Ivan", 3);
    // The dash stands in for the missing procedure and is written as an ASCII escape, the number 3
    // becomes the text "3", and no base_qty is written when it is unset.
    EXPECT_EQ(formats::json_compact(single.to_json()),
              "{\"tech\": \"Ivan\", \"proc\": \"\\u2014\", \"qty\": \"3\", \"price\": 0.0, \"is_pt\": 0}");
}

TEST(InvoiceItemJson, StoredFormAndRoundTrip) {
    const InvoiceItem item = crown();
    EXPECT_EQ(
        formats::json_compact(item.to_json()),
        "{\"name\": \"Crown\", \"teeth\": \"12, 11, 21\", \"teeth_dict\": {\"21\": \"C\", \"11\": \"C\", "
        "\"12\": \"Cm\"}, \"qty\": 3, \"price\": 100.0, \"total\": 300.0, \"shade\": \"{\\\"body\\\": "
        "\\\"A2\\\"}\", \"tech_data\": [{\"tech\": \"Anna\", \"proc\": \"Crown\", \"qty\": \"3\", \"price\": "
        "150.0, \"is_pt\": 1, \"base_qty\": 1}], \"tech_summary\": \"Anna (Crown x3 @150.0)\"}");
    EXPECT_TRUE(InvoiceItem::from_json(item.to_json()).same_content(item));
}

TEST(InvoiceItemJson, LenientReading) {
    // Here teeth_dict and tech_data are strings that contain JSON and must be decoded once more.
    // Numbers may come as text: "2" gives 2, "1,5" gives 1.5 with the comma as decimal point, and
    // "abc" gives 0.0 instead of an error. The other way round, the technician's numeric quantity
    // 2 becomes "2", and absent fields become empty.
    const json stored = json::parse(R"({"name": "Inlay", "teeth": "", "teeth_dict": "{\"55\": \"E\"}",
        "qty": "2", "price": "1,5", "total": "abc", "tech_data": "[{\"tech\": \"Bob\", \"qty\": 2}]"})");
    const InvoiceItem item = InvoiceItem::from_json(stored);
    EXPECT_EQ(item.qty, 2);
    EXPECT_DOUBLE_EQ(item.price, 1.5);
    EXPECT_DOUBLE_EQ(item.total, 0.0);
    EXPECT_EQ(item.teeth_dict.type_of("55"), "E");
    ASSERT_EQ(item.tech_data.size(), 1u);
    EXPECT_EQ(item.tech_data[0].qty, "2");
    EXPECT_EQ(item.tech_data[0].proc, "");
    EXPECT_EQ(item.shade, "");
}

TEST(ItemCard, TitleQuantityShadeAndTechnicians) {
    InvoiceItem item = crown();
    EXPECT_EQ(item_title(item, "Teeth"), "Crown (Teeth: 12, 11, 21)");
    EXPECT_EQ(item_quantity_line(item, "₴"), "3 x ₴ 100.00 = ₴ 300.00");
    InvoiceItem bare;
    bare.name = "Model";
    // An item without teeth still shows the label, followed by nothing.
    EXPECT_EQ(item_title(bare, "Зуби"), "Model (Зуби: )");

    const TechLines lines = item_tech_lines(item);
    ASSERT_EQ(lines.entries.size(), 1u);
    EXPECT_EQ(lines.entries[0].tech, "Anna");
    EXPECT_EQ(lines.entries[0].qty, "x3");
    // The crown does have a summary text, but entries take precedence and the summary is then left
    // empty.
    EXPECT_EQ(lines.summary, "");
    // With no entries the stored summary is shown instead, its prices removed.
    bare.tech_summary = "Tech A (Crown x2 @150.0) + Tech B (Model x1)";
    EXPECT_EQ(item_tech_lines(bare).summary, "Tech A (Crown x2) + Tech B (Model x1)");
    bare.tech_data = {entry("Ivan", "", "", 0)};
    // An empty quantity is shown as one piece.
    EXPECT_EQ(item_tech_lines(bare).entries[0].qty, "x1");
}

TEST(ItemCard, ShadeParts) {
    using Parts = std::vector<ShadePart>;
    const struct {
        const char* shade;
        // Empty parts mean there is no shade to show; nullopt means the text is not a JSON object,
        // as with plain text or an array.
        std::optional<Parts> expected;
    } cases[] = {
        {"", Parts{}},
        {R"({"cervical": "A1", "body": "A2", "transparency": "Так"})",
         Parts{{"shade_cervical", "A1", false},
               {"shade_body", "A2", false},
               {"shade_transparency", "Так", true}}},
        {R"({"transparency": "Yes"})", Parts{{"shade_transparency", "Yes", true}}},
        {R"({"transparency": "maybe"})", Parts{{"shade_transparency", "maybe", false}}},
        {R"({"cervical": "", "body": ""})", Parts{}},
        {R"({"tint": "B1"})", Parts{{"shade_tint", "B1", false}}},
        {"A2 | body", std::nullopt},
        {"[1, 2]", std::nullopt},
    };
    // The last field of a part is true only for a transparency that says yes. "Так" counts even
    // though the word passed here is "Yes", while "maybe" stays an ordinary value; empty values
    // give no part.
    for (const auto& c : cases) EXPECT_EQ(shade_parts(c.shade, "Yes"), c.expected) << c.shade;
}

TEST(ClinicContextRules, ServicesAndDoctors) {
    ClinicContext c;
    c.name = "Nova";
    // Prices are keyed by the full label shown to the user, and service_name() cuts that label at
    // the dash to get "Crown" back.
    c.prices = {{"Crown — ₴ 1 200", json(1200)}, {"Inlay — ₴ 850.50", json(850.5)}};
    EXPECT_EQ(build_service_options(c), (std::vector<std::string>{"Crown — ₴ 1 200", "Inlay — ₴ 850.50"}));
    EXPECT_EQ(service_name("Crown — ₴ 1 200"), "Crown");
    EXPECT_EQ(service_name("Crown"), "Crown");
    // Without doctors the list still has one entry, so front() below is valid in either case.
    EXPECT_EQ(doctor_options(c), std::vector<std::string>{"N/A"});
    c.doctors = {"Dr A", "Dr B"};
    EXPECT_EQ(doctor_options(c).front(), "Dr A");
    EXPECT_FALSE(shows_no_clinic(c));
    // The placeholder address alone is enough, even though the clinic still has a name; a default
    // context counts as no clinic too.
    c.address = NO_CLINIC_ADDRESS;
    EXPECT_TRUE(shows_no_clinic(c));
    EXPECT_TRUE(shows_no_clinic(ClinicContext{}));
}
