// Discs from image files: .iso (2048-byte blocks, or raw 2352-byte frames), .cue with its
// .bin files (one or several FILEs, MODE1/2048, MODE1/2352, MODE2/2336, MODE2/2352, AUDIO,
// PREGAP/POSTGAP, ISRC, CATALOG, FLAGS, and "REM SESSION n" for multi-session sheets),
// cdrdao .toc files, and Nero .nrg images (versions 1 and 2, disc- and track-at-once).
//
// Blocks are read from the files on demand: nothing of an image is kept in memory beyond the
// layout and one open descriptor per file. Files are untrusted: only regular files are opened
// (non-blocking, so a FIFO cannot hang the load), and every address, length and offset is
// checked against the file and against what a disc can hold (99:59:74).
#pragma once

#include <stdexcept>
#include <string>

#include "devices/disc.h"

namespace kova::devices {

// What went wrong, naming the file (and line, for text sheets) and the problem.
class DiscImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Chooses the loader by the file's extension (case-insensitive): .iso, .cue, .toc, .nrg; a
// .bin next to a .cue of the same name loads through that cue sheet.
DiscPtr load_disc_image(const std::string& path);

DiscPtr load_iso_image(const std::string& path);
DiscPtr load_cue_sheet(const std::string& path);
DiscPtr load_cdrdao_toc(const std::string& path);
DiscPtr load_nrg_image(const std::string& path);

}  // namespace kova::devices
