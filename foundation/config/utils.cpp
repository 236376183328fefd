// Small file and display utilities shared by the screens: QR picture, temporary PDFs, opening a
// file, the history's number mode and the repair of names read through a wrong code page.
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/config.h"
#include "config/config_internal.h"
#include "formats/formats.h"

extern char** environ;

namespace config {

namespace {

std::mutex g_opener_mutex;
FileOpener g_opener;

OpenResult run_xdg_open(const std::string& path) {
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) return {false, std::string("Cannot start xdg-open: ") + std::strerror(rc)};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

// Characters that must not reach a file name: they could name another folder or are refused by
// some file systems.
bool unsafe_in_file_name(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
           c == '<' || c == '>' || c == '|';
}

// `s` written in the code page and the bytes read back as UTF-8; nullopt when a character has no
// place in the code page or the bytes are no valid UTF-8.
std::optional<std::string> recode_through(std::string_view s, const char* code_page) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open(code_page, &status), ucnv_close);
    if (U_FAILURE(status)) return std::nullopt;
    ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string bytes(static_cast<size_t>(u.length()) * 4 + 4, '\0');
    int32_t len = ucnv_fromUChars(cnv.get(), bytes.data(), static_cast<int32_t>(bytes.size()), u.getBuffer(),
                                  u.length(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    bytes.resize(static_cast<size_t>(len));
    // Strict UTF-8 check: any ill-formed sequence fails this code page.
    UErrorCode check = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(nullptr, 0, &needed, bytes.data(), static_cast<int32_t>(bytes.size()), &check);
    if (check != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(check)) return std::nullopt;
    return bytes;
}

bool has_ukrainian_letter(const std::string& text) {
    static const icu::UnicodeString alphabet =
        icu::UnicodeString::fromUTF8("абвгґдеєжзиіїйклмнопрстуфхцчшщьюя");
    std::string low = formats::lower(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(low.data(), static_cast<int32_t>(low.size())));
    for (int32_t i = 0; i < u.length(); ++i)
        if (alphabet.indexOf(u.charAt(i)) >= 0) return true;
    return false;
}

}  // namespace

std::optional<std::string> get_qr_path() {
    static const char* const extensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".PNG", ".JPG"};
    std::error_code ec;
    for (const char* ext : extensions) {
        fs::path p = DB_ROOT() / (std::string("mycode") + ext);
        if (fs::exists(p, ec)) return p.string();
    }
    return std::nullopt;
}

std::string get_temp_pdf_path(std::string_view invoice_num) {
    std::string name;
    for (char c : invoice_num) name += unsafe_in_file_name(static_cast<unsigned char>(c)) ? '_' : c;
    // File names are limited to 255 bytes; cut a long typed name at a character boundary.
    constexpr size_t max_name = 200;
    if (name.size() > max_name) {
        size_t cut = max_name;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return (TEMP_DIR() / ("Invoice_" + name + ".pdf")).string();
}

std::string get_temp_pdf_path(long long invoice_num) {
    return get_temp_pdf_path(std::to_string(invoice_num));
}

void clear_temp_folder() {
    const fs::path& dir = TEMP_DIR();
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
        if (entry.path().filename().string().rfind("Invoice_", 0) != 0) continue;
        fs::remove(entry.path(), entry_ec);  // one file held open elsewhere does not stop the rest
    }
}

OpenResult open_file(const fs::path& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return {};
    // An absolute path cannot be taken for an option of the opener.
    std::string text = fs::absolute(path, ec).string();
    if (ec) text = path.string();
    FileOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    return opener ? opener(text) : run_xdg_open(text);
}

void set_file_opener(FileOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

std::string get_history_num_mode() {
    fs::path file = BASE_DIR() / "salary_settings.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return "external";
    auto data = internal::read_json_file(file);
    if (!data || !data->is_object()) return "external";
    auto it = data->find("history_num_mode");
    if (it == data->end() || !it->is_string()) return "external";
    return it->get<std::string>();
}

std::string fix_mangled_string(std::string_view s) {
    // "╨" and "╤" are what code pages 866 and 437 show for D0 and D1, the lead bytes of Cyrillic.
    if (s.empty() ||
        (s.find("\u2568") == std::string_view::npos && s.find("\u2564") == std::string_view::npos))
        return std::string(s);
    for (const char* code_page : {"ibm-866", "ibm-437", "windows-1251", "ISO-8859-1"}) {
        auto repaired = recode_through(s, code_page);
        if (repaired && *repaired != s && has_ukrainian_letter(*repaired)) return *repaired;
    }
    return std::string(s);
}

}  // namespace config
