/*
 * Answers lookups on a ClinicContext without changing it.
 */
#include "invoicing/clinic.h"

namespace invoicing {

bool shows_no_clinic(const ClinicContext& context) {
    // The fixed address text counts as no clinic even when a name is set.
    return context.name.empty() || context.address == NO_CLINIC_ADDRESS;
}

std::vector<std::string> build_service_options(const ClinicContext& context) {
    std::vector<std::string> options;
    options.reserve(context.prices.size());
    for (const auto& [key, price] : context.prices) options.push_back(key);
    return options;
}

std::string service_name(const std::string& option_key) {
    // The spaces belong to the separator, so a dash inside a name does not cut it.
    const auto at = option_key.find(" \u2014 ");
    return at == std::string::npos ? option_key : option_key.substr(0, at);
}

std::vector<std::string> doctor_options(const ClinicContext& context) {
    if (context.doctors.empty()) return {"N/A"};
    return context.doctors;
}

std::string email_of(const ClinicContext& context, const std::string& doctor) {
    // If a doctor is listed twice, the first address wins.
    for (const auto& [name, address] : context.emails)
        if (name == doctor) return address;
    return {};
}

}  // namespace invoicing
