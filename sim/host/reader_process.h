// The model reader's process (see assimp_import.h): the program kReaderProgram, started fresh for
// each file, held to a memory allowance the kernel enforces and to kReaderSeconds, and ended at
// once when the process that started it is told to stop its file reads (a signal ending its
// session). Internal to sim/host; the process parts are POSIX only (the reader is not built on
// Windows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::reader {

// What the allowance is counted from: the file's bytes and, for a glTF file (.gltf or .glb), the
// bytes of every buffer file it names that lies in its folder or below it (the reader reads those
// too; a buffer held in the file itself is counted with the file). 0 for a file that cannot be
// read.
std::uint64_t ModelBytes(const std::string& path);

// Whether the allowance is the kernel's to enforce on the reader process (RLIMIT_DATA, or
// RLIMIT_AS where the kernel counts no data limit for mappings). A sanitizer's run-time reserves
// more address space than any allowance at its start, so a sanitizer build has its caller watch
// the reader's resident memory instead.
bool KernelMemoryLimit();

// Runs the reader program on the file with the given scale and allowance (bytes) and returns its
// answer: everything it wrote to its standard output, once it exited 0. False with *why, one
// line: "reading it was interrupted" (StopFileReads), "its reader did not finish within N s",
// "its reader needed more than N MiB of memory", "its reader broke down on it (signal N)",
// "cannot start its reader (...)".
bool Run(const std::string& path, float scale, std::uint64_t allowance,
         std::vector<std::uint8_t>* answer, std::string* why);

// The reader program's main: `dravolin-import-reader <scale> <allowance> <file>`. Puts the
// allowance on its own process (where the kernel enforces it) and its time, gives its caller
// answer(file, scale) on the descriptor that came as standard output (nothing the library prints
// can mix into it), and exits 0; an allocation past the allowance exits kOutOfMemoryExit at once.
// A bad command line exits 2.
[[noreturn]] void Serve(int argc, char** argv,
                        std::vector<std::uint8_t> (*answer)(const std::string& path, float scale));

inline constexpr int kOutOfMemoryExit = 4;

}  // namespace sim::reader
