#pragma once

// The dynamic loader (ld-linux*.so), which can run any program named as its argument
// ("/lib64/ld-linux-x86-64.so.2 /path/to/program"): the kernel then reports the loader as the
// process's executable. DynamicLoaders knows the loader files of this system by their identity;
// LoaderArgumentScanner finds the program that a loader's command line names, as the loader
// itself reads its arguments. Plain values, usable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/FileIdentity.hpp"

namespace quillaro::helper {

class DynamicLoaders {
  public:
    DynamicLoaders() = default;
    explicit DynamicLoaders(std::vector<FileIdentity> identities)
        : identities_(std::move(identities)) {}

    // The loaders of this system: the interpreter that this program and /bin/sh name in their
    // ELF headers, and the files at the standard loader paths (/lib64/ld-linux*.so*,
    // /lib/ld-linux*.so*, /lib*/<triplet>/ld-linux*.so*, /usr/lib*/...), by identity. Read from
    // the file system once per call.
    static DynamicLoaders ofThisSystem();

    // The interpreter (PT_INTERP) that the ELF file at `path` names; none for a static program,
    // a script or a file that cannot be read.
    static std::optional<std::string> interpreterOf(const std::string& path);

    bool contains(const FileIdentity& identity) const;
    bool empty() const { return identities_.empty(); }

  private:
    std::vector<FileIdentity> identities_;
};

// Fed a loader's arguments in order (argv[0] first), it names the program the loader runs: the
// first argument after the loader's own options (those taking a value skip it; "--" ends them).
// An unknown "--" option, or an option that only inspects the program (--list, --verify, --help,
// --version, ...), runs nothing.
class LoaderArgumentScanner {
  public:
    // Takes the next argument (`truncated`: cut at the reader's limit). False once the answer
    // is known, so the caller may stop reading.
    bool feed(std::string_view argument, bool truncated);
    // The program's path as the loader got it (relative to its working folder unless absolute).
    const std::optional<std::string>& program() const { return program_; }

  private:
    std::size_t index_ = 0;
    bool skipNext_ = false;
    bool endOfOptions_ = false;
    bool done_ = false;
    std::optional<std::string> program_;
};

}  // namespace quillaro::helper
