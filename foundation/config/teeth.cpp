// Tooth numbering maps, tooth picture lookup and the working copy of the shipped pictures.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/console.h"
#include "formats/formats.h"

namespace config {

namespace {

std::map<int, int> build_us_to_iso() {
    std::map<int, int> m;
    for (int n = 1; n <= 8; ++n) m[n] = 19 - n;
    for (int n = 9; n <= 16; ++n) m[n] = n + 12;
    for (int n = 17; n <= 24; ++n) m[n] = 55 - n;
    for (int n = 25; n <= 32; ++n) m[n] = n + 16;
    return m;
}

std::map<std::string, int> build_primary_to_iso() {
    static const int fdi[] = {55, 54, 53, 52, 51, 61, 62, 63, 64, 65, 75, 74, 73, 72, 71, 81, 82, 83, 84, 85};
    std::map<std::string, int> m;
    for (int i = 0; i < 20; ++i) m[std::string(1, static_cast<char>('A' + i))] = fdi[i];
    return m;
}

std::map<int, int> build_primary_to_permanent() {
    // Quadrant 5-8 becomes 1-4; incisors and canine keep their position, the primary molars
    // (positions 4 and 5) take the pictures of the permanent first and second molars.
    static const int position[] = {0, 1, 2, 3, 6, 7};
    std::map<int, int> m;
    for (int q = 5; q <= 8; ++q)
        for (int p = 1; p <= 5; ++p) m[q * 10 + p] = (q - 4) * 10 + position[p];
    return m;
}

bool all_letters(std::string_view text) {
    if (text.empty()) return false;
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        if (!u_isalpha(c)) return false;
        i += U16_LENGTH(c);
    }
    return true;
}

std::optional<std::string> picture_for(long long number, std::string_view system) {
    if (system == "US" && number <= 32) {
        auto it = US_TO_ISO_MAPPING().find(static_cast<int>(number));
        if (number >= 1 && it != US_TO_ISO_MAPPING().end()) number = it->second;
    }
    if (number >= 0 && number <= 99) {
        auto it = PRIMARY_TO_PERMANENT_IMAGE_MAPPING().find(static_cast<int>(number));
        if (it != PRIMARY_TO_PERMANENT_IMAGE_MAPPING().end()) number = it->second;
    }
    fs::path path = TEETH_DIR() / (std::to_string(number) + ".png");
    std::error_code ec;
    if (fs::exists(path, ec)) return path.string();
    return std::nullopt;
}

}  // namespace

const std::map<int, int>& US_TO_ISO_MAPPING() {
    static const std::map<int, int> m = build_us_to_iso();
    return m;
}

const std::map<std::string, int>& US_PRIMARY_TO_ISO_MAPPING() {
    static const std::map<std::string, int> m = build_primary_to_iso();
    return m;
}

const std::map<int, int>& PRIMARY_TO_PERMANENT_IMAGE_MAPPING() {
    static const std::map<int, int> m = build_primary_to_permanent();
    return m;
}

std::optional<std::string> get_tooth_image_path(long long tooth_number, std::string_view system) {
    return picture_for(tooth_number, system);
}

std::optional<std::string> get_tooth_image_path(std::string_view tooth_number, std::string_view system) {
    // A primary tooth letter is looked up whatever the system; other letters are no tooth.
    if (all_letters(tooth_number)) {
        auto it = US_PRIMARY_TO_ISO_MAPPING().find(formats::upper(tooth_number));
        if (it == US_PRIMARY_TO_ISO_MAPPING().end()) return std::nullopt;
        return picture_for(it->second, system);
    }
    auto number = formats::parse_int(tooth_number);
    if (!number) return std::nullopt;
    return picture_for(*number, system);
}

void sync_teeth_icons() {
    load();
    internal::sync_teeth(INTERNAL_TEETH_DIR(), TEETH_DIR());
}

namespace internal {

namespace {

// Whether `file` holds a whole PNG: its signature first and its end chunk (IEND) last. A copy cut
// short (a full disk, a killed start) lacks the end, and one left empty lacks both.
bool whole_png(const fs::path& file, std::uintmax_t size) {
    static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr unsigned char end[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    if (size < sizeof signature + sizeof end) return false;
    std::ifstream in(file, std::ios::binary);
    char head[sizeof signature], tail[sizeof end];
    if (!in.read(head, sizeof head)) return false;
    if (!in.seekg(-static_cast<std::streamoff>(sizeof tail), std::ios::end) || !in.read(tail, sizeof tail))
        return false;
    return std::memcmp(head, signature, sizeof head) == 0 && std::memcmp(tail, end, sizeof tail) == 0;
}

// Whether the working copy `target` of the shipped picture `source` must be written (again): it is
// missing, older than the shipped one, not a whole picture, or our copy (its time is the shipped
// one's) with another size. A picture of the lab's own, whole and newer, stays.
bool copy_needed(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(target, ec);
    if (ec) return true;
    const auto source_time = fs::last_write_time(source);
    const auto target_time = fs::last_write_time(target, ec);
    if (ec || source_time > target_time) return true;
    if (source_time == target_time && size != fs::file_size(source)) return true;
    return !whole_png(target, size);
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Cannot read " + file.string());
    return bytes;
}

}  // namespace

void sync_teeth(const fs::path& internal_dir, const fs::path& teeth_dir) {
    try {
        fs::create_directories(teeth_dir);
        if (!fs::exists(internal_dir)) return;
        for (const auto& entry : fs::directory_iterator(internal_dir)) {
            const fs::path& source = entry.path();
            if (source.extension() != ".png" || source.filename().string().front() == '.') continue;
            const fs::path target = teeth_dir / source.filename();
            try {
                if (!copy_needed(source, target)) continue;
                // Written whole beside the old copy, synced and renamed into place: a full disk or a
                // killed start leaves the old picture or the new one, never a part of one.
                replace_file_text(target, file_bytes(source));
                // The shipped picture's time and permissions, so that the next start sees it as current.
                fs::last_write_time(target, fs::last_write_time(source));
                fs::permissions(target, fs::status(source).permissions(), fs::perm_options::replace);
            } catch (const std::exception& e) {
                console::line("Notice: Teeth icons sync info: ", e.what());
            }
        }
        // What a killed start left half-written goes.
        for (const auto& entry : fs::directory_iterator(teeth_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.front() != '.') continue;
            const std::string::size_type dot = name.find(".png.");
            if (dot == std::string::npos) continue;
            const fs::path picture = teeth_dir / name.substr(1, dot + 3);
            std::error_code ec;
            if (is_temporary_file_of(picture, name)) fs::remove(entry.path(), ec);
        }
    } catch (const std::exception& e) {
        console::line("Notice: Teeth icons sync info: ", e.what());
    }
}

}  // namespace internal

}  // namespace config
