// What the command-line host asks of the operating system: where it was
// started from, whether its error output is a terminal, and the processor
// time it has used.
#ifdef _WIN32
#include <io.h>

#include <cstdio>

#include "host/win32.h"
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "sim/host/ui_text.h"

namespace app {

// Asks the system about the running process and makes temporary folders, with Win32 or POSIX calls
// chosen at compile time. The functions share no state and can be called in any order. Those that
// return a path give an empty string when the system call fails, so callers test for that.
std::string ExecutableDir() {
#ifdef _WIN32
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A result equal to the buffer size means the path was cut short, so it is refused like a
    // failure.
    if (n == 0 || n >= buf.size()) return {};
    std::string path =
        sim::text::ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    const std::size_t slash = path.find_last_of("\\/");
#else
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    // readlink adds no terminating zero, so the count it returns sets the length.
    std::string path(buf.data(), static_cast<std::size_t>(n));
    const std::size_t slash = path.find_last_of('/');
#endif
    // The slash is kept: /opt/tool/run gives /opt/tool/, ready for a file name.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ErrorOutputIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

double ProcessCpuSeconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        // High word 1 with low word 0 makes 4294967296 ticks, about 429.5 s.
        const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return static_cast<double>(ticks) * 1e-7;  // 100 ns units
    };
    return seconds(kernel) + seconds(user);
#else
    // Zeroed first, so a failed getrusage yields 0.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
#endif
}

std::string MakePrivateDir(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
#ifdef _WIN32
    // A folder made under the user's own temporary folder is the user's.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const fs::path p = base / (prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(stamp) + "-" + std::to_string(attempt));
        // Creation fails on an existing name, so success means this call made the folder; only a
        // name clash is worth another attempt.
        if (CreateDirectoryW(p.wstring().c_str(), nullptr)) return p.string();
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
#else
    std::string tmpl = (base / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in tmpl and gives the owner alone access.
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
#endif
}

}  // namespace app
