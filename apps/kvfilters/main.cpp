/*
 * Runs the command line; builds with KV_HAVE_WINDOWS first register the window front end, since
 * runCli takes over control and gives the exit code.
 */
#include "cli/commands.h"

#ifdef KV_HAVE_WINDOWS
#include "cli/window_mode.h"
#include "kvfilters_qt/window_front_end.h"
#endif

int main(int argc, char** argv) {
#ifdef KV_HAVE_WINDOWS
    static int windowArgc = 1;
    kv::cli::registerWindowFrontEnd({kv::qt::displayAvailable, [argv]() -> std::shared_ptr<void> {
                                         return kv::qt::installWindowFrontEnd(windowArgc, argv);
                                     }});
#endif
    return kv::cli::runCli(argc, argv);
}
