#include "kvfilters/platform/plugin_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "kvfilters/host/plugin_table.h"
#include "support/service_capture.h"
#include "support/test_env.h"

extern char** environ;

namespace kv {
namespace {

// The names of the symbols a shared object defines for others, from nm -D.
std::set<std::string> exportedSymbols(const std::string& path) {
    test::TempFolder folder;
    const std::string listing = folder.path("nm.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT, 0600);
    std::string nm = "nm", dynamic = "-D", defined = "--defined-only", file = path;
    char* argv[] = {nm.data(), dynamic.data(), defined.data(), file.data(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "nm", &actions, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(status, 0) << "nm failed on " << path;
    std::set<std::string> names;
    std::istringstream lines(test::readFile(listing));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.rfind(' ');
        names.insert(space == std::string::npos ? line : line.substr(space + 1));
    }
    return names;
}

// The built module and a partial one, unless the build leaves the module out.
#ifdef KV_MODULE_PATH
TEST(PluginModule, ExportsExactlyTheFiveEntryPoints) {
    std::set<std::string> expected;
    for (const PluginFilter& filter : kPluginFilters) expected.insert(filter.entryPoint);
    EXPECT_EQ(exportedSymbols(KV_MODULE_PATH), expected);

    const auto module = PluginModule::load(KV_MODULE_PATH);
    ASSERT_TRUE(module);
    for (const PluginFilter& filter : kPluginFilters)
        EXPECT_NE(module->entryPoint(filter.entryPoint), nullptr) << filter.entryPoint;
}
#endif

TEST(PluginModule, MissingFilesAndEntryPointsAreRefusedWithTheirNames) {
    test::MessageRecorder capture;
    EXPECT_FALSE(PluginModule::load("/no/such/module.so"));
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0].rfind("cannot load plug-in module '/no/such/module.so': ", 0), 0u)
        << capture.messages[0];

    // A FIFO is refused at once, which the loader itself would wait on.
    capture.messages.clear();
    const test::TempFolder folder;
    const std::string fifo = folder.path("module.so");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(PluginModule::load(fifo));
    EXPECT_EQ(capture.messages, std::vector<std::string>{"cannot load plug-in module '" + fifo +
                                                         "': not a regular file"});

#ifdef KV_PARTIAL_MODULE_PATH
    capture.messages.clear();
    const auto partial = PluginModule::load(KV_PARTIAL_MODULE_PATH);
    ASSERT_TRUE(partial);
    EXPECT_NE(partial->entryPoint("PluginMainCorrect"), nullptr);
    EXPECT_EQ(partial->entryPoint("PluginMainRemap"), nullptr);
    EXPECT_EQ(capture.messages,
              std::vector<std::string>{std::string("plug-in module '") + KV_PARTIAL_MODULE_PATH +
                                       "' lacks the entry point PluginMainRemap"});
#endif
}

TEST(PluginModule, ABareNameIsAFileInTheCurrentFolderNotALibrarySearch) {
    test::MessageRecorder capture;
    // A library every process has, found only by a search.
    EXPECT_FALSE(PluginModule::load("libc.so.6"));
    ASSERT_EQ(capture.messages.size(), 1u);
}

// A bare name is refused even where the current folder holds a module of
// that name: loading it would run its constructors.
TEST(PluginModule, ABareNameIsRefusedEvenWhereTheCurrentFolderHasIt) {
    const test::TempFolder folder;
    test::writeFile(folder.path("KVFilters.so"), test::readFile(KV_PARTIAL_MODULE_PATH));
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.root());
    test::MessageRecorder capture;
    EXPECT_FALSE(PluginModule::load("KVFilters.so"));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(capture.messages,
              std::vector<std::string>{"cannot load plug-in module 'KVFilters.so': a module is "
                                       "named with its folder (such as ./name)"});
    EXPECT_TRUE(PluginModule::load(folder.path("KVFilters.so")));
}

// A module file cut short is refused from its headers, before the loader maps
// parts of it that are not there (which would end the process with SIGBUS).
TEST(PluginModule, TruncatedModulesAreRefusedBeforeLoading) {
    const test::TempFolder folder;
    const std::string whole = test::readFile(KV_PARTIAL_MODULE_PATH);
    for (std::size_t size :
         {std::size_t(10), std::size_t(200), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(size);
        const std::string cut = folder.path("cut" + std::to_string(size) + ".so");
        test::writeFile(cut, whole.substr(0, size));
        test::MessageRecorder capture;
        EXPECT_FALSE(PluginModule::load(cut));
        ASSERT_EQ(capture.messages.size(), 1u);
        EXPECT_EQ(
            capture.messages[0].rfind("cannot load plug-in module '" + cut + "': the file is", 0),
            0u)
            << capture.messages[0];
    }
}

}  // namespace
}  // namespace kv
