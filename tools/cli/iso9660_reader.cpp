/*
 * Lists the root directory of an ISO 9660 volume and fetches file contents, getting every block
 * through the caller's BlockReader. read_iso_volume finds the primary descriptor, follows its root
 * record and returns entries whose extent and size read_iso_file then uses. Subdirectories are
 * listed but not entered. Malformed structures raise std::runtime_error.
 */
#include "tools/cli/iso9660_reader.h"

#include <cstring>
#include <stdexcept>

namespace kova::cli {

namespace {

constexpr std::uint32_t kBlock = 2048;
constexpr std::uint32_t kFirstDescriptor = 16;

// ISO 9660 stores 32-bit numbers both ways; the little-endian half comes first.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Strips the padding at the end only; spaces inside the text stay.
std::string text(const std::uint8_t* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0))
        s.pop_back();
    return s;
}

}  // namespace

IsoVolume read_iso_volume(const BlockReader& read) {
    // Volume descriptors from block 16 until the primary one (type 1) or the terminator (255).
    std::vector<std::uint8_t> pvd;
    // The bound of 32 blocks ends the search on a disc that has neither a primary descriptor nor a
    // terminator.
    for (std::uint32_t lba = kFirstDescriptor; lba < kFirstDescriptor + 32; ++lba) {
        std::vector<std::uint8_t> d = read(lba, 1);
        if (d.size() < kBlock || std::memcmp(d.data() + 1, "CD001", 5) != 0)
            throw std::runtime_error("no ISO 9660 volume descriptor at block " +
                                     std::to_string(lba));
        if (d[0] == 1) {
            pvd = std::move(d);
            break;
        }
        if (d[0] == 255)
            break;
    }
    if (pvd.empty())
        throw std::runtime_error("no primary volume descriptor");
    IsoVolume v;
    v.volume_id = text(pvd.data() + 40, 32);
    v.blocks = le32(pvd.data() + 80);
    const std::uint8_t* root = pvd.data() + 156;
    const std::uint32_t extent = le32(root + 2), size = le32(root + 10);
    if (size == 0 || size > 64 * kBlock)
        throw std::runtime_error("implausible root directory size");
    // Rounds up to whole blocks: 2049 bytes need 2.
    const std::vector<std::uint8_t> dir = read(extent, (size + kBlock - 1) / kBlock);
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t length = dir[at];
        if (length == 0) {  // records never cross a block: the rest of this one is padding
            // Moves to the next block boundary: from 2000 to 2048.
            at = (at / kBlock + 1) * kBlock;
            continue;
        }
        // A record has 33 fixed bytes and at least one of name, hence 34.
        if (length < 34 || at + length > dir.size())
            throw std::runtime_error("bad directory record");
        const std::uint8_t name_length = dir[at + 32];
        const std::uint8_t* name = dir.data() + at + 33;
        // Names 0x00 and 0x01 are the directory itself and its parent.
        if (!(name_length == 1 && (name[0] == 0 || name[0] == 1))) {
            IsoFile f;
            f.name = std::string(reinterpret_cast<const char*>(name), name_length);
            // Drops the version, then a bare trailing dot: "README.;1" becomes "README".
            if (auto semi = f.name.find(';'); semi != std::string::npos)
                f.name.erase(semi);
            if (!f.name.empty() && f.name.back() == '.')
                f.name.pop_back();
            f.extent = le32(dir.data() + at + 2);
            f.size = le32(dir.data() + at + 10);
            f.directory = (dir[at + 25] & 0x02) != 0;
            v.root.push_back(f);
        }
        at += length;
    }
    return v;
}

std::vector<std::uint8_t> read_iso_file(const BlockReader& read, const IsoFile& file) {
    if (file.size == 0)
        return {};
    std::vector<std::uint8_t> data = read(file.extent, (file.size + kBlock - 1) / kBlock);
    // Cuts the last block's padding: a 3000-byte file arrives as 4096 bytes.
    data.resize(file.size);
    return data;
}

}  // namespace kova::cli
