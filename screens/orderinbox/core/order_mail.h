// order_mail: reading the order mails that clinics send, without any network or store work.
//
// read_order_file checks one attachment's bytes as an order file and gives the order object with
// "sender_email" set, or the error entry to report. read_order_mail parses a whole message with
// GMime, walks its parts (nesting and attachment size capped) and reads every attachment whose
// decoded name ends in ".qvorder" or ".json" (exactly so: ".QVORDER" is no order file).
//
//   OrderMail mail = orderinbox::read_order_mail(bytes);
//   for (const formats::json& order : mail.orders) store(order);
//   for (const std::string& entry : mail.errors) report(entry);
//
// Neither function throws for any input; a message that cannot be parsed at all gives
// `readable` false. Threads: any thread; GMime is set up once per process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/formats.h"

namespace orderinbox {

// Attachments larger than this (after the transfer encoding is undone) are skipped with an entry;
// the encoded size is checked first, so such an attachment is never decoded.
inline constexpr std::size_t max_attachment_bytes = 5 * 1024 * 1024;
// Base64 takes 4 bytes for 3, plus its line breaks: an attachment encoded larger than this cannot
// decode to an order file under the limit.
inline constexpr std::size_t max_encoded_attachment_bytes = max_attachment_bytes / 3 * 4 * 80 / 76 + 4096;
// The order files kept from one mail, all together: beyond it the further ones get an entry.
inline constexpr std::size_t max_kept_bytes_per_mail = 5 * 1024 * 1024;
// The values of the order files kept from one mail, all together (members and array elements, each
// of which the JSON reader makes into a node of its own): beyond it the further ones get an entry.
// It keeps what a mail's orders take once read within a small multiple of their bytes.
inline constexpr std::size_t max_order_values_per_mail = 50'000;
// A whole mail larger than this is not downloaded at all (an order file of the largest size,
// base64-encoded, with room for the rest of the mail).
inline constexpr std::size_t max_mail_bytes = 8 * 1024 * 1024;
// Parts nested deeper than this (multiparts and attached messages) end the reading of the mail.
inline constexpr int max_mime_depth = 16;
// A mail of more parts than this is not read: counted over the raw text before it is parsed, and
// again while its parts are walked.
inline constexpr int max_mime_parts = 200;
// Attachment names are cut to this many bytes in entries.
inline constexpr std::size_t max_entry_name_bytes = 200;

// The four order members that go into the received order's columns; each must be a JSON text,
// number, true/false or null (an object or an array is refused before anything is stored).
inline constexpr const char* row_members[] = {"order_num", "patient_name", "doctor_name", "clinic_name"};

struct OrderFileReading {
    std::optional<formats::json> order;  // the order with "sender_email", when accepted
    std::string error;                   // the entry after "<name>", when refused
};

// One attachment: `bytes` as the order file, `sender` the bare From address. The error texts, in
// `lang`: ": порожній payload" ("empty payload"), ": відсутні поля order_num/patient_name", or ": "
// and the failure's own text (the JSON reader's words stay as it writes them).
OrderFileReading read_order_file(std::string_view bytes, const std::string& sender,
                                 const std::string& lang = "uk");

struct OrderMail {
    bool readable = false;              // false: the message could not be parsed at all
    std::string from;                   // bare address of the From header ("" without one)
    std::string message_id;             // Message-ID without angle brackets ("" without one)
    int attachments = 0;                // qualifying attachments counted
    int size_refused = 0;               // of them, left unread for their size (each has an entry)
    std::vector<formats::json> orders;  // accepted order files, in part order
    std::vector<std::string> errors;    // "<decoded name>: <what>" per refused attachment
};

// The entries are in `lang`.
OrderMail read_order_mail(std::string_view message_bytes, const std::string& lang = "uk");

// The order parts of a mail too large to download whole, chosen from its IMAP BODYSTRUCTURE: the
// leaf parts of a multipart mail named ".qvorder" or ".json" (or whose name only GMime can read),
// those of the mails attached to it among them, none larger than an order file can be encoded, all
// together within `budget` bytes.
struct OrderPartsPlan {
    bool usable = false;                // false: the structure does not allow reading part by part
    std::vector<std::string> sections;  // the parts to fetch, by IMAP section ("2", "3.1")
    std::vector<std::string> headers;   // the section holding each one's MIME header ("2.MIME")
    int refused = 0;                    // order attachments not fetched (each has an entry)
    std::vector<std::string> errors;    // "<decoded name>: <why>" per part not fetched
};
OrderPartsPlan plan_order_parts(std::string_view bodystructure, std::size_t budget = max_mail_bytes,
                                const std::string& lang = "uk");

// Reads the fetched parts of a mail as read_order_mail reads a whole one: `header` holds the mail's
// From and Message-ID fields, each part is its MIME header and its body as the server sent them.
OrderMail read_order_parts(std::string_view header,
                           const std::vector<std::pair<std::string, std::string>>& parts,
                           const std::string& lang = "uk");

// The stored form of an order: compact JSON with non-ASCII written as \u escapes.
std::string stored_form(const formats::json& order);
// SHA-256 of `bytes` in lower-case hex: the hash kept of each imported order's stored form.
std::string content_hash(std::string_view bytes);

}  // namespace orderinbox
