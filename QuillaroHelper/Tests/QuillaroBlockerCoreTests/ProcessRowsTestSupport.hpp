#pragma once

// Process rows for tests that script the process listing.

#include <cstdint>
#include <vector>

#include "QuillaroBlockerCore/RunningProcess.hpp"

namespace quillaro::helper::processtesting {

// An ordinary user's id, as termination needs one before it signals a process.
inline constexpr std::uint32_t ordinaryUserID = 1000;

// `processes` with every row that names no real user given `ordinaryUserID`, so that scripted
// listings stay short where the owner does not matter.
inline std::vector<RunningProcess> ownedByOrdinaryUser(std::vector<RunningProcess> processes) {
    for (auto& process : processes) {
        if (!process.realUserID) process.realUserID = ordinaryUserID;
    }
    return processes;
}

}  // namespace quillaro::helper::processtesting
