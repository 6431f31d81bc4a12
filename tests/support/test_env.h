// The surroundings of a test: environment variables set for a scope, a
// private temporary folder, the current folder moved into one, and whole-file
// reads and writes.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kv::test {

// Sets (or, with a null value or nullopt, unsets) an environment variable
// while alive; the earlier value, or its absence, comes back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : ScopedEnv(name, value ? value->c_str() : nullptr) {}
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The names in a folder, "." and ".." left out; none when it cannot be read.
inline std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A fresh folder of its own under $KV_TEST_TMP (or /tmp, never $TMPDIR, which
// tests set for the code under test), removed with everything in it when the
// object goes. Each test, which ctest runs as a process of its own, thus keeps
// its files to itself.
class TempFolder {
  public:
    TempFolder() {
        const char* base = std::getenv("KV_TEST_TMP");
        const std::filesystem::path parent = base && *base ? base : "/tmp";
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
        std::string pattern = (parent / "kv-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            root_ = pattern;
        else
            ADD_FAILURE() << "cannot make a temporary folder under " << parent;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& root() const { return root_; }
    // root/name; name may hold further folders ("no/such/x.tif").
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // Names in the folder itself, hidden ones (temporary files) included, in
    // the order the folder lists them.
    std::vector<std::string> entries() const { return entriesOf(root_); }

  private:
    std::string root_;
};

// Runs each test of a fixture with a fresh temporary folder as the current
// folder and goes back afterwards, for code that reads and writes files there.
class InTempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        ASSERT_FALSE(folder_.root().empty());
        std::filesystem::current_path(folder_.root());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

  private:
    TempFolder folder_;
    std::filesystem::path previous_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    const std::string bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

// Replaces the file with bytes.
inline void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether anything stands under path, a link that leads nowhere included.
inline bool fileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace kv::test
