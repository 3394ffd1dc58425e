// One fuzz input run from a rig's checkpoint, shared by the CDB and iSCSI targets.
#pragma once

#include <exception>
#include <string>

#include "tools/rig.h"

namespace kova::fuzz {

// Restores `start` and runs the input (`run_once` returns what broke, empty if nothing; an
// exception is a problem too). An input that fails runs a second time from the checkpoint and
// must fail the same way, so nothing an earlier input did can outlive a restore unnoticed.
template <class RunOnce>
std::string from_checkpoint(rig::Rig& rig, const rig::Rig::Checkpoint& start, RunOnce run_once) {
    try {
        rig.restore(start);
        std::string problem = run_once();
        if (!problem.empty()) {
            rig.restore(start);
            if (run_once() != problem)
                problem +=
                    " (and not the same when run again from the checkpoint: something outlived "
                    "the restore)";
        }
        return problem;
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
}

}  // namespace kova::fuzz
