/*
 * Makes one answer to a native call reach script exactly once. All copies of a Promise share one
 * State, whose atomic flag lets only the first resolve or reject call its callback. When the last
 * copy goes away unsettled, the State's destructor rejects with kPromiseAbandonedCode, so a caller
 * is never left without an answer.
 */
#include "quillaro/platform/Promise.hpp"

#include <atomic>
#include <exception>
#include <iostream>

namespace quillaro::platform {

struct Promise::State {
    ResolveCallback resolve;
    RejectCallback reject;
    // Atomic because copies may settle from different threads, such as a module's queue.
    std::atomic<bool> settled{false};

    ~State() {
        // exchange marks the promise settled and reports whether it already was, so an answered
        // promise is not rejected again here.
        if (settled.exchange(true)) return;
        // Exceptions from the reject callback are caught and logged, since they must not escape a
        // destructor.
        try {
            if (reject) {
                reject(kPromiseAbandonedCode, "The native method ended without an answer.",
                       std::nullopt);
            }
        } catch (const std::exception& error) {
            std::cerr << "Rejecting an abandoned promise failed: " << error.what() << '\n';
        } catch (...) {
            std::cerr << "Rejecting an abandoned promise failed.\n";
        }
    }
};

Promise::Promise(ResolveCallback resolve, RejectCallback reject)
    : state_(std::make_shared<State>()) {
    state_->resolve = std::move(resolve);
    state_->reject = std::move(reject);
}

void Promise::resolve(nlohmann::json value) const {
    if (state_->settled.exchange(true)) return;
    if (state_->resolve) state_->resolve(std::move(value));
}

void Promise::reject(std::string code, std::string message,
                     std::optional<app::NativeError> error) const {
    if (state_->settled.exchange(true)) return;
    if (state_->reject) state_->reject(std::move(code), std::move(message), std::move(error));
}

void Promise::reject(std::string code, const app::NativeError& error) const {
    // The error's description also serves as the message.
    reject(std::move(code), error.description, error);
}

bool Promise::isSettled() const { return state_->settled; }

}  // namespace quillaro::platform
