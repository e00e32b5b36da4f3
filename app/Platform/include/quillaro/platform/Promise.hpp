#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quillaro/app/NativeError.hpp"

namespace quillaro::platform {

// The two callbacks the JavaScript bridge gives every exported method.
using ResolveCallback = std::function<void(nlohmann::json value)>;
using RejectCallback = std::function<void(std::string code, std::string message,
                                          std::optional<app::NativeError> error)>;

// A promise of the JavaScript side as a native method sees it: a copyable handle whose first
// `resolve` or `reject` settles it; every later call is ignored. When the last handle goes away
// unsettled (a method that forgot to answer, or dropped the promise on an error path), the promise
// is rejected with "promise_abandoned", so every call settles exactly once.
//
// Resolved values are JSON-shaped (objects, arrays, strings, numbers, booleans, null). Reject codes
// are lower snake_case; the message is a sentence for the user; `error` carries the underlying
// error when there is one. Thread-safe: settle it from any thread; the callbacks run on the thread
// that settles.
class Promise {
  public:
    Promise(ResolveCallback resolve, RejectCallback reject);

    void resolve(nlohmann::json value) const;
    void reject(std::string code, std::string message,
                std::optional<app::NativeError> error = std::nullopt) const;
    // Rejects with `code` and the error's description as the message.
    void reject(std::string code, const app::NativeError& error) const;
    bool isSettled() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

inline constexpr const char* kPromiseAbandonedCode = "promise_abandoned";

}  // namespace quillaro::platform
