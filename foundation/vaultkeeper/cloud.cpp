/*
 * Looks for a mounted Google Drive volume and, failing that, for the client's programs on disk.
 * Both searches ask the system only through a PlatformProbe, so the same decisions run on any
 * probe passed in. The system name picks the route: Windows volumes are filtered, sorted and
 * matched by label, while macOS has one fixed path to test.
 */
#include "vaultkeeper/cloud.h"

#include <QDir>
#include <QStorageInfo>
#include <QSysInfo>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "formats/formats.h"

namespace vaultkeeper {

namespace {

// Matched as a case-sensitive part of the label: "My Google Drive" fits, "google drive" does not.
constexpr std::string_view kVolumeLabel = "Google Drive";
constexpr const char* kMacDrive = "/Volumes/GoogleDrive";
// The client's programs, in the order they are looked for.
constexpr const char* kClientPrograms[] = {
    R"(%PROGRAMFILES%\Google\Drive File Stream\GoogleDriveFS.exe)",
    R"(%PROGRAMFILES(X86)%\Google\Drive\googledrivesync.exe)",
};

class SystemPlatform final : public PlatformProbe {
  public:
    std::string system_name() const override {
        // The detection compares against "Windows" and "Darwin" exactly, so Qt's kernel names are
        // mapped to those spellings.
        const QString kernel = QSysInfo::kernelType();
        if (kernel == QLatin1String("winnt")) return "Windows";
        if (kernel == QLatin1String("darwin")) return "Darwin";
        if (kernel == QLatin1String("linux")) return "Linux";
        return kernel.toStdString();
    }

    std::vector<Volume> volumes() const override {
        std::vector<Volume> out;
        for (const QStorageInfo& info : QStorageInfo::mountedVolumes()) {
            if (!info.isValid()) continue;
            // An empty card reader or a vanished network drive has no readable label.
            const QString label = info.isReady() ? info.name() : QString();
            // Qt reports "G:/"; is_drive_root accepts only the backslash form "G:\".
            out.push_back({QDir::toNativeSeparators(info.rootPath()).toStdString(), label.toStdString()});
        }
        return out;
    }

    bool exists(const std::string& path) const override {
        // With the error_code overload a failed query sets ec instead of throwing, and the answer
        // is then false.
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::u8path(path), ec) && !ec;
    }

    std::optional<std::string> environment(const std::string& name) const override {
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
    }
};

// A drive root of a letter: "G:\". Volumes mounted into a folder are no drive of their own.
bool is_drive_root(const std::string& root) {
    return root.size() == 3 && formats::ascii_alpha(root[0]) && root[1] == ':' && root[2] == '\\';
}

// Drive roots sort by their letter, so the lowest letter wins as on a drive-bit scan.
std::optional<std::string> windows_drive(const PlatformProbe& platform) {
    std::vector<PlatformProbe::Volume> volumes = platform.volumes();
    std::erase_if(volumes, [](const auto& volume) { return !is_drive_root(volume.root); });
    // Upper case first, since in ASCII "d" sorts after "E" and would lose to it. The filter above
    // guarantees that root[0] exists.
    for (auto& volume : volumes) volume.root[0] = formats::ascii_upper(volume.root[0]);
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const auto& a, const auto& b) { return a.root < b.root; });
    for (const auto& volume : volumes)
        if (volume.label.find(kVolumeLabel) != std::string::npos) return volume.root;
    return std::nullopt;
}

}  // namespace

const PlatformProbe& system_platform() {
    static const SystemPlatform platform;
    return platform;
}

// Scans left to right, and an inserted value is not scanned again. An undefined name uses up both
// its percent signs: in "%NO%X%" the part "%NO%" is copied, then "X%" has no closing sign and is
// copied as the tail.
std::string expand_windows_variables(std::string_view text, const PlatformProbe& platform) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find('%', pos);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        const std::string name(text.substr(open + 1, close - open - 1));
        if (const auto value = name.empty() ? std::nullopt : platform.environment(name)) {
            out += *value;
            pos = close + 1;
        } else {
            out.append(text.substr(open, close - open + 1));  // left as written
            pos = close + 1;
        }
    }
    // Also copies the text before an unpaired "%", because pos has not moved when the loop breaks.
    out.append(text.substr(pos));
    return out;
}

std::optional<std::string> get_gdrive_path(const PlatformProbe& platform) {
    try {
        const std::string system = platform.system_name();
        if (system == "Windows") return windows_drive(platform);
        if (system == "Darwin" && platform.exists(kMacDrive)) return std::string(kMacDrive);
    } catch (const std::exception&) {
        // A platform query that fails means no drive was found.
    }
    return std::nullopt;
}

bool is_gdrive_installed(const PlatformProbe& platform) {
    if (get_gdrive_path(platform)) return true;
    if (platform.system_name() != "Windows") return false;
    // With a variable undefined, the path is looked up with its "%NAME%" still in it.
    for (const char* program : kClientPrograms)
        if (platform.exists(expand_windows_variables(program, platform))) return true;
    return false;
}

}  // namespace vaultkeeper
