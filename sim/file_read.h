// Reading a whole input file, with the real cause when it cannot be read: the one way every
// stand-in and the command-line host read the files a user names (scenes, BVH motions, mapping
// files, scripts). Standard library only, so the BVH reader can use it too.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace simio {

struct ReadOptions {
    std::size_t maxBytes = std::size_t{1} << 30;  // a larger file is refused unread
    bool emptyIsError = false;                    // an empty file is refused ("is empty")
};

// Whether path names a regular file this process can open for reading; false with *error (when
// given) one line "<path>: <cause>" as ReadWholeFile gives it. For readers that open the file
// themselves, so they report the real cause before their own.
inline bool CheckReadable(const std::string& path, std::string* error) {
    namespace fs = std::filesystem;
    const auto fail = [&](const std::string& cause) {
        if (error != nullptr) *error = path + ": " + cause;
        return false;
    };
    if (path.empty()) {
        if (error != nullptr) *error = "no file name given";
        return false;
    }
    const fs::path p(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return fail("not found");
        if (ec == std::errc::permission_denied) return fail("no permission");
        return fail("cannot read (" + ec.message() + ")");
    }
    if (fs::is_directory(st)) return fail("is a folder");
    if (!fs::is_regular_file(st)) return fail("not a regular file");
    errno = 0;
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return fail(errno == EACCES || errno == EPERM
                        ? std::string("no permission")
                        : "cannot read (" +
                              std::string(errno != 0 ? std::strerror(errno) : "cannot open") + ")");
    return true;
}

// Reads the whole file at path into text. False, text untouched, with *error (when given) one line
// "<path>: <cause>", the cause one of: "not found", "is a folder", "not a regular file", "no
// permission", "is empty", "larger than N bytes", "cannot read (<the system's reason>)".
inline bool ReadWholeFile(const std::string& path, std::string& text, std::string* error,
                          const ReadOptions& options = {}) {
    namespace fs = std::filesystem;
    const auto fail = [&](const std::string& cause) {
        if (error != nullptr) *error = path + ": " + cause;
        return false;
    };
    if (!CheckReadable(path, error)) return false;
    const fs::path p(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) return fail("cannot read (" + ec.message() + ")");
    if (size > options.maxBytes)
        return fail("larger than " + std::to_string(options.maxBytes) + " bytes");
    if (size == 0 && options.emptyIsError) return fail("is empty");
    std::ifstream in(p, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    if (!in || in.bad()) return fail("cannot read (a read error)");
    std::string got = all.str();
    if (got.size() > options.maxBytes)
        return fail("larger than " + std::to_string(options.maxBytes) + " bytes");
    if (got.empty() && options.emptyIsError) return fail("is empty");
    text = std::move(got);
    return true;
}

}  // namespace simio
