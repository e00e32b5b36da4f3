/*
 * Gathers method definitions from registrar objects into one mutex-guarded list and returns sorted
 * copies of it. The registrars include namespace-scope objects in the method files, which run
 * during static initialization.
 */
#include "quillaro/app/QuillaroNativeMethods.hpp"

#include <algorithm>
#include <mutex>

namespace quillaro::app {
namespace {

struct MethodList {
    std::mutex mutex;
    std::vector<QuillaroNativeMethodDefinition> methods;
};

MethodList& methodList() {
    // A function-local static is built on first use, so registrars running during the static
    // initialization of other files never find it unconstructed.
    static MethodList list;
    return list;
}

}  // namespace

QuillaroNativeMethodRegistrar::QuillaroNativeMethodRegistrar(
    QuillaroNativeMethodDefinition definition) {
    auto& list = methodList();
    std::lock_guard lock(list.mutex);
    list.methods.push_back(std::move(definition));
}

std::vector<QuillaroNativeMethodDefinition> registeredQuillaroNativeMethods() {
    auto& list = methodList();
    std::lock_guard lock(list.mutex);
    auto methods = list.methods;
    // The sort is stable, so definitions with the same order keep their registration order. Across
    // files, that order follows static initialization order.
    std::stable_sort(methods.begin(), methods.end(),
                     [](const auto& left, const auto& right) { return left.order < right.order; });
    return methods;
}

}  // namespace quillaro::app
