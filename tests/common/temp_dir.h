// A private temporary folder for one test, removed with everything in it when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace testutil {

class TempDir {
  public:
    // A new folder <temp>/<prefix>-XXXXXX; a failure to make it fails the test.
    explicit TempDir(const std::string& prefix) {
#ifdef _WIN32
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int i = 0; i < 100 && !ec; ++i) {
            const auto p = base / (prefix + "-" + std::to_string(stamp) + "-" + std::to_string(i));
            if (std::filesystem::create_directory(p, ec)) {
                path_ = p;
                return;
            }
        }
        ADD_FAILURE() << "cannot make a folder " << prefix << " under " << base;
#else
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "cannot make " << tmpl;
            return;
        }
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace testutil
