/*
 * Finds the dynamic loaders of this system and the program a loader is told to run. interpreterOf
 * reads an ELF file's identification bytes, then its header and program headers with pread, and
 * returns the PT_INTERP path. ofThisSystem gathers candidate paths from this program's and
 * /bin/sh's interpreters plus glob matches of the standard loader locations, then keeps one entry
 * per file identity. LoaderArgumentScanner is a small state machine fed one argument at a time: it
 * skips argv[0], loader options and their values, and stops at the first other argument.
 */
#include "QuillaroBlockerCore/DynamicLoader.hpp"

#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quillaro::helper {
namespace {

// The loader's options that take a value (glibc's ld.so).
constexpr std::array<std::string_view, 7> optionsWithValue = {
    "--library-path",         "--inhibit-rpath",    "--audit", "--preload", "--argv0",
    "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
// Options that go on to the program without a value.
constexpr std::array<std::string_view, 1> flagOptions = {"--inhibit-cache"};

// Shell glob patterns; a pattern that matches nothing simply adds no paths.
constexpr std::array<const char*, 6> standardLoaderPatterns = {
    "/lib64/ld-linux*.so*",     "/lib/ld-linux*.so*",     "/lib*/*-linux-gnu*/ld-linux*.so*",
    "/usr/lib64/ld-linux*.so*", "/usr/lib/ld-linux*.so*", "/usr/lib*/*-linux-gnu*/ld-linux*.so*"};

// Shared by the 32-bit and 64-bit ELF layouts; the caller picks the pair of header types from the
// file's class byte.
template <typename Header, typename ProgramHeader>
std::optional<std::string> readInterpreter(int descriptor) {
    Header header{};
    if (::pread(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return std::nullopt;
    }
    // A program header size that differs from the struct would misread every entry, so the file is
    // refused. The cap of 256 entries bounds the number of reads made on a hostile file.
    if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum > 256) return std::nullopt;
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ProgramHeader program{};
        const off_t offset = static_cast<off_t>(header.e_phoff + index * sizeof program);
        if (::pread(descriptor, &program, sizeof program, offset) !=
            static_cast<ssize_t>(sizeof program)) {
            return std::nullopt;
        }
        if (program.p_type != PT_INTERP) continue;
        // An empty or over-long (more than 4096 bytes) interpreter segment yields no answer rather
        // than an unbounded allocation.
        if (program.p_filesz == 0 || program.p_filesz > 4096) return std::nullopt;
        std::string path(program.p_filesz, '\0');
        if (::pread(descriptor, path.data(), path.size(), static_cast<off_t>(program.p_offset)) !=
            static_cast<ssize_t>(path.size())) {
            return std::nullopt;
        }
        // The segment holds the path plus a terminating NUL, so the string is cut at the first
        // NUL. For example, a p_filesz of 28 for "/lib64/ld-linux-x86-64.so.2" leaves 27
        // characters.
        path.resize(std::strlen(path.c_str()));
        return path;
    }
    // No PT_INTERP entry means a statically linked program, which names no loader.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> DynamicLoaders::interpreterOf(const std::string& path) {
    // O_NONBLOCK keeps the open from blocking when the path is a FIFO, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    unsigned char identification[EI_NIDENT] = {};
    std::optional<std::string> interpreter;
    // Without the ELF magic (a script, say, or a short file), interpreter stays empty. Classes
    // other than 32 and 64 bits also give none.
    if (::pread(descriptor, identification, sizeof identification, 0) ==
            static_cast<ssize_t>(sizeof identification) &&
        std::memcmp(identification, ELFMAG, SELFMAG) == 0) {
        if (identification[EI_CLASS] == ELFCLASS64) {
            interpreter = readInterpreter<Elf64_Ehdr, Elf64_Phdr>(descriptor);
        } else if (identification[EI_CLASS] == ELFCLASS32) {
            interpreter = readInterpreter<Elf32_Ehdr, Elf32_Phdr>(descriptor);
        }
    }
    ::close(descriptor);
    return interpreter;
}

DynamicLoaders DynamicLoaders::ofThisSystem() {
    std::vector<std::string> paths;
    // /proc/self/exe is this running program's own executable, so its interpreter is the loader
    // actually in use.
    for (const char* program : {"/proc/self/exe", "/bin/sh"}) {
        if (auto interpreter = interpreterOf(program)) paths.push_back(*interpreter);
    }
    for (const char* pattern : standardLoaderPatterns) {
        glob_t found{};
        if (::glob(pattern, GLOB_NOSORT, nullptr, &found) == 0) {
            for (std::size_t index = 0; index < found.gl_pathc; ++index) {
                paths.emplace_back(found.gl_pathv[index]);
            }
        }
        ::globfree(&found);
    }
    // Paths with equal identities are kept once, and a path whose identity cannot be read is
    // dropped. The linear search is cheap for the handful of loaders a system has.
    std::vector<FileIdentity> identities;
    for (const auto& path : paths) {
        const auto identity = fileIdentityAt(path);
        if (identity &&
            std::find(identities.begin(), identities.end(), *identity) == identities.end()) {
            identities.push_back(*identity);
        }
    }
    return DynamicLoaders(std::move(identities));
}

bool DynamicLoaders::contains(const FileIdentity& identity) const {
    return std::find(identities_.begin(), identities_.end(), identity) != identities_.end();
}

bool LoaderArgumentScanner::feed(std::string_view argument, bool truncated) {
    // Once the answer is known, every later argument is refused, and program() stays as it was
    // set.
    if (done_) return false;
    if (index_++ == 0) return true;  // the loader's own name
    // The value of a value-taking option is consumed whatever it looks like, even if it begins
    // with "--".
    if (skipNext_) {
        skipNext_ = false;
        return true;
    }
    // After "--", even an argument beginning with "--" is taken as the program. Traced: "ld.so
    // --library-path /x -- --odd" skips "ld.so", sets the skip on "--library-path", drops "/x",
    // ends options at "--", and names "--odd".
    if (!endOfOptions_ && argument.starts_with("--")) {
        if (argument == "--") {
            endOfOptions_ = true;
            return true;
        }
        if (std::find(optionsWithValue.begin(), optionsWithValue.end(), argument) !=
            optionsWithValue.end()) {
            skipNext_ = true;
            return true;
        }
        if (std::find(flagOptions.begin(), flagOptions.end(), argument) != flagOptions.end()) {
            return true;
        }
        done_ = true;  // --list, --verify, --help ... or an unknown option: nothing runs
        return false;
    }
    // The first non-option argument ends the scan. A truncated or empty argument is not trusted as
    // a path, so program() stays empty.
    done_ = true;
    if (!truncated && !argument.empty()) program_ = std::string(argument);
    return false;
}

}  // namespace quillaro::helper
