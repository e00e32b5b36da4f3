/*
 * Finds the Chrome executable and recognises processes that run it. locateChromeExecutable prefers
 * an environment override and otherwise searches fixed folders. resolveExecutableFiles
 * canonicalises that path; when the file is a shell script, it also reads the program the script
 * starts with exec, so both the wrapper and the real binary are known. ChromeApplicationRecognizer
 * stores these paths and their file identities at construction. It then matches processes by path
 * or identity and skips helper processes whose command line carries --type=.
 */
#include "quillaro/platform/ChromeLocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace quillaro::platform {
namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    // stat follows symbolic links, so a link to an executable counts; the target must be a regular
    // file that the calling process may execute.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string fileStart(const std::filesystem::path& path, std::size_t length) {
    // Reads up to length bytes; a shorter or unreadable file yields a shorter or empty string.
    std::ifstream in(path, std::ios::binary);
    std::string text(length, '\0');
    in.read(text.data(), static_cast<std::streamsize>(length));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

// Expands $NAME and ${NAME} with the script's own plain assignments; unknown names expand to
// nothing.
std::string expandVariables(const std::string& text,
                            const std::map<std::string, std::string>& variables) {
    // Braces are optional on each side. Example: with HERE=/opt/app, "$HERE/chrome" becomes
    // "/opt/app/chrome".
    static const std::regex reference(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?)");
    std::string result;
    auto position = text.cbegin();
    for (std::sregex_iterator match(text.begin(), text.end(), reference), end; match != end;
         ++match) {
        // Text between references is copied unchanged.
        result.append(position, text.cbegin() + match->position());
        const auto found = variables.find((*match)[1].str());
        if (found != variables.end()) result += found->second;
        position = text.cbegin() + match->position() + match->length();
    }
    result.append(position, text.cend());
    return result;
}

// The programs a wrapper script runs through "exec".
std::vector<std::filesystem::path> scriptTargets(const std::filesystem::path& script) {
    std::ifstream in(script);
    std::map<std::string, std::string> variables;
    std::vector<std::filesystem::path> targets;
    // Accepts NAME=value, optionally after export. The value may be double-quoted without quotes,
    // backquotes or backslashes; single-quoted; or bare without spaces, quotes, semicolons, pipes,
    // ampersands, parentheses or backslashes. Lines with command substitution therefore never
    // become variables.
    static const std::regex assignment(
        R"re(^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)=(?:"([^"`\\]*)"|'([^']*)'|([^\s"'`;|&()\\]*))\s*$)re");
    static const std::regex execLine(R"(^\s*exec\s+(.*)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, assignment)) {
            // Single quotes keep their text; otherwise earlier assignments are expanded.
            variables[match[1].str()] =
                match[3].matched
                    ? match[3].str()
                    : expandVariables(match[2].matched ? match[2].str() : match[4].str(),
                                      variables);
            continue;
        }
        if (!std::regex_match(line, match, execLine)) continue;
        // Variables are expanded before the line is split on whitespace.
        std::istringstream words(expandVariables(match[1].str(), variables));
        std::string word;
        while (words >> word) {
            // Double quotes are stripped, and options and NAME=value prefixes are skipped; the
            // first other word is the program.
            word.erase(std::remove(word.begin(), word.end(), '"'), word.end());
            if (word.starts_with("-") || word.find('=') != std::string::npos) continue;
            // Only absolute paths to executables count, resolved through links. A bare name such
            // as "chrome" is not looked up on PATH.
            if (word.starts_with("/") && isExecutableFile(word)) {
                std::error_code error;
                const auto resolved = std::filesystem::canonical(word, error);
                if (!error) targets.push_back(resolved);
            }
            break;  // only the program itself, never one of its arguments
        }
    }
    return targets;
}

}  // namespace

std::filesystem::path locateChromeExecutable(
    const std::map<std::string, std::string>& environment) {
    const auto configured = environment.find(kChromeExecutableEnvironmentVariable);
    // A non-empty override is returned as given, without checking that it exists.
    if (configured != environment.end() && !configured->second.empty()) return configured->second;
    static const char* const kFolders[] = {"/usr/local/bin", "/usr/bin", "/bin",
                                           "/opt/google/chrome", "/snap/bin"};
    static const char* const kNames[] = {"google-chrome-stable", "google-chrome", "chromium"};
    // Names form the outer loop, so google-chrome-stable in any folder beats google-chrome in the
    // first folder.
    for (const char* name : kNames) {
        for (const char* folder : kFolders) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (isExecutableFile(candidate)) return candidate;
        }
    }
    // This fallback is returned even when absent, so callers always get a path.
    return "/usr/bin/google-chrome-stable";
}

std::vector<std::filesystem::path> resolveExecutableFiles(const std::filesystem::path& executable) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(executable, error);
    // A missing or unresolvable executable gives an empty list.
    if (error) return {};
    std::vector<std::filesystem::path> files{resolved};
    // Only files starting with "#!" are read as scripts; a binary yields just itself.
    if (fileStart(resolved, 2) != "#!") return files;
    std::vector<std::filesystem::path> targets = scriptTargets(resolved);
    // A wrapper usually runs a program of its own name; prefer that one.
    std::stable_partition(targets.begin(), targets.end(), [&](const auto& target) {
        return target.filename() == resolved.filename() ||
               target.filename() == executable.filename();
    });
    if (!targets.empty()) files.push_back(targets.front());
    return files;
}

bool isChromeHelperCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    // This covers argument vectors where each argument is separate.
    if (std::any_of(arguments.begin() + 1, arguments.end(),
                    [](const std::string& argument) { return argument.starts_with("--type="); })) {
        return true;
    }
    // A single element is treated as a whole command line and split on whitespace.
    if (arguments.size() != 1) return false;
    // The rewritten form: "<program> --type=renderer --lang=... ...".
    std::istringstream words(arguments.front());
    std::string word;
    words >> word;  // the program
    while (words >> word) {
        if (word.starts_with("--type=")) return true;
    }
    return false;
}

ChromeApplicationRecognizer::ChromeApplicationRecognizer(
    const std::filesystem::path& chromeExecutable)
    : executables_(resolveExecutableFiles(chromeExecutable)) {
    for (const auto& executable : executables_) {
        // A file whose identity cannot be read is matched by path only.
        if (auto identity = fileIdentity(executable)) identities_.push_back(*identity);
    }
}

bool ChromeApplicationRecognizer::runsChromeExecutable(const ProcessInfo& process) const {
    if (process.executablePath.empty()) return false;
    if (std::find(executables_.begin(), executables_.end(), process.executablePath) !=
        executables_.end()) {
        return true;
    }
    // The identity check matches a process whose reported path differs from every stored path.
    return process.executableIdentity &&
           std::find(identities_.begin(), identities_.end(), *process.executableIdentity) !=
               identities_.end();
}

std::optional<RunningApplication> ChromeApplicationRecognizer::recognize(
    const ProcessInfo& process) const {
    if (!runsChromeExecutable(process)) return std::nullopt;
    // Helper processes are rejected, so only the main browser process is reported.
    if (isChromeHelperCommandLine(process.arguments)) return std::nullopt;
    RunningApplication application;
    application.bundleIdentifier = kBundleIdentifier;
    application.localizedName = kLocalizedName;
    application.executablePath = process.executablePath;
    return application;
}

}  // namespace quillaro::platform
