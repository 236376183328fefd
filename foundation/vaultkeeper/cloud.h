// vaultkeeper cloud: detection of the Google Drive desktop client, whose drive the settings
// screen offers as the backup location. Only detects; nothing is written to the drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaultkeeper {

// What the detection needs of the platform. The real one asks the operating system (through
// Qt); tests pass their own.
class PlatformProbe {
  public:
    struct Volume {
        std::string root;   // native form: "G:\" on Windows, "/Volumes/X" elsewhere
        std::string label;  // the volume's name, empty when it has none or cannot be read
    };
    virtual ~PlatformProbe() = default;
    // "Windows", "Darwin" for macOS, or another system's name.
    virtual std::string system_name() const = 0;
    // The mounted volumes; volumes that cannot be queried may be left out.
    virtual std::vector<Volume> volumes() const = 0;
    // Whether anything exists at `path`; a path that cannot be examined counts as missing.
    virtual bool exists(const std::string& path) const = 0;
    // The value of an environment variable, nullopt when it is not defined.
    virtual std::optional<std::string> environment(const std::string& name) const = 0;
};

// The probe of the system this process runs on.
const PlatformProbe& system_platform();

// The root of the mounted Google Drive volume: on Windows the drive root ("G:\") of the volume
// with the lowest drive letter whose label contains "Google Drive" (that case); on macOS
// "/Volumes/GoogleDrive" when it exists; nullopt otherwise and on every other system.
std::optional<std::string> get_gdrive_path(const PlatformProbe& platform = system_platform());

// True when the drive is mounted or, on Windows, one of the client's two programs exists.
bool is_gdrive_installed(const PlatformProbe& platform = system_platform());

// Windows-style expansion of "%NAME%"; a variable that is not defined stays as written.
std::string expand_windows_variables(std::string_view text, const PlatformProbe& platform);

}  // namespace vaultkeeper
