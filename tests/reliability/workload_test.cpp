// Seeded random workloads on one and two drives, with and without injected drive faults. Each
// seed is its own test; KOVA_SEED=<n> adds that seed (KOVA_OPERATIONS=<n> lengthens the runs).
#include "tests/reliability/workload.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova::reliability {
namespace {

// Puts each seed through four suites, one or two drives with faults on or off, and fails on any
// violation or shortfall the run reports. The seed list feeds both parameterised fixtures, whose
// tests hand their seed and suite to run_clean. That builds the options, runs one Workload and
// judges its report. A separate test repeats a run with fixed options and compares the results.
std::vector<std::uint64_t> seeds() {
    std::vector<std::uint64_t> s = {1, 2, 3, 0xC0FFEE};
    if (auto env = seed_from_environment())
        s.push_back(*env);
    return s;
}

// The seed is printed in decimal, so 0xC0FFEE becomes seed_12648430. GoogleTest wants names unique
// within an instantiation, made of letters, digits and underscores.
std::string seed_name(const ::testing::TestParamInfo<std::uint64_t>& info) {
    return "seed_" + std::to_string(info.param);
}

void run_clean(Suite suite, std::uint64_t seed) {
    // The suite's enum value indexes kSuites, so the enum and the table must keep the same order.
    WorkloadOptions o = suite_options(
        suite, seed, operations_from_environment(kSuites[unsigned(suite)].operations));
    WorkloadReport r = Workload(o).run();
    EXPECT_TRUE(r.violations.empty()) << r.explain(o.seed);
    for (const auto& shortfall : shortfalls(suite, o, r))
        ADD_FAILURE() << shortfall << "\n" << r.explain(o.seed, 20);
    if (std::getenv("KOVA_LOG"))
        for (const auto& line : r.log)
            std::printf("%s\n", line.c_str());
    // Failed requests are tallied by cause for the summary line only; violations and shortfalls
    // are what fail the test.
    std::string failures;
    for (const auto& [what, n] : r.failures)
        failures += fmt::format("\n  {:4} x {}", n, what);
    std::printf(
        "seed %llu: %u requests, %u ok, %u failed, %u faults injected, %llu bytes "
        "checked, %u port-driver time-outs, %.1f s virtual%s\n",
        (unsigned long long)o.seed, r.requests, r.succeeded, r.failed, r.faults_injected,
        (unsigned long long)r.bytes_verified, r.timeouts, double(r.virtual_time) / 1e9,
        failures.c_str());
}

class OneDrive : public ::testing::TestWithParam<std::uint64_t> {};
class TwoDrives : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(OneDrive, FaultyWorkloadKeepsEveryPromise) {
    run_clean(Suite::OneDriveFaulty, GetParam());
}

TEST_P(OneDrive, FaultFreeWorkloadSucceedsThroughout) {
    run_clean(Suite::OneDriveFaultFree, GetParam());
}

TEST_P(TwoDrives, FaultyWorkloadKeepsEveryPromise) {
    run_clean(Suite::TwoDrivesFaulty, GetParam());
}

TEST_P(TwoDrives, FaultFreeWorkloadSucceedsThroughout) {
    run_clean(Suite::TwoDrivesFaultFree, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, OneDrive, ::testing::ValuesIn(seeds()), seed_name);
INSTANTIATE_TEST_SUITE_P(Seeds, TwoDrives, ::testing::ValuesIn(seeds()), seed_name);

// One seed, one run: the same seed gives the same outcomes, times and port accesses.
TEST(Determinism, SameSeedSameRun) {
    WorkloadOptions o;
    o.seed = 77;
    o.drives = 2;
    o.operations = 40;
    WorkloadReport a = Workload(o).run(), b = Workload(o).run();
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.log, b.log);
    // A different seed must change the digest; a constant digest would pass the equality check
    // above.
    o.seed = 78;
    EXPECT_NE(Workload(o).run().digest, a.digest);
}

}  // namespace
}  // namespace kova::reliability
