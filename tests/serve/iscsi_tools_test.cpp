// libiscsi's command-line tools against `kova serve`: iscsi-ls discovers the target and
// lists both units, iscsi-inq identifies each drive.
#include "tests/serve/serve_fixture.h"
#include "tests/support/shell.h"

namespace kova::test {
namespace {

TEST(IscsiTools, ListAndIdentifyBothDrives) {
    if (!have_tool("/usr/bin/iscsi-ls") || !have_tool("/usr/bin/iscsi-inq"))
        GTEST_SKIP() << "libiscsi-bin not installed";
    ServeProcess server({"--image", "demo", "--image2", "demo"});
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string portal = "iscsi://" + server.portal();

    int status = -1;
    std::string out = shell("timeout 60 iscsi-ls " + portal + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("Target:") + kTargetName + " Portal:" + server.portal() + ",1"),
              std::string::npos)
        << out;

    // The first listing of a fresh target shows both units: each session hears of the
    // power-on once, and libiscsi's own TEST UNIT READY round takes it.
    out = shell("timeout 60 iscsi-ls -s " + portal + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Lun:0    Type:MMC"), std::string::npos) << out;
    EXPECT_NE(out.find("Lun:1    Type:MMC"), std::string::npos) << out;

    for (int lun : {0, 1}) {
        out = shell("timeout 60 iscsi-inq " + server.url(lun) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Peripheral Device Type:MMC"), std::string::npos) << out;
        EXPECT_NE(out.find("Vendor:KOVA"), std::string::npos) << out;
        EXPECT_NE(out.find("Product:CD-ROM CDR-2X"), std::string::npos) << out;
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
}  // namespace kova::test
