// clinic: the context of the selected clinic — its price list in its order, doctors, doctors'
// e-mail addresses and address — and the service options made from the price list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "formats/formats.h"

namespace invoicing {

struct ClinicContext {
    std::string name;  // as offered by the clinic choice; empty for none
    // Option key ("Crown — ₴ 1 200") -> the price cell as stored (a number, or a text).
    std::vector<std::pair<std::string, formats::json>> prices;
    std::vector<std::string> doctors;
    std::vector<std::pair<std::string, std::string>> emails;  // doctor -> address
    std::string address;  // as read, or one of the fixed texts of the clinic data read
    bool operator==(const ClinicContext&) const = default;
};

// The fixed address text of a clinic data read without a clinic; the editor shows its own
// translated text for it instead.
inline constexpr const char* NO_CLINIC_ADDRESS = "No clinic selected";

// True when the editor shows its "no clinic selected" text instead of the address.
bool shows_no_clinic(const ClinicContext& context);

// One option per price key, in the price list's order: key and shown text are the price key.
std::vector<std::string> build_service_options(const ClinicContext& context);

// The service name of an option key: the part before the first " — ", the whole key without one.
std::string service_name(const std::string& option_key);

// The doctor options: the clinic's doctors, or the single "N/A" when it has none.
std::vector<std::string> doctor_options(const ClinicContext& context);

// The e-mail address of `doctor`, empty when the clinic has none.
std::string email_of(const ClinicContext& context, const std::string& doctor);

}  // namespace invoicing
