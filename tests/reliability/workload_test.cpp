// Seeded random workloads on one and two drives, with and without injected drive faults. Each
// seed is its own test; KOVA_SEED=<n> adds that seed (KOVA_OPERATIONS=<n> lengthens the runs).
#include "tests/reliability/workload.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova::reliability {
namespace {

std::vector<std::uint64_t> seeds() {
    std::vector<std::uint64_t> s = {1, 2, 3, 0xC0FFEE};
    if (auto env = seed_from_environment())
        s.push_back(*env);
    return s;
}

std::string seed_name(const ::testing::TestParamInfo<std::uint64_t>& info) {
    return "seed_" + std::to_string(info.param);
}

void expect_clean(const WorkloadOptions& o, const WorkloadReport& r) {
    EXPECT_TRUE(r.violations.empty()) << r.explain(o.seed);
    // A run that failed nearly everything would satisfy every per-request check.
    EXPECT_GT(r.succeeded, r.failed) << r.explain(o.seed, 20);
    EXPECT_GT(r.reads_ok, r.requests / 8) << r.explain(o.seed, 20);
    if (std::getenv("KOVA_LOG"))
        for (const auto& line : r.log)
            std::printf("%s\n", line.c_str());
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
    WorkloadOptions o;
    o.seed = GetParam();
    o.operations = operations_from_environment(250);
    WorkloadReport r = Workload(o).run();
    expect_clean(o, r);
    EXPECT_GT(r.faults_injected, o.operations / 10);
}

TEST_P(OneDrive, FaultFreeWorkloadSucceedsThroughout) {
    WorkloadOptions o;
    o.seed = GetParam();
    o.operations = operations_from_environment(120);
    o.fault_one_in = 0;
    WorkloadReport r = Workload(o).run();
    expect_clean(o, r);
    // A drive without faults never leaves the port driver waiting for a time-out.
    EXPECT_EQ(r.timeouts, 0u) << r.explain(o.seed, 20);
}

TEST_P(TwoDrives, FaultyWorkloadKeepsEveryPromise) {
    WorkloadOptions o;
    o.seed = GetParam();
    o.drives = 2;
    o.operations = operations_from_environment(150);
    WorkloadReport r = Workload(o).run();
    expect_clean(o, r);
}

TEST_P(TwoDrives, FaultFreeWorkloadSucceedsThroughout) {
    WorkloadOptions o;
    o.seed = GetParam();
    o.drives = 2;
    o.operations = operations_from_environment(80);
    o.fault_one_in = 0;
    WorkloadReport r = Workload(o).run();
    expect_clean(o, r);
    EXPECT_EQ(r.timeouts, 0u) << r.explain(o.seed, 20);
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
    o.seed = 78;
    EXPECT_NE(Workload(o).run().digest, a.digest);
}

}  // namespace
}  // namespace kova::reliability
