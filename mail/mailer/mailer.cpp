/*
 * Turns a request to mail a PDF into a checked letter, hands it to detail::deliver and turns the
 * outcome into a success flag with a text in the caller's language. Both senders refuse a bad
 * address first; the invoice then reads its settings before it looks for the file, while the
 * report looks for the file before its settings. The settings are read outside the try block, so a
 * bad port or TLS flag leaves as an exception, while an exception inside the block comes back as a
 * false result.
 */
#include "mailer/mailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "mailer/transport.h"

namespace mailer {
namespace {

namespace fs = std::filesystem;

// A public provider that serves implicit TLS on port 465.
constexpr const char* default_server = "smtp.gmail.com";

// The address check that comes before anything else. Control characters (CR and LF above all)
// are refused too: the address goes into a header and into the SMTP envelope.
bool is_usable_recipient(const std::string& address) {
    // The presence of "@" is the whole test of form: "x@" or "@" passes, and it is left to the
    // server to refuse it.
    if (address.find('@') == std::string::npos) return false;
    for (char c : address) {
        // Without the cast the bytes of UTF-8 text would be negative where char is signed, and
        // would be refused as below 0x20.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// The error_code overload gives false on a failed lookup instead of throwing, which matters
// because the report sender calls this outside its try block. A folder counts as existing; it is
// read_whole_file that refuses it.
bool file_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::path(path), ec);
}

// The string holds the file's bytes when `ok` is true and the system's reason when it is not, so
// `ok` must be looked at first.
struct FileRead {
    bool ok = false;
    std::string bytes_or_error;
};

// The whole file, or the system's own reason why it cannot be read (a folder gives "Is a directory").
FileRead read_whole_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {false, std::strerror(errno)};
    std::string bytes;
    struct stat st {};
    // The size just saves reallocations. The loop below reads to the end whatever fstat said, so a
    // file that grows or shrinks meanwhile is still taken as read.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before a byte has come; that is no failure of the file,
        // so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Taken before close, which may change errno.
            std::string reason = std::strerror(errno);
            ::close(fd);
            return {false, reason};
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return {true, std::move(bytes)};
}

// Failure::other makes failure_message use the error_unexpected sentence; the phrasebook key and
// the path travel with the system's reason for the details.
detail::Outcome unreadable(const std::string& path, const std::string& reason) {
    return {detail::Failure::other, reason, "mail_file_unreadable", {{"path", path}}};
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// Takes what formats::json_to_int can read; for anything else, a null included, it throws with the
// key and the value, so the text tells which setting is wrong.
long long whole_number(const formats::json& value, const char* key) {
    if (auto v = formats::json_to_int(value)) return *v;
    throw std::invalid_argument(std::string(key) + " is not a whole number: " + value.dump());
}

}  // namespace

ConnectionSettings connection_settings(const std::optional<formats::json>& smtp_info) {
    ConnectionSettings s{default_server, 465, 1};
    // Must stand before the is_object test: a JSON null is not an object and would throw there.
    if (!smtp_info || smtp_info->is_null()) return s;
    if (!smtp_info->is_object()) throw std::invalid_argument("the mail server settings are not a map");
    // A present key wins even when it is empty or null (null becomes an empty name). A value of
    // another type is taken as its JSON text, so the number 25 becomes "25". Keys other than the
    // three are ignored, which lets a whole laboratory profile be passed.
    if (auto it = smtp_info->find("smtp_server"); it != smtp_info->end())
        s.server = it->is_string() ? it->get<std::string>() : it->is_null() ? std::string() : it->dump();
    if (auto it = smtp_info->find("smtp_port"); it != smtp_info->end())
        s.port = whole_number(*it, "smtp_port");
    if (auto it = smtp_info->find("smtp_use_ssl"); it != smtp_info->end())
        s.use_ssl = whole_number(*it, "smtp_use_ssl");
    return s;
}

// The sentence for the kind of failure comes first and the details after it; failure_tip
// recognises a message by that beginning, so the order must stay.
std::string failure_message(const detail::Outcome& outcome, std::string_view lang) {
    const char* key = "error_unexpected";
    switch (outcome.failure) {
        case detail::Failure::login_refused:
            key = "error_auth_failed";
            break;
        case detail::Failure::connection:
            key = "error_connection_detailed";
            break;
        case detail::Failure::secure_channel:
            key = "error_mail_secure_channel";
            break;
        case detail::Failure::refused:
            key = "error_mail_refused";
            break;
        case detail::Failure::unconfirmed:
            key = "error_mail_unconfirmed";
            break;
        case detail::Failure::certificate_file:
            key = "error_mail_certificate_file";
            break;
        // This sentence has its own place for the details, {error}, so nothing is appended. Both
        // senders test for Failure::none before they call.
        case detail::Failure::none:
        case detail::Failure::other:
            return phrasebook::get_t("error_unexpected", lang, {{"error", outcome.told(lang)}});
    }
    std::string message = phrasebook::get_t(key, lang);
    // Empty details leave the sentence alone, without a label that nothing follows.
    if (const std::string told = outcome.told(lang); !told.empty())
        message += "\n\n" + phrasebook::get_t("error_details", lang) + ": " + told;
    return message;
}

std::string failure_tip(const std::string& message, std::string_view lang) {
    const std::string& certificate_file = phrasebook::get_t("error_mail_certificate_file", lang);
    // rfind from position 0 can match at the start alone, so this is a prefix test. `lang` must be
    // the language the message was made in, or the sentence is not recognised.
    return phrasebook::get_t(message.rfind(certificate_file, 0) == 0 ? "tip_check_ca_file" : "tip_check_smtp",
                             lang);
}

ResultPair send_invoice_email(const std::string& sender_email, const std::string& sender_password,
                              const std::string& receiver_email, const std::string& doctor_name,
                              const phrasebook::Arg& invoice_num, const std::string& pdf_path,
                              const std::optional<formats::json>& smtp_info, std::string_view lang,
                              const std::string& patient_name, std::chrono::seconds step_limit) {
    auto t = [lang](std::string_view key) { return phrasebook::get_t(key, lang); };
    if (!is_usable_recipient(receiver_email)) return {false, t("error_invalid_email")};
    const ConnectionSettings settings = connection_settings(smtp_info);
    try {
        detail::Letter letter;
        letter.from = sender_email;
        letter.to = receiver_email;
        letter.subject = phrasebook::get_t("email_invoice_subject", lang,
                                           {{"invoice_num", invoice_num}, {"patient_name", patient_name}});
        letter.body = phrasebook::get_t(
            "email_invoice_body", lang,
            {{"doctor_name", doctor_name}, {"invoice_num", invoice_num}, {"patient_name", patient_name}});
        // A missing file has a sentence of its own; one that exists but cannot be read goes
        // through failure_message below.
        if (!file_exists(pdf_path)) return {false, t("error_invoice_not_found")};
        FileRead pdf = read_whole_file(pdf_path);
        if (!pdf.ok) return {false, failure_message(unreadable(pdf_path, pdf.bytes_or_error), lang)};
        // The last part of the path alone goes into the letter, so the sender's folders are not
        // told to the receiver.
        letter.attachment_name = base_name(pdf_path);
        letter.attachment = std::move(pdf.bytes_or_error);

        const detail::Outcome outcome = detail::deliver(settings, sender_password, letter, step_limit);
        if (outcome.failure == detail::Failure::none) return {true, t("email_sent_success")};
        return {false, failure_message(outcome, lang)};
    } catch (const std::exception& e) {
        return {false, failure_message({detail::Failure::other, e.what(), {}, {}}, lang)};
    }
}

ResultPair send_report_pdf_email(const std::string& sender_email, const std::string& sender_password,
                                 const std::string& receiver_email, const std::string& doctor_name,
                                 const std::string& pdf_path, const std::optional<formats::json>& smtp_info,
                                 std::string_view lang, std::chrono::seconds step_limit) {
    if (!is_usable_recipient(receiver_email)) return {false, phrasebook::get_t("error_invalid_email", lang)};
    if (!file_exists(pdf_path))
        return {false, phrasebook::get_t("error_report_not_found", lang, {{"path", pdf_path}})};
    const ConnectionSettings settings = connection_settings(smtp_info);
    // Shared by the three failure exits below and declared before the try block so that the catch
    // can use it too.
    auto failed = [lang](const detail::Outcome& outcome) {
        return ResultPair{false, failure_message(outcome, lang)};
    };
    try {
        detail::Letter letter;
        letter.from = sender_email;
        letter.to = receiver_email;
        letter.subject = phrasebook::get_t("email_report_subject", lang, {{"doctor_name", doctor_name}});
        letter.body = phrasebook::get_t("email_report_body", lang, {{"doctor_name", doctor_name}});
        FileRead pdf = read_whole_file(pdf_path);
        if (!pdf.ok) return failed(unreadable(pdf_path, pdf.bytes_or_error));
        letter.attachment_name = base_name(pdf_path);
        letter.attachment = std::move(pdf.bytes_or_error);

        const detail::Outcome outcome = detail::deliver(settings, sender_password, letter, step_limit);
        if (outcome.failure != detail::Failure::none) return failed(outcome);
        return {true, phrasebook::get_t("report_sent_success", lang)};
    } catch (const std::exception& e) {
        return failed({detail::Failure::other, e.what(), {}, {}});
    }
}

}  // namespace mailer
