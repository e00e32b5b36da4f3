#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillaro::support {

// One file of a process under /proc ("/proc/<pid>/cmdline", "stat", "status", ...), opened and
// read whole with plain system calls (open, read, close; each retried on EINTR).
//
// A process may end at any moment, also after its file was opened and before it is read. The
// kernel then reports ENOENT (the process's folder is gone when the file is opened) or ESRCH (on
// the open or on a read). Both mean the process is gone: an ordinary outcome, reported as
// `Status::gone` and never as an exception. Every other failure (EACCES for a file the caller may
// not read, EISDIR for a path that names a folder, ...) is `Status::failed`, with the error
// number and a message naming the path, for the caller to report: it is not taken for a process
// that ended. The text is whole or none: a read that fails part way keeps nothing of it.
//
// Any path may be read this way (a test's stand-in for /proc, or a plain file); outside /proc
// ENOENT means that nothing stands at the path, which callers treat alike.
//
// The object owns the descriptor it opened (close-on-exec) and closes it when destroyed; it can
// be moved, not copied. Use one object from one thread at a time; objects are independent.
class ProcessFile {
  public:
    enum class Status {
        read,    // `text` holds the whole file, NUL bytes and all
        gone,    // the process ended (ENOENT, ESRCH), before the open or while it was read
        failed,  // any other error: see `errorNumber` and `error`
    };

    // What reading the file gave.
    struct Contents {
        Status status = Status::failed;
        std::string text;     // the whole file when `status` is read
        int errorNumber = 0;  // errno of the open or read that did not succeed
        std::string error;    // "Could not read /proc/12/status: Permission denied" when failed

        // The text when read; none when the process is gone. Throws std::system_error carrying
        // `errorNumber` and `error` when the read failed.
        std::optional<std::string> textUnlessGone() const;
    };

    // Opens `path` read-only. Never throws: a failed open is kept and `read` reports it.
    explicit ProcessFile(std::filesystem::path path);
    ~ProcessFile();
    ProcessFile(ProcessFile&& other) noexcept;
    ProcessFile& operator=(ProcessFile&& other) noexcept;
    ProcessFile(const ProcessFile&) = delete;
    ProcessFile& operator=(const ProcessFile&) = delete;

    // Reads the file to its end and closes the descriptor. Called once: a later call reports
    // failed (EBADF). Throws only std::bad_alloc.
    Contents read();

  private:
    Contents outcome(int errorNumber, const char* what) const;
    void close() noexcept;

    std::filesystem::path path_;
    int descriptor_ = -1;
    int openError_ = 0;  // errno of the open, when it failed
};

// The whole file at `path`: `ProcessFile(path).read()`.
ProcessFile::Contents readProcessFile(const std::filesystem::path& path);

}  // namespace quillaro::support
