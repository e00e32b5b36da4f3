#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/platform/GlobalQueue.hpp"

namespace quillaro::platform {

// What one data task ended with.
struct UrlResponse {
    // The transport error's text (connection refused, time-out, a refused redirect, …); when set,
    // nothing else is meaningful.
    std::optional<std::string> transportError;
    // True when the body was larger than the session's cap; the body is then empty and no
    // transport error is set.
    bool bodyTooLarge = false;
    // The final response's HTTP status (after redirects); 0 when the answer was not HTTP.
    long httpStatus = 0;
    std::string body;
};

// The URL session: plain GET data tasks with no extra headers. Thread-safe.
class UrlSession {
  public:
    virtual ~UrlSession() = default;
    // Starts fetching `address` and returns at once; `completion` runs exactly once, on the
    // session's own queue, with the outcome.
    virtual void dataTask(const std::string& address,
                          std::function<void(UrlResponse response)> completion) = 0;
};

// Limits of the real session.
struct UrlSessionLimits {
    long connectTimeoutSeconds = 10;
    long totalTimeoutSeconds = 30;
    long maximumRedirects = 5;
    std::size_t maximumBodyBytes = 8 * 1024 * 1024;
};

// The real session over libcurl. Only http and https are spoken, for the first request and every
// redirect; at most `maximumRedirects` redirects are followed; a body larger than
// `maximumBodyBytes` ends the transfer. Tasks run on `queue` (its threads block for the transfer;
// the completion runs there too), so `GlobalQueue::join` also waits for the tasks under way.
// A task does not use the session object, which may go before its tasks end; `queue` must
// outlive them.
class CurlUrlSession final : public UrlSession {
  public:
    explicit CurlUrlSession(GlobalQueue& queue, UrlSessionLimits limits = {});

    void dataTask(const std::string& address,
                  std::function<void(UrlResponse response)> completion) override;

    // The transfer itself, on the calling thread.
    UrlResponse fetch(const std::string& address) const { return fetch(address, limits_); }
    static UrlResponse fetch(const std::string& address, const UrlSessionLimits& limits);

  private:
    GlobalQueue& queue_;
    UrlSessionLimits limits_;
};

// Test double: records every address; answers each task at once, on the calling thread, with
// `response`. Thread-safe.
class RecordingUrlSession final : public UrlSession {
  public:
    void dataTask(const std::string& address,
                  std::function<void(UrlResponse response)> completion) override {
        UrlResponse response;
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(address);
            response = response_;
        }
        if (completion) completion(std::move(response));
    }
    void setResponse(UrlResponse response) {
        std::lock_guard lock(mutex_);
        response_ = std::move(response);
    }
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

  private:
    mutable std::mutex mutex_;
    UrlResponse response_;
    std::vector<std::string> requested_;
};

}  // namespace quillaro::platform
