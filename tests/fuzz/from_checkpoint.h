// One fuzz input run from a rig's checkpoint, shared by the CDB and iSCSI targets.
#pragma once

#include <exception>
#include <string>

#include "tools/rig.h"

namespace kova::fuzz {

// Runs the input on a rig standing at `start` (`run_once` returns what broke, empty if nothing;
// an exception is a problem too) and puts the rig back at `start`. An input that fails runs a
// second time from the checkpoint and must fail the same way, so nothing an earlier input did
// can outlive a restore unnoticed.
//
// The restore comes after the input, not before it: whatever the input allocated is then freed
// within it, so libFuzzer, which counts allocations and frees around each input, sees them
// balance and does not run every input that leaves more machine state than the one before it a
// second time looking for a leak. The rig stands at `start` from the checkpoint onwards.
template <class RunOnce>
std::string from_checkpoint(rig::Rig& rig, const rig::Rig::Checkpoint& start, RunOnce run_once) {
    auto once = [&]() -> std::string {
        std::string problem;
        try {
            problem = run_once();
        } catch (const std::exception& e) {
            problem = std::string("exception: ") + e.what();
        }
        rig.restore(start);
        return problem;
    };
    std::string problem = once();
    if (!problem.empty() && once() != problem)
        problem +=
            " (and not the same when run again from the checkpoint: something outlived the "
            "restore)";
    return problem;
}

}  // namespace kova::fuzz
