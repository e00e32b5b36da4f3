#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "quillaro/app/QuillaroNative.hpp"

namespace quillaro::app::accounttest {

// How one promise settled.
struct Settlement {
    bool settled = false;
    bool resolved = false;
    nlohmann::json value;
    std::string code;
    std::string message;
    std::optional<NativeError> error;
};

// Calls the exported method `name` of `native` on this thread with `arguments` (a JSON array)
// and gives how its promise settled by the time the method returned.
inline Settlement callMethod(QuillaroNative& native, const std::string& name,
                             nlohmann::json arguments = nlohmann::json::array()) {
    auto outcome = std::make_shared<Settlement>();
    platform::Promise promise(
        [outcome](nlohmann::json value) {
            outcome->settled = true;
            outcome->resolved = true;
            outcome->value = std::move(value);
        },
        [outcome](std::string code, std::string message, std::optional<NativeError> error) {
            outcome->settled = true;
            outcome->code = std::move(code);
            outcome->message = std::move(message);
            outcome->error = std::move(error);
        });
    for (auto& method : native.methods()) {
        if (method.record.exportedName() == name) {
            method.invoke(arguments, promise);
            return *outcome;
        }
    }
    throw std::runtime_error("no method " + name);
}

}  // namespace quillaro::app::accounttest
