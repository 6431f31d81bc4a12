#include "kvfilters/platform/editor_launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "kvfilters/core/services.h"

extern char** environ;

namespace kv {
namespace {

// Runs of white space yield no empty words: " vim  -f " becomes {"vim", "-f"}.
std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\v' || *c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::vector<std::string> editorCommand() {
    for (const char* variable : {"VISUAL", "EDITOR"}) {
        const char* value = std::getenv(variable);
        if (!value) continue;
        std::vector<std::string> words = splitWords(value);
        if (!words.empty()) return words;
    }
    return {"xdg-open"};
}

int32_t startProgram(const std::vector<std::string>& words) {
    if (words.empty() || words[0].empty()) return -1;
    std::vector<std::string> copies = words;
    std::vector<char*> argv;
    for (std::string& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The program starts with no blocked signals, whatever the caller blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return -1;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the finished program stays a zombie until this
        // process ends; the program itself runs all the same.
    }
    return 0;
}

int32_t openInNotepad(const char* path) {
    if (!path || !path[0]) return -1;
    std::vector<std::string> words = editorCommand();
    // A relative path that an editor could read as an option ("--foo",
    // "+:!cmd") is given as "./<path>", which names the same file.
    const bool optionLike = path[0] == '-' || path[0] == '+';
    words.emplace_back(optionLike ? std::string("./") + path : std::string(path));
    if (startProgram(words) != 0) {
        errorBox("Could not start editor %s", words[0].c_str());
        return -1;
    }
    return 0;
}

}  // namespace kv
