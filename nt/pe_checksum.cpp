// Writes the image checksum into a PE file, as NT's loader expects of a driver.
#include <fstream>
#include <iostream>
#include <iterator>

#include "nt/pe_image.h"

// Reads the named file whole, computes its checksum and writes it back in place with the new
// CheckSum field. parse_pe both validates the image and finds that field. Exits with 2 on wrong
// usage and 1 on a caught error.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pe_checksum IMAGE\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open");
        std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
        kova::nt::PeInfo pe = kova::nt::parse_pe(file);
        std::uint32_t sum = kova::nt::pe_checksum(file, pe.checksum_offset);
        // Stored low byte first: 0x0001A2B4 becomes B4 A2 01 00.
        for (int i = 0; i < 4; ++i)
            file[pe.checksum_offset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
        // Opening with trunc empties the file, so this comes after the parse: an image that
        // parse_pe rejects keeps its contents.
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
        if (!out)
            throw std::runtime_error("cannot write");
    } catch (const std::exception& e) {
        std::cerr << "pe_checksum: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
