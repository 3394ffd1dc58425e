// The script files under tests/scripts run on one machine each and check themselves with
// `expect`; here they run with --json and the records are checked as a consumer reads them.
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

using nlohmann::json;

class Scripts : public KovaTest {
  protected:
    std::vector<json> records(const std::string& script) {
        KovaRun r = kova("--json script " KOVA_SOURCE_DIR "/tests/scripts/" + script);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> v;
        for (const std::string& line : lines_of(r.out))
            v.push_back(json::parse(line));
        return v;
    }
    static int sense_key(const json& record) {
        if (record["sense"].is_null())
            return -1;
        return std::stoi(record["sense"].get<std::string>().substr(6, 2), nullptr, 16);
    }
};

TEST_F(Scripts, RecordsCarryTheDocumentedFieldsInOrder) {
    const std::vector<json> v = records("medium_change.kova");
    ASSERT_FALSE(v.empty());
    // Ids in order, virtual times never going back; the field order is checked on the raw line.
    double last = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i]["id"], i + 1);
        EXPECT_GE(v[i]["t_ms"].get<double>(), last);
        last = v[i]["t_ms"].get<double>();
    }
    KovaRun r = kova("--json script " KOVA_SOURCE_DIR "/tests/scripts/medium_change.kova");
    const std::string first = lines_of(r.out).at(0);
    EXPECT_EQ(
        first.rfind(
            "{\"id\":1,\"target\":0,\"cdb\":\"00 00 00 00 00 "
            "00\",\"srb_status\":132,\"scsi_status\":2,"
            "\"sense\":\"70 00 06 00 00 00 00 0a 00 00 00 00 29 00 00 00 00 00\",\"data\":\"\","
            "\"transferred\":0,\"t_ms\":",
            0),
        0u)
        << first;
}

TEST_F(Scripts, MediumChangeIsReportedOnce) {
    const std::vector<json> v = records("medium_change.kova");
    int attentions = 0;
    for (const json& r : v)
        attentions += sense_key(r) == 6;
    EXPECT_EQ(attentions, 2) << "one for the disc at power-on, one for the disc put in later";
}

// The drive loads a disc put in by itself: the requests show NOT READY while the tray closes,
// one unit attention, NOT READY while the drive spins the disc up, then GOOD (the TEST UNIT
// READY that finds the disc spinning waits for the lead-in); the trace shows the drive's 0x80, 0x24
// and 0x62 in that order, and no command from the host that spins the disc up or reads its lead-in
// in between (the driver only asks for the mechanical status while it waits).
TEST_F(Scripts, DiscLoadsByItselfUnderTestUnitReady) {
    KovaRun r =
        kova("--trace run.json --json script " KOVA_SOURCE_DIR "/tests/scripts/loading.kova");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<json> v;
    for (const std::string& line : lines_of(r.out))
        v.push_back(json::parse(line));
    ASSERT_GT(v.size(), 4u);
    // After the insert (request 4 on): NOT READY, one unit attention, NOT READY, GOOD.
    std::string pattern;
    for (std::size_t i = 3; i < v.size(); ++i) {
        EXPECT_EQ(v[i]["cdb"], "00 00 00 00 00 00");
        const int key = sense_key(v[i]);
        pattern += key == -1 ? 'G' : key == 6 ? 'U' : key == 2 ? 'N' : '?';
    }
    EXPECT_TRUE(std::regex_match(pattern, std::regex("N+UN+G+"))) << pattern;

    const json trace = json::parse(slurp(path("run.json")));
    double inserted_at = v[3]["t_ms"].get<double>() * 1000;  // µs, as the trace counts
    std::vector<std::pair<std::string, double>> attentions;
    for (const json& e : trace["traceEvents"])
        if (e["tid"] == 5 && e["ph"] == "i" && e["ts"].get<double>() >= inserted_at)
            attentions.push_back({e["name"], e["ts"]});
    ASSERT_EQ(attentions.size(), 3u);
    EXPECT_EQ(attentions[0].first, "cdrom@0x340 attention 0x80");
    EXPECT_EQ(attentions[1].first, "cdrom@0x340 attention 0x24");
    EXPECT_EQ(attentions[2].first, "cdrom@0x340 attention 0x62");
    int mech_requests = 0;
    for (const json& e : trace["traceEvents"]) {
        const double ts = e.value("ts", 0.0);
        if (ts < attentions[0].second || ts > attentions[2].second)
            continue;
        if (e.value("name", "") == "SRB" && e["ph"] == "b") {
            EXPECT_EQ(e["args"]["opcode"], 0x00) << "only TEST UNIT READY was sent";
        }
        if (e.contains("args") && e["args"].value("port", 0) == 0x340 &&
            e["args"].value("write", false)) {
            EXPECT_EQ(e["args"]["value"], 0x03) << "a drive command other than mechanical status";
            ++mech_requests;
        }
    }
    EXPECT_GT(mech_requests, 0) << "a TEST UNIT READY waited for the lead-in";
}

TEST_F(Scripts, AbortOfAnOutstandingRead) {
    const std::vector<json> v = records("abort_read.kova");
    ASSERT_GE(v.size(), 4u);
    EXPECT_EQ(v[2]["id"], 3);
    EXPECT_EQ(v[2]["cdb"], "28 00 00 00 00 00 00 00 64 00");
    EXPECT_EQ(v[2]["srb_status"].get<int>() & 0x3F, 0x02);  // SRB_STATUS_ABORTED
    EXPECT_LT(v[2]["transferred"].get<int>(), 100 * 2048);
    EXPECT_EQ(v[3]["function"], "ABORT COMMAND");
    EXPECT_EQ(v[3]["srb_status"], 1);
    EXPECT_EQ(v.back()["srb_status"], 1) << "the unit serves reads again";
}

TEST_F(Scripts, EjectWhileLocked) {
    const std::vector<json> v = records("eject_locked.kova");
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[2]["cdb"], "1b 00 00 00 02 00");
    EXPECT_EQ(sense_key(v[2]), 5);  // medium removal prevented
    EXPECT_EQ(v[3]["srb_status"], 1) << "the button was ignored: the disc is still there";
    EXPECT_EQ(v[5]["srb_status"], 1);
    EXPECT_EQ(sense_key(v[6]), 2);
}

TEST_F(Scripts, StateCarriesAcrossStepsFromStdin) {
    // Two drives; a block size set in one step holds for the read in the next.
    write("s.kova",
          "target 1\n"
          "cdb 00 00 00 00 00 00\n"
          "cdb 15 10 00 00 0c 00 out=000000080000000000000930\n"
          "expect ok\n"
          "cdb 28 00 00 00 00 10 00 00 01 00 in=2352\n"
          "expect ok\n"
          "expect data 00 ff ff ff ff ff ff ff ff ff ff 00 00 02 16 01\n"
          "target 0\n"
          "cdb 28 00 00 00 00 10 00 00 01 00 in=2048\n"
          "expect sense 6/29/00\n");
    KovaRun r = kova("--image2 demo --json script - < s.kova");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(json::parse(lines[2])["target"], 1);
    EXPECT_EQ(json::parse(lines[2])["transferred"], 2352);
}

}  // namespace
}  // namespace kova::test
