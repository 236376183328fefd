// Helpers shared by the document sources of printwork (not part of its interface).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "printwork/printwork.h"

namespace printwork {

// The phrasebook text of key in lang.
std::string tr(const std::string& key, const std::string& lang);
std::string replace_text(std::string s, std::string_view from, std::string_view to);
// "%Y-%m-%d" on the first 10 characters of the trimmed text, else "%m/%d/%Y" on all of it.
std::optional<std::tm> parse_document_date(const std::string& text);
// The two date layouts; nothing when the month names cannot be read.
std::optional<std::string> render_date(const std::tm& date, const std::string& system,
                                       const std::string& lang);
// "%d%m%H%M%S" of now.
std::string default_invoice_number(const std::tm& now);
// inv_num, or the default number when it is absent, empty or zero.
std::string invoice_number_text(const std::optional<std::string>& inv_num, const std::tm& now);
// A doctor's e-mail worth printing: present, not blank, not "none" in any case.
bool usable_email(const std::optional<std::string>& email);

// The laboratory name the period report prints when the profile's name is empty.
inline constexpr const char* default_lab_name = "Dental Laboratory";

// The right header column of the invoice and the work sheet, from top_y at x 115: bill-to
// heading, clinic, doctor, the doctor's e-mail when usable, clinic address, date and the stage
// dates that are set. Leaves the cursor below its last line.
void draw_bill_to(PdfDocument& pdf, const std::string& lang, double top_y, const ClinicInfo& clinic,
                  const std::string& doctor, const std::optional<std::string>& doctor_email,
                  const std::string& display_date, const std::optional<std::string>& date_received,
                  const std::optional<std::string>& date_tryin,
                  const std::optional<std::string>& date_delivered);

// The laboratory block of a document's left header column at x 10: the name in capitals, then in
// `text_color` the address, the phone and, when `with_email` and the profile has one, the e-mail.
// An address or phone that still holds the profile's stored default is left out.
void draw_lab_block(PdfDocument& pdf, const std::string& lang, const database::LabProfile& info,
                    const std::string& name, Rgb text_color, bool with_email);

// The closing payment section of the invoice and the report: 10 mm down (a new page when the
// cursor is below `page_break`), the heading, the payment details and then the QR picture (a new
// page for it when the cursor is below `qr_break`, else `qr_feed` mm down). A payment text that
// still holds the profile's stored default prints neither heading nor details.
void draw_payment_section(PdfDocument& pdf, const std::string& heading, const database::LabProfile& info,
                          const Resources& res, double page_break, double qr_break, double qr_feed);

}  // namespace printwork
