// Opening a saved result with the user's application: the application's
// words, and the program started without a shell.
#include "kvfilters/host/result_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/service_capture.h"
#include "support/test_env.h"

namespace kv {
namespace {

using Words = std::vector<std::string>;

TEST(ResultFile, ApplicationWithArgumentsIsSplitIntoWords) {
    const test::TempFolder folder;
    const std::string spaced = folder.path("My Apps/viewer");
    std::filesystem::create_directories(folder.path("My Apps"));
    // A real executable stands at the path with the blank, so the row that expects it back as one
    // word concerns a program that exists, not merely a string with a blank in it.
    test::writeFile(spaced, "#!/bin/sh\n");
    ::chmod(spaced.c_str(), 0755);
    const struct {
        std::string application;
        Words expected;
    } cases[] = {
        {"eog", {"eog", "/p/r.psd"}},
        {"flatpak run org.gimp.GIMP", {"flatpak", "run", "org.gimp.GIMP", "/p/r.psd"}},
        {"  gimp\t--new-instance ", {"gimp", "--new-instance", "/p/r.psd"}},
        // A program whose path has blanks is one word; so are ';' and '$':
        // nothing goes through a shell.
        {spaced, {spaced, "/p/r.psd"}},
        {"viewer; rm -rf $HOME", {"viewer;", "rm", "-rf", "$HOME", "/p/r.psd"}},
        {"   ", {}},
    };
    // The saved file becomes the last word of a command, except for an application of blanks
    // alone: that gives an empty list, not the file by itself.
    for (const auto& c : cases)
        EXPECT_EQ(applicationCommand(c.application.c_str(), "/p/r.psd"), c.expected)
            << c.application;
}

TEST(ResultFile, ApplicationGivenWithArgumentsStarts) {
    const test::TempFolder folder;
    const std::string program = folder.path("open.sh"), written = folder.path("args.txt");
    // The script writes under another name and renames at the end, so once args.txt exists its
    // content is complete.
    test::writeFile(program, "#!/bin/sh\necho \"$@\" > '" + written + ".part'\nmv '" + written +
                                 ".part' '" + written + "'\n");
    ::chmod(program.c_str(), 0755);
    test::MessageRecorder log;
    ASSERT_EQ(openWithApplication((program + " --view  fast").c_str(), "/p/r.psd"), 0);
    // The program runs on its own after the call returns, so its output is awaited for at most 500
    // x 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !test::fileExists(written); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Had "--view  fast" arrived as one word, echo would have kept its two blanks.
    EXPECT_EQ(test::readFile(written), "--view fast /p/r.psd\n");
    EXPECT_TRUE(log.messages.empty());

    EXPECT_EQ(openWithApplication("no-such-program-kv --x", "/p/r.psd"), -1);
    // The message quotes the application as given, arguments included.
    EXPECT_EQ(log.messages, Words{"Could not start no-such-program-kv --x"});
}

}  // namespace
}  // namespace kv
