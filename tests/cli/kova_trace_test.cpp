// --trace: the whole run as Chrome trace-event JSON, with the requests as slices and the
// driver's status polls folded into counted slices.
#include <nlohmann/json.hpp>

#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

class Trace : public KovaTest {};

TEST_F(Trace, WholeRunAsChromeTraceJson) {
    KovaRun r = kova("--trace run.json inquiry");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json trace = nlohmann::json::parse(slurp(path("run.json")));
    ASSERT_TRUE(trace.contains("traceEvents"));

    int request_begins = 0, request_ends = 0, folded_polls = 0, port_events = 0;
    for (const auto& e : trace["traceEvents"]) {
        // Events need not carry a name, so value() supplies an empty one where indexing would
        // require the key. Phases "b" and "e" are the begin and end of an asynchronous slice; they
        // are compared by total, not paired by id.
        if (e.value("name", "") == "SRB") {
            request_begins += e["ph"] == "b";
            request_ends += e["ph"] == "e";
        }
        if (e.contains("args") && e["args"].contains("port")) {
            ++port_events;
            // Counts the slices that stand for several polls, not the polls inside them.
            folded_polls += e["args"].contains("repeats");
        }
    }
    EXPECT_GT(request_begins, 0);
    EXPECT_EQ(request_begins, request_ends) << "every request that began, ended";
    EXPECT_GT(port_events, 1000);
    EXPECT_GT(folded_polls, 0);
}

// Status 4 with empty standard output shows that the trace file is created before the command
// starts, so a bad path costs no run.
TEST_F(Trace, UnwritableTraceFailsBeforeTheRun) {
    KovaRun r = kova("--trace /nonexistent-dir/run.json inquiry");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "") << "the command did not run";
    EXPECT_NE(r.err.find("cannot create '/nonexistent-dir/run.json'"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kova::test
