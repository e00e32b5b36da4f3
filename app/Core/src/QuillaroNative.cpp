#include "quillaro/app/QuillaroNative.hpp"

#include "quillaro/app/AccountCredentialsMethods.hpp"
#include "quillaro/app/AppleSignInCoordinator.hpp"

namespace quillaro::app {

QuillaroNative::QuillaroNative(QuillaroNativeServices services)
    : QuillaroNative(std::move(services), registeredQuillaroNativeMethods()) {}

QuillaroNative::QuillaroNative(QuillaroNativeServices services,
                               std::vector<QuillaroNativeMethodDefinition> methods)
    : services_(std::move(services)),
      definitions_(std::move(methods)),
      appleSignIn_(makeAppleSignInCoordinator(services_)) {}

std::vector<platform::NativeMethod> QuillaroNative::methods() {
    std::vector<platform::NativeMethod> exported;
    exported.reserve(definitions_.size());
    for (const auto& definition : definitions_) {
        exported.push_back(platform::NativeMethod{
            definition.record, [this, body = definition.body](const nlohmann::json& arguments,
                                                              platform::Promise promise) {
                static const LooseValue kNoArgument;
                const LooseValue& argument =
                    arguments.is_array() && !arguments.empty() ? arguments.front() : kNoArgument;
                body(*this, argument, std::move(promise));
            }});
    }
    return exported;
}

}  // namespace quillaro::app
