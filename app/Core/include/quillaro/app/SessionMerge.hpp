#pragma once

#include <string>
#include <vector>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// Merge key lists of a session's targets.
inline const std::vector<std::string>& applicationMergeKeys() {
    static const std::vector<std::string> keys = {"bundleIdentifier", "id"};
    return keys;
}
inline const std::vector<std::string>& websiteMergeKeys() {
    static const std::vector<std::string> keys = {"id", "domain"};
    return keys;
}

// The elements of `first` then `second` (each array, anything else counts as empty), in walk
// order, each kept unchanged when its identity has not been seen yet. An element's identity is
// the value of the first key of `keys` that holds a non-empty string; elements that are not
// dictionaries or have no identity are dropped. One set of seen identities serves every key, so
// an identity found under "id" also matches the same text under "bundleIdentifier". Pure.
LooseValue mergeUniqueByKeys(const LooseValue& first, const LooseValue& second,
                             const std::vector<std::string>& keys);

}  // namespace quillaro::app
