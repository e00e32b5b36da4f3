#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillaro/support/ProcessFile.hpp"

namespace quillaro::testing {

// A fresh folder under the system temporary folder, removed with everything in it when the
// object goes away. Tests point every location of the system under test into one of these.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(std::string_view prefix = "quillaro-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

    // Writes `content` to `relative` below the folder, creating parent folders.
    std::filesystem::path write(const std::filesystem::path& relative,
                                std::string_view content) const {
        std::filesystem::path target = path_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
        return target;
    }

  private:
    std::filesystem::path path_;
};

// The whole content of a file, or the empty string when nothing stands at the path. A file of a
// process under /proc reads as empty once the process has ended, also when it ends while the file
// is read. Throws std::system_error naming the path when the file is there but cannot be read
// (a folder, a file this process may not read).
inline std::string readFile(const std::filesystem::path& path) {
    return support::readProcessFile(path).textUnlessGone().value_or(std::string());
}

}  // namespace quillaro::testing
