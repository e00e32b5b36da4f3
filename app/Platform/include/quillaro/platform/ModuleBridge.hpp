#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/NativeModule.hpp"
#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {

// Makes one native module; called once, on the main queue when the module asks for main-queue
// set-up. The program's wiring code registers a factory that captures the module's collaborators.
using ModuleFactory = std::function<std::unique_ptr<NativeModule>()>;

// The module registry: which native modules exist, by name, in registration order.
class ModuleRegistry {
  public:
    void registerModule(std::string name, ModuleFactory factory);
    const std::vector<std::pair<std::string, ModuleFactory>>& modules() const { return modules_; }

  private:
    std::vector<std::pair<std::string, ModuleFactory>> modules_;
};

// The JavaScript framework's bridge. `start` makes every registered module and gives each a serial
// method queue of its own ("<module name>Queue" on the global pool). `call` routes one call to its
// module's queue. Every call settles its promise exactly once: an unknown module or method, an
// argument list that is not an array, and an exception that escapes the method all reject
// ("unknown_module", "unknown_method", "invalid_arguments", "native_exception").
//
// `start` runs on the main thread (where modules that ask for main-queue set-up are made); `call`
// may be made from any thread once `start` returned. Destroy the bridge only after its method
// queues are idle (join the global pool first).
class ModuleBridge {
  public:
    ModuleBridge(const ModuleRegistry& registry, GlobalQueue& global);
    ~ModuleBridge();

    void start();
    void call(std::string_view moduleName, std::string_view methodName, nlohmann::json arguments,
              Promise promise);

    // The exported names of a module in declaration order (empty for an unknown module).
    std::vector<std::string> exportedMethodNames(std::string_view moduleName) const;
    // The module's method queue, or nullptr.
    SerialQueue* methodQueue(std::string_view moduleName) const;
    // The module object, or nullptr.
    NativeModule* module(std::string_view moduleName) const;

  private:
    struct LoadedModule {
        std::unique_ptr<NativeModule> module;
        std::unique_ptr<SerialQueue> queue;
        std::vector<NativeMethod> methods;
    };

    const ModuleRegistry& registry_;
    GlobalQueue& global_;
    std::map<std::string, LoadedModule, std::less<>> loaded_;
};

}  // namespace quillaro::platform
