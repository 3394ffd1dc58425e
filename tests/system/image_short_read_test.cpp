// An image file that shrinks while its disc is in the drive: a block the file no longer holds
// is a read error of the drive, so the driver's read retry runs and the read fails; nothing
// is served as good data, and the blocks the file still holds read as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "devices/image_disc.h"
#include "devices/iso9660_writer.h"
#include "tests/support/kova_system.h"
#include "tests/support/scratch_dir.h"

namespace kova::test {
namespace {

constexpr std::uint32_t kBlocks = 1000, kKept = 600;

TEST(ShrinkingImage, BlockTheFileNoLongerHoldsFailsTheReadAfterItsRetries) {
    const ScratchDir dir;
    const std::string path = dir.path("disc.iso");
    const std::vector<std::uint8_t> image =
        devices::Iso9660Writer("SHRINKS").add_file("A.TXT", "served, then cut").build(kBlocks);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    devices::DiscPtr disc = devices::load_iso_image(path);

    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    const auto blocks = [&](std::uint32_t lba, std::uint32_t n) {
        return std::vector<std::uint8_t>(image.begin() + std::ptrdiff_t(lba) * 2048,
                                         image.begin() + std::ptrdiff_t(lba + n) * 2048);
    };
    platform::ScsiResult before = r.execute(read10(100, 4), 4 * 2048);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before.data, blocks(100, 4));

    ASSERT_EQ(truncate(path.c_str(), off_t(kKept) * 2048), 0);
    r.clear_drive_commands();
    platform::ScsiResult cut = r.execute(read10(kKept - 4, 8), 8 * 2048);
    EXPECT_EQ(cut.status(), SRB_STATUS_ERROR);
    EXPECT_EQ(cut.sense_key(), 0x0B);
    EXPECT_EQ(cut.asc(), 0x11) << "unrecovered read error";
    std::size_t reads = 0;
    for (std::uint8_t op : r.drive_commands(0))
        reads += op == 0x32;
    EXPECT_EQ(reads, 5u) << "the first send and four retries";

    platform::ScsiResult kept = r.execute(read10(kKept - 8, 8), 8 * 2048);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.data, blocks(kKept - 8, 8));
    EXPECT_FALSE(r.execute(read10(kKept, 1), 2048).ok());
}

}  // namespace
}  // namespace kova::test
