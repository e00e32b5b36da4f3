#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace quillaro::helper {

// The daemon's endless cycle: a command pass, an enforcement pass, a pause.
//
// Both passes run in every cycle: a failing command pass is reported and does not keep the
// enforcement pass from stopping blocked applications. A good cycle is followed by the poll
// interval, which the waiter may cut short when an event calls for a pass at once; a cycle in
// which either pass failed is followed by the back-off (the larger of the poll interval and 5
// seconds), which no event shortens. Runs entirely on the calling thread; run() never
// returns.
class DaemonLoop {
  public:
    using Pass = std::function<void()>;
    using Sleeper = std::function<void(std::chrono::duration<double>)>;
    // Receives the text of each failure (without line end).
    using ErrorSink = std::function<void(std::string_view)>;

    // `sleeper` defaults to sleeping the calling thread; `errorSink` to writing the text and a
    // line feed to standard error; `waiter` (the pause after a good cycle) to the sleeper.
    DaemonLoop(Pass commandPass, Pass enforcementPass, double pollInterval, Sleeper sleeper = {},
               ErrorSink errorSink = {}, Sleeper waiter = {});

    // One cycle, pause included. True when both passes succeeded.
    bool runCycle();

    // Cycles for ever.
    [[noreturn]] void run();

    // The pause after a good cycle: the poll interval (0 when it is not a positive number, at most
    // a day).
    static double pauseFor(double pollInterval);
    // The pause after a failed cycle: the larger of the poll interval and 5 seconds (5 seconds
    // when it is not a number).
    static double backOffFor(double pollInterval);

    // Writes `text`, control characters escaped, and a line feed to standard error in one
    // write: the daemon's log line.
    static void writeLogLine(std::string_view text);

    // The text that stands for an error: its own description (what()), or a generic text.
    static std::string errorText(std::exception_ptr error);

  private:
    bool runPass(const Pass& pass);

    Pass commandPass_;
    Pass enforcementPass_;
    double pause_;
    double backOff_;
    Sleeper sleeper_;
    ErrorSink errorSink_;
    Sleeper waiter_;
};

}  // namespace quillaro::helper
