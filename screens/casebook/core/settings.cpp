// The hidden-sums file and the number mode of the history screen.
#include "casebook/core/settings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/utf8.h>

#include <QByteArray>
#include <QUtf8StringView>
#include <fstream>
#include <iterator>
#include <random>

#include "config/config.h"
#include "config/settings_files.h"
#include "vaultkeeper/connection_test.h"

namespace casebook {

namespace {

// The random lead of the line; the reader takes the password field right after it.
constexpr std::size_t PREFIX_LENGTH = 12;
// Must equal the length of DIGEST_MARK, because the reader cuts exactly this many characters after
// the prefix and compares them with the mark.
constexpr std::size_t FIELD_LENGTH = 4;
// The password field of a file whose tail holds the salted digest.
constexpr std::string_view DIGEST_MARK = "$h1$";
// The count is not written to the file, so a changed value makes every digest already stored stop
// matching its password.
constexpr int PBKDF2_ROUNDS = 100000;
// Sixteen salt bytes become 32 hex digits and the 32 digest bytes become 64, so with the dot the
// tail is 97 characters long. is_digest_text rejects other sizes, so changing either constant
// makes existing files unreadable.
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t DIGEST_BYTES = 32;

// Fills only the lead that the reader skips. The alphabet holds 62 characters, hence the inclusive
// range 0 to 61, and each thread has its own generator, so no lock is needed.
std::string random_letters(std::size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(gen)];
    return out;
}

// Writes two lowercase digits per byte, high half first, so 0x3f becomes "3f". unhex accepts no
// uppercase, so the two must change together.
std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

// Reverses hex: "7f" gives 7 * 16 + 15 = 127. An odd length or a character outside 0-9 and a-f
// gives nullopt, while an empty text gives an empty vector, so callers check the size themselves.
std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// The digest's library is set up by the program's one set-up of its network libraries, which share it:
// a first use here would otherwise leave it to tear itself down at exit under other threads.
std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt) {
    vaultkeeper::init_http_library();
    std::vector<unsigned char> out(DIGEST_BYTES);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), PBKDF2_ROUNDS, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

// Draws a new salt on each call, so the same password gives a different tail every time and two
// tails cannot be compared as text. Throws when no random bytes can be had or the derivation
// fails.
std::string new_digest(std::string_view password) {
    // Needed here as well as in derive, since RAND_bytes uses the library first.
    vaultkeeper::init_http_library();
    std::vector<unsigned char> salt(SALT_BYTES);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes");
    auto digest = derive(password, salt);
    return hex(salt.data(), salt.size()) + "." + hex(digest.data(), digest.size());
}

bool is_digest_text(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    auto salt = unhex(text.substr(0, dot));
    auto digest = unhex(text.substr(dot + 1));
    return salt && digest && salt->size() == SALT_BYTES && digest->size() == DIGEST_BYTES;
}

// The file's bytes from the settings files' cache; nullopt when it is missing, unreadable or too large.
std::optional<std::string> read_bytes(const fs::path& file) {
    auto content = settings::read(file);
    if (content->state != settings::Content::State::read) return std::nullopt;
    return content->text;
}

// Writes a temporary file beside `file` and renames it into place: before it returns, or (`later`)
// by the settings writer while readers see the new text at once.
SaveResult write_atomically(const fs::path& file, const std::string& text, bool later = false,
                            settings::Settled settled = {}) {
    try {
        // Holds its own copy of the text, because a queued change can run after the caller's
        // string is gone. It ignores the current content, so the whole file is replaced.
        auto make = [text](const settings::Content&) { return std::optional<std::string>(text); };
        if (later)
            settings::change_later(file, make, "[HISTORY] settings", std::move(settled));
        else
            settings::change_now(file, make);
    } catch (const std::exception& e) {
        return {false, e.what(), std::current_exception()};
    }
    return {};
}

// Splits UTF-8 text into its code points (each as its bytes).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Takes at least one byte whatever it is, so the loop moves on even at a stray trail byte.
        std::size_t j = i + 1;
        while (j < text.size() && U8_IS_TRAIL(text[j])) ++j;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Keeps empty pieces: "@paid@" gives "", "paid" and "", and an empty text gives one empty piece.
// The result therefore has one piece more than there are separators.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find(sep, from);
        out.emplace_back(
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// The keys "paid" and "all" become "@paid_all@" before the digest, and no keys leave "@@". A key
// must contain neither "_" nor "@", or it would be read back as something else.
std::string security_line(const std::string& digest, const std::vector<std::string>& hidden_keys) {
    std::string keys;
    for (const auto& k : hidden_keys) keys += (keys.empty() ? "" : "_") + k;
    return random_letters(PREFIX_LENGTH) + std::string(DIGEST_MARK) + "@" + keys + "@" + digest;
}

// The digest a write keeps: the stored one, or one made now of the older file's password.
std::optional<std::string> digest_to_keep(const SecuritySettings& settings) {
    // The stored digest goes first, so saving other hidden keys keeps the salt and needs no
    // derivation.
    if (settings.password_digest) return settings.password_digest;
    if (settings.older_password) return new_digest(*settings.older_password);
    return std::nullopt;
}

}  // namespace

fs::path security_file(const fs::path& base_dir) { return base_dir / "sys_cache.ini"; }

// ---- Hidden sums -----------------------------------------------------------------------------

bool SecuritySettings::matches(std::string_view typed) const {
    if (!password_digest) {
        if (!older_password) return false;
        // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides. Its time does not depend on where the bytes differ.
        return typed.size() == older_password->size() &&
               CRYPTO_memcmp(typed.data(), older_password->data(), typed.size()) == 0;
    }
    auto dot = password_digest->find('.');
    auto salt = unhex(std::string_view(*password_digest).substr(0, dot));
    auto stored = unhex(std::string_view(*password_digest).substr(dot + 1));
    // The size is checked again because the comparison below reads DIGEST_BYTES from the stored
    // digest.
    if (!salt || !stored || stored->size() != DIGEST_BYTES) return false;
    // Runs all PBKDF2 rounds with the stored salt, so each check against a digest takes noticeable
    // time.
    auto digest = derive(typed, *salt);
    return CRYPTO_memcmp(digest.data(), stored->data(), DIGEST_BYTES) == 0;
}

SecuritySettings load_security_settings(const fs::path& file) {
    auto bytes = read_bytes(file);  // a change of this process on its way to disk counts
    if (!bytes || !QUtf8StringView(*bytes).isValidUtf8()) return {};
    // Without the trim, a line break at the end of the file would land in the digest and make
    // unhex refuse it.
    std::string text = formats::trim(*bytes);
    auto chars = characters(text);
    // Prefix, field and at least one more character: 12 + 4 + 1 = 17.
    if (chars.size() < PREFIX_LENGTH + FIELD_LENGTH + 1) return {};
    std::string field;
    // Counted in characters, not bytes, so a field with non-ASCII letters is taken whole.
    for (std::size_t i = PREFIX_LENGTH; i < PREFIX_LENGTH + FIELD_LENGTH; ++i) field += chars[i];
    std::string rest;
    for (std::size_t i = PREFIX_LENGTH + FIELD_LENGTH; i < chars.size(); ++i) rest += chars[i];
    auto pieces = split(rest, '@');
    // Piece 0 is whatever stands before the first "@" and is ignored, piece 1 holds the keys and
    // piece 2 the digest. The older layout needs only the first two.
    if (pieces.size() < 2) return {};

    SecuritySettings s;
    // Splitting an empty text would give one empty key instead of an empty list.
    if (!pieces[1].empty()) s.hidden_keys = split(pieces[1], '_');
    if (field == DIGEST_MARK) {
        // A marked file with a damaged tail gives empty settings, so the mark itself is never
        // taken for an older password.
        if (pieces.size() < 3 || !is_digest_text(pieces[2])) return {};
        s.password_digest = pieces[2];
        return s;
    }
    // A plain password of an older version: it counts as it is for now, and keep_as_digest (on a
    // worker) turns it into the digest form.
    s.older_password = field;
    return s;
}

SaveResult keep_as_digest(const fs::path& file) {
    auto bytes = read_bytes(file);
    if (!bytes) return {};
    const SecuritySettings read = load_security_settings(file);
    if (!read.older_password) return {};
    // The digest is made here on the calling thread. The queued change only compares the content
    // with this copy and hands over the finished line.
    const std::string before = *bytes;
    const std::string line = security_line(new_digest(*read.older_password), read.hidden_keys);
    // Written only over the file as it was read: a password another program set meanwhile stays.
    try {
        settings::change_later(
            file,
            [before, line](const settings::Content& current) -> std::optional<std::string> {
                // Returning nullopt gives the change up and leaves the newer content in place.
                if (current.state != settings::Content::State::read || current.text != before)
                    return std::nullopt;
                return line;
            },
            "[HISTORY] password kept as a digest");
    } catch (const std::exception& e) {
        return {false, e.what(), std::current_exception()};
    }
    return {};
}

std::optional<std::string> password_problem(std::string_view password) {
    if (password.empty()) return "the password is empty";
    // "ab " trims to "ab", differs and is refused; blanks inside the password are allowed.
    if (formats::trim(password) != password) return "the password begins or ends with a blank";
    return std::nullopt;
}

SaveResult save_security_settings(const fs::path& file, std::string_view password,
                                  const std::vector<std::string>& hidden_keys) {
    // Checked before the digest is made, so a refusal costs no derivation. Its null failure tells
    // it apart from a write that failed with an exception.
    if (auto problem = password_problem(password)) return {false, *problem, nullptr};
    return write_atomically(file, security_line(new_digest(password), hidden_keys));
}

SaveResult save_security_settings(const fs::path& file, const SecuritySettings& settings) {
    // A password still in the older layout is turned into a digest by this save too.
    const auto digest = digest_to_keep(settings);
    if (!digest) return {false, "no password is set", nullptr};
    return write_atomically(file, security_line(*digest, settings.hidden_keys));
}

SaveResult save_security_settings_later(const fs::path& file, std::string_view password,
                                        const std::vector<std::string>& hidden_keys,
                                        settings::Settled settled) {
    // A refusal is told only by the return value and `settled` is not called. Otherwise the digest
    // is still derived before returning, and only the write is deferred.
    if (auto problem = password_problem(password)) return {false, *problem, nullptr};
    return write_atomically(file, security_line(new_digest(password), hidden_keys), true, std::move(settled));
}

SaveResult save_security_settings_later(const fs::path& file, const SecuritySettings& settings,
                                        settings::Settled settled) {
    // Quick when a digest is stored, but an older password costs a full derivation on the calling
    // thread.
    const auto digest = digest_to_keep(settings);
    if (!digest) return {false, "no password is set", nullptr};
    return write_atomically(file, security_line(*digest, settings.hidden_keys), true, std::move(settled));
}

// ---- Number mode -----------------------------------------------------------------------------

HistorySettings load_history_settings(const fs::path& file) {
    auto object = config::read_salary_settings(file);
    if (!object) return {std::nullopt, true};
    return {std::move(*object), false};
}

std::string num_mode_of(const HistorySettings& settings) {
    if (!settings.object) return "external";
    auto it = settings.object->find("history_num_mode");
    // The type is tested first because get<std::string> throws on a number or null. The text is
    // returned as it stands, without checking that it is a known mode.
    return it != settings.object->end() && it->is_string() ? it->get<std::string>() : "external";
}

SaveResult save_num_mode(const fs::path& file, std::string_view mode) {
    // An empty error pointer means the setting was stored.
    if (auto error = config::set_salary_setting(file, "history_num_mode", std::string(mode)))
        return {false, settings::text_of(error), error};
    return {};
}

SaveResult save_num_mode_later(const fs::path& file, std::string_view mode, settings::Settled settled) {
    if (auto error =
            config::set_salary_setting_later(file, "history_num_mode", std::string(mode), std::move(settled)))
        return {false, settings::text_of(error), error};
    return {};
}

}  // namespace casebook
