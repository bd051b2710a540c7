// Signals: the handler only counts, stops the reading of a model file and
// writes one byte into a pipe (what a signal handler may do); a watcher
// thread reads it, says what happens and posts the session's handler to the
// host's main thread, whose pump wakes for it even inside the capture loop.
// The second byte makes the watcher remove the results folder and end the
// process by the signal (removing a folder is no work for a signal handler).
// On Windows, Ctrl-C and Ctrl-Break come to a console handler, which Windows
// runs on a thread of its own, so it does the watcher's work itself (as
// SIGINT and SIGTERM).
#include "app/interrupt.h"

#ifdef _WIN32
#include "host/win32.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "sim/host/importer.h"
#include "sim/host/ui.h"

namespace app::interrupt {
namespace {

std::atomic<int> g_first{0};
std::atomic<int> g_count{0};

// What the watcher thread shares with the rest. Made once and never
// destroyed: the thread is detached and outlives the statics' destruction
// at exit.
struct Shared {
    std::mutex mutex;
    std::function<void()> handler;
    std::string removeOnQuit;
    std::condition_variable started;
    bool running = false;
};
Shared& State() {
    static Shared* const state = new Shared;
    return *state;
}

// Says what happens, stops a model file's reading (the main thread may be waiting for its
// reader) and posts the session's handler to the main thread.
void Announce(int sig) {
    std::fprintf(stderr,
                 "dravolin-sim: %s: ending the session as Escape would and writing its results "
                 "(again to quit at once)\n",
                 Name(sig));
    std::fflush(stderr);
    sim::StopFileReads();
    sim::ui::PostCallback([] {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> hold(State().mutex);
            handler = State().handler;
        }
        if (handler) handler();
    });
}

// The second signal: the results folder being written goes, nothing else is written.
void RemoveResultsFolder() {
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        folder = State().removeOnQuit;
    }
    if (folder.empty()) return;
    // Out of the way first, in one rename: the threads still writing results open their files by
    // the folder's path, so nothing new comes into it while it is removed.
    std::error_code ec;
    std::filesystem::path gone = folder + ".removed";
    std::filesystem::rename(folder, gone, ec);
    if (ec) gone = folder;
    std::filesystem::remove_all(gone, ec);
}

#ifdef _WIN32
// What Windows gives a console program that Ctrl-C ends without a handler.
constexpr UINT kControlCExit = 0xC000013A;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    const int seen = g_count.fetch_add(1);
    if (seen > 1) ExitProcess(kControlCExit);
    if (seen == 1) {
        std::fprintf(stderr, "dravolin-sim: %s again: quitting now, nothing is written\n",
                     Name(sig));
        std::fflush(stderr);
        RemoveResultsFolder();
        ExitProcess(kControlCExit);
    }
    g_first.store(sig);
    Announce(sig);
    return TRUE;
}
#else
int g_pipe[2] = {-1, -1};
pid_t g_pid = 0;

extern "C" void OnSignal(int sig) {
    if (getpid() != g_pid) {
        // A forked child (a file reader): it goes as it would have.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    const int seen = g_count.fetch_add(1);
    if (seen > 1) {
        // A third: at once, even while the watcher removes the folder.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    if (seen == 0) {
        g_first.store(sig);
        sim::StopFileReads();  // the main thread may be waiting for a model's reader
    }
    const char byte = static_cast<char>(sig);
    const ssize_t n = write(g_pipe[1], &byte, 1);
    (void)n;
}

// Ends the process by sig's default action, as a program that does not catch it ends.
[[noreturn]] void EndBy(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
    for (;;) pause();
}

void Watch() {
    {
        std::lock_guard<std::mutex> hold(State().mutex);
        State().running = true;
        State().started.notify_all();
    }
    for (int seen = 0;;) {
        char byte = 0;
        const ssize_t n = read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        if (seen++ == 0) {
            Announce(byte);
            continue;
        }
        std::fprintf(stderr, "dravolin-sim: %s again: quitting now, nothing is written\n",
                     Name(byte));
        std::fflush(stderr);
        RemoveResultsFolder();
        EndBy(byte);
    }
}
#endif

}  // namespace

void Catch() {
    static std::once_flag once;
#ifdef _WIN32
    std::call_once(once, [] {
        State();
        SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    });
#else
    std::call_once(once, [] {
        if (pipe2(g_pipe, O_CLOEXEC) != 0) return;  // signals keep their default action
        g_pid = getpid();
        // The thread is running before the command goes on, so nothing of
        // its start-up (which takes the run-time's locks) overlaps what the
        // command does next: a process forked then would inherit those locks
        // held.
        State();
        std::thread(Watch).detach();
        std::unique_lock<std::mutex> hold(State().mutex);
        State().started.wait(hold, [] { return State().running; });
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // A signal the process was started ignoring (a background job of a
        // shell, nohup) stays ignored.
        for (const int sig : {SIGINT, SIGTERM}) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            sigaction(sig, &sa, nullptr);
        }
    });
#endif
}

int Caught() {
    return g_first.load();
}

const char* Name(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    static thread_local std::string other;
    other = "signal " + std::to_string(signal);
    return other.c_str();
}

void RemoveOnQuit(const std::string& folder) {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().removeOnQuit = folder;
}

void SetHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().handler = std::move(handler);
}

}  // namespace app::interrupt
