#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::app {

// The program's command line:
//   --help, -h     print the calls and host actions, one line each, and exit
//   --root DIR     every location below DIR, laid out as on macOS (DIR/Users/Shared/Quillaro,
//                  DIR/Library/PrivilegedHelperTools/..., DIR/home, DIR/config), for trying the
//                  program against a helper installed into a temporary root
struct ProgramOptions {
    bool showHelp = false;
    std::optional<std::filesystem::path> root;
};

// The options, or nothing with `error` set to what is wrong.
std::optional<ProgramOptions> parseProgramOptions(const std::vector<std::string>& arguments,
                                                  std::string& error);

// The help text: usage, options, every exported native call and every host action.
std::string programHelpText();

}  // namespace quillaro::app
