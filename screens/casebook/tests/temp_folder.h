// A fresh folder under the system's temporary folder, removed with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace casebook_test {

// Owns the folder for its whole life.
class TempFolder {
  public:
    explicit TempFolder(const char* stem) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        // Replaces the six X's in place, so afterwards tmpl holds the real name.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace casebook_test
