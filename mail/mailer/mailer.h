// mailer: sends one PDF document (a client invoice or a period report) to a doctor as the
// attachment of an e-mail, from the laboratory's mail account, over SMTP with TLS.
//
// Nothing is kept between calls: each call builds its message, opens its own connection and closes
// it. Both operations block the calling thread until the exchange with the server is over (each
// network step is limited to `step_limit`, 15 seconds unless the caller says otherwise) and give back
// a result pair whose message is in the caller's language, ready to be shown.
//
// A message that the server took whole but never confirmed (no answer to the final ".") is told
// apart from a connection that failed: it may have been delivered, so it is not reported as sent,
// and the user is asked to check before sending it again (error_mail_unconfirmed).
//
// Server certificates and host names are always verified. The authorities trusted are the
// system's, or only those of the PEM file named by the environment variable QUORVEL_CA_FILE when it
// is set; a file there that cannot be read or loaded is told as such (error_mail_certificate_file),
// before any server is reached where it can be.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "formats/formats.h"
#include "phrasebook/phrasebook.h"

namespace mailer {

// The longest a network step of a sending may take.
inline constexpr std::chrono::seconds default_step_limit{15};

// (success, message for the user)
using ResultPair = std::pair<bool, std::string>;

// The server, port and TLS mode of one call.
struct ConnectionSettings {
    std::string server;
    long long port = 465;
    long long use_ssl = 1;  // 1: implicit TLS; any other value: plain connection upgraded by STARTTLS
};

// The settings of a call: a public provider's server on port 465 with implicit TLS, each replaced
// by the key of `smtp_info` that is present ("smtp_server" as it is, "smtp_port" and
// "smtp_use_ssl" as whole numbers or their decimal texts). An absent, null or empty `smtp_info`
// keeps every default. Throws std::invalid_argument when a present port or TLS flag is not a
// whole number, or when `smtp_info` is neither null nor an object.
ConnectionSettings connection_settings(const std::optional<formats::json>& smtp_info);

// Sends the invoice PDF at `pdf_path` to `receiver_email`, logging in as `sender_email`.
// `smtp_info` is the laboratory profile (or any object with its smtp_* keys). Gives
// (true, email_sent_success) once the server accepted the message; otherwise (false, the text of
// error_invalid_email or error_invoice_not_found, or the failure_message of what went wrong: the
// failure named in `lang`, the server's own words after it). Throws std::invalid_argument as
// connection_settings does (after the address check, before anything else).
ResultPair send_invoice_email(const std::string& sender_email, const std::string& sender_password,
                              const std::string& receiver_email, const std::string& doctor_name,
                              const phrasebook::Arg& invoice_num, const std::string& pdf_path,
                              const std::optional<formats::json>& smtp_info = std::nullopt,
                              std::string_view lang = "uk", const std::string& patient_name = "",
                              std::chrono::seconds step_limit = default_step_limit);

// Sends the period report PDF at `pdf_path` to `receiver_email`. Gives (true, report_sent_success);
// (false, error_invalid_email); (false, error_report_not_found with the path as given); or, for any
// failure once the file was found, (false, its failure_message, worded as for an invoice).
// Throws std::invalid_argument as connection_settings does (after the file check).
ResultPair send_report_pdf_email(const std::string& sender_email, const std::string& sender_password,
                                 const std::string& receiver_email, const std::string& doctor_name,
                                 const std::string& pdf_path,
                                 const std::optional<formats::json>& smtp_info = std::nullopt,
                                 std::string_view lang = "uk",
                                 std::chrono::seconds step_limit = default_step_limit);

// The tip shown under a failed send's `message` (an answer of the functions above in `lang`): the
// file of trusted certificates when that could not be read ("tip_check_ca_file"), else the mail
// server and port of the laboratory's info ("tip_check_smtp").
std::string failure_tip(const std::string& message, std::string_view lang);

}  // namespace mailer
