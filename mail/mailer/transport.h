// Internal to mailer: the MIME message of one document mail and its delivery over SMTP.
#pragma once

#include <chrono>
#include <string>

#include "mailer/mailer.h"

namespace mailer::detail {

// One document mail, ready to be composed.
struct Letter {
    std::string from;             // "From" header and envelope sender
    std::string to;               // "To" header; its addresses are the envelope recipients
    std::string subject;          // UTF-8
    std::string body;             // UTF-8, lines separated by "\n"
    std::string attachment_name;  // base name of the PDF
    std::string attachment;       // the PDF's bytes
};

enum class Failure {
    none,
    login_refused,     // the server answered the login with a refusal
    connection,        // the server was not reached: name, connection, time-out, a dropped line
    secure_channel,    // reached, but no TLS: STARTTLS not offered or refused, a failed handshake,
                       // a certificate that is not trusted
    refused,           // the server answered and refused to go on (a 4xx/5xx reply, no login offered)
    certificate_file,  // the file of trusted authorities (QUORVEL_CA_FILE) cannot be read
    other,             // anything else (e.g. a header value that cannot be written safely)
    unconfirmed,       // the whole message was handed over, but the server never confirmed it (no
                       // answer to the final "."): it may have been delivered
};

struct Outcome {
    Failure failure = Failure::none;
    std::string text;  // the library's, the system's or the server's own words; empty on success
    std::string note;  // the phrasebook key of what this program says about it (empty: `text` alone);
                       // its "{detail}" is filled with `text`
    phrasebook::Args note_args;

    // What went wrong in `lang`: the note's sentence with the library's words kept as they are.
    std::string told(std::string_view lang) const;
};

// Composes the message, connects (implicit TLS or STARTTLS, as `settings` say), logs in as
// `letter.from` and sends it. Mail is never handed over without a successful login. A message that
// the server accepted counts as sent whatever happens to the closing QUIT. Each network step (connect,
// TLS, every reply awaited, every stretch of the upload) may take up to `step_limit`.
Outcome deliver(const ConnectionSettings& settings, const std::string& password, const Letter& letter,
                std::chrono::seconds step_limit = default_step_limit);

}  // namespace mailer::detail

namespace mailer {

// A failed sending told in `lang`: the failure named for the user, then the server's or the
// system's own words after "Details: ". The invoice, the report and the price list all say it so.
std::string failure_message(const detail::Outcome& outcome, std::string_view lang);

}  // namespace mailer
