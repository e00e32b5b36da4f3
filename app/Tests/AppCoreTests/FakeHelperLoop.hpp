/*
 * Runs a background thread that plays the helper's side of the command folder, polling it about
 * every 15 ms. Each pass lists the folder and records every name it sees. For each name ending in
 * .request.json it records the text and permission bits, asks the Answer callback for a reply,
 * writes any reply atomically as the id's .response.json with mode 0644, and deletes the request.
 * The accessors copy the recorded lists under the same mutex the thread fills them under. The
 * constructor starts the thread and the destructor stops and joins it, so whatever the callback
 * captures must stay valid until destruction.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/support/AtomicFile.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::testing {

// A stand-in for the helper's daemon loop in a test: watches a command folder, hands every
// request's text and id to `answer`, writes what it returns (if anything) as the response and
// deletes the request, as the helper does.
class FakeHelperLoop {
  public:
    using Answer = std::function<std::optional<std::string>(
        const std::string& requestText, const std::string& id,
        const std::filesystem::path& responsePath)>;

    FakeHelperLoop(std::filesystem::path commandDirectory, Answer answer)
        : directory_(std::move(commandDirectory)), answer_(std::move(answer)) {
        // The thread starts in the body, after every member (mutex and lists included) is built,
        // so run never touches an unbuilt member.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeHelperLoop() {
        // The flag is only read between passes, so destruction can wait for a pass in progress
        // plus one 15 ms sleep.
        stop_ = true;
        thread_.join();
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The permission bits of each request file, in the order of requests().
    std::vector<unsigned> requestModes() const {
        std::lock_guard lock(mutex_);
        return modes_;
    }
    // Includes names that are not requests, and repeats a name each pass it is still present.
    std::vector<std::string> namesSeen() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    static constexpr std::string_view kSuffix = ".request.json";

    void run() {
        while (!stop_) {
            std::error_code error;
            std::vector<std::filesystem::path> found;
            // The error_code overloads end the listing quietly instead of throwing, so a missing
            // folder gives an empty pass.
            for (auto it = std::filesystem::directory_iterator(directory_, error);
                 !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                found.push_back(it->path());
            }
            for (const auto& path : found) {
                std::string name = path.filename().string();
                {
                    std::lock_guard lock(mutex_);
                    names_.push_back(name);
                }
                // A name no longer than the suffix has no id; for example, a file named exactly
                // .request.json is skipped.
                if (name.size() <= kSuffix.size() ||
                    name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
                    continue;
                }
                std::string id = name.substr(0, name.size() - kSuffix.size());
                std::string text = quillaro::testing::readFile(path);
                // symlink_status reports the entry itself, so a link's own bits are recorded
                // rather than its target's.
                const auto permissions = std::filesystem::symlink_status(path, error).permissions();
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(text);
                    modes_.push_back(static_cast<unsigned>(permissions) & 07777u);
                }
                auto responsePath = directory_ / (id + ".response.json");
                // When the callback returns nothing it has placed the entry itself or gives no
                // answer; either way the request is still deleted below.
                if (auto response = answer_(text, id, responsePath)) {
                    support::writeFileAtomically(responsePath, *response, 0644);
                }
                // The error code is ignored, so a request the channel already removed does not
                // stop the loop.
                std::filesystem::remove(path, error);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }

    std::filesystem::path directory_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> names_;
    std::vector<unsigned> modes_;
    std::thread thread_;
};

}  // namespace quillaro::app::testing
