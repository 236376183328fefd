// Small file and display utilities shared by the screens: QR picture, temporary PDFs, opening a
// file, the history's number mode and the repair of names read through a wrong code page.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/settings_files.h"
#include "formats/formats.h"
#include "replace_file/replace_file.h"

extern char** environ;

namespace config {

namespace {

std::mutex g_opener_mutex;
FileOpener g_opener;

// How the opener ended, as the user should hear it: a status other than 0 means that nothing
// showed the file.
OpenResult opener_outcome(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return {false, "xdg-open exited with status " + std::to_string(WEXITSTATUS(status))};
    if (WIFSIGNALED(status)) return {false, "xdg-open ended by signal " + std::to_string(WTERMSIG(status))};
    return {false, "xdg-open failed"};
}

// Starts xdg-open and leaves at once; a detached watcher reports its early outcome and then reaps
// it whenever the viewer it waits for is closed.
void run_xdg_open(const std::string& path, OpenDone done) {
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        if (done) done({false, std::string("Cannot start xdg-open: ") + std::strerror(rc)});
        return;
    }
    std::thread([pid, done = std::move(done)] {
        using clock = std::chrono::steady_clock;
        const auto settle = clock::now() + std::chrono::milliseconds(OPEN_SETTLE_MS);
        int status = 0;
        while (true) {
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                if (done) done(opener_outcome(status));
                return;
            }
            if (got < 0 && errno != EINTR) {
                if (done) done({});
                return;
            }
            if (clock::now() >= settle) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done) done({});
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Characters that must not reach a file name: they could name another folder or are refused by
// some file systems.
bool unsafe_in_file_name(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
           c == '<' || c == '>' || c == '|';
}

// One single-byte code page: the code point of each byte (-1 where the byte is undefined) and
// the reverse map used to write text in it.
struct CodePage {
    std::array<int32_t, 256> to_unicode{};
    std::unordered_map<UChar32, char> from_unicode;
};

// The code page's table as the common DOS/Windows tables define it. ICU's IBM tables swap the
// bytes 0x1A, 0x1C and 0x7F with control characters and read 437's 0xE6 as the Greek mu; the
// common tables keep ASCII as it is, read 0xE6 as the micro sign and leave windows-1251's 0x98
// undefined. A name with such a character must come out the same on every installation.
CodePage build_code_page(const char* icu_name) {
    CodePage cp;
    cp.to_unicode.fill(-1);
    const std::string_view name(icu_name);
    if (name == "ISO-8859-1") {
        for (int b = 0; b < 256; ++b) cp.to_unicode[static_cast<size_t>(b)] = b;
    } else {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open(icu_name, &status), ucnv_close);
        if (U_SUCCESS(status))
            ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        for (int b = 0x80; U_SUCCESS(status) && b < 256; ++b) {
            const char in = static_cast<char>(b);
            UChar out[4];
            UErrorCode one = U_ZERO_ERROR;
            ucnv_resetToUnicode(cnv.get());
            int32_t n = ucnv_toUChars(cnv.get(), out, 4, &in, 1, &one);
            if (U_SUCCESS(one) && n == 1 && out[0] != 0xFFFD) cp.to_unicode[static_cast<size_t>(b)] = out[0];
        }
        for (int b = 0; b < 0x80; ++b) cp.to_unicode[static_cast<size_t>(b)] = b;
        if (name == "ibm-437") cp.to_unicode[0xE6] = 0x00B5;
        if (name == "windows-1251") cp.to_unicode[0x98] = -1;
    }
    for (int b = 0; b < 256; ++b)
        if (cp.to_unicode[static_cast<size_t>(b)] >= 0)
            cp.from_unicode.emplace(cp.to_unicode[static_cast<size_t>(b)], static_cast<char>(b));
    return cp;
}

// The code pages tried, in order: DOS Cyrillic, DOS Latin US, Windows Cyrillic, Latin-1.
const std::array<CodePage, 4>& repair_code_pages() {
    static const std::array<CodePage, 4> pages = {build_code_page("ibm-866"), build_code_page("ibm-437"),
                                                  build_code_page("windows-1251"),
                                                  build_code_page("ISO-8859-1")};
    return pages;
}

// `s` written in the code page and the bytes read back as UTF-8; nullopt when a character has no
// place in the code page or the bytes are no valid UTF-8.
std::optional<std::string> recode_through(std::string_view s, const CodePage& page) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string bytes;
    bytes.reserve(static_cast<size_t>(u.length()));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        auto it = page.from_unicode.find(c);
        if (it == page.from_unicode.end()) return std::nullopt;
        bytes += it->second;
    }
    // Strict UTF-8 check: any ill-formed sequence (overlong forms, surrogates) fails this code page.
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

std::optional<std::string> read_file_bytes(const fs::path& path, std::uintmax_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(0, std::ios::end)) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uintmax_t>(size) > limit || !in.seekg(0)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), size)) return std::nullopt;
    return bytes;
}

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
        while (cut > 0 && U8_IS_TRAIL(name[cut])) --cut;
        name.resize(cut);
    }
    // The folder removed while the program runs is made again: the document's own write then tells
    // what still keeps it from being written.
    std::error_code ec;
    fs::create_directories(TEMP_DIR(), ec);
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

void open_file(const fs::path& path, OpenDone done) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
        if (done) done({});
        return;
    }
    // An absolute path cannot be taken for an option of the opener.
    std::string text = fs::absolute(path, ec).string();
    if (ec) text = path.string();
    FileOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    if (!opener) return run_xdg_open(text, std::move(done));
    OpenResult result = opener(text);
    if (done) done(std::move(result));
}

void set_file_opener(FileOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

bool internal::is_temporary_file_of(const fs::path& file, std::string_view name) {
    return replace_file::is_temporary_name(file, name);
}

void replace_file_text(const fs::path& file, const std::string& text) {
    replace_file::Options options;
    options.new_mode = 0644;
    replace_file::write(file, text, options);
}

fs::path salary_settings_file(const fs::path& base_dir) {
    return (base_dir.empty() ? BASE_DIR() : base_dir) / "salary_settings.json";
}

namespace {

// The settings object of the shared file: an empty object when it does not exist; nullopt when it
// exists but cannot be read, is too large, or holds no JSON object.
std::optional<formats::json> salary_object(const settings::Content& c) {
    if (c.state == settings::Content::State::missing) return formats::json::object();
    if (!c.is_object()) return std::nullopt;
    return *c.json;
}

// The settings object of the shared file, or the refusal of a file that holds none.
formats::json salary_object_or_refusal(const fs::path& file, const settings::Content& current) {
    auto object = salary_object(current);
    if (!object) throw settings::Unusable(file.string() + " holds no settings object; it was left unchanged");
    return std::move(*object);
}

}  // namespace

std::optional<formats::json> read_salary_settings(const fs::path& file) {
    return salary_object(*settings::read(file));
}

std::exception_ptr set_salary_setting(const fs::path& file, const std::string& key,
                                      const formats::json& value) {
    try {
        settings::change_now(file, [&](const settings::Content& current) {
            formats::json object = salary_object_or_refusal(file, current);
            object[key] = value;
            return std::optional<std::string>(formats::json_compact(object));
        });
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::variant<bool, std::string> add_salary_setting(const fs::path& file, const std::string& key,
                                                   const formats::json& value) {
    bool written = false;
    try {
        settings::change_now(file, [&](const settings::Content& current) -> std::optional<std::string> {
            formats::json object = salary_object_or_refusal(file, current);
            if (object.contains(key)) return std::nullopt;
            object[key] = value;
            written = true;
            return formats::json_compact(object);
        });
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return written;
}

std::exception_ptr set_salary_setting_later(const fs::path& file, const std::string& key,
                                            const formats::json& value,
                                            std::function<void(const std::exception_ptr& failure)> settled) {
    try {
        settings::change_later(
            file,
            [file, key, value](const settings::Content& current) {
                formats::json object = salary_object_or_refusal(file, current);
                object[key] = value;
                return std::optional<std::string>(formats::json_compact(object));
            },
            "[SETTINGS] " + key, std::move(settled));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string get_history_num_mode() {
    auto object = read_salary_settings(salary_settings_file());
    if (!object) return "external";
    auto it = object->find("history_num_mode");
    if (it == object->end() || !it->is_string()) return "external";
    return it->get<std::string>();
}

std::string fix_mangled_string(std::string_view s) {
    // "╨" and "╤" are what code pages 866 and 437 show for D0 and D1, the lead bytes of Cyrillic.
    if (s.empty() ||
        (s.find("\u2568") == std::string_view::npos && s.find("\u2564") == std::string_view::npos))
        return std::string(s);
    for (const auto& page : repair_code_pages()) {
        auto repaired = recode_through(s, page);
        if (repaired && *repaired != s && has_ukrainian_letter(*repaired)) return *repaired;
    }
    return std::string(s);
}

}  // namespace config
