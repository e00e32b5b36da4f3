/*
 * Builds native modules from a registry and dispatches calls from script to their methods. start
 * calls each factory, gives every module its own serial queue named after the module, and caches
 * its method list under the module's own name. call looks up the module and method by exported
 * name, then runs the method on that queue. Every failure reaches the caller as a promise
 * rejection with a short code, never as a thrown exception. The lookup helpers return null or an
 * empty list for unknown names.
 */
#include "quillaro/platform/ModuleBridge.hpp"

#include <exception>

namespace quillaro::platform {

void ModuleRegistry::registerModule(std::string name, ModuleFactory factory) {
    modules_.emplace_back(std::move(name), std::move(factory));
}

ModuleBridge::ModuleBridge(const ModuleRegistry& registry, GlobalQueue& global)
    : registry_(registry), global_(global) {}

ModuleBridge::~ModuleBridge() = default;

void ModuleBridge::start() {
    for (const auto& [name, factory] : registry_.modules()) {
        LoadedModule loaded;
        loaded.module = factory();
        // A factory that returns no module is skipped, and no queue is made for it.
        if (!loaded.module) continue;
        std::string moduleName = loaded.module->moduleName();
        loaded.queue = global_.makeSerialQueue(moduleName + "Queue");
        loaded.methods = loaded.module->methods();
        // Keyed by the name the module reports, not the registered name, so a later module with
        // the same moduleName replaces an earlier one.
        loaded_.insert_or_assign(moduleName, std::move(loaded));
    }
}

void ModuleBridge::call(std::string_view moduleName, std::string_view methodName,
                        nlohmann::json arguments, Promise promise) {
    auto found = loaded_.find(moduleName);
    if (found == loaded_.end()) {
        promise.reject("unknown_module",
                       "No native module is named " + std::string(moduleName) + ".");
        return;
    }
    // A missing argument list counts as an empty one.
    if (arguments.is_null()) arguments = nlohmann::json::array();
    if (!arguments.is_array()) {
        promise.reject("invalid_arguments", "The arguments of a native call must be a list.");
        return;
    }
    const NativeMethod* method = nullptr;
    // Methods are matched by exported name, and the first match in the module's list is used.
    for (const auto& candidate : found->second.methods) {
        if (candidate.record.exportedName() == methodName) {
            method = &candidate;
            break;
        }
    }
    if (method == nullptr) {
        promise.reject("unknown_method", std::string(moduleName) + " has no method named " +
                                             std::string(methodName) + ".");
        return;
    }
    // The method runs later on the module's serial queue, so calls to one module run one at a time
    // in the order they were made. The promise is captured by value and all its copies share one
    // settled flag, so a rejection after a resolve is dropped.
    found->second.queue->async([method, arguments = std::move(arguments), promise] {
        try {
            method->invoke(arguments, promise);
        } catch (const std::exception& error) {
            promise.reject("native_exception", error.what());
        } catch (...) {
            promise.reject("native_exception", "The native method failed.");
        }
    });
}

std::vector<std::string> ModuleBridge::exportedMethodNames(std::string_view moduleName) const {
    std::vector<std::string> names;
    auto found = loaded_.find(moduleName);
    if (found == loaded_.end()) return names;
    for (const auto& method : found->second.methods) names.push_back(method.record.exportedName());
    return names;
}

SerialQueue* ModuleBridge::methodQueue(std::string_view moduleName) const {
    auto found = loaded_.find(moduleName);
    // The queue stays owned by the bridge, and the raw pointer is not meant to be kept beyond its
    // life.
    return found == loaded_.end() ? nullptr : found->second.queue.get();
}

NativeModule* ModuleBridge::module(std::string_view moduleName) const {
    auto found = loaded_.find(moduleName);
    return found == loaded_.end() ? nullptr : found->second.module.get();
}

}  // namespace quillaro::platform
