/*
 * Gives each test a directory of its own and the helpers that write, read and list files in it.
 * The constructor makes the directory, and the destructor asks GoogleTest for the running test's
 * result to decide whether it goes. The JSON reader and the tree listing both read files through
 * the same whole-file helper.
 */
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace dizazuzaviru::testkit {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dizazuzaviru-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // This is null outside a running test, and the directory is then removed.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool failed = info != nullptr && info->result() != nullptr && info->result()->Failed();
    if (failed) {
        std::cerr << "kept the test directory " << path_ << "\n";
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    const auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
    return target;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::optional<nlohmann::json> read_document(const std::filesystem::path& path) {
    // With exceptions off, bad or empty text parses to a discarded value, which is no object.
    auto doc = nlohmann::json::parse(slurp(path), nullptr, false);
    if (!doc.is_object()) {
        return std::nullopt;
    }
    return doc;
}

std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // For dir/a/b.txt the keys are "a" and "a/b.txt".
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "";
    }
    return out;
}

} // namespace dizazuzaviru::testkit
