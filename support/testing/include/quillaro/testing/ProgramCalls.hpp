#pragma once

// Calls to a program that answers one JSON call per line on its standard streams (the Quillaro
// program): each call is written as one line, and the program's standard output is read up to
// the line that settles it; every other line (events, other settlements) is skipped. Used on the
// test's own thread; the program process stays the caller's.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "quillaro/testing/ChildProcess.hpp"

namespace quillaro::testing {

class ProgramCalls {
  public:
    explicit ProgramCalls(ChildProcess& program) : program_(program) {}

    // Sends call `id` and returns the line that settles it; null, and a test failure, when none
    // comes within `timeout`.
    nlohmann::json call(int id, const std::string& method,
                        nlohmann::json arguments = nlohmann::json::array(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const nlohmann::json line = {{"id", id}, {"method", method}, {"args", arguments}};
        EXPECT_TRUE(program_.writeStandardInput(line.dump() + "\n"));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto newline = buffer_.find('\n'); newline != std::string::npos;
                 newline = buffer_.find('\n')) {
                nlohmann::json answer =
                    nlohmann::json::parse(buffer_.substr(0, newline), nullptr, false);
                buffer_.erase(0, newline + 1);
                if (answer.is_object() && answer.value("id", nlohmann::json()) == id) {
                    return answer;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) ||
                program_.readStandardOutput(buffer_, left) != ChildProcess::ReadResult::data) {
                ADD_FAILURE() << "no answer to " << method;
                return nlohmann::json();
            }
        }
    }

  private:
    ChildProcess& program_;
    std::string buffer_;
};

}  // namespace quillaro::testing
