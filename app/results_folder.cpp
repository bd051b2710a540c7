// The results folder: a new folder beside --out, swapped in at the end.
#include "app/results_folder.h"

#ifdef _WIN32
#include "host/win32.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "app/commands.h"
#include "app/out_of_memory.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Carries a results folder through its life: Prepare checks the target and makes the new folder,
// the session writes there, and Commit puts it in place; the destructor removes it if that did not
// happen. staging_ is empty until Prepare has made the folder, which is how the other methods tell
// whether there is work to do. Prepare also settles how Commit will act: inPlace_ chooses moving
// single files over swapping whole folders, and previous_ lists the old files that the first way
// removes.
std::string Cause(int err) {
    switch (err) {
        case EISDIR:
            return "is a folder";
        case EACCES:
        case EPERM:
            return "no permission";
        case ENOSPC:
            return "no space left on the device";
        case EROFS:
            return "a read-only file system";
        default:
            return std::strerror(err);
    }
}

// Reads, from a session.json, the three top-level members that make it a
// record of this program ("command", a string, and "exitCode") and
// the names it lists ("files"), and stops there: the rest of a long
// session's record (tens of megabytes of steps and poses) is not read.
class RecordHead : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::set<std::string> files;
    bool command = false, exitCode = false, filesSeen = false, failed = false;

    bool Complete() const { return command && exitCode && filesSeen; }

    bool null() override { return Value(Kind::Other); }
    bool boolean(bool) override { return Value(Kind::Other); }
    bool number_integer(number_integer_t) override { return Value(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return Value(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return Value(Kind::Other); }
    bool string(string_t& v) override {
        if (depth_ == 2 && inFiles_) {
            files.insert(v);
            return true;
        }
        return Value(Kind::String);
    }
    bool binary(binary_t&) override { return Value(Kind::Other); }
    bool start_object(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_array() override { return Close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

  private:
    enum class Kind { String, Other };
    // A member of the top-level object, when depth_ is 1.
    bool Value(Kind kind) {
        if (depth_ == 0) return false;  // not an object
        if (depth_ == 1) {
            if (key_ == "command") command = kind == Kind::String;
            if (key_ == "exitCode") exitCode = true;
        }
        return !Complete();
    }
    bool Open(bool array) {
        if (depth_ == 0 && array) return false;  // not an object
        if (depth_ == 1 && key_ == "exitCode") exitCode = true;
        if (depth_ == 1 && array && key_ == "files") inFiles_ = true;
        ++depth_;
        return true;
    }
    bool Close() {
        --depth_;
        if (depth_ == 1 && inFiles_) {
            inFiles_ = false;
            filesSeen = true;
        }
        return !Complete();
    }
    int depth_ = 0;
    bool inFiles_ = false;
    std::string key_;
};

// What a previous session's session.json says it left: the names of its
// files, or nullopt when the file is not a record of this program (one that
// lists a name that is not a plain file name is not).
std::optional<std::set<std::string>> ListedFiles(const fs::path& sessionJson) {
    // Read as parsed, so that only the head is read from the disk.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(sessionJson, ec))) return std::nullopt;
    std::ifstream in(sessionJson, std::ios::binary);
    if (!in) return std::nullopt;
    RecordHead head;
    try {
        nlohmann::json::sax_parse(in, &head);
    } catch (const std::exception&) {
        return std::nullopt;  // the file could not be read
    }
    // A record that ends before its head does, or is not JSON up to it, is not ours.
    if (head.failed || !head.command || !head.exitCode) return std::nullopt;
    for (const std::string& name : head.files)
        if (!PlainFileName(name)) return std::nullopt;
    return head.files;  // none when it lists none
}

// Whether the folder a holds the folder b (or is it).
bool Holds(const fs::path& a, const fs::path& b) {
    // Compares whole path components, so /a/out holds /a/out/x but not /a/output. Both paths
    // should be absolute and normalised, as nothing is resolved here.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (ai->empty()) continue;  // a trailing separator
        if (bi == b.end() || *ai != *bi) return false;
    }
    return true;
}

// dir as an absolute path with links, "." and ".." resolved as the file
// system has them (the parts that exist) and no trailing separator.
fs::path Resolved(const std::string& dir, std::error_code& ec) {
    fs::path p = fs::absolute(fs::u8path(dir), ec);
    if (ec) return {};
    p = fs::weakly_canonical(p, ec);
    if (ec) return {};
    p = p.lexically_normal();
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// A name as a user gave it, without the separators that end it ("out/" is
// "out"; "/" stays).
std::string Shown(std::string dir) {
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir;
}

// The names a new folder of ours takes in home: prefix and six characters
// (a session's new folder), or prefix, "old-" and six (the old results kept
// aside while the new ones take their place).
bool OursByName(const std::string& name, const std::string& prefix, bool* aside) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = name.substr(prefix.size());
    *aside = rest.size() == 10 && rest.compare(0, 4, "old-") == 0;
    return rest.size() == 6 || *aside;
}

// The regular files of a folder, by name (links and folders are not).
std::vector<std::string> FilesIn(const fs::path& dir, std::error_code& ec) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        std::error_code ek;
        if (fs::is_regular_file(e.symlink_status(ek)))
            names.push_back(e.path().filename().string());
    }
    return names;
}

#ifdef _WIN32
// Windows keeps a folder's entries on the disk as it changes them.
void SyncFolder(const fs::path&) {}

// A new folder at tmpl with its X's made unique; false (errno set) when none
// can be made.
bool MakeUniqueFolder(std::string& tmpl) {
    const std::size_t x = tmpl.rfind("XXXXXX");
    if (x == std::string::npos) return errno = EINVAL, false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto n = static_cast<unsigned long long>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) +
                 static_cast<unsigned long long>(attempt) * 7919u;
        for (std::size_t i = 0; i < 6; ++i, n /= 36)
            tmpl[x + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[n % 36];
        if (CreateDirectoryW(fs::u8path(tmpl).wstring().c_str(), nullptr)) return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return errno = EACCES, false;
    }
    return errno = EEXIST, false;
}

// A file moved over another, which it replaces (MSVCRT's rename does not).
int MoveOver(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
}

// A folder opened so that, while the handle is open, nobody can remove or
// rename it (no sharing of delete access).
HANDLE OpenFolder(const std::string& path, DWORD access) {
    return CreateFileW(fs::u8path(path).wstring().c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// DIR is locked for the time of a commit where flock is (POSIX).
class FolderLock {
  public:
    explicit FolderLock(const std::string&) {}
};
#else
void SyncFolder(const fs::path& dir) {
    // A rename is a change to the folder, so the folder itself is synced to make it last through a
    // crash. This is best effort: a failure is not reported.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool MakeUniqueFolder(std::string& tmpl) {
    return mkdtemp(tmpl.data()) != nullptr;
}

int MoveOver(const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str());
}

// Whether the descriptor is still the folder at path (no other run removed
// or replaced it since it was opened).
bool StillAt(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && a.st_nlink > 0 && lstat(path.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// DIR locked against other runs' commits into it for as long as this lives
// (the lock of the folder that is at DIR's name when it is taken).
class FolderLock {
  public:
    explicit FolderLock(const std::string& path) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_ < 0) return;
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
            if (StillAt(fd_, path)) return;
            close(fd_);
            fd_ = -1;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};
#endif

#ifdef __linux__
// Whether dir is the top of a mounted file system (a bind mount included):
// it cannot be renamed, and nothing renames into it from beside it.
bool MountRoot(const fs::path& dir) {
    const fs::path parent = dir.parent_path();
    if (parent == dir) return true;
    struct statx a {};
    struct statx b {};
    if (statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &a) == 0 &&
        statx(AT_FDCWD, parent.c_str(), 0, STATX_MNT_ID, &b) == 0 && (a.stx_mask & STATX_MNT_ID) &&
        (b.stx_mask & STATX_MNT_ID))
        return a.stx_mnt_id != b.stx_mnt_id;
    struct stat sa {};
    struct stat sb {};
    return stat(dir.c_str(), &sa) == 0 && stat(parent.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}
#elif !defined(_WIN32)
bool MountRoot(const fs::path& dir) {
    const fs::path parent = dir.parent_path();
    if (parent == dir) return true;
    struct stat sa {};
    struct stat sb {};
    return stat(dir.c_str(), &sa) == 0 && stat(parent.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}
#else
bool MountRoot(const fs::path& dir) {
    return dir.parent_path() == dir;  // a drive's top folder
}
#endif

// What a run filling DIR in place keeps beside it while it moves the new files in: the old files
// (kKeptFiles) and the names that were new to DIR (kCreated, NUL-separated), there from before
// the first move until the last one is done.
constexpr const char* kKeptFiles = "files";
constexpr const char* kCreated = "created";

// Puts DIR back as it was before a run that was killed while it filled DIR in place: the old
// files back, the ones that were new removed. True when all went back.
bool PutBack(const fs::path& keep, const fs::path& target) {
    std::error_code ec;
    std::ifstream in(keep / kCreated, std::ios::binary);
    const std::string created{std::istreambuf_iterator<char>(in), {}};
    bool whole = true;
    for (const std::string& name : FilesIn(keep / kKeptFiles, ec))
        if (MoveOver(keep / kKeptFiles / name, target / name) != 0) whole = false;
    for (std::size_t at = 0, end; (end = created.find('\0', at)) != std::string::npos;
         at = end + 1) {
        const std::string name = created.substr(at, end - at);
        std::error_code ek;
        if (PlainFileName(name) && fs::is_regular_file(fs::symlink_status(target / name, ek)))
            fs::remove(target / name, ek);
    }
    SyncFolder(target);
    return whole && !ec;
}

// Removes what runs killed before their end left in home: their new folders, and old results
// they had put aside, which go back in DIR first: as DIR when nothing took its name (a swap
// killed between its two renames), or file by file into it (a commit in place killed among its
// moves). Folders of living runs are held and stay.
void RemoveStale(const fs::path& home, const std::string& prefix, const fs::path& target) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(home, ec)) {
        const std::string name = e.path().filename().string();
        bool aside = false;
        std::error_code ek;
        if (!OursByName(name, prefix, &aside) || !fs::is_directory(e.symlink_status(ek))) continue;
        if (!HeldFolder::Stale(e.path().string())) continue;
        if (aside && fs::is_regular_file(fs::symlink_status(e.path() / kCreated, ek)) &&
            fs::is_directory(fs::symlink_status(e.path() / kKeptFiles, ek))) {
            FolderLock lock(target.string());
            if (!PutBack(e.path(), target)) continue;  // left for the next run to try again
        } else if (aside && !fs::exists(fs::symlink_status(target, ek)) &&
                   MoveOver(e.path(), target) == 0) {
            continue;
        }
        fs::remove_all(e.path(), ek);
    }
}

}  // namespace

const std::set<std::string>& ResultFileNames() {
    static const std::set<std::string> kNames = {
        "scene.dvs",   "poses.csv",   "animation.bvh",      "animation.glb", "session.json",
        "report.html", "mapping.txt", "device-mapping.txt", "scene.svg"};
    return kNames;
}

bool SessionResultName(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool picture = lower.size() > 9 && lower.compare(0, 5, "page-") == 0 &&
                         lower.compare(lower.size() - 4, 4, ".bmp") == 0;
    return picture || ResultFileNames().count(lower) > 0;
}

bool PlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
        return false;
#ifdef _WIN32
    if (name.find(':') != std::string::npos) return false;  // a drive or a stream
#endif
    const fs::path p = fs::u8path(name);
    return !p.has_root_path() && !p.has_parent_path() && p.filename() == p;
}

// ---------------------------------------------------------------- held folders

#ifdef _WIN32
namespace {
// The folder at path held open (see OpenFolder); -1 when it cannot be.
std::intptr_t Hold(const std::string& path) {
    const HANDLE h = OpenFolder(path, FILE_LIST_DIRECTORY);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}
}  // namespace

void HeldFolder::Release() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

bool HeldFolder::Stale(const std::string& path) {
    // Delete access is refused while a run holds the folder open without sharing it.
    const HANDLE h = OpenFolder(path, DELETE);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}
#else
namespace {
// The folder at path locked; -1 when another run holds it or it is no longer there.
std::intptr_t Hold(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && StillAt(fd, path)) return fd;
    close(fd);
    return -1;
}
}  // namespace

void HeldFolder::Release() {
    if (handle_ < 0) return;
    close(static_cast<int>(handle_));
    handle_ = -1;
}

bool HeldFolder::Stale(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}
#endif

bool HeldFolder::Make(std::string& tmpl) {
    Release();
    const std::string pattern = tmpl;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmpl = pattern;
        if (!MakeUniqueFolder(tmpl)) return false;
        // Another run that found the folder unheld in the moment between holds it, or took it
        // away: a new name, then.
        handle_ = Hold(tmpl);
        if (handle_ != -1) return true;
    }
    return errno = EEXIST, false;
}

// ---------------------------------------------------------------- the results folder

ResultsFolder::~ResultsFolder() {
    out_of_memory::Forget(this);
    if (staging_.empty() || committed_) return;
    held_.Release();
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

bool ResultsFolder::Prepare(const std::string& dir, bool force, std::string* error) {
    given_ = Shown(dir);
    const auto fail = [&](const std::string& why) {
        *error = given_ + ": " + why;
        return false;
    };
    if (dir.empty()) {
        *error = "--out names no folder";
        return false;
    }
    std::error_code ec;
    const fs::path target = Resolved(dir, ec);
    if (ec) return fail("cannot be used (" + ec.message() + ")");
    bool inside = false;  // the new folder is made inside DIR
    const fs::file_status st = fs::status(target, ec);
    prefix_ = "." + target.filename().string() + ".dravolin-";
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) return fail("not a folder");
        inside = MountRoot(target);
        if (inside) prefix_ = ".dravolin-";
        // What is in it: nothing, a previous session's results, or something else.
        bool results = true, empty = true;
        const fs::path sessionJson = target / "session.json";
        const auto listed = ListedFiles(sessionJson);
        for (const fs::directory_entry& e : fs::directory_iterator(target, ec)) {
            const std::string entry = e.path().filename().string();
            std::error_code ek;
            const fs::file_status s = e.symlink_status(ek);
            bool aside = false;
            if (inside && fs::is_directory(s) && OursByName(entry, prefix_, &aside))
                continue;  // another run's new folder, made here
            empty = false;
            const bool known =
                ResultFileNames().count(entry) > 0 || (listed && listed->count(entry) > 0);
            if (!listed || !known || !fs::is_regular_file(s)) results = false;
        }
        if (ec) return fail("cannot be read (" + ec.message() + ")");
        if (!empty && !results && !force)
            return fail(
                "holds files that are not a previous session's results; give an empty or new "
                "folder, or --force to write the results into it (its other files stay)");
#ifndef _WIN32
        // Checked now, before the session: the results go into it, or its old content is
        // removed from it.
        if (access(target.c_str(), W_OK | X_OK) != 0)
            return fail("cannot be written into (" + Cause(errno) + ")");
#endif
        wasResults_ = results;
        inPlace_ = inside || (!results && !empty);
        // The folder of the shell, or one holding it, is filled in place.
        const fs::path cwd = fs::current_path(ec);
        if (!ec && Holds(target, cwd)) inPlace_ = true;
    } else {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail("cannot be used (" + ec.message() + ")");
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("cannot make its parent folder (" + ec.message() + ")");
    }
    target_ = target.string();
    home_ = inside ? target_ : target.parent_path().string();
    RemoveStale(home_, prefix_, target);

    // The new folder, where the results will take DIR's place or move into it.
    std::string tmpl = (fs::path(home_) / (prefix_ + "XXXXXX")).string();
    if (!held_.Make(tmpl))
        return fail("cannot make a folder " + std::string(inside ? "in" : "beside") +
                    " it for the new results (" + Cause(errno) + ")");
    staging_ = tmpl;
    out_of_memory::Hold(this, staging_, given_);
    return true;
}

std::string ResultsFolder::Final(std::string text) const {
    // An empty staging_ would match at every position and the loop would not end. The search
    // resumes after the inserted text, so that text is not searched again.
    if (staging_.empty()) return text;
    for (std::size_t at = text.find(staging_); at != std::string::npos;
         at = text.find(staging_, at + given_.size()))
        text.replace(at, staging_.size(), given_);
    return text;
}

bool ResultsFolder::Commit(std::string* error) {
    if (staging_.empty() || committed_) return true;
    // From here the new folder may be DIR, or hold the old results: a process that ends now
    // leaves it to the next run, which knows it by its lock.
    out_of_memory::Forget(this);
    if (!(inPlace_ ? CommitInPlace(error) : CommitSwap(error))) return false;
    committed_ = true;
    held_.Release();
    return true;
}

bool ResultsFolder::CommitSwap(std::string* error) {
    const auto fail = [&](const std::string& why) {
        *error = given_ + ": the new results could not take its place (" + why +
                 "); it holds what it held before";
        return false;
    };
    std::error_code ec;
    const fs::path target(target_), staging(staging_);
    FolderLock lock(target_);
#ifndef _WIN32
    // The permissions DIR has, or a new folder would get (the new folder was
    // writable for the session until now).
    struct stat old {};
    mode_t mode = 0;
    if (stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0777 & ~mask;
    }
    chmod(staging_.c_str(), mode);
#else
    held_.Release();  // Windows renames no folder that is held open
#endif
    if (!fs::exists(fs::symlink_status(target, ec))) {
        if (std::rename(staging_.c_str(), target_.c_str()) != 0) return fail(Cause(errno));
    }
#ifndef _WIN32
    else if (renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) ==
             0) {
        fs::remove_all(staging, ec);  // the old results, now at the new folder's name
    }
#endif
    else {
        // No exchange on this file system: the old folder goes aside (onto an empty folder
        // of a unique name, which rename replaces; Windows renames onto no folder, so there
        // the unique name is freed again first), the new one takes its name.
        HeldFolder held;
        std::string aside = (fs::path(home_) / (prefix_ + "old-XXXXXX")).string();
        if (!held.Make(aside)) return fail(Cause(errno));
#ifdef _WIN32
        held.Release();
        fs::remove(aside, ec);
#endif
        if (std::rename(target_.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            fs::remove(aside, ec);
            return fail(Cause(err));
        }
        if (std::rename(staging_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            std::rename(aside.c_str(), target_.c_str());
            return fail(Cause(err));
        }
        fs::remove_all(aside, ec);
    }
    SyncFolder(target.parent_path());
    return true;
}

bool ResultsFolder::CommitInPlace(std::string* error) {
    std::error_code ec;
    const fs::path target(target_), staging(staging_), shown(fs::u8path(given_));
    std::vector<std::string> names = FilesIn(staging, ec);
    if (ec) {
        *error = given_ + ": the new results could not take its place (" + ec.message() +
                 "); it holds what it held before";
        return false;
    }
    // session.json last: until every other file is in, DIR's record is the old one.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return (a == "session.json") < (b == "session.json") ||
               ((a == "session.json") == (b == "session.json") && a < b);
    });
    const std::set<std::string> written(names.begin(), names.end());
    // Nothing moves unless everything can: a folder in a file's way is found first.
    for (const std::string& name : names) {
        std::error_code ek;
        if (fs::is_directory(fs::symlink_status(target / name, ek))) {
            *error = (shown / name).string() + ": cannot write: is a folder";
            return false;
        }
    }
    FolderLock lock(target_);
    // What the previous session left, as DIR's record says now (another run may have
    // filled DIR since this one began), and this program's names in a folder of results.
    std::set<std::string> previous;
    if (const auto listed = ListedFiles(target / "session.json")) previous = *listed;
    if (wasResults_)
        for (const std::string& name : FilesIn(target, ec))
            if (ResultFileNames().count(name)) previous.insert(name);
    for (const std::string& name : written) previous.erase(name);

    // The old files are kept aside (linked, or copied where links cannot be) until every
    // new one is in, so that a failure can put them all back; and should this run be killed
    // meanwhile, the next one puts them back (RemoveStale) from what the folder says.
    HeldFolder held;
    std::string keep = (fs::path(home_) / (prefix_ + "old-XXXXXX")).string();
    if (!held.Make(keep)) {
        *error = given_ +
                 ": the new results could not take its place (cannot make a folder "
                 "for the old ones: " +
                 Cause(errno) + "); it holds what it held before";
        return false;
    }
    const fs::path kept = fs::path(keep) / kKeptFiles;
    const auto discardKept = [&] {
        std::error_code er;
        fs::remove(fs::path(keep) / kCreated, er);  // from here on nothing is put back
        held.Release();
        fs::remove_all(keep, er);
    };
    std::set<std::string> hadOld;
    std::string created;  // the names DIR did not hold, each ended by a NUL
    fs::create_directory(kept, ec);
    for (const std::string& name : names) {
        std::error_code ek;
        const fs::path old = target / name;
        if (!fs::exists(fs::symlink_status(old, ek))) {
            created += name + '\0';
            continue;
        }
        if (!ec) fs::create_hard_link(old, kept / name, ek);
        if (!ec && ek) {
            ek.clear();
            fs::copy(old, kept / name, fs::copy_options::copy_symlinks, ek);
        }
        if (ec || ek) {
            discardKept();
            *error = (shown / name).string() +
                     ": cannot write: the old file cannot be kept "
                     "aside (" +
                     (ec ? ec : ek).message() + "); " + given_ + " holds what it held before";
            return false;
        }
        hadOld.insert(name);
    }
    // The list of new names, whole before anything moves (it is renamed into place).
    {
        const fs::path part = fs::path(keep) / (std::string(kCreated) + ".part");
        std::ofstream out(part, std::ios::binary);
        out << created;
        out.close();
        std::error_code ek;
        if (!out) ek = std::make_error_code(std::errc::io_error);
        if (!ek) fs::rename(part, fs::path(keep) / kCreated, ek);
        if (ek) {
            discardKept();
            *error = given_ + ": the new results could not take its place (" + ek.message() +
                     "); it holds what it held before";
            return false;
        }
    }

    // Each step done, so that a failure undoes exactly those.
    std::vector<std::string> moved, removed;
    std::string failure;
    for (const std::string& name : names) {
        if (MoveOver(staging / name, target / name) != 0) {
            failure = (shown / name).string() + ": cannot write: " + Cause(errno);
            break;
        }
        moved.push_back(name);
    }
    if (failure.empty())
        for (const std::string& name : previous) {
            std::error_code ek;
            const fs::path p = target / name;
            if (!fs::is_regular_file(fs::symlink_status(p, ek))) continue;
            if (MoveOver(p, kept / name) != 0) {
                failure = (shown / name).string() + ": cannot remove: " + Cause(errno);
                break;
            }
            removed.push_back(name);
        }
    if (failure.empty()) {
        discardKept();
        held_.Release();
        fs::remove(staging, ec);
        SyncFolder(target);
        return true;
    }

    // Undone in the reverse order: the old files back, the new ones out.
    std::string stuck, lacking;  // what DIR holds of this session, what it lacks of the last
    const auto add = [](std::string& list, const std::string& name) {
        list += (list.empty() ? "" : ", ") + name;
    };
    for (auto it = removed.rbegin(); it != removed.rend(); ++it)
        if (MoveOver(kept / *it, target / *it) != 0) add(lacking, *it);
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ek;
        const bool back = hadOld.count(*it) ? MoveOver(kept / *it, target / *it) == 0
                                            : fs::remove(target / *it, ek);
        if (!back) add(stuck, *it);
    }
    SyncFolder(target);
    if (stuck.empty() && lacking.empty()) {
        discardKept();
        *error = failure + "; " + given_ + " holds the previous files as they were";
        return false;
    }
    // The old files that could not go back stay where they are kept, under a name no run
    // takes for its own.
    std::string safe = (fs::path(home_) / (prefix_ + "kept-XXXXXX")).string();
    fs::remove(fs::path(keep) / kCreated, ec);
    held.Release();
    if (MakeUniqueFolder(safe)) {
#ifdef _WIN32
        fs::remove(safe, ec);  // Windows renames onto no folder
#endif
        if (MoveOver(kept, safe) == 0) {
            fs::remove_all(keep, ec);
            keep = safe;
        }
    }
    *error = failure + "; the previous files could not all be put back: " + given_ +
             (stuck.empty() ? "" : " holds this session's " + stuck) +
             (stuck.empty() || lacking.empty() ? "" : " and") +
             (lacking.empty() ? "" : " lacks the previous " + lacking) +
             "; the previous files are kept in " + keep;
    return false;
}

}  // namespace app
