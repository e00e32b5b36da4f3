#pragma once

// What /proc says about the processes below one process: used by the leftover check to name
// and end what a test run left running.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillaro::testing {

// One running process as /proc describes it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t user = 0;       // the real user id
    std::string command;  // the command line, arguments separated by spaces
};

// Every process below `ancestor` (children, their children and so on), parents before their
// children. Zombies are left out: they run nothing and their parent reaps them. So is a process
// that ends while its files are read, never an error. A file that cannot be read for another
// reason is named on standard error (the process is left out when its parent cannot be read).
std::vector<ProcessEntry> descendantsOf(pid_t ancestor);

// "pid 123 (parent 45), user nobody: /bin/sleep 1000" for a report.
std::string describe(const ProcessEntry& process);

}  // namespace quillaro::testing
