// The NT image loader on its own: how it maps kova.sys (bytes, relocations, import slots,
// page protections) and how it refuses images it must not run, without ever reading outside
// the file or the mapping.
#include "nt/loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nt/pe_image.h"

namespace kova::nt {
namespace {

// Reads the image under test as raw bytes. A file that cannot be opened is recorded as a failure
// and yields an empty vector, since a gtest ASSERT cannot be used in a function that returns a
// value.
std::vector<std::uint8_t> kova_sys() {
    std::ifstream in(KOVA_SYS_PATH, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << KOVA_SYS_PATH;
    return {std::istreambuf_iterator<char>(in), {}};
}

// The offset is in the file, not in the mapped image; RVAs have to go through rva_to_offset first.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return rd32(b, at);
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    // Low byte first, as PE fields are stored: 0x8664 becomes 64 86. at() throws on an offset
    // outside the file, so a wrong layout shows up instead of corrupting memory.
    b.at(at) = std::uint8_t(v);
    b.at(at + 1) = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, std::uint16_t(v));
    put16(b, at + 2, std::uint16_t(v >> 16));
}
// Rewrites the header checksum for damaged bytes, so the loader gets past its checksum test
// to the damage itself (when the header is still where it was).
void fix_checksum(std::vector<std::uint8_t>& b) {
    // The offset of the PE header is the four bytes at 0x3C, so a shorter file has nothing to
    // follow.
    if (b.size() < 0x40)
        return;
    // 4 bytes of signature and 20 of file header lead to the optional header, whose CheckSum field
    // is 64 bytes in. With a PE header at 0x80 the field is at 0xD8.
    const std::size_t at = std::size_t(get32(b, 0x3C)) + 24 + 64;
    if (at + 4 <= b.size())
        put32(b, at, pe_checksum(b, std::uint32_t(at)));
}

// Where things are in the file, found with the independent reader in nt/pe_image.h.
struct Layout {
    // All of these are offsets in the file, ready for put16 and put32. They hold for the undamaged
    // bytes they were computed from, so take the layout before changing anything.
    std::size_t file_header, optional_header, section_table;
    std::size_t import_descriptor;  // file offset of the first descriptor
    std::size_t dll_name, first_lookup, first_name;
    std::size_t first_reloc_block;
    PeInfo pe;
};

Layout layout_of(const std::vector<std::uint8_t>& b) {
    Layout l;
    // Nothing here checks the offsets, so the input has to be an intact image with imports and
    // relocations.
    l.pe = parse_pe(b);
    l.file_header = get32(b, 0x3C) + 4;
    l.optional_header = l.file_header + 20;
    // The section table starts where the optional header ends, and that header's size is the
    // 16-bit field at +16 of the file header.
    l.section_table = l.optional_header + rd16(b, l.file_header + 16);
    // In PE32 the data directories start 96 bytes into the optional header, 8 bytes each; the
    // import directory is the second.
    const std::uint32_t import_rva = get32(b, l.optional_header + 96 + 8);
    l.import_descriptor = rva_to_offset(l.pe, import_rva);
    // Within a descriptor, +12 holds the RVA of the DLL name and +0 the RVA of the lookup table,
    // whose first entry in turn points to a name record.
    l.dll_name = rva_to_offset(l.pe, get32(b, l.import_descriptor + 12));
    l.first_lookup = rva_to_offset(l.pe, get32(b, l.import_descriptor));
    // A name record begins with a 2-byte hint; the text follows it.
    l.first_name = rva_to_offset(l.pe, get32(b, l.first_lookup)) + 2;
    l.first_reloc_block = rva_to_offset(l.pe, l.pe.reloc_rva);
    return l;
}

// Every (rva, kind) the loader must have changed: relocation sites and import slots.
std::set<std::uint32_t> relocation_sites(const std::vector<std::uint8_t>& b, const PeInfo& pe) {
    std::set<std::uint32_t> sites;
    std::size_t pos = rva_to_offset(pe, pe.reloc_rva);
    const std::size_t end = pos + pe.reloc_size;
    while (pos + 8 <= end) {
        const std::uint32_t page = get32(b, pos), size = get32(b, pos + 4);
        // A size below the 8-byte block header could not move pos past the block, and zero would
        // loop forever.
        if (size < 8)
            break;
        for (std::size_t e = pos + 8; e < pos + size; e += 2) {
            const std::uint16_t entry = rd16(b, e);
            // The top four bits are the type, the rest the offset in the page. In a block for page
            // 0x1000, 0x3010 is type 3, a 32-bit fixup at 0x1010. Other types, such as the type 0
            // padding, are not sites.
            if (entry >> 12 == 3)
                sites.insert(page + (entry & 0xFFF));
        }
        pos += size;
    }
    return sites;
}

// ---- Mapping kova.sys --------------------------------------------------------------------

TEST(NtLoader, MapsEverySectionRelocatedWithItsImportsBound) {
    const auto file = kova_sys();
    const PeInfo pe = parse_pe(file);
    LoadedImage image = LoadedImage::load_file(KOVA_SYS_PATH);
    ASSERT_TRUE(image.loaded());
    EXPECT_EQ(image.preferred_base(), pe.image_base);
    EXPECT_NE(image.base(), pe.image_base);  // so the relocations really ran
    EXPECT_EQ(image.base() % 4096, 0u);
    EXPECT_GE(image.size(), pe.size_of_image);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image.entry()), image.base() + pe.entry_point);

    const std::set<std::uint32_t> sites = relocation_sites(file, pe);
    // With no sites the relocation checks below would pass without testing anything.
    ASSERT_FALSE(sites.empty());
    EXPECT_EQ(image.relocations_applied(), sites.size());

    // Import slots: the address table of the one import descriptor.
    ASSERT_EQ(pe.imports.size(), 1u);
    const Layout l = layout_of(file);
    // Field +16 of the descriptor is the RVA of the address table, the slots the loader
    // overwrites.
    const std::uint32_t iat = get32(file, l.import_descriptor + 16);
    const auto* mem = reinterpret_cast<const std::uint8_t*>(image.base());
    // Fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(image.imports().size(), pe.imports[0].names.size());
    for (std::size_t i = 0; i < pe.imports[0].names.size(); ++i) {
        const std::string& name = pe.imports[0].names[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(image.imports()[i].name, name);
        // Zero would make the slot comparison below pass for a slot that was left empty.
        ASSERT_NE(scsiport_service(name), 0u);
        std::uint32_t slot;
        std::memcpy(&slot, mem + iat + 4 * i, 4);
        EXPECT_EQ(slot, scsiport_service(name));
    }

    // Every other byte is the file's; every relocation site is the file's value moved by the
    // distance between where the image was linked and where it is.
    const std::uint32_t delta = std::uint32_t(image.base()) - pe.image_base;
    for (const PeSection& s : pe.sections) {
        SCOPED_TRACE(s.name);
        // A section may have more bytes in the file than in memory or fewer. Raw 0x200 with
        // virtual 0x1A4 compares 0x1A4 bytes; raw 0x200 with virtual 0x1000 compares 0x200 and
        // leaves 0xE00 for the zero check. A virtual size of 0 counts as the raw size.
        const std::uint32_t copied =
            std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
        // Mismatches are counted so that a bad section gives one failure, not thousands.
        std::size_t wrong = 0;
        // The step is chosen in the body: 4 bytes over a relocation site, otherwise 1.
        for (std::uint32_t o = 0; o < copied;) {
            const std::uint32_t rva = s.virtual_address + o;
            // The extra slot is the terminator of the address table. These bytes are left out of
            // the comparison with the file.
            const bool slot = rva >= iat && rva < iat + 4 * (pe.imports[0].names.size() + 1);
            if (sites.count(rva)) {
                std::uint32_t was, now;
                std::memcpy(&was, &file[s.raw_offset + o], 4);
                std::memcpy(&now, mem + rva, 4);
                // Unsigned arithmetic wraps, so a load address below the linked one works too.
                // Linked at 0x00010000 and loaded at 0x00400000, delta is 0x003F0000 and a stored
                // 0x00010420 must read 0x00400420.
                wrong += now != was + delta;
                o += 4;
                continue;
            }
            if (!slot)
                wrong += mem[rva] != file[s.raw_offset + o];
            ++o;
        }
        EXPECT_EQ(wrong, 0u);
        for (std::uint32_t o = copied; o < s.virtual_size; ++o)
            ASSERT_EQ(mem[s.virtual_address + o], 0) << "uninitialised tail at +" << o;
    }
}

// What /proc/self/maps says of the page holding `address`: "r-xp", "rw-p", ...
std::string protection_at(std::uintptr_t address) {
    // Opened anew on each call, so the answer reflects mappings made or removed since the last
    // one.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        // Four permission characters and the terminator, matching the %4s below.
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3)
            continue;
        // The end address in a maps line is exclusive.
        if (address >= start && address < end)
            return perms;
    }
    return "unmapped";
}

TEST(NtLoader, SectionsGetTheirProtections) {
    const PeInfo pe = parse_pe(kova_sys());
    LoadedImage image = LoadedImage::load_file(KOVA_SYS_PATH);
    EXPECT_EQ(protection_at(image.base()), "r--p");  // headers
    for (const PeSection& s : pe.sections) {
        SCOPED_TRACE(s.name);
        // The execute and write bits of the section flags: 0x60000020 gives "r-xp", 0xC0000040
        // gives "rw-p". The closing p means a private mapping.
        const bool exec = s.characteristics & 0x20000000u, write = s.characteristics & 0x80000000u;
        const std::string want = std::string("r") + (write ? "w" : "-") + (exec ? "x" : "-") + "p";
        EXPECT_EQ(protection_at(image.base() + s.virtual_address), want);
    }
    EXPECT_EQ(protection_at(image.base() + pe.entry_point), "r-xp");
    // Kept in a local because the address is looked up again after unload().
    const std::uintptr_t base = image.base();
    image.unload();
    EXPECT_FALSE(image.loaded());
    EXPECT_EQ(protection_at(base), "unmapped");
    EXPECT_THROW(image.entry(), std::logic_error);
}

// An image without relocations can still run where it was linked to, when that is free.
TEST(NtLoader, StrippedImageLoadsAtItsPreferredBase) {
    auto bytes = kova_sys();
    const Layout l = layout_of(bytes);
    // Bit 0 of the file header's Characteristics says the relocations were stripped. The table
    // itself stays in the file, so a count of 0 below shows that the flag is obeyed.
    put16(bytes, l.file_header + 18, std::uint16_t(rd16(bytes, l.file_header + 18) | 1));
    fix_checksum(bytes);
    try {
        LoadedImage image = LoadedImage::load_bytes(bytes, "stripped.sys");
        EXPECT_EQ(image.base(), l.pe.image_base);
        EXPECT_EQ(image.relocations_applied(), 0u);
        EXPECT_EQ(protection_at(image.base() + l.pe.entry_point), "r-xp");
    } catch (const ImageError& e) {
        GTEST_SKIP() << "the preferred base is taken in this process: " << e.what();
    }
}

// ---- Refusals ----------------------------------------------------------------------------

struct Damage {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture; all they need comes
    // from the bytes and the layout.
    void (*apply)(std::vector<std::uint8_t>&, const Layout&);
    const char* message;  // part of the error text
    // Set for damage that the checksum test itself has to catch; otherwise the checksum is
    // rewritten after the damage.
    bool keep_checksum = false;
};

// The message fragment ties each row to one particular check, so a refusal for another reason
// fails the test. A new row must therefore leave everything checked earlier intact.
const Damage kDamages[] = {
    {"empty", [](auto& b, auto&) { b.clear(); }, "truncated"},
    {"headers only", [](auto& b, auto&) { b.resize(0x400); }, "truncated"},
    {"cut in the middle of .text", [](auto& b, auto&) { b.resize(b.size() / 2); }, "truncated"},
    {"no MZ", [](auto& b, auto&) { b[0] = 'X'; }, "no MZ signature"},
    {"PE header offset past the end", [](auto& b, auto&) { put32(b, 0x3C, 0x7FFFFFF0); },
     "truncated"},
    {"no PE signature", [](auto& b, auto& l) { b[l.file_header - 4] = 'Q'; }, "no PE signature"},
    {"x86-64 machine", [](auto& b, auto& l) { put16(b, l.file_header, 0x8664); }, "not i386"},
    {"PE32+", [](auto& b, auto& l) { put16(b, l.optional_header, 0x20B); }, "not PE32"},
    {"windows subsystem", [](auto& b, auto& l) { put16(b, l.optional_header + 68, 2); },
     "not native"},
    {"not executable", [](auto& b, auto& l) { put16(b, l.file_header + 18, 0x0100); },
     "not marked as an executable"},
    {"damaged body", [](auto& b, auto&) { b[b.size() / 3] ^= 0x40; }, "checksum", true},
    {"absurd SizeOfImage", [](auto& b, auto& l) { put32(b, l.optional_header + 56, 0xFFFFF000); },
     "SizeOfImage"},
    {"no sections", [](auto& b, auto& l) { put16(b, l.file_header + 2, 0); }, "no sections"},
    {"section table past the end", [](auto& b, auto& l) { put16(b, l.file_header + 16, 0xFFF0); },
     "truncated"},
    {"section data past the end",
     [](auto& b, auto& l) { put32(b, l.section_table + 20, 0x00F00000); }, "truncated"},
    {"section past SizeOfImage",
     [](auto& b, auto& l) { put32(b, l.section_table + 8, 0x00800000); }, "past SizeOfImage"},
    {"overlapping sections",
     [](auto& b, auto& l) {
         // Section headers are 40 bytes and VirtualAddress is at +12, so this moves the second
         // section onto the start of the first.
         put32(b, l.section_table + 40 + 12, l.pe.sections[0].virtual_address);
     },
     "overlaps"},
    {"entry point in data",
     [](auto& b, auto& l) { put32(b, l.optional_header + 16, l.pe.sections[1].virtual_address); },
     "entry point"},
    {"import from another module",
     [](auto& b, auto& l) { std::memcpy(&b[l.dll_name], "NTOSKRNL.EXE", 12); },
     "imports from NTOSKRNL.EXE; a SCSI miniport may import only from SCSIPORT.SYS"},
    {"unknown import name",
     [](auto& b, auto& l) { std::memcpy(&b[l.first_name], "ScsiPortLogError", 17); },
     "imports ScsiPortLogError from SCSIPORT.SYS, which the port driver does not provide"},
    {"import by ordinal", [](auto& b, auto& l) { put32(b, l.first_lookup, 0x80000007u); },
     "ordinal 7"},
    {"import name outside the image",
     [](auto& b, auto& l) { put32(b, l.import_descriptor + 12, 0x7FFFFF00); }, "outside the image"},
    {"unterminated import directory",
     [](auto& b, auto& l) { put32(b, l.optional_header + 96 + 8, l.pe.size_of_image - 8); },
     "outside the image"},
    {"64-bit relocation",
     [](auto& b, auto& l) {
         // The first entry follows the 8-byte block header. Its page offset is kept and only the
         // type changes: 0x3010 becomes 0xA010.
         put16(b, l.first_reloc_block + 8,
               std::uint16_t((10 << 12) | (rd16(b, l.first_reloc_block + 8) & 0xFFF)));
     },
     "base relocation type 10"},
    {"relocation block of a bad size",
     [](auto& b, auto& l) { put32(b, l.first_reloc_block + 4, 0x7FFFFFF0); }, "bad size"},
    {"relocation past the image",
     [](auto& b, auto& l) { put32(b, l.first_reloc_block, 0x00F00000); }, "outside the image"},
    {"relocations stripped at a taken base",
     [](auto& b, auto& l) {
         // The flag alone is not enough, since a stripped image may still load at a free preferred
         // base. Setting ImageBase to 0 as well takes that way out.
         put16(b, l.file_header + 18, std::uint16_t(rd16(b, l.file_header + 18) | 1));
         put32(b, l.optional_header + 28, 0);  // page 0 is never free
     },
     "relocations stripped"},
};

TEST(NtLoader, RefusesDamagedImagesWithTheFileAndTheProblem) {
    const auto good = kova_sys();
    const Layout l = layout_of(good);
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        // A fresh copy for each row, so damage does not add up.
        auto bytes = good;
        d.apply(bytes, l);
        if (!d.keep_checksum)
            fix_checksum(bytes);
        try {
            LoadedImage::load_bytes(bytes, "damaged.sys");
            // Reached when nothing was thrown. It is not fatal, so the remaining rows still run.
            ADD_FAILURE() << "loaded";
        } catch (const ImageError& e) {
            const std::string text = e.what();
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(text.rfind("damaged.sys: ", 0), 0u) << text;
            EXPECT_NE(text.find(d.message), std::string::npos) << text;
        }
    }
}

TEST(NtLoader, MissingFileIsNamed) {
    try {
        LoadedImage::load_file("/nonexistent/kova.sys");
        ADD_FAILURE() << "loaded";
    } catch (const ImageError& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/kova.sys: cannot open the file");
    }
}

// Any length and any header damage: an error or a loaded image, never a stray read or write
// (the sanitizer build turns one into a failure).
TEST(NtLoader, SurvivesTruncationAndRandomDamage) {
    const auto good = kova_sys();
    // The odd step puts cuts at both even and odd offsets, inside fields as well as between them.
    // The first cut is the empty file, and the full length is not reached.
    for (std::size_t n = 0; n < good.size(); n += 61) {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + std::ptrdiff_t(n));
        EXPECT_THROW(LoadedImage::load_bytes(cut, "cut.sys"), ImageError) << n;
    }
    // A fixed seed replays the same damage on every run.
    std::mt19937 rng(1234);
    const Layout l = layout_of(good);
    // The headers, the import tables and the relocation table are where a loader trusts offsets.
    const std::size_t regions[][2] = {{0, 0x400},
                                      {l.import_descriptor, l.import_descriptor + 0x264},
                                      {l.first_reloc_block, l.first_reloc_block + l.pe.reloc_size}};
    unsigned loaded = 0;
    // The region cycles by 3 and the number of damaged bytes, 1 to 4, by 4, so each of the 12
    // pairings comes up 250 times.
    for (int i = 0; i < 3000; ++i) {
        auto bytes = good;
        const auto& region = regions[i % 3];
        for (int k = 0; k < 1 + i % 4; ++k) {
            const std::size_t at = region[0] + rng() % (region[1] - region[0]);
            // The new value may equal the old one, so a round can leave the image unchanged.
            bytes.at(at) = std::uint8_t(rng());
        }
        // About three rounds in four get a matching checksum and reach the later checks; the
        // others keep whatever checksum the damage left.
        if (rng() % 4)
            fix_checksum(bytes);
        try {
            LoadedImage image = LoadedImage::load_bytes(bytes, "random.sys");
            ++loaded;  // harmless damage (padding, a hint, a timestamp)
        } catch (const ImageError&) {
        }
    }
    // At least one image must have been refused. An exception other than ImageError would escape
    // the loop and fail the test.
    EXPECT_LT(loaded, 3000u);
}

}  // namespace
}  // namespace kova::nt
