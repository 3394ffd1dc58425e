// A small ISO 9660 (ECMA-119) level 1 writer: one root directory of plain files, as 2048-byte
// logical blocks ready to be a data track's user data. Enough for the demo disc and tests; the
// result is read by ordinary tools (isoinfo, xorriso, the Linux iso9660 driver).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::devices {

class Iso9660Writer {
  public:
    // `volume_id`: up to 32 characters of A-Z, 0-9 and '_'.
    explicit Iso9660Writer(std::string volume_id);

    // `name`: an 8.3 name of A-Z, 0-9 and '_' (e.g. "README.TXT"); stored as "README.TXT;1".
    // Throws std::invalid_argument for a bad or duplicate name.
    Iso9660Writer& add_file(const std::string& name, std::string contents);

    // The whole volume, padded with zero blocks to at least `min_blocks`; the volume size in
    // the primary volume descriptor counts the padding.
    std::vector<std::uint8_t> build(std::uint32_t min_blocks = 0) const;

  private:
    struct File {
        std::string name;
        std::string contents;
    };
    std::string volume_id_;
    std::vector<File> files_;  // kept sorted by name, as the directory must be
};

}  // namespace kova::devices
