#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::testkit {

// A fresh directory under the system's temporary directory, removed when the test passed and
// kept (its path printed) when it failed, so the files a failure left can be read.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file under the directory (parents created) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);

// The JSON object a file holds; none when it cannot be read or holds something else. Never
// throws, so a file that a failed run left missing or half-written fails only the case that
// reads it.
std::optional<nlohmann::json> read_document(const std::filesystem::path& path);

// Every file and folder under a directory, by its path relative to it, with a file's content
// ("" for anything else); empty when the directory is not there. Two listings compare equal
// when nothing under it was written, made or removed.
std::map<std::string, std::string> tree(const std::filesystem::path& dir);

} // namespace dizazuzaviru::testkit
