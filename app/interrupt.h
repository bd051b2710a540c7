// Ctrl-C (SIGINT) and SIGTERM during a session. The first one ends the
// session as the user would, through the system (Escape while a capture
// runs), and its results are still written, marked as interrupted (exit
// 130 or 143); a second one ends the process at once, after removing the
// folder the results were being written into, by the signal itself (a
// parent sees it killed by SIGINT or SIGTERM, not exiting with a code; on
// Windows it exits with STATUS_CONTROL_C_EXIT), so the two are told apart.
#pragma once

#include <functional>
#include <string>

namespace app::interrupt {

// Installs the handlers for SIGINT and SIGTERM in this process (once; later
// calls do nothing). From then on the first signal prints one line on
// stderr and runs the handler of SetHandler on the host's main thread (a
// posted callback); a second signal removes the folder of RemoveOnQuit and
// ends the process by that signal's default action (a third one ends it
// even while the folder is being removed). A child process forked later
// takes the default action; a signal the process was started ignoring
// stays ignored.
void Catch();

// The first signal caught (SIGINT or SIGTERM); 0 when none was.
int Caught();

// "SIGINT", "SIGTERM", or "signal N".
const char* Name(int signal);

// What a command interrupted by signal exits with: 128 + signal (130 for
// SIGINT, 143 for SIGTERM).
inline int ExitCode(int signal) {
    return 128 + signal;
}

// The folder a second signal removes before the process ends: the
// session's results folder while it is being written (empty: none).
void RemoveOnQuit(const std::string& folder);

// The session's handler (empty: none). A signal that arrives while there
// is none is only remembered (Caught); the next session looks.
void SetHandler(std::function<void()> handler);

}  // namespace app::interrupt
