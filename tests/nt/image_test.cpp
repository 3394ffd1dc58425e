// kova.sys as NT's loader sees it: an i386 native-subsystem image, relocatable, checksummed,
// importing nothing but the SCSIPORT.SYS services, with DriverEntry as its entry point.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "nt/pe_image.h"

namespace {

std::vector<std::uint8_t> read_image() {
    std::ifstream in(KOVA_SYS_PATH, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << KOVA_SYS_PATH;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> declared_exports() {
    std::ifstream def(KOVA_SOURCE_DIR "/nt/scsiport.def");
    std::set<std::string> names;
    std::string line;
    bool in_exports = false;
    while (std::getline(def, line)) {
        if (line.rfind("EXPORTS", 0) == 0) {
            in_exports = true;
            continue;
        }
        if (!in_exports || line.empty() || line[0] == ';')
            continue;
        names.insert(line.substr(0, line.find('@')));
    }
    return names;
}

TEST(NtImage, IsANativeI386DriverImage) {
    auto file = read_image();
    auto pe = kova::nt::parse_pe(file);
    EXPECT_EQ(pe.machine, 0x14C);               // i386
    EXPECT_EQ(pe.subsystem, 1);                 // native
    EXPECT_TRUE(pe.characteristics & 0x0002);   // executable image
    EXPECT_FALSE(pe.characteristics & 0x0001);  // relocations kept
    EXPECT_NE(pe.reloc_rva, 0u);
    EXPECT_NE(pe.entry_point, 0u);
    EXPECT_LE(pe.subsystem_major * 100 + pe.subsystem_minor, 310);  // loads on NT 3.51 and 4.0
}

TEST(NtImage, ChecksumMatchesTheFile) {
    auto file = read_image();
    auto pe = kova::nt::parse_pe(file);
    EXPECT_NE(pe.checksum, 0u);
    EXPECT_EQ(pe.checksum, kova::nt::pe_checksum(file, pe.checksum_offset));
    // Any change to the file must change the sum.
    file[file.size() / 2] ^= 0x01;
    EXPECT_NE(pe.checksum, kova::nt::pe_checksum(file, pe.checksum_offset));
}

TEST(NtImage, ImportsOnlyScsiPortServices) {
    auto pe = kova::nt::parse_pe(read_image());
    ASSERT_EQ(pe.imports.size(), 1u);
    EXPECT_EQ(pe.imports[0].dll, "SCSIPORT.SYS");
    auto allowed = declared_exports();
    EXPECT_FALSE(pe.imports[0].names.empty());
    for (const auto& name : pe.imports[0].names)
        EXPECT_TRUE(allowed.count(name)) << name;
    // Undecorated names, as SCSIPORT.SYS exports them.
    for (const auto& name : pe.imports[0].names)
        EXPECT_EQ(name.find('@'), std::string::npos);
}

TEST(NtImage, NoSectionIsBothWritableAndExecutable) {
    auto pe = kova::nt::parse_pe(read_image());
    for (const auto& s : pe.sections) {
        bool exec = s.characteristics & 0x20000000u, write = s.characteristics & 0x80000000u;
        EXPECT_FALSE(exec && write) << s.name;
    }
}

}  // namespace
