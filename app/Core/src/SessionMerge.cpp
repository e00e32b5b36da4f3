/*
 * Concatenates two lists of dictionaries, first then second, keeping only the first element seen
 * for each identity. Non-array lists and non-dictionary elements are skipped.
 */
#include "quillaro/app/SessionMerge.hpp"

#include <set>

namespace quillaro::app {

LooseValue mergeUniqueByKeys(const LooseValue& first, const LooseValue& second,
                             const std::vector<std::string>& keys) {
    LooseValue merged = LooseValue::array();
    std::set<std::string> seen;
    for (const LooseValue* list : {&first, &second}) {
        if (!isArray(*list)) continue;
        for (const auto& element : *list) {
            if (!isDictionary(element)) continue;
            std::string identity;
            // Identity is the first non-empty string among keys, tried in order. Values from
            // different keys share one namespace, so with keys {id, domain}, {id:"a"} and a later
            // {domain:"a"} collide and only the first is kept.
            for (const auto& key : keys) {
                identity = stringOrDefault(valueForKey(element, key), "");
                if (!identity.empty()) break;
            }
            if (identity.empty()) continue;
            if (seen.insert(identity).second) merged.push_back(element);
        }
    }
    return merged;
}

}  // namespace quillaro::app
