// Ctrl-C (SIGINT) and SIGTERM during a session. The first one ends the
// session as the user would, through the system (Escape while a capture
// runs), and its results are still written, marked as interrupted; a second
// one ends the process at once.
#pragma once

#include <functional>

namespace app::interrupt {

// Installs the handlers for SIGINT and SIGTERM in this process (once; later
// calls do nothing). From then on the first signal prints one line on
// stderr and runs the handler of SetHandler on the host's main thread (a
// posted callback); a second signal ends the process at once with exit code
// 128 + its number. A child process forked later takes the default action;
// a signal the process was started ignoring stays ignored.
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

// The session's handler (empty: none). A signal that arrives while there
// is none is only remembered (Caught); the next session looks.
void SetHandler(std::function<void()> handler);

}  // namespace app::interrupt
