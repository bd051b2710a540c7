// Running a built program from a test, and a scratch directory for it: on
// Linux through the shell, on Windows with CreateProcessW. The program gets
// no input; its output and error output go to files.
#pragma once

#ifdef _WIN32
#include "host/win32.h"
#else
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace testrun {

namespace fs = std::filesystem;

// A built executable of bin: "name" on Linux, "name.exe" on Windows.
inline std::string Executable(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    return dir + "/" + name + ".exe";
#else
    return dir + "/" + name;
#endif
}

// A new, empty directory under the system's temporary directory.
inline fs::path MakeScratchDir(const std::string& prefix) {
    static std::atomic<unsigned> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        fs::path p = fs::temp_directory_path() /
                     (prefix + std::to_string(stamp) + "-" + std::to_string(++serial));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
        if (ec) return {};
    }
}

#ifdef _WIN32
// One argument as the C run-time splits a command line again.
inline std::wstring QuoteArgument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(2 * slashes, L'\\');
    return out + L"\"";
}
#else
inline std::string QuoteArgument(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
#endif

#ifdef _WIN32
// One start of program under Windows: its exit code, or nullopt with *why set when it did not
// run (Windows refused to make the process, or it ended with 0xFFFFFFFF having written nothing:
// under Wine a process now and then ends so before its first instruction, and no program here
// exits with that code).
inline std::optional<int> RunOnce(const std::wstring& cmdLine, const fs::path& dir,
                                  const fs::path& out, const fs::path& err, std::string* why) {
    std::wstring cmd = cmdLine;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto open = [&](const fs::path& p, DWORD access, DWORD disposition) {
        return CreateFileW(p.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE o = open(out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE e = open(err, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = o;
    si.hStdError = e;
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = dir.wstring();
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.c_str(), &si, &pi);
    const DWORD startError = started ? 0 : GetLastError();
    for (HANDLE h : {in, o, e})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) {
        *why = "CreateProcessW failed (error " + std::to_string(startError) + ")";
        return std::nullopt;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    const bool exited = GetExitCodeProcess(pi.hProcess, &code) != FALSE;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!exited) return -1;
    std::error_code ec;
    if (code == 0xFFFFFFFFu && fs::file_size(out, ec) == 0 && fs::file_size(err, ec) == 0) {
        *why = "it ended with 0xFFFFFFFF and wrote nothing";
        return std::nullopt;
    }
    return static_cast<int>(code);
}
#endif

// Runs program with args in dir; returns its exit code, or -1 when it did
// not run or did not exit by itself. On Windows a start that did not run
// (RunOnce) is tried again, twice at most; a third says why in err.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& dir, const fs::path& out, const fs::path& err) {
#ifdef _WIN32
    std::wstring cmd = QuoteArgument(fs::path(program).wstring());
    for (const std::string& a : args) cmd += L" " + QuoteArgument(fs::path(a).wstring());
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (const std::optional<int> code = RunOnce(cmd, dir, out, err, &why)) return *code;
        Sleep(50);
    }
    std::ofstream(err, std::ios::app) << "run_program: " << program << " did not run, 3 times: "
                                      << why << "\n";
    return -1;
#else
    std::string cmd = "cd " + QuoteArgument(dir.string()) + " && " + QuoteArgument(program);
    for (const std::string& a : args) cmd += " " + QuoteArgument(a);
    cmd += " >" + QuoteArgument(out.string()) + " 2>" + QuoteArgument(err.string()) + " </dev/null";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

#ifndef _WIN32
// Whether the process parent has a child running program (by the name the kernel keeps for it,
// its first 15 bytes), as /proc shows it now.
inline bool ChildRuns(int parent, const std::string& program) {
    const std::string comm = program.substr(0, 15);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == comm) return true;
    }
    return false;
}
#endif

}  // namespace testrun
