// Small fixtures for tests that touch messages, the environment and files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kvfilters/core/services.h"

namespace kv::test {

// Collects every message while alive and restores the previous handler.
class MessageLog {
  public:
    // The handler is installed while previous_ is being initialized. This relies on texts being
    // declared before previous_, so that the vector already exists when the first message arrives.
    MessageLog() : previous_(setMessageHandler([this](const char* t) { texts.emplace_back(t); })) {}
    ~MessageLog() { setMessageHandler(previous_); }
    // The handler holds this object's address, and a copy would restore the previous handler a
    // second time. Nested logs must end in reverse order of creation, or a handler pointing at a
    // dead log comes back.
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;
    std::vector<std::string> texts;

  private:
    MessageHandler previous_;
};

// Sets (or, with nullopt, unsets) an environment variable while alive.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string because the setenv or unsetenv below may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        // An empty string still sets the variable, to an empty value; only nullopt removes it.
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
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
    // Stays empty if the variable was absent, which tells the destructor to unset it instead of
    // leaving an empty value.
    std::optional<std::string> old_;
};

// A fresh, empty folder for the current test under $KV_TEST_TMP (or /tmp).
inline std::string testFolder() {
    const char* base = std::getenv("KV_TEST_TMP");
    // Null outside a running test, so testFolder must be called from within a test body or
    // fixture.
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Test Reads of suite TextFile in process 1234 gets /tmp/kv-tests/TextFile.Reads.1234 when the
    // variable is unset or empty. The process id keeps parallel runs apart.
    std::filesystem::path folder = std::filesystem::path(base && *base ? base : "/tmp/kv-tests") /
                                   (std::string(info->test_suite_name()) + "." + info->name() +
                                    "." + std::to_string(::getpid()));
    // A folder that does not exist is no error here. A second call in the same test returns the
    // same path and wipes what the first call's user wrote.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool fileExists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace kv::test
