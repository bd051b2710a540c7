/*
 * Writes a file by filling a fresh temporary file beside the target and then renaming it over the
 * target, so a reader of the path finds either the old content or the new. Both public overloads
 * check their arguments and pass a list of parts to WriteFileReplacingImpl, which has one body for
 * Windows and one for POSIX. The order of steps carries the guarantee: write, sync, close, rename,
 * and on POSIX sync the folder. Errors travel as errno values until Fail turns them into text.
 */
#include "sim/host/file_write.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sim {

namespace {

// Codes without a wording here, such as the EEXIST, EINVAL and EIO this code passes itself, fall
// through to the C library's text.
std::string Cause(int err) {
    switch (err) {
        case ENOENT:
            return "the folder does not exist";
        case ENOTDIR:
            return "a part of the path is not a folder";
        case EACCES:
        case EPERM:
            return "no permission";
        case EISDIR:
            return "is a folder";
        case ENOSPC:
            return "no space left on the device";
#ifdef EDQUOT
        case EDQUOT:
            return "disk quota exceeded";
#endif
        case EROFS:
            return "the file system is read-only";
        case EFBIG:
            return "the file is too large";
        case ENAMETOOLONG:
            return "the name is too long";
        default:
            return std::strerror(err);
    }
}

// Returns false in every case, so a caller can report and leave with one return statement; a null
// error pointer only drops the text.
bool Fail(const std::string& path, int err, std::string* error) {
    if (error != nullptr) *error = path + ": cannot write: " + Cause(err);
    return false;
}

// The folder part of path ("." for a bare name) and its file name.
void SplitPath(const std::string& path, std::string& folder, std::string& base) {
    // "out/run/log.txt" gives "out/run" and "log.txt", and "/log.txt" gives "/" and "log.txt". A
    // trailing slash leaves the name empty, which the callers refuse as a folder.
    const std::size_t slash = path.find_last_of("/\\");
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// A unique name for a temporary file in folder: hidden, random letters, and short whatever the
// file's own name, so that any name a file system takes can be written.
std::string TemporaryName(const std::string& folder) {
    // One generator per thread needs no lock; it is seeded once, at the thread's first call.
    static thread_local std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // ".tmp-" takes 5 characters, the digits 16 and the terminator 1: 22 of the 24.
    char name[24];
    std::snprintf(name, sizeof name, ".tmp-%016llx", static_cast<unsigned long long>(random()));
    // The root already is a slash, so it is dropped here to avoid a doubled one.
    return (folder == "/" ? "" : folder) + "/" + name;
}

#ifdef _WIN32

// The narrow path is read as UTF-8, whatever the system code page.
std::wstring Wide(const std::string& s) {
    return std::filesystem::u8path(s).wstring();
}

bool WriteFileReplacingImpl(const std::string& path, const std::vector<std::string_view>& parts,
                            std::string* error) {
    std::string folder, base;
    SplitPath(path, folder, base);
    if (base.empty()) return Fail(path, EISDIR, error);
    // A failed query is not an error here: the target may simply not exist yet, and a missing
    // folder shows up when the temporary file is opened.
    const DWORD attrs = GetFileAttributesW(Wide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(path, EISDIR, error);
    std::string tmp;
    int fd = -1;
    // Only a name collision leads to another try with a new name; any other error returns at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = TemporaryName(folder);
        fd = _wopen(Wide(tmp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) return Fail(path, errno, error);
    }
    if (fd < 0) return Fail(path, EEXIST, error);
    int err = 0;
    for (const std::string_view part : parts) {
        const char* p = part.data();
        std::size_t left = part.size();
        while (left > 0 && err == 0) {
            // _write returns an int, so a chunk is held to 1 GiB for its count to fit; a 2.5 GiB
            // part takes at least three calls.
            const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
            const int n = _write(fd, p, chunk);
            if (n <= 0) {
                // A write of zero bytes sets no errno and would repeat forever, so it is counted
                // as a full device.
                err = n < 0 ? errno : ENOSPC;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (err != 0) break;
    }
    if (err == 0 && _commit(fd) != 0) err = errno;
    // Closed even after a failure, keeping the first error, and before the move, since Windows
    // refuses to rename a file held open this way.
    if (_close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && !MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    if (err == 0) return true;
    _wunlink(Wide(tmp).c_str());
    return Fail(path, err, error);
}

#else

// Loops because write may take fewer bytes than asked: if 4 of 10 are accepted, p advances by 4
// and 6 remain. err is set only when false is returned.
bool WriteAll(int fd, const void* data, std::size_t size, int& err) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) {
            err = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteFileReplacingImpl(const std::string& path, const std::vector<std::string_view>& parts,
                            std::string* error) {
    std::string folder, base;
    SplitPath(path, folder, base);
    if (base.empty() || base == "." || base == "..") return Fail(path, EISDIR, error);

    // What stands at path now: a folder is refused; a file lends its permissions to the new one.
    struct stat old {};
    bool keepMode = false;
    // lstat looks at a link itself, not its target, so a link lends no permissions and one that
    // points to a folder is not refused as a folder.
    if (::lstat(path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return Fail(path, EISDIR, error);
        keepMode = S_ISREG(old.st_mode);
    }

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = TemporaryName(folder);
        // O_EXCL with O_CREAT never opens an existing file and never follows a link.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return Fail(path, errno, error);
    }
    if (fd < 0) return Fail(path, EEXIST, error);

    int err = 0;
    bool ok = true;
    for (const std::string_view part : parts)
        if (ok) ok = WriteAll(fd, part.data(), part.size(), err);
    // The mode given to open is cut by the umask, so the old one is set explicitly; the mask drops
    // the file type bits, 0100644 becoming 0644. Done before fsync so that the sync covers it.
    if (ok && keepMode && ::fchmod(fd, old.st_mode & 07777) != 0) ok = false, err = errno;
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (ok && ::fsync(fd) != 0) ok = false, err = errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        return Fail(path, err, error);
    }
    // The rename lasts once the folder is on the disk too; a file system that cannot sync a folder
    // says so with EINVAL, and the file is in place either way.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened for reading is not synced, and the write still counts as a
    // success.
    if (dir >= 0) {
        const int synced = ::fsync(dir);
        // Saved at once because close may overwrite errno.
        const int syncErr = errno;
        ::close(dir);
        if (synced != 0 && syncErr != EINVAL) {
            if (error != nullptr)
                *error = path + ": written, but its folder could not be synced: " + Cause(syncErr);
            return false;
        }
    }
    return true;
}

#endif

}  // namespace

bool WriteFileReplacing(const std::string& path, const void* data, std::size_t size,
                        std::string* error) {
    if (path.empty()) {
        if (error != nullptr) *error = "cannot write: no file name given";
        return false;
    }
    // A null pointer with size zero is accepted and produces an empty file.
    if (data == nullptr && size > 0) return Fail(path, EINVAL, error);
    return WriteFileReplacingImpl(path, {std::string_view(static_cast<const char*>(data), size)},
                                  error);
}

bool WriteFileReplacing(const std::string& path, const std::vector<std::string_view>& parts,
                        std::string* error) {
    if (path.empty()) {
        if (error != nullptr) *error = "cannot write: no file name given";
        return false;
    }
    // All parts are checked before any file is created; an empty list passes and gives an empty
    // file.
    for (const std::string_view part : parts)
        if (part.data() == nullptr && !part.empty()) return Fail(path, EINVAL, error);
    return WriteFileReplacingImpl(path, parts, error);
}

}  // namespace sim
