// Fuzz target of the order-mail reader: mutated mails (and bare order files) must be read, or
// refused with an entry, and never crash, hang or leak. An input whose first byte is odd is fed to
// the order-file check alone; one whose first byte has its second bit set is an IMAP BODYSTRUCTURE
// for the part-by-part plan of a large mail; otherwise it is a whole message for the MIME walk.
#include <cstdint>
#include <string_view>

#include "orderinbox/core/order_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        orderinbox::OrderFileReading r = orderinbox::read_order_file(input, "doc@clinic.ua");
        if (r.order && !r.error.empty()) __builtin_trap();  // exactly one of the two
        if (!r.order && r.error.empty()) __builtin_trap();
        if (r.order) (void)orderinbox::stored_form(*r.order);
        return 0;
    }
    if (data[0] & 2) {
        orderinbox::OrderPartsPlan plan = orderinbox::plan_order_parts(input);
        if (plan.sections.size() != plan.headers.size()) __builtin_trap();
        if (!plan.usable && !plan.sections.empty()) __builtin_trap();
        return 0;
    }
    orderinbox::OrderMail mail = orderinbox::read_order_mail(input);
    if (static_cast<std::size_t>(mail.attachments) < mail.orders.size()) __builtin_trap();
    for (const auto& order : mail.orders) (void)orderinbox::stored_form(order);
    return 0;
}
