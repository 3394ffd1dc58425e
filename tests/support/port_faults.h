// GoogleTest helpers for the port-driver stand-in's faults: a test states that the driver kept
// every promise it makes to the port driver, and on failure sees the faults listed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/machine.h"

namespace kova::fault_checks {

inline ::testing::AssertionResult no_port_faults(const platform::Machine& machine) {
    const auto& faults = machine.faults();
    if (faults.empty())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << faults.size() << " port-driver fault(s):";
    for (const auto& f : faults)
        failure << "\n  at " << f.time << " ns: " << f.what;
    return failure;
}

// True when some fault's text contains `text`.
inline bool has_port_fault(const platform::Machine& machine, const std::string& text) {
    for (const auto& f : machine.faults())
        if (f.what.find(text) != std::string::npos)
            return true;
    return false;
}

// Any test that includes this header fails when a machine it made is destroyed with faults
// the test never looked at.
inline const bool kUnexaminedPortFaultsFailTheTest = [] {
    platform::Machine::set_unexamined_fault_handler([](const std::vector<platform::PortFault>& f) {
        ADD_FAILURE() << "machine destroyed with " << f.size()
                      << " unexamined port-driver fault(s), first: " << f.front().what;
    });
    return true;
}();

}  // namespace kova::fault_checks

#define EXPECT_NO_PORT_FAULTS(machine) EXPECT_TRUE(::kova::fault_checks::no_port_faults(machine))
#define ASSERT_NO_PORT_FAULTS(machine) ASSERT_TRUE(::kova::fault_checks::no_port_faults(machine))
