// A throw-away installation for config's tests: a data folder and a bundle folder in a temp
// folder, pointed to through the environment, with config loaded again for each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace config_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-config-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
        base_ = root_ / "base";
        bundle_ = root_ / "bundle";
        fs::create_directories(base_);
        fs::create_directories(bundle_);
        setenv("QUORVEL_BASE_DIR", base_.c_str(), 1);
        setenv("QUORVEL_BUNDLE_DIR", bundle_.c_str(), 1);
    }

    void TearDown() override {
        config::set_file_opener({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void settings(const std::string& content) { write_file(base_ / "backup_settings.json", content); }

    fs::path root_, base_, bundle_;
};

}  // namespace config_test
