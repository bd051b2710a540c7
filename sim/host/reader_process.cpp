// The model reader's process: started, limited, watched and stopped.
#include "sim/host/reader_process.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/host/assimp_import.h"
#include "sim/host/importer.h"

#if defined(DV_HAVE_ASSIMP) && !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

extern char** environ;
#define DV_READER_PROCESS 1
#endif

// A sanitizer's run-time maps its shadow memory at start: no kernel memory limit for the reader.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DV_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define DV_SANITIZER_RUNTIME 1
#endif
#endif

namespace sim {

namespace {

std::atomic<bool> g_stopped{false};

#ifdef DV_READER_PROCESS
// The pipe a stop is told through: readable from the first stop on, so that every wait for a
// reader, now or later, wakes for it. Made when the library is loaded, so that a stop (from a
// signal handler too) only writes to it.
struct StopPipe {
    int fd[2] = {-1, -1};
    StopPipe() {
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
    }
};
const StopPipe g_stop;
#endif

}  // namespace

void StopFileReads() {
    if (g_stopped.exchange(true)) return;
#ifdef DV_READER_PROCESS
    const char byte = 1;
    const ssize_t n = write(g_stop.fd[1], &byte, 1);
    (void)n;
#endif
}

bool FileReadsStopped() {
    return g_stopped.load();
}

namespace reader {

bool KernelMemoryLimit() {
#ifdef DV_SANITIZER_RUNTIME
    return false;
#else
    return true;
#endif
}

#ifndef DV_READER_PROCESS

std::uint64_t ModelBytes(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(bytes);
}

#else

namespace {

namespace fs = std::filesystem;

// The buffer URIs of a glTF document: the "uri" of each object in its top-level "buffers" array.
// The rest of the document is skimmed, never held; a stop ends the reading.
class BufferUris : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::vector<std::string> uris;

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t& v) override {
        if (depth_ == 3 && inBuffers_ && key_ == "uri") uris.push_back(v);
        return Value();
    }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override {
        ++depth_;
        return Value();
    }
    bool end_object() override {
        --depth_;
        return Value();
    }
    bool start_array(std::size_t) override {
        if (depth_ == 1) inBuffers_ = key_ == "buffers";
        ++depth_;
        return Value();
    }
    bool end_array() override {
        if (--depth_ == 1) inBuffers_ = false;
        return Value();
    }
    bool key(string_t& k) override {
        if (depth_ <= 3) key_ = k;
        return Value();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool Value() { return (++events_ & 0xFFFF) != 0 || !FileReadsStopped(); }
    int depth_ = 0;
    bool inBuffers_ = false;
    std::string key_;
    std::uint64_t events_ = 0;
};

// A URI reference as a path: %XX decoded.
std::string Unescaped(const std::string& uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        unsigned value = 0;
        if (uri[i] == '%' && i + 2 < uri.size() &&
            std::from_chars(uri.data() + i + 1, uri.data() + i + 3, value, 16).ptr ==
                uri.data() + i + 3) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(uri[i]);
        }
    }
    return out;
}

// The glTF document of a file: the whole .gltf, or a .glb's JSON chunk (empty when there is
// none).
std::string GltfDocument(const fs::path& file, bool binary) {
    std::ifstream in(file, std::ios::binary);
    if (!binary) return std::string(std::istreambuf_iterator<char>(in), {});
    unsigned char head[20] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {};
    const auto u32 = [&](int at) {
        return std::uint32_t{head[at]} | std::uint32_t{head[at + 1]} << 8 |
               std::uint32_t{head[at + 2]} << 16 | std::uint32_t{head[at + 3]} << 24;
    };
    if (std::memcmp(head, "glTF", 4) != 0 || u32(16) != 0x4E4F534Au) return {};  // "JSON"
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || u32(12) > size) return {};
    std::string json(u32(12), '\0');
    in.read(json.data(), static_cast<std::streamsize>(json.size()));
    return in ? json : std::string();
}

}  // namespace

std::uint64_t ModelBytes(const std::string& path) {
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return 0;
    const std::uintmax_t own = fs::file_size(file, ec);
    if (ec) return 0;
    std::uint64_t bytes = own;
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".gltf" && ext != ".glb") return bytes;
    BufferUris buffers;
    try {
        const std::string document = GltfDocument(file, ext == ".glb");
        nlohmann::json::sax_parse(document, &buffers);
    } catch (const std::exception&) {
        // What was found before the document broke still counts.
    }
    const fs::path dir = file.parent_path();
    for (const std::string& uri : buffers.uris) {
        if (uri.rfind("data:", 0) == 0) continue;  // held in the file itself
        // Only a file the reader may open: in the model's folder or below it.
        const fs::path p = fs::weakly_canonical(dir / fs::u8path(Unescaped(uri)), ec);
        if (ec) continue;
        const auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
        if (d != dir.end() || q == p.end() || !fs::is_regular_file(p, ec)) continue;
        const std::uintmax_t size = fs::file_size(p, ec);
        if (!ec) bytes += size;
    }
    return bytes;
}

namespace {

// The reader program: kReaderProgram in the folder this library was loaded from (the tests, the
// command-line host and the fuzz targets all load it from their build's bin/).
std::string ReaderProgram() {
    static const char anchor = 0;
    Dl_info info{};
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    const fs::path library = fs::absolute(info.dli_fname, ec);
    if (ec) return {};
    return (library.parent_path() / kReaderProgram).string();
}

// A descriptor of the pipe moved above the standard three (when this process runs with one of them
// closed, pipe2 may hand it out), so that setting up the reader's 0, 1 and 2 cannot close it.
int AboveStdio(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Starts the reader program on the file with its standard output on answerFd: a fresh program
// (never a copy of this process, whose other threads may hold locks the copy would need), its
// standard input and error on /dev/null, no other descriptor of this process, no blocked signals,
// in a process group of its own (a Ctrl-C at the terminal is this process's to act on: it stops
// the reader). The file's path is one word of its argument list, never read by a shell. -1 with
// *why when it cannot start.
pid_t StartReader(const std::string& program, const std::string& path, float scale,
                  std::uint64_t allowance, int answerFd, std::string* why) {
    char scaleText[32] = {}, allowanceText[32] = {};
    std::to_chars(scaleText, scaleText + sizeof scaleText - 1, scale);
    std::to_chars(allowanceText, allowanceText + sizeof allowanceText - 1, allowance);
    std::string programArg = program, pathArg = path;
    char* argv[] = {programArg.data(), scaleText, allowanceText, pathArg.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return *why = "cannot start its reader", -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return *why = "cannot start its reader", -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, answerFd, STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *why = "cannot start its reader " + program + " (" + std::strerror(rc) + ")";
        return -1;
    }
    return pid;
}

// The child's resident memory in bytes (0 when it cannot be read).
std::uint64_t ResidentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string MiB(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

bool Run(const std::string& path, float scale, std::uint64_t allowance,
         std::vector<std::uint8_t>* answer, std::string* why) {
    if (FileReadsStopped()) return *why = "reading it was interrupted", false;
    // The path travels as one C string.
    if (path.find('\0') != std::string::npos)
        return *why = "cannot read (a NUL in its name)", false;
    const std::string program = ReaderProgram();
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        *why = "cannot start its reader (" + (program.empty() ? kReaderProgram : program) +
               " is missing)";
        return false;
    }
    const int stopFd = g_stop.fd[0];
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return *why = "cannot start its reader (no pipe)", false;
    fds[0] = AboveStdio(fds[0]);
    fds[1] = AboveStdio(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return *why = "cannot start its reader (no pipe)", false;
    }
    const pid_t child = StartReader(program, path, scale, allowance, fds[1], why);
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return false;
    }
    // The answer as it comes, until the reader closes its end; the kernel holds it to its
    // allowance, or (sanitizer builds) its resident memory is looked at every 50 ms.
    const bool watchMemory = !KernelMemoryLimit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReaderSeconds);
    bool timedOut = false, tooBig = false, stopped = false;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        if (watchMemory && ResidentBytes(child) > allowance) {
            tooBig = true;
            break;
        }
        pollfd pfd[2] = {{fds[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready =
            poll(pfd, stopFd >= 0 ? 2 : 1,
                 static_cast<int>(std::min<long long>(left, watchMemory ? 50 : left)));
        if (ready < 0 && errno == EINTR) continue;
        if (FileReadsStopped()) {
            stopped = true;
            break;
        }
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    close(fds[0]);
    if (timedOut || tooBig || stopped) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A stop that came while the reader ended is still a stop: the reader may have been
    // ended by the same signal.
    if (stopped || FileReadsStopped()) return *why = "reading it was interrupted", false;
    if (timedOut)
        return *why = "its reader did not finish within " + std::to_string(kReaderSeconds) + " s",
               false;
    const bool outOfMemory = WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemoryExit;
    if (tooBig || outOfMemory)
        return *why = "its reader needed more than " + MiB(allowance) + " of memory", false;
    if (WIFSIGNALED(status))
        return *why =
                   "its reader broke down on it (signal " + std::to_string(WTERMSIG(status)) + ")",
               false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return *why = "its reader broke down on it (exit code " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")",
               false;
    *answer = std::move(bytes);
    return true;
}

void Serve(int argc, char** argv,
           std::vector<std::uint8_t> (*answer)(const std::string& path, float scale)) {
    // The answer goes to the descriptor that came as standard output; standard output itself then
    // leads nowhere, so nothing the library might print can mix into the answer.
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || quiet < 0 || dup2(quiet, STDOUT_FILENO) < 0) _exit(3);
    close(quiet);
    float scale = 0;
    std::uint64_t allowance = 0;
    bool usage = argc != 4;
    if (!usage) {
        const char* const end = argv[1] + std::strlen(argv[1]);
        const auto parsed = std::from_chars(argv[1], end, scale);
        usage =
            parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(scale) || scale <= 0;
        const char* const aend = argv[2] + std::strlen(argv[2]);
        const auto a = std::from_chars(argv[2], aend, allowance);
        usage = usage || a.ec != std::errc() || a.ptr != aend || allowance == 0;
    }
    if (usage) {
        const char text[] = "usage: dravolin-import-reader <scale> <allowance> <file>\n";
        (void)!write(STDERR_FILENO, text, sizeof text - 1);
        _exit(2);
    }
#ifdef __linux__
    // Gone with the process that started it (the thread that did), whatever ends that one.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The memory allowance, enforced by the kernel: an allocation past it fails, and the reader
    // ends saying so (its caller names the allowance). A reader that breaks down is an outcome
    // its caller reports, not a core file; the processor time and an alarm back up the caller's
    // own clock.
    if (KernelMemoryLimit()) {
        const rlimit memory{static_cast<rlim_t>(allowance), static_cast<rlim_t>(allowance)};
#ifdef __linux__
        setrlimit(RLIMIT_DATA, &memory);
#else
        setrlimit(RLIMIT_AS, &memory);
#endif
        std::set_new_handler([] { _exit(kOutOfMemoryExit); });
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const rlimit cpu{kReaderSeconds + 10, kReaderSeconds + 10};
    setrlimit(RLIMIT_CPU, &cpu);
    alarm(kReaderSeconds + 10);
    const bool written = WriteAll(out, answer(argv[3], scale));
    // Nothing to tidy once the answer is out: the library's leftovers go with the process.
    _exit(written ? 0 : 3);
}

#endif  // DV_READER_PROCESS

}  // namespace reader
}  // namespace sim
