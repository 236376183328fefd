// Document mails sent through real SMTP servers on 127.0.0.1 (python3-aiosmtpd), with TLS from a
// throw-away authority, read back byte by byte and through GMime.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mailer/mailer.h"
#include "mailer/transport.h"
#include "mailserver/mailserver.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using mailserver::SmtpMode;
using mailserver::SmtpOptions;
using mailserver::SmtpServer;

// The test servers are started with this account, so a row that gives another password meets a
// refused login.
const std::string lab = "lab@quorvel.test";
const std::string lab_password = "s3cret pass";
const std::string doctor_address = "doctor@clinic.test";

// Sets QUORVEL_CA_FILE (or removes it for an empty value) for one scope.
class CaFileScope {
  public:
    // The environment belongs to the whole process, so the scope must be opened before the sending
    // that reads the variable, and scopes must nest.
    explicit CaFileScope(const std::string& file) {
        // Copied into a string at once: the pointer from getenv may no longer hold after the
        // setenv or unsetenv that follows.
        if (const char* old = std::getenv("QUORVEL_CA_FILE")) old_ = old;
        if (file.empty()) {
            unsetenv("QUORVEL_CA_FILE");
        } else {
            setenv("QUORVEL_CA_FILE", file.c_str(), 1);
        }
    }
    // Runs also when an ASSERT leaves the test early, so one test's authority does not leak into
    // the next.
    ~CaFileScope() {
        if (old_) {
            setenv("QUORVEL_CA_FILE", old_->c_str(), 1);
        } else {
            unsetenv("QUORVEL_CA_FILE");
        }
    }

  private:
    // Empty when the variable was not set at all, which differs from set to an empty text: the
    // destructor then removes it instead of emptying it.
    std::optional<std::string> old_;
};

// A new folder for one test, deleted with its contents when the object goes out of scope; paths
// taken from it are of no use after that.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp writes the chosen name over the six X in place, so it needs a writable string,
        // and the same string is the real path afterwards.
        std::string tmpl = (fs::temp_directory_path() / "quorvel-mailer-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempFolder() {
        // With an error_code a file that cannot be removed does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// PDF-like bytes with every byte value, lines that begin with dots and lone CRs and LFs, so that
// any re-encoding, dot-stuffing or line-ending change on the way shows.
std::string sample_pdf() {
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Length 9000 >>\nstream\n";
    // 40 rounds of 256 values make 10240 bytes. At 57 bytes to a base64 line of 76 characters that
    // is about 180 lines, enough to show a wrong line length or a lost piece.
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b) pdf += static_cast<char>(b);
    // A line holding a single dot is how SMTP marks the end of a message, so content like this
    // would be cut short if it travelled raw.
    pdf += "\n.\n..\r\n.\r\nendstream\nendobj\n%%EOF\n";
    return pdf;
}

fs::path write_pdf(const fs::path& folder, const std::string& name, const std::string& bytes) {
    // u8path reads the name as UTF-8, which the row with a Cyrillic file name needs.
    fs::path file = folder / fs::u8path(name);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed to a sender.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// `use_ssl` stays a JSON value so that a row can give it as a number or as a text, and
// connection_settings has to read both.
formats::json smtp_info(int port, const formats::json& use_ssl, bool port_as_text = false) {
    formats::json info = formats::json::object();
    info["smtp_server"] = "127.0.0.1";
    // As a text the port gets a blank on either side, for example " 2525 ", so the reading of
    // padded decimal texts is tried on a real connection as well.
    info["smtp_port"] = port_as_text ? formats::json(" " + std::to_string(port) + " ") : formats::json(port);
    info["smtp_use_ssl"] = use_ssl;
    return info;
}

// The header block of a message, unfolded, as (name, value) pairs in order.
std::vector<std::pair<std::string, std::string>> header_block(const std::string& data) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The first empty line ends the headers. The cut leaves the last header without its line
    // break, which is why the loop below has to cope with a missing "\r\n".
    std::string block = data.substr(0, data.find("\r\n\r\n"));
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        std::string line = block.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? block.size() : end + 2;
        // A line that begins with a blank or a tab continues the header before it. Unfolding drops
        // just the line break, so the blank is kept in the value.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            headers.back().second += line;
        } else {
            auto colon = line.find(':');
            // The value starts two places after the colon: the headers are expected as "Name:
            // value" with one blank.
            headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return headers;
}

// For header names, MIME types and charsets, which are compared without regard to case. The
// unsigned char parameter keeps the argument of tolower in its valid range.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A received message read back through GMime.
class Parsed {
  public:
    explicit Parsed(const std::string& data) {
        // A static local is initialised once, so g_mime_init runs with the first message parsed;
        // the comma expression just gives the variable a value.
        static const bool ready = (g_mime_init(), true);
        (void)ready;
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        // Null when GMime can make no message of the bytes, which ok() reports.
        message_ = g_mime_parser_construct_message(parser, nullptr);
        // Gives back this side's references to parser and stream; the message itself is kept until
        // the destructor.
        g_object_unref(parser);
        g_object_unref(stream);
    }
    ~Parsed() {
        if (message_) g_object_unref(message_);
    }
    // The object holds one reference to the message, and a copy would release the same reference a
    // second time.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    bool ok() const { return message_ != nullptr; }
    std::string subject() const {
        // GMime gives the subject unfolded and with its encoded words decoded, so it can be
        // compared with the text as typed. A missing subject is null and becomes an empty text.
        const char* s = g_mime_message_get_subject(message_);
        return s ? s : "";
    }
    // The (display name, address) pairs of the To header.
    std::vector<std::pair<std::string, std::string>> to() const {
        std::vector<std::pair<std::string, std::string>> out;
        // The list belongs to the message and is not released here.
        InternetAddressList* list = g_mime_message_get_addresses(message_, GMIME_ADDRESS_TYPE_TO);
        for (int i = 0; list && i < internet_address_list_length(list); ++i) {
            InternetAddress* a = internet_address_list_get_address(list, i);
            // An address group has no mailbox address of its own, and the cast below would not fit
            // it.
            if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
            const char* name = internet_address_get_name(a);
            // A bare address has no display name; the null becomes "", the form the expected pairs
            // use.
            out.emplace_back(name ? name : "",
                             internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        }
        return out;
    }
    bool has_header(const char* name) const {
        // Asks for presence, not content: a header with an empty value would still count.
        return g_mime_object_get_header(GMIME_OBJECT(message_), name) != nullptr;
    }
    std::string mime_type() const { return type_of(g_mime_message_get_mime_part(message_)); }
    int part_count() const {
        GMimeObject* body = g_mime_message_get_mime_part(message_);
        // A body that is not a multipart counts as 0, so the test's ASSERT on two parts stops it
        // before part() treats the body as one.
        return GMIME_IS_MULTIPART(body) ? g_mime_multipart_get_count(GMIME_MULTIPART(body)) : 0;
    }
    // Needs a multipart body with more than `i` parts. The part stays owned by the message, so it
    // must not be used after this Parsed is gone.
    GMimeObject* part(int i) const {
        return g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(message_)), i);
    }
    static std::string type_of(GMimeObject* object) {
        // This text is allocated for the caller and has to be freed, unlike the parameter and the
        // file name below, which belong to the object.
        char* t = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
        std::string type = t ? t : "";
        g_free(t);
        return lower(type);
    }
    static std::string parameter(GMimeObject* object, const char* name) {
        const char* v = g_mime_content_type_get_parameter(g_mime_object_get_content_type(object), name);
        return v ? v : "";
    }
    static std::string filename(GMimeObject* object) {
        const char* v = g_mime_part_get_filename(GMIME_PART(object));
        return v ? v : "";
    }
    // Content with the transfer encoding undone.
    static std::string content(GMimeObject* object) {
        GMimeStream* out = g_mime_stream_mem_new();
        // Writing through the data wrapper is what decodes base64 or quoted-printable; the
        // wrapper's own stream would give the encoded text.
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), out);
        // The array belongs to the memory stream, so the bytes are copied out before the stream is
        // released. The length goes with them because the sample PDF holds zero bytes, at which a
        // plain C string would end.
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        std::string result(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(out);
        return result;
    }

  private:
    GMimeMessage* message_ = nullptr;
};

// One sending of the Delivery suite: the document, the server's mode, the settings and what has to
// arrive. Report rows leave `invoice_num` at 0 and `patient` empty, since that call takes neither.
struct DeliveryCase {
    const char* name;
    bool report;
    SmtpMode mode;
    formats::json use_ssl;  // the profile's smtp_use_ssl, as a number or a text
    bool port_as_text;
    const char* lang;
    // Holds a text or a number; the rows use both, "A-17" and 42, and expect either to appear in
    // the subject and the body.
    phrasebook::Arg invoice_num;
    std::string doctor;
    std::string patient;
    std::string file_name;
    // The expected texts are written out rather than looked up, so a changed phrase in the
    // phrasebook makes these rows fail.
    std::string expected_message;
    std::string expected_subject;
    std::string expected_body;  // as it travels: CRLF line ends
    // The charset follows the body: us-ascii when it has no character outside ASCII, else utf-8.
    // The English report is utf-8 because of the Cyrillic name in it.
    std::string expected_charset;
};

const std::string uk_doctor = "Олена Коваль";

// The rows bring together both documents, both TLS modes, and the TLS flag as number and as text.
// Flag 2 against a STARTTLS server shows that a value other than 1 means STARTTLS, and the
// language "de" shows that a language without its own texts comes out in Ukrainian.
std::vector<DeliveryCase> delivery_cases() {
    return {
        {"invoice_uk_implicit_tls", false, SmtpMode::implicit_tls, 1, false, "uk", std::string("A-17"),
         uk_doctor, "Петро Іваненко", "Invoice_A-17.pdf", "Email надіслано успішно!",
         "Інвойс №A-17 | Пацієнт: Петро Іваненко | від Стоматологічної Лабораторії",
         "Шановний(а) Олена Коваль,\r\n\r\nБудь ласка, ознайомтеся з прикріпленим інвойсом №A-17 для "
         "пацієнта "
         "Петро Іваненко.\r\n\r\nЗ найкращими побажаннями,\r\nВаша Стоматологічна Лабораторія",
         "utf-8"},
        {"invoice_en_starttls_number_without_patient", false, SmtpMode::starttls, "0", true, "en", 42LL,
         "John Smith", "", "Invoice_260101120000.pdf", "Email sent successfully!",
         "Invoice #42 | Patient:  | from Dental Laboratory",
         "Dear John Smith,\r\n\r\nPlease find the attached invoice #42 for patient .\r\n\r\nBest "
         "regards,\r\nYour "
         "Dental Laboratory",
         "us-ascii"},
        {"invoice_en_long_subject_is_folded", false, SmtpMode::implicit_tls, 1, false, "en",
         std::string("2026-0042"), "Dr. Watson",
         "Maximilian Alexander Konstantinopoulos-Papadopoulos von Hohenzollern", "Invoice_2026-0042.pdf",
         "Email sent successfully!",
         "Invoice #2026-0042 | Patient: Maximilian Alexander Konstantinopoulos-Papadopoulos von Hohenzollern "
         "| from "
         "Dental Laboratory",
         "Dear Dr. Watson,\r\n\r\nPlease find the attached invoice #2026-0042 for patient Maximilian "
         "Alexander "
         "Konstantinopoulos-Papadopoulos von Hohenzollern.\r\n\r\nBest regards,\r\nYour Dental Laboratory",
         "us-ascii"},
        {"invoice_other_language_gives_ukrainian", false, SmtpMode::starttls, 2, false, "de",
         std::string("7"), uk_doctor, "Ян", "Invoice_7.pdf", "Email надіслано успішно!",
         "Інвойс №7 | Пацієнт: Ян | від Стоматологічної Лабораторії",
         "Шановний(а) Олена Коваль,\r\n\r\nБудь ласка, ознайомтеся з прикріпленим інвойсом №7 для пацієнта "
         "Ян.\r\n\r\nЗ найкращими побажаннями,\r\nВаша Стоматологічна Лабораторія",
         "utf-8"},
        {"report_en_implicit_tls", true, SmtpMode::implicit_tls, "1", true, "en", 0LL, uk_doctor, "",
         "Report_2026-01.pdf", "Report sent successfully!", "Invoices Summary Report for Dr. Олена Коваль",
         "Hello, Олена Коваль,\r\n\r\nPlease find the attached summary report of your invoices.\r\n\r\nBest "
         "regards,\r\nYour Dental Laboratory",
         "utf-8"},
        {"report_uk_starttls_non_ascii_file_name", true, SmtpMode::starttls, 0, false, "uk", 0LL, uk_doctor,
         "", "Звіт Коваль.pdf", "Звіт надіслано успішно!", "Зведений звіт за інвойсами для д-ра Олена Коваль",
         "Вітаємо, Олена Коваль,\r\n\r\nУ додатку до цього листа знаходиться зведений звіт за вашими "
         "інвойсами.\r\n\r\nЗ найкращими побажаннями,\r\nВаша Стоматологічна Лабораторія",
         "utf-8"},
    };
}

// Printable characters, 0x20 to 0x7e. A byte of UTF-8 fails the first comparison where char is
// signed (it is negative) and the second where it is unsigned.
bool is_plain_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Lets GoogleTest show a row by its name; without it the struct would be printed as raw bytes.
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

// Checks one sending in three layers: the result given to the caller, the raw bytes and envelope
// the server took, and the message as GMime reads it. The raw layer finds faults of form that a
// tolerant parser would hide.
TEST_P(Delivery, ServerReceivesTheDocumentMailAsLaidOut) {
    const DeliveryCase& c = GetParam();
    SmtpServer server(c.mode, lab, lab_password);
    // Must come before the send: the server's certificate is signed by its own authority, which
    // the system does not know.
    CaFileScope ca(server.ca_file().string());
    TempFolder folder;
    const std::string pdf = sample_pdf();
    const fs::path file = write_pdf(folder.path(), c.file_name, pdf);
    const auto info = smtp_info(server.port(), c.use_ssl, c.port_as_text);

    const mailer::ResultPair result =
        c.report ? mailer::send_report_pdf_email(lab, lab_password, doctor_address, c.doctor, file.string(),
                                                 info, c.lang)
                 : mailer::send_invoice_email(lab, lab_password, doctor_address, c.doctor, c.invoice_num,
                                              file.string(), info, c.lang, c.patient);
    EXPECT_EQ(result, (mailer::ResultPair{true, c.expected_message}));

    const auto mails = server.received();
    // ASSERT rather than EXPECT, because front() below must not be called on an empty list.
    ASSERT_EQ(mails.size(), 1u);
    const auto& mail = mails.front();
    // The envelope and the login are what the server acts on; they are separate from the From and
    // To headers, which are checked further down.
    EXPECT_EQ(mail.mail_from, lab);
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{doctor_address});
    EXPECT_EQ(mail.login, lab);
    EXPECT_TRUE(std::all_of(mail.data.begin(), mail.data.end(), [](char ch) { return (ch & 0x80) == 0; }))
        << "the message must travel as 7-bit text";

    // Top-level headers: exactly the container's own and From, To, Subject.
    std::vector<std::string> names;
    std::string from, to;
    for (const auto& [name, value] : header_block(mail.data)) {
        names.push_back(lower(name));
        if (lower(name) == "from") from = value;
        if (lower(name) == "to") to = value;
        if (lower(name) == "content-type") {
            // The boundary's own value is left open, as it is no part of the expected layout.
            EXPECT_EQ(lower(value).rfind("multipart/mixed; boundary=", 0), 0u);
        }
        if (lower(name) == "mime-version") {
            EXPECT_EQ(value, "1.0");
        }
    }
    // From, To and Subject in this order; the container's own two headers besides them.
    std::vector<std::string> own;
    // Order is checked on these three alone and before the sort below destroys it; the container's
    // two headers may stand anywhere among them.
    std::copy_if(names.begin(), names.end(), std::back_inserter(own),
                 [](const std::string& n) { return n == "from" || n == "to" || n == "subject"; });
    EXPECT_EQ(own, (std::vector<std::string>{"from", "to", "subject"}));
    EXPECT_NE(mail.data.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    // Sorted so that the comparison does not depend on order. The whole list is compared, so an
    // additional or doubled header of any name fails here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "from", "mime-version", "subject", "to"}));
    EXPECT_EQ(from, lab);
    EXPECT_EQ(to, doctor_address);
    // Subjects outside ASCII travel as encoded words; ASCII ones stay readable.
    EXPECT_NE(
        mail.data.find(is_plain_ascii(c.expected_subject) ? "\r\nSubject: " + c.expected_subject.substr(0, 9)
                                                          : std::string("\r\nSubject: =?utf-8?q?")),
        std::string::npos);

    Parsed parsed(mail.data);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.subject(), c.expected_subject) << mail.data.substr(0, mail.data.find("\r\n\r\n"));
    EXPECT_EQ(parsed.mime_type(), "multipart/mixed");
    // ASSERT, since part(0) and part(1) below rely on there being two.
    ASSERT_EQ(parsed.part_count(), 2);

    GMimeObject* text = parsed.part(0);
    EXPECT_EQ(Parsed::type_of(text), "text/plain");
    EXPECT_EQ(lower(Parsed::parameter(text, "charset")), c.expected_charset);
    // The body is compared with its CRLF line ends, the form in which the text travels.
    EXPECT_EQ(Parsed::content(text), c.expected_body);

    GMimeObject* attachment = parsed.part(1);
    EXPECT_EQ(Parsed::type_of(attachment), "application/octet-stream");
    EXPECT_EQ(Parsed::filename(attachment), c.file_name);
    // Base64 keeps the sample's lone dots, lone CRs and zero bytes away from the line rules of
    // SMTP, so the comparison below can ask for identical bytes.
    EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(attachment)), GMIME_CONTENT_ENCODING_BASE64);
    EXPECT_EQ(Parsed::content(attachment), pdf);
    // An ASCII name has one expected spelling and is checked in the raw text. The Cyrillic name
    // travels encoded, so it is checked through GMime above and not byte by byte.
    if (is_plain_ascii(c.file_name)) {
        EXPECT_NE(
            mail.data.find("\r\nContent-Type: application/octet-stream; Name=\"" + c.file_name + "\"\r\n"),
            std::string::npos);
        EXPECT_NE(mail.data.find("\r\nContent-Disposition: attachment; filename=\"" + c.file_name + "\"\r\n"),
                  std::string::npos);
    }
    // Every line within the mail limit; the attachment's base64 in lines of 76.
    const std::string attachment_body = mail.data.substr(mail.data.find("\r\n\r\n", mail.data.find("Name")));
    // The second text starts at the empty line after the part header that holds "Name", so the
    // part's headers, which can be longer than 76, are not measured by the base64 limit.
    for (const auto& [text, limit] : {std::pair{mail.data, 998u}, std::pair{attachment_body, 76u}}) {
        size_t line_start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                // `i` is at the LF, so the difference counts the CR as well and one is taken off:
                // 76 characters plus CR put the LF 77 places after the start, and 77 - 1 = 76. An
                // LF right at the start of a line wraps around to a huge number and fails too.
                EXPECT_LE(i - line_start - 1, limit) << text.substr(line_start, i - line_start);
                line_start = i + 1;
            }
        }
    }
}

// The last argument names the tests after their rows, so the names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Mailer, Delivery, ::testing::ValuesIn(delivery_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures at the server or with the file: each named in the caller's language with the same
// words for the invoice and the report, the server's or system's own text after them, and nothing
// delivered.
struct FailureCase {
    const char* name;
    std::optional<SmtpMode> mode;  // none: nothing listens on the port
    // Changes to the server's behaviour, such as offering no login; an empty {} keeps its
    // defaults.
    SmtpOptions options;
    int use_ssl;
    std::string password;
    // When false, QUORVEL_CA_FILE is removed, so the server's certificate is judged by the
    // system's authorities and fails.
    bool trust_ca;
    // The path then names an existing folder, which passes the senders' existence check and fails
    // at the reading.
    bool pdf_is_folder;
    // An empty text is found in any string, so a row that leaves it empty checks the wording of
    // the failure alone.
    std::string report_detail;  // a text the failure's details hold
    const char* wording;        // the phrasebook key that names the failure
    std::string ca_file = {};   // the authorities' file named instead of the server's
};

// Whether `result` is a failure named by `key` in `lang`, its details after the wording.
::testing::AssertionResult names_failure(const mailer::ResultPair& result, const char* key,
                                         const char* lang = "en") {
    if (result.first) return ::testing::AssertionFailure() << "reported as sent";
    const std::string wording = phrasebook::get_t(key, lang);
    const std::string& text = result.second;
    // This sentence carries its details inside, so it is compared up to the mark. The phrasebook
    // was asked without arguments, which leaves {error} in the wording: with "Unexpected Error:
    // {error}" the message must begin with "Unexpected Error: " and have something after it.
    if (std::string(key) == "error_unexpected") {
        const std::string lead = wording.substr(0, wording.find("{error}"));
        if (text.rfind(lead, 0) == 0 && text.size() > lead.size()) return ::testing::AssertionSuccess();
    } else {
        // The other sentences are followed by an empty line, the label and the details, as
        // failure_message builds them. The size test refuses a label with nothing behind it.
        const std::string details = "\n\n" + phrasebook::get_t("error_details", lang) + ": ";
        if (text.rfind(wording + details, 0) == 0 && text.size() > (wording + details).size())
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not " << key << ": " << text;
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

// Makes three attempts for a row: invoice and report in English, then the invoice in Ukrainian.
// The same key must name the failure in each of them.
TEST_P(Failures, GiveTheTranslatedFailureAndDeliverNothing) {
    const FailureCase& c = GetParam();
    // Optional because a row without a mode needs a port with no server behind it; such a row
    // takes a free port below.
    std::optional<SmtpServer> server;
    if (c.mode) server.emplace(*c.mode, lab, lab_password, c.options);
    // A file named by the row wins; next comes the authority of the running server when the row
    // trusts it; otherwise the text is empty, which removes the variable for this scope.
    CaFileScope ca(!c.ca_file.empty()     ? c.ca_file
                   : server && c.trust_ca ? server->ca_file().string()
                                          : std::string());
    TempFolder folder;
    fs::path pdf = write_pdf(folder.path(), "Invoice_1.pdf", sample_pdf());
    // The assignment inside the call makes `pdf` the new folder's path, so the sends below get the
    // folder and not the file written above.
    if (c.pdf_is_folder) fs::create_directory(pdf = folder.path() / "Invoice_2.pdf");
    const auto info = smtp_info(server ? server->port() : testkit::free_port(), c.use_ssl);

    const auto invoice =
        mailer::send_invoice_email(lab, c.password, doctor_address, "Dr", 1LL, pdf.string(), info, "en", "P");
    const auto report =
        mailer::send_report_pdf_email(lab, c.password, doctor_address, "Dr", pdf.string(), info, "en");

    EXPECT_TRUE(names_failure(invoice, c.wording));
    EXPECT_TRUE(names_failure(report, c.wording));
    // The detail is looked for in both answers: the server's or the system's words must not depend
    // on which document was sent.
    EXPECT_NE(invoice.second.find(c.report_detail), std::string::npos) << invoice.second;
    EXPECT_NE(report.second.find(c.report_detail), std::string::npos) << report.second;
    // The Ukrainian window names it in Ukrainian, the detail as the server gave it.
    const auto invoice_uk =
        mailer::send_invoice_email(lab, c.password, doctor_address, "Dr", 1LL, pdf.string(), info, "uk", "P");
    EXPECT_TRUE(names_failure(invoice_uk, c.wording, "uk"));
    // The tip under it points at what can be put right: the file of trusted certificates when that
    // could not be read, else the mail server and port of the laboratory's info.
    const char* tip =
        std::string(c.wording) == "error_mail_certificate_file" ? "tip_check_ca_file" : "tip_check_smtp";
    // failure_tip works from the message text alone, so it has to be asked in the language in
    // which that message was made.
    EXPECT_EQ(mailer::failure_tip(invoice.second, "en"), phrasebook::get_t(tip, "en"));
    EXPECT_EQ(mailer::failure_tip(invoice_uk.second, "uk"), phrasebook::get_t(tip, "uk"));
    if (server) {
        // Three attempts have been made by now, and none of them may have left a message at the
        // server.
        EXPECT_TRUE(server->received().empty());
    }
}

// The rows stop a sending at different stages: the reading of the PDF, the authorities' file, the
// connection, the TLS handshake and the login. The code 535 is SMTP's answer to refused
// credentials. Implicit TLS to a plain server counts as a failure of the secure channel, not of
// the connection, because the server was reached and just the handshake failed. System reasons are
// taken from strerror, so they follow the wording of the machine that runs the test.
INSTANTIATE_TEST_SUITE_P(
    Mailer, Failures,
    ::testing::Values(
        FailureCase{
            "refused_login", SmtpMode::implicit_tls, {}, 1, "wrong", true, false, "535", "error_auth_failed"},
        FailureCase{"refused_login_after_starttls",
                    SmtpMode::starttls,
                    {},
                    0,
                    "wrong",
                    true,
                    false,
                    "535",
                    "error_auth_failed"},
        FailureCase{"unreachable_server",
                    std::nullopt,
                    {},
                    1,
                    lab_password,
                    true,
                    false,
                    "",
                    "error_connection_detailed"},
        // The server answered: it was reached, it would not speak TLS.
        FailureCase{"starttls_not_offered",
                    SmtpMode::plain,
                    {},
                    0,
                    lab_password,
                    true,
                    false,
                    "STARTTLS",
                    "error_mail_secure_channel"},
        FailureCase{"implicit_tls_to_a_plain_server",
                    SmtpMode::plain,
                    {},
                    1,
                    lab_password,
                    true,
                    false,
                    "",
                    "error_mail_secure_channel"},
        FailureCase{"no_login_offered",
                    SmtpMode::implicit_tls,
                    {.offer_auth = false},
                    1,
                    lab_password,
                    true,
                    false,
                    "AUTH",
                    "error_mail_refused"},
        FailureCase{"untrusted_certificate",
                    SmtpMode::implicit_tls,
                    {},
                    1,
                    lab_password,
                    false,
                    false,
                    "certificate",
                    "error_mail_secure_channel"},
        FailureCase{"untrusted_certificate_after_starttls",
                    SmtpMode::starttls,
                    {},
                    0,
                    lab_password,
                    false,
                    false,
                    "certificate",
                    "error_mail_secure_channel"},
        // The file of trusted authorities cannot be read: said so, not blamed on the server.
        FailureCase{"missing_certificate_file",
                    SmtpMode::implicit_tls,
                    {},
                    1,
                    lab_password,
                    true,
                    false,
                    "/nonexistent/authorities.pem: " + std::string(std::strerror(ENOENT)),
                    "error_mail_certificate_file",
                    "/nonexistent/authorities.pem"},
        FailureCase{"missing_certificate_file_with_starttls",
                    SmtpMode::starttls,
                    {},
                    0,
                    lab_password,
                    true,
                    false,
                    "/nonexistent/authorities.pem: " + std::string(std::strerror(ENOENT)),
                    "error_mail_certificate_file",
                    "/nonexistent/authorities.pem"},
        FailureCase{"certificate_file_is_a_folder",
                    SmtpMode::implicit_tls,
                    {},
                    1,
                    lab_password,
                    true,
                    false,
                    "",
                    "error_mail_certificate_file",
                    "/"},
        FailureCase{"pdf_is_a_folder",
                    SmtpMode::implicit_tls,
                    {},
                    1,
                    lab_password,
                    true,
                    true,
                    std::strerror(EISDIR),
                    "error_unexpected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mailer, ReceiverWithoutAnAddressIsNeverReportedAsSent) {
    // Each passes the "@" check, yet names no mailbox the server takes.
    SmtpServer server(SmtpMode::implicit_tls, lab, lab_password);
    CaFileScope ca(server.ca_file().string());
    TempFolder folder;
    const fs::path pdf = write_pdf(folder.path(), "Invoice_8.pdf", sample_pdf());
    const auto info = smtp_info(server.port(), 1);
    for (const std::string receiver : {"<>@", "@", " , @"}) {
        // Names the receiver in a failure's output, as the three values share the same checks.
        SCOPED_TRACE(receiver);
        // The server answers and refuses the address: reached, and saying no.
        EXPECT_TRUE(names_failure(
            mailer::send_invoice_email(lab, lab_password, receiver, "Dr", 8LL, pdf.string(), info, "en"),
            "error_mail_refused"));
        EXPECT_TRUE(names_failure(
            mailer::send_report_pdf_email(lab, lab_password, receiver, "Dr", pdf.string(), info, "en"),
            "error_mail_refused"));
    }
    // Three receivers with two documents make six attempts, and not one may have been taken as a
    // message.
    EXPECT_TRUE(server.received().empty());
}

// Fixes the order of the checks: address, settings, file for the invoice, and address, file,
// settings for the report. The bad port is the probe, because reading the settings too early would
// throw where a result is expected.
TEST(Mailer, AddressAndFileChecksComeFirst) {
    TempFolder folder;
    // The folder "gone" is not created, so the path is missing as a whole and not just its last
    // part.
    const std::string missing = (folder.path() / "gone" / "Invoice_9.pdf").string();
    const fs::path present = write_pdf(folder.path(), "Invoice_9.pdf", sample_pdf());
    formats::json bad_port = {{"smtp_port", "not a port"}};

    struct Row {
        std::string receiver;
        std::string pdf;
        const char* lang;
        std::string invoice_message;
        std::string report_message;
    };
    const std::string invalid_en = "Invalid recipient email address.";
    const std::string invalid_uk = "Некоректна адреса електронної пошти отримувача.";
    // The third address has its "@" and is refused for the line break in it. "x@" passes the
    // address check and so gets as far as the missing file.
    const std::vector<Row> rows{
        {"", missing, "en", invalid_en, invalid_en},
        {"doctor.clinic.test", present.string(), "en", invalid_en, invalid_en},
        {"doctor@clinic.test\r\nBcc: other@x.test", present.string(), "uk", invalid_uk, invalid_uk},
        {"x@", missing, "en", "Invoice file not found.", "Report file not found at: " + missing},
        {doctor_address, missing, "uk", "Файл інвойсу не знайдено.",
         "Файл звіту не знайдено за шляхом: " + missing},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.receiver + " " + r.pdf);
        // A refused address comes before the settings (a bad port does not matter yet); nothing is
        // ever sent in these rows.
        const bool address_refused = r.invoice_message == invalid_en || r.invoice_message == invalid_uk;
        // With an accepted address the invoice would throw on the bad port before it looked for
        // the file, so those rows get empty settings.
        const formats::json info = address_refused ? bad_port : formats::json::object();
        EXPECT_EQ(mailer::send_invoice_email(lab, lab_password, r.receiver, "Dr", 9LL, r.pdf, info, r.lang),
                  (mailer::ResultPair{false, r.invoice_message}));
        // The report checks its file before the settings.
        EXPECT_EQ(mailer::send_report_pdf_email(lab, lab_password, r.receiver, "Dr", r.pdf, bad_port, r.lang),
                  (mailer::ResultPair{false, r.report_message}));
    }
    // The invoice reads its settings before it looks for the file.
    EXPECT_THROW(
        mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 9LL, missing, bad_port, "en"),
        std::invalid_argument);
    // With the file present the report does reach its settings, and the same bad port now throws.
    // `lang` is left at its default, since no message is made.
    EXPECT_THROW(
        mailer::send_report_pdf_email(lab, lab_password, doctor_address, "Dr", present.string(), bad_port),
        std::invalid_argument);
}

// Tests the reading of the settings alone, with no server and no sending.
TEST(Mailer, ConnectionSettingsTakeThePresentKeys) {
    const auto defaults = mailer::connection_settings(std::nullopt);
    // The test asks just that there is a default server and does not fix its name; rows without a
    // server are compared with what was given here.
    EXPECT_FALSE(defaults.server.empty());
    EXPECT_EQ(defaults.port, 465);
    EXPECT_EQ(defaults.use_ssl, 1);

    struct Row {
        formats::json info;
        std::optional<std::string> server;  // none: the default server
        long long port;
        long long use_ssl;
    };
    // " 587 " reads as 587 despite its blanks, true as 1 and the number 25.0 as 25. An empty
    // server name replaces the default instead of counting as absent, and a key that is no mail
    // setting, such as "name", changes nothing.
    const std::vector<Row> rows{
        {formats::json::object(), std::nullopt, 465, 1},
        {{{"smtp_port", " 587 "}, {"smtp_use_ssl", "0"}}, std::nullopt, 587, 0},
        {{{"smtp_server", ""}, {"smtp_port", 2525}, {"smtp_use_ssl", 2}}, "", 2525, 2},
        {{{"smtp_server", "mail.lab.test"}, {"smtp_use_ssl", true}}, "mail.lab.test", 465, 1},
        {{{"name", "Lab"}, {"smtp_port", 25.0}}, std::nullopt, 25, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.info.dump());
        const auto s = mailer::connection_settings(r.info);
        EXPECT_EQ(s.server, r.server.value_or(defaults.server));
        EXPECT_EQ(s.port, r.port);
        EXPECT_EQ(s.use_ssl, r.use_ssl);
    }
    // The text "1.0" is refused although the number 25.0 passes above: a text must be written as a
    // whole number. A port that is present but null is refused too, while an absent one keeps the
    // default.
    for (const formats::json& bad :
         {formats::json{{"smtp_port", "587a"}}, formats::json{{"smtp_use_ssl", "1.0"}},
          formats::json{{"smtp_port", nullptr}}}) {
        EXPECT_THROW(mailer::connection_settings(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(Mailer, ServerThatNeverAnswersEndsInAConnectionFailure) {
    // Held only by the time limits (of the greeting in plain mode, of the TLS handshake with
    // implicit TLS); the call must come back, not hang.
    mailserver::SilentListener silent;
    TempFolder folder;
    const fs::path pdf = write_pdf(folder.path(), "Invoice_3.pdf", sample_pdf());
    // The limit of 2 seconds given below, in place of the default 15, keeps the two waits short.
    for (int use_ssl : {0, 1}) {
        EXPECT_TRUE(names_failure(
            mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 3LL, pdf.string(),
                                       smtp_info(silent.port(), use_ssl), "en", "P", std::chrono::seconds(2)),
            "error_connection_detailed"))
            << "use_ssl " << use_ssl;
    }
}

// A server that takes the connection and never says a word: the time-out is told in the window's
// language after the failure's sentence, in seconds of the step limit.
TEST(Mailer, AServerThatNeverAnswersIsToldInTheWindowsLanguage) {
    mailserver::SilentListener silent;
    TempFolder folder;
    const fs::path pdf = write_pdf(folder.path(), "Invoice_8.pdf", sample_pdf());
    // `details` is the whole rest of the message after the failure's sentence, with the empty line
    // and the translated label.
    struct Case {
        const char* lang;
        const char* details;
    };
    for (const Case c : {Case{"uk", "\n\nДеталі: поштовий сервер не відповідав 2 с"},
                         Case{"en", "\n\nDetails: the mail server did not answer for 2 seconds"}}) {
        const auto result =
            mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 8LL, pdf.string(),
                                       smtp_info(silent.port(), 0), c.lang, "P", std::chrono::seconds(2));
        EXPECT_FALSE(result.first);
        // Compared as a whole, so nothing may follow the details. The 2 in them is the step limit
        // passed above.
        EXPECT_EQ(result.second, phrasebook::get_t("error_connection_detailed", c.lang) + c.details)
            << c.lang;
    }
}

TEST(Mailer, SlowServerWithinTheLimitOfEachStepGetsTheMail) {
    // Each EHLO answer comes late but within the limit; together with STARTTLS's second EHLO the
    // connection phase takes longer than one limit, which must not count against it.
    SmtpServer server(SmtpMode::starttls, lab, lab_password, {.ehlo_delay_seconds = 3});
    CaFileScope ca(server.ca_file().string());
    TempFolder folder;
    const fs::path pdf = write_pdf(folder.path(), "Invoice_4.pdf", sample_pdf());
    // Two EHLO answers of 3 seconds make 6, more than the limit of 5, while each alone stays below
    // it. A limit on the whole connection phase would fail here; a limit for each step does not.
    EXPECT_EQ(mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 4LL, pdf.string(),
                                         smtp_info(server.port(), 0), "en", "P", std::chrono::seconds(5)),
              (mailer::ResultPair{true, "Email sent successfully!"}));
    // ASSERT, because the next line takes the first element.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(Parsed(server.received()[0].data).subject(),
              "Invoice #4 | Patient: P | from Dental Laboratory");
}

// The server's acceptance of the message decides the result. QUIT comes after it, so a missing
// answer there must not turn a delivered mail into a failure that invites a second sending.
TEST(Mailer, AcceptedMessageIsSentEvenWhenQuitGoesUnanswered) {
    SmtpServer server(SmtpMode::implicit_tls, lab, lab_password, {.answer_quit = false});
    CaFileScope ca(server.ca_file().string());
    TempFolder folder;
    const fs::path pdf = write_pdf(folder.path(), "Invoice_5.pdf", sample_pdf());
    EXPECT_EQ(mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 5LL, pdf.string(),
                                         smtp_info(server.port(), 1), "en", "P"),
              (mailer::ResultPair{true, "Email sent successfully!"}));
    // Exactly one copy: the silence after QUIT must not lead to a repeated sending.
    EXPECT_EQ(server.received().size(), 1u);
}

// A server that takes the whole message and never answers the final ".": the message may have been
// delivered, so it is not reported as sent, and the user is not told that the server could not be
// reached (and so to send it again) but to check first.
TEST(Mailer, AMessageTakenButNeverConfirmedIsToldApart) {
    struct Case {
        SmtpMode mode;
        bool report;
        const char* lang;
        const char* detail;
    };
    // Two rows are enough to touch both TLS modes, both documents and both languages: the invoice
    // goes by implicit TLS in English, the report by STARTTLS in Ukrainian.
    for (const Case c :
         {Case{SmtpMode::implicit_tls, false, "en",
               "the mail server took the whole message but did not confirm it (no answer for 2 seconds)"},
          Case{SmtpMode::starttls, true, "uk",
               "поштовий сервер прийняв увесь лист, але не підтвердив його (немає відповіді 2 с)"}}) {
        // A new server for each row, so its list holds that row's message alone and the count at
        // the end can be 1.
        SmtpServer server(c.mode, lab, lab_password, {.answer_data = false});
        CaFileScope ca(server.ca_file().string());
        TempFolder folder;
        const fs::path pdf = write_pdf(folder.path(), "Invoice_7.pdf", sample_pdf());
        // The flag must fit the server's mode, or the sending would stop at the TLS step and not
        // get as far as the final ".".
        const auto info = smtp_info(server.port(), c.mode == SmtpMode::implicit_tls ? 1 : 0);
        const auto limit = std::chrono::seconds(2);
        const auto result = c.report
                                ? mailer::send_report_pdf_email(lab, lab_password, doctor_address, "Dr",
                                                                pdf.string(), info, c.lang, limit)
                                : mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 7LL,
                                                             pdf.string(), info, c.lang, "P", limit);
        // Must be named by its own key: the sentence for a failed connection would fit the missing
        // answer as well but would mislead the user.
        EXPECT_TRUE(names_failure(result, "error_mail_unconfirmed", c.lang));
        EXPECT_NE(result.second.find(c.detail), std::string::npos) << result.second;
        // The server does have it.
        EXPECT_EQ(server.received().size(), 1u);
    }
}

// Follows text typed by a user into the places where a line break could change the message or the
// connection: the patient's name, the server's name and the sender's address.
TEST(Mailer, TypedTextCannotAddHeaders) {
    SmtpServer server(SmtpMode::starttls, lab, lab_password);
    CaFileScope ca(server.ca_file().string());
    TempFolder folder;
    const fs::path pdf = write_pdf(folder.path(), "Invoice_6.pdf", sample_pdf());
    const auto info = smtp_info(server.port(), 0);
    // The name goes into the subject as well as the body. Written raw, its line break would end
    // the Subject header and start a Bcc header.
    const std::string patient = "John\r\nBcc: evil@x.test";

    // Such a name does not stop the sending: the mail goes out, and the checks below look at what
    // became of the break.
    EXPECT_EQ(mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 6LL, pdf.string(), info,
                                         "en", patient),
              (mailer::ResultPair{true, "Email sent successfully!"}));
    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 1u);
    // The envelope decides who gets the mail, so the typed address must be missing here and not
    // just among the headers.
    EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{doctor_address});
    for (const auto& [name, value] : header_block(mails[0].data)) EXPECT_NE(lower(name), "bcc");
    // The headers are read a second time through GMime, so the result does not rest on this file's
    // own simple splitting of lines.
    Parsed parsed(mails[0].data);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed.has_header("Bcc"));
    // The typed words are kept as part of the subject, not dropped.
    EXPECT_NE(parsed.subject().find("Bcc: evil@x.test"), std::string::npos);

    // A server name is only a host: nothing typed there can point the connection elsewhere.
    for (const std::string server : {"127.0.0.1/x@127.0.0.1", "", "127.0.0.1?"}) {
        formats::json odd = info;
        odd["smtp_server"] = server;
        EXPECT_TRUE(names_failure(
            mailer::send_invoice_email(lab, lab_password, doctor_address, "Dr", 6LL, pdf.string(), odd, "en"),
            "error_connection_detailed"))
            << server;
    }

    // A sender address with a line break is refused before any connection.
    const auto bad_sender = mailer::send_invoice_email("lab@quorvel.test\r\nBcc: evil@x.test", lab_password,
                                                       doctor_address, "Dr", 6LL, pdf.string(), info, "en");
    EXPECT_FALSE(bad_sender.first);
    // The wording is that of error_unexpected and not of a failed connection, which fits a refusal
    // before the network is used.
    EXPECT_EQ(bad_sender.second.rfind("Unexpected Error: ", 0), 0u) << bad_sender.second;
    // Still the one message from the start of the test: neither the odd server names nor the
    // broken sender added another.
    EXPECT_EQ(server.received().size(), 1u);
}

// The headers as they travel: display names and subjects outside ASCII as encoded words, long
// subjects folded, quoted names with commas kept whole, every recipient in the envelope; a line
// break typed into a name never gives a header of its own.
TEST(Mailer, HeadersTravelEncodedFoldedAndWhole) {
    SmtpServer server(SmtpMode::implicit_tls, lab, lab_password);
    CaFileScope ca(server.ca_file().string());
    // The letters go straight to detail::deliver, past the senders' address check, so that the
    // recipients with line breaks at the end reach the code that builds the headers.
    const mailer::ConnectionSettings settings{"127.0.0.1", server.port(), 1};
    // Too long for one header line of 78 characters, so it has to be folded at its blanks.
    const std::string long_subject =
        "Invoice #2026-0042 for patient Maximilian Konstantinopoulos-Papadopoulos von Hohenzollern, "
        "with the try-in on Monday and the delivery on Friday of the same week";
    // Outside ASCII, so it has to be split over several encoded words, as a single one may be no
    // longer than 75 characters.
    const std::string long_uk_subject =
        "Інвойс №A-17 для пацієнта Петро Іваненко — довга тема листа, що займає кілька рядків заголовка";
    struct Case {
        const char* name;
        std::string to;
        std::string subject;
        // The addresses in it, in this order, are also the expected envelope.
        std::vector<std::pair<std::string, std::string>> expected_to;  // (name, address)
    };
    // A comma inside quotes must not split one recipient into two, while the comma between two
    // addresses must. The subject with a line break is expected back exactly as typed.
    const Case cases[] = {
        {"cyrillic name and subject",
         "Олена Коваль <doctor@clinic.test>",
         "Інвойс №7 для пацієнта Ян",
         {{"Олена Коваль", "doctor@clinic.test"}}},
        {"long cyrillic name",
         "Олена Коваль-Петренко з клініки Усмішка на Хрещатику <doctor@clinic.test>",
         "Invoice #7",
         {{"Олена Коваль-Петренко з клініки Усмішка на Хрещатику", "doctor@clinic.test"}}},
        {"quoted name with a comma",
         "\"Smith, John\" <john@clinic.test>",
         "Invoice #8",
         {{"Smith, John", "john@clinic.test"}}},
        {"quoted cyrillic name with a comma",
         "\"Коваль, Олена\" <doctor@clinic.test>",
         "Invoice #9",
         {{"Коваль, Олена", "doctor@clinic.test"}}},
        {"two recipients",
         "a@clinic.test, \"Dr. B\" <b@clinic.test>",
         "Invoice #10",
         {{"", "a@clinic.test"}, {"Dr. B", "b@clinic.test"}}},
        {"long subject", doctor_address, long_subject, {{"", doctor_address}}},
        {"long cyrillic subject", doctor_address, long_uk_subject, {{"", doctor_address}}},
        {"line break in the subject",
         doctor_address,
         "Invoice #11\r\nBcc: evil@x.test",
         {{"", doctor_address}}},
    };
    // The server keeps its messages across the cases, so the count must grow by one with each, and
    // the newest is the last in the list.
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mailer::detail::Letter letter{lab, c.to, c.subject, "Body", "Invoice.pdf", sample_pdf()};
        const mailer::detail::Outcome outcome = mailer::detail::deliver(settings, lab_password, letter);
        // Stops the test with the outcome's own text, since the checks below need the message to
        // have arrived.
        ASSERT_EQ(outcome.failure, mailer::detail::Failure::none) << outcome.text;
        const auto mails = server.received();
        ASSERT_EQ(mails.size(), ++sent);
        const auto& mail = mails.back();
        // A display name belongs to the header alone, so the envelope is built from the bare
        // addresses.
        std::vector<std::string> envelope;
        for (const auto& [name, address] : c.expected_to) envelope.push_back(address);
        EXPECT_EQ(mail.rcpt_tos, envelope);
        EXPECT_EQ(mail.mail_from, lab);
        EXPECT_TRUE(std::all_of(mail.data.begin(), mail.data.end(), [](char ch) { return (ch & 0x80) == 0; }))
            << "the message must travel as 7-bit text";
        // Each line of the From, To and Subject headers within 78 characters; a folded line goes
        // on with a blank.
        const std::string block = mail.data.substr(0, mail.data.find("\r\n\r\n") + 2);
        // The header the current line belongs to. A folded line leaves it unchanged, so the limit
        // of 78 is applied to continuation lines as well.
        std::string header;
        // The block keeps the line break of its last header, so that line is visited too before
        // find gives npos.
        for (size_t start = 0, end; (end = block.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = block.substr(start, end - start);
            // Lines are cut at CRLF pairs, so a lone CR or LF inside a header would show up here.
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            if (!line.empty() && line[0] != ' ' && line[0] != '\t')
                header = lower(line.substr(0, line.find(':')));
            // Other headers are not measured, for instance Content-Type with its boundary.
            if (header == "from" || header == "to" || header == "subject")
                EXPECT_LE(line.size(), 78u) << line;
        }
        for (const auto& [name, value] : header_block(mail.data)) EXPECT_NE(lower(name), "bcc");
        Parsed parsed(mail.data);
        ASSERT_TRUE(parsed.ok());
        // For the subject with a line break this also shows that the break travelled encoded: had
        // it been stripped, the texts would differ.
        EXPECT_EQ(parsed.subject(), c.subject);
        EXPECT_EQ(parsed.to(), c.expected_to);
        EXPECT_FALSE(parsed.has_header("Bcc"));
    }

    // A line break in a recipient's name or address is refused before anything is sent.
    for (const std::string to :
         {"Evil\r\nBcc: evil@x.test <doctor@clinic.test>", "doctor@clinic.test\nBcc: e@x.test"}) {
        // The break stands once as CRLF in the display name and once as a lone LF after the
        // address; both forms must be refused.
        const mailer::detail::Letter letter{lab, to, "Invoice", "Body", "Invoice.pdf", sample_pdf()};
        EXPECT_EQ(mailer::detail::deliver(settings, lab_password, letter).failure,
                  mailer::detail::Failure::other);
    }
    // `sent` still holds the number of cases above, so neither of the two refused letters reached
    // the server as a message.
    EXPECT_EQ(server.received().size(), sent);
}

}  // namespace
