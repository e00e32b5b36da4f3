// QuillaroHelper: the root launch daemon (`watch`) and the one-shot command-line tool.
// This is the one place that wires the program: real file system, real tool runner.

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/HelperCommandLine.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"
#include "QuillaroBlockerCore/LocalHelperFileSystem.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace {

void writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillaro::helper;

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const HelperPaths paths = HelperPaths::fromEnvironment(HelperPaths::processEnvironment());
    BlockerService service(paths, std::make_shared<LocalHelperFileSystem>(),
                           /*applicationBlocker=*/nullptr, /*blockedApplicationNotifier=*/nullptr,
                           /*notificationCooldown=*/30, /*dateProvider=*/{},
                           std::make_shared<quillaro::support::SystemToolRunner>());

    const HelperCommandLineOutcome outcome = runHelperCommandLine(service, arguments);
    if (outcome.exitStatus == 0) {
        // The JSON, then the line feed as a second write.
        const std::string_view output = outcome.standardOutput;
        writeAll(STDOUT_FILENO, output.substr(0, output.size() - 1));
        writeAll(STDOUT_FILENO, "\n");
    } else {
        writeAll(STDERR_FILENO, outcome.standardError);
    }
    return outcome.exitStatus;
}
