/*
 * Runs the daemon's cycle: each pass is called inside its own catch-all, and any failure is turned
 * into text and handed to the error sink, so one pass throwing never stops the other or the loop.
 * The pause after a good cycle and the back-off after a failed one are both computed once, in the
 * constructor, from the poll interval. runCycle picks the waiter (which may return early) after a
 * good cycle and the sleeper after a failed one. Empty function objects given to the constructor
 * are replaced by the thread sleep and the standard-error writer defined here.
 */
#include "QuillaroBlockerCore/DaemonLoop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "quillaro/support/LogText.hpp"

namespace quillaro::helper {
namespace {

// Floor for the back-off, so a pass that fails at once cannot spin the loop: a poll interval of 1
// second still gives 5 seconds after a failure.
constexpr double minimumBackOffSeconds = 5.0;
// No pause is longer than a day (keeps an absurd interval from overflowing the sleep).
constexpr double maximumPauseSeconds = 86400.0;

void sleepFor(std::chrono::duration<double> duration) { std::this_thread::sleep_for(duration); }

// Writes the whole line with write(2): no buffering that a killed daemon could lose. Control
// characters are escaped: a text may quote file names that any local user chose.
void writeErrorLine(std::string_view text) {
    std::string line = support::escapedForLog(text);
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        // A write interrupted by a signal is retried. Any other error, or a write of zero bytes,
        // drops the rest of the line without a report, since the log is the only place a report
        // could go.
        ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace

// Members are initialized in declaration order, and sleeper_ comes before waiter_. So an empty
// waiter copies the sleeper after it has already been defaulted: a custom sleeper serves both
// pauses, and with neither given both sleep the thread.
DaemonLoop::DaemonLoop(Pass commandPass, Pass enforcementPass, double pollInterval, Sleeper sleeper,
                       ErrorSink errorSink, Sleeper waiter)
    : commandPass_(std::move(commandPass)),
      enforcementPass_(std::move(enforcementPass)),
      pause_(pauseFor(pollInterval)),
      backOff_(backOffFor(pollInterval)),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(&sleepFor)),
      errorSink_(errorSink ? std::move(errorSink) : ErrorSink(&writeErrorLine)),
      waiter_(waiter ? std::move(waiter) : sleeper_) {}

void DaemonLoop::writeLogLine(std::string_view text) { writeErrorLine(text); }

double DaemonLoop::pauseFor(double pollInterval) {
    // NaN compares false with everything, so it is tested by name. For example, -3 or NaN gives a
    // pause of 0, and good cycles then run back to back.
    if (std::isnan(pollInterval) || pollInterval <= 0) return 0;
    return std::min(pollInterval, maximumPauseSeconds);
}

double DaemonLoop::backOffFor(double pollInterval) {
    // std::max(NaN, 5.0) would return NaN, hence the explicit test. Traced: 2 gives 5, 60 gives
    // 60, 1e9 gives 86400, and -1 gives 5.
    if (std::isnan(pollInterval)) return minimumBackOffSeconds;
    return std::min(std::max(pollInterval, minimumBackOffSeconds), maximumPauseSeconds);
}

std::string DaemonLoop::errorText(std::exception_ptr error) {
    try {
        // Rethrowing recovers the exception's type. Anything derived from std::exception gets
        // helperErrorText; anything else gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return helperErrorText(exception);
    } catch (...) {
        return "Unknown error.";
    }
}

bool DaemonLoop::runPass(const Pass& pass) {
    try {
        pass();
        return true;
    } catch (...) {
        // The exception is swallowed here, so run() keeps cycling. std::current_exception is only
        // meaningful inside the catch block.
        errorSink_(errorText(std::current_exception()));
        return false;
    }
}

bool DaemonLoop::runCycle() {
    // Two separate statements, not one `&&`, so the enforcement pass still runs when the command
    // pass failed.
    const bool commandsSucceeded = runPass(commandPass_);
    const bool enforcementSucceeded = runPass(enforcementPass_);
    const bool succeeded = commandsSucceeded && enforcementSucceeded;
    if (succeeded) {
        waiter_(std::chrono::duration<double>(pause_));
    } else {
        sleeper_(std::chrono::duration<double>(backOff_));
    }
    return succeeded;
}

void DaemonLoop::run() {
    // The result of each cycle is ignored, because failures were already reported to the sink and
    // shown by the longer back-off.
    for (;;) runCycle();
}

}  // namespace quillaro::helper
