// Lists the root directory of an ISO 9660 volume from blocks read through the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kova::cli {

struct IsoFile {
    std::string name;          // without the ";1" version
    std::uint32_t extent = 0;  // first block, relative to the volume's start
    std::uint32_t size = 0;
    bool directory = false;
};

struct IsoVolume {
    std::string volume_id;
    std::uint32_t blocks = 0;  // volume space size
    std::vector<IsoFile> root;
};

// `read(lba, count)` returns `count` 2048-byte blocks of the volume. Throws std::runtime_error
// when the blocks do not hold an ISO 9660 volume.
using BlockReader =
    std::function<std::vector<std::uint8_t>(std::uint32_t lba, std::uint32_t count)>;
IsoVolume read_iso_volume(const BlockReader& read);
std::vector<std::uint8_t> read_iso_file(const BlockReader& read, const IsoFile& file);

}  // namespace kova::cli
