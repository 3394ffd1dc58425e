/*
 * Builds a complete ISO 9660 image in memory, with a single root directory and level 1 file names.
 * Names are checked and sorted as files are added, so building only has to lay them out. The build
 * first sizes the root directory, then assigns file extents after it, and finally fills in the
 * descriptors, path tables, directory records and contents. Both passes over the directory must
 * compute the same record lengths and block breaks, or records would run into the first file.
 */
#include "devices/iso9660_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kova::devices {
namespace {

constexpr std::uint32_t kBlock = 2048;
// Blocks 0 to 15 are the system area and stay zero. The root comes last of the fixed blocks
// because its length varies and the files follow it.
constexpr std::uint32_t kPvdBlock = 16;
constexpr std::uint32_t kTerminatorBlock = 17;
constexpr std::uint32_t kLPathBlock = 18;
constexpr std::uint32_t kMPathBlock = 19;
constexpr std::uint32_t kRootBlock = 20;

// Fixed timestamps keep every build byte-identical.
constexpr std::uint8_t kRecordDate[7] = {94, 6, 1, 12, 0, 0, 0};  // 1994-06-01 12:00:00 UTC
constexpr char kVolumeDate[] = "1994060112000000";

bool d_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Stores the value little-endian, then big-endian, as ISO 9660 requires for many fields: 2048
// (0x0800) becomes 00 08 08 00.
void both16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

void both32(std::uint8_t* p, std::uint32_t v) {
    le32(p, v);
    be32(p + 4, v);
}

// Pads with spaces and cuts off longer text; no terminating NUL is written.
void text(std::uint8_t* p, std::size_t width, const std::string& s) {
    std::memset(p, ' ', width);
    std::memcpy(p, s.data(), std::min(width, s.size()));
}

// Writes one directory record at `p`; returns its length.
std::size_t dir_record(std::uint8_t* p, std::uint32_t extent, std::uint32_t size, bool dir,
                       const std::string& id) {
    // Records must have an even length. The fixed part is 33 bytes, so an even-length id needs a
    // pad byte: "A.TXT;1" (7) gives 40, while an 8-byte id gives 42.
    const std::size_t len = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0);
    std::memset(p, 0, len);
    p[0] = static_cast<std::uint8_t>(len);
    both32(p + 2, extent);
    both32(p + 10, size);
    std::memcpy(p + 18, kRecordDate, 7);
    p[25] = dir ? 0x02 : 0x00;
    both16(p + 28, 1);
    p[32] = static_cast<std::uint8_t>(id.size());
    std::memcpy(p + 33, id.data(), id.size());
    return len;
}

std::uint32_t blocks_for(std::size_t bytes) {
    return static_cast<std::uint32_t>((bytes + kBlock - 1) / kBlock);
}

}  // namespace

Iso9660Writer::Iso9660Writer(std::string volume_id) : volume_id_(std::move(volume_id)) {
    if (volume_id_.empty() || volume_id_.size() > 32 ||
        !std::all_of(volume_id_.begin(), volume_id_.end(), d_char)) {
        throw std::invalid_argument("bad ISO 9660 volume id '" + volume_id_ + "'");
    }
}

Iso9660Writer& Iso9660Writer::add_file(const std::string& name, std::string contents) {
    const auto dot = name.find('.');
    // Without a dot, substr(0, npos) takes the whole name as the base. A second dot lands in ext
    // and is rejected by d_char, as are lowercase letters.
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 ||
        !std::all_of(base.begin(), base.end(), d_char) ||
        !std::all_of(ext.begin(), ext.end(), d_char)) {
        throw std::invalid_argument("bad ISO 9660 level 1 file name '" + name + "'");
    }
    for (const File& f : files_) {
        if (f.name == name) {
            throw std::invalid_argument("duplicate file name '" + name + "'");
        }
    }
    files_.push_back({name, std::move(contents)});
    // Directory records must appear in name order, and build() pairs extents with files by index,
    // so the list is kept sorted after each insertion.
    std::sort(files_.begin(), files_.end(),
              [](const File& a, const File& b) { return a.name < b.name; });
    return *this;
}

std::vector<std::uint8_t> Iso9660Writer::build(std::uint32_t min_blocks) const {
    // Root directory: ".", "..", then one record per file; records never cross a block.
    std::uint32_t root_bytes = 0;
    {
        // The "." and ".." records each have a one-byte id, hence 34 bytes apiece.
        std::uint32_t in_block = 34 + 34;
        std::uint32_t blocks = 1;
        for (const File& f : files_) {
            const std::string id =
                (f.name.find('.') == std::string::npos ? f.name + "." : f.name) + ";1";
            const std::uint32_t len =
                33 + static_cast<std::uint32_t>(id.size()) + (id.size() % 2 == 0 ? 1 : 0);
            // A record that exactly fills the block stays in it; only one that would cross the
            // boundary opens a new block.
            if (in_block + len > kBlock) {
                ++blocks;
                in_block = 0;
            }
            in_block += len;
        }
        root_bytes = blocks * kBlock;
    }
    const std::uint32_t first_file = kRootBlock + root_bytes / kBlock;
    std::vector<std::uint32_t> extents;
    std::uint32_t next = first_file;
    for (const File& f : files_) {
        extents.push_back(next);
        // Even an empty file gets a block of its own, so no two files share an extent. A 2049-byte
        // file takes two.
        next += std::max<std::uint32_t>(1, blocks_for(f.contents.size()));
    }
    // min_blocks only pads the image with zero blocks; it never truncates the contents.
    const std::uint32_t total = std::max(next, min_blocks);
    std::vector<std::uint8_t> img(static_cast<std::size_t>(total) * kBlock, 0);

    // Primary volume descriptor.
    std::uint8_t* pvd = img.data() + kPvdBlock * kBlock;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    text(pvd + 8, 32, "");
    text(pvd + 40, 32, volume_id_);
    both32(pvd + 80, total);
    both16(pvd + 120, 1);
    both16(pvd + 124, 1);
    both16(pvd + 128, kBlock);
    // Path table size in bytes: 8 fixed, one for the root's id and one of padding.
    both32(pvd + 132, 10);
    le32(pvd + 140, kLPathBlock);
    be32(pvd + 148, kMPathBlock);
    // The root's record is embedded here so that a reader can find the directory. At 34 bytes it
    // ends exactly where the next field starts, at 190.
    dir_record(pvd + 156, kRootBlock, root_bytes, true, std::string(1, '\0'));
    text(pvd + 190, 128, "");
    text(pvd + 318, 128, "KOVA");
    text(pvd + 446, 128, "KOVA");
    text(pvd + 574, 128, "KOVA ISO 9660 WRITER");
    text(pvd + 702, 37, "");
    text(pvd + 739, 37, "");
    text(pvd + 776, 37, "");
    std::memcpy(pvd + 813, kVolumeDate, 16);
    std::memcpy(pvd + 830, kVolumeDate, 16);
    // Sixteen '0' digits and a zero offset byte mean that no expiration or effective date is set.
    std::memset(pvd + 847, '0', 16);
    std::memset(pvd + 864, '0', 16);
    pvd[881] = 1;

    // Volume descriptor set terminator.
    std::uint8_t* term = img.data() + kTerminatorBlock * kBlock;
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;

    // Path tables: the root alone (directory number 1, its own parent).
    for (const bool big : {false, true}) {
        std::uint8_t* pt = img.data() + (big ? kMPathBlock : kLPathBlock) * kBlock;
        pt[0] = 1;
        (big ? be32 : le32)(pt + 2, kRootBlock);
        // The parent number is 16 bits in the table's own byte order, so the value 1 is 01 00 in
        // the little-endian table and 00 01 in the big-endian one. The root's id byte is zero,
        // already set by the image fill.
        pt[6] = big ? 0 : 1;
        pt[7] = big ? 1 : 0;
    }

    // Root directory.
    std::uint8_t* dir = img.data() + kRootBlock * kBlock;
    std::size_t at = 0;
    at += dir_record(dir + at, kRootBlock, root_bytes, true, std::string(1, '\0'));
    at += dir_record(dir + at, kRootBlock, root_bytes, true, std::string(1, '\1'));
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const File& f = files_[i];
        const std::string id =
            (f.name.find('.') == std::string::npos ? f.name + "." : f.name) + ";1";
        const std::size_t len = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0);
        // Same test as in the sizing pass. With at = 2030 and a 40-byte record, 2070 exceeds 2048,
        // so the record moves to offset 2048 and the gap stays zero, which tells readers to skip
        // to the next block.
        if (at % kBlock + len > kBlock) {
            at = (at / kBlock + 1) * kBlock;
        }
        at += dir_record(dir + at, extents[i], static_cast<std::uint32_t>(f.contents.size()), false,
                         id);
        std::memcpy(img.data() + static_cast<std::size_t>(extents[i]) * kBlock, f.contents.data(),
                    f.contents.size());
    }
    return img;
}

}  // namespace kova::devices
