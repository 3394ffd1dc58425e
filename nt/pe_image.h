// Reading and checking a 32-bit PE image on the host: the headers, sections, imports and the
// image checksum that NT's loader verifies for drivers.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova::nt {

// Decodes a PE32 file held in a byte vector into plain structs and computes its checksum. parse_pe
// walks the headers, then the section table, then the imports; the sections must come before the
// imports because rva_to_offset searches them to turn an import's address into a file offset.
// Numeric fields are read through rd16 and rd32, which throw std::runtime_error past the end of
// the data, so a cut-off header ends the parse with an exception.
struct PeSection {
    std::string name;
    std::uint32_t virtual_address = 0, virtual_size = 0;
    std::uint32_t raw_offset = 0, raw_size = 0;
    std::uint32_t characteristics = 0;
};

// One DLL and what is imported from it: a function name, or "#" and a decimal number for an import
// by ordinal.
struct PeImport {
    std::string dll;
    std::vector<std::string> names;
};

struct PeInfo {
    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t subsystem_major = 0, subsystem_minor = 0;
    std::uint32_t image_base = 0, entry_point = 0, size_of_image = 0;
    // The value stored in the file; parse_pe does not compare it with what pe_checksum computes.
    std::uint32_t checksum = 0;
    std::uint32_t checksum_offset = 0;  // file offset of the CheckSum field
    // Both stay zero when the image has five or fewer data directories.
    std::uint32_t reloc_rva = 0, reloc_size = 0;
    std::vector<PeSection> sections;
    std::vector<PeImport> imports;
};

// Little-endian, at any alignment: the bytes 4D 5A give 0x5A4D. The bound is tested before either
// byte is touched.
inline std::uint16_t rd16(const std::vector<std::uint8_t>& b, std::size_t o) {
    if (o + 2 > b.size())
        throw std::runtime_error("PE image truncated");
    return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}
inline std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t o) {
    return rd16(b, o) | (static_cast<std::uint32_t>(rd16(b, o + 2)) << 16);
}

// The image checksum: a 16-bit folded sum of the file's words (with the CheckSum field taken
// as zero), plus the file length.
inline std::uint32_t pe_checksum(const std::vector<std::uint8_t>& file,
                                 std::uint32_t checksum_offset) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        // The field is part of the file being summed, so its old contents must not count. With the
        // field at 0xD8, the words at 0xD8 and 0xDA are skipped.
        if (i >= checksum_offset && i < checksum_offset + 4)
            continue;
        std::uint32_t word = file[i];
        // In a file of odd length the last byte counts as a word whose high half is zero.
        if (i + 1 < file.size())
            word |= static_cast<std::uint32_t>(file[i + 1]) << 8;
        sum += word;
        // Adds the carry back in, which keeps the sum within 16 bits: 0xFFFF + 2 = 0x10001 becomes
        // 1 + 1 = 2.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The length is added unfolded, so the result can need more than 16 bits.
    return static_cast<std::uint32_t>(sum + file.size());
}

// The first section that covers the address wins. With a section at virtual address 0x1000 and raw
// offset 0x400, RVA 0x1234 maps to 0x634.
inline std::uint32_t rva_to_offset(const PeInfo& pe, std::uint32_t rva) {
    for (const PeSection& s : pe.sections)
        if (rva >= s.virtual_address &&
            rva < s.virtual_address + std::max(s.virtual_size, s.raw_size))
            return rva - s.virtual_address + s.raw_offset;
    throw std::runtime_error("RVA outside every section");
}

// Ends at a zero byte or at the end of the data, whichever comes first; an offset past the end
// gives an empty string.
inline std::string read_cstr(const std::vector<std::uint8_t>& b, std::size_t o) {
    std::string s;
    while (o < b.size() && b[o])
        s.push_back(static_cast<char>(b[o++]));
    return s;
}

inline PeInfo parse_pe(const std::vector<std::uint8_t>& b) {
    PeInfo pe;
    if (rd16(b, 0) != 0x5A4D)
        throw std::runtime_error("no MZ header");
    // The DOS header keeps the file offset of the PE signature at 0x3C.
    std::uint32_t nt = rd32(b, 0x3C);
    if (rd32(b, nt) != 0x00004550)
        throw std::runtime_error("no PE signature");
    std::size_t fh = nt + 4;
    pe.machine = rd16(b, fh);
    std::uint16_t nsections = rd16(b, fh + 2);
    std::uint16_t opt_size = rd16(b, fh + 16);
    pe.characteristics = rd16(b, fh + 18);
    std::size_t oh = fh + 20;
    // The fixed offsets below hold for PE32 only; the 64-bit format lays out its optional header
    // differently.
    if (rd16(b, oh) != 0x10B)
        throw std::runtime_error("not a PE32 image");
    pe.entry_point = rd32(b, oh + 16);
    pe.image_base = rd32(b, oh + 28);
    pe.subsystem_major = rd16(b, oh + 48);
    pe.subsystem_minor = rd16(b, oh + 50);
    pe.size_of_image = rd32(b, oh + 56);
    pe.checksum_offset = static_cast<std::uint32_t>(oh + 64);
    pe.checksum = rd32(b, oh + 64);
    pe.subsystem = rd16(b, oh + 68);
    // Directory entries are 8 bytes each, an RVA and a size. Entry 1 is the imports and entry 5
    // the relocations; an entry is read only if the count says it exists.
    std::uint32_t ndirs = rd32(b, oh + 92);
    std::size_t dirs = oh + 96;
    std::uint32_t import_rva = ndirs > 1 ? rd32(b, dirs + 8) : 0;
    if (ndirs > 5) {
        pe.reloc_rva = rd32(b, dirs + 5 * 8);
        pe.reloc_size = rd32(b, dirs + 5 * 8 + 4);
    }
    // The section table starts after the optional header's recorded size, which depends on the
    // number of directories.
    std::size_t sh = oh + opt_size;
    for (unsigned i = 0; i < nsections; ++i, sh += 40) {
        PeSection s;
        // A section name of 8 characters has no terminator in the file; the ninth byte supplies
        // it.
        char name[9] = {};
        if (sh + 40 > b.size())
            throw std::runtime_error("section table truncated");
        std::memcpy(name, &b[sh], 8);
        s.name = name;
        s.virtual_size = rd32(b, sh + 8);
        s.virtual_address = rd32(b, sh + 12);
        s.raw_size = rd32(b, sh + 16);
        s.raw_offset = rd32(b, sh + 20);
        s.characteristics = rd32(b, sh + 36);
        pe.sections.push_back(s);
    }
    if (import_rva) {
        for (std::uint32_t d = rva_to_offset(pe, import_rva);; d += 20) {
            std::uint32_t lookup = rd32(b, d), name_rva = rd32(b, d + 12), iat = rd32(b, d + 16);
            if (!lookup && !name_rva && !iat)
                break;
            PeImport imp;
            imp.dll = read_cstr(b, rva_to_offset(pe, name_rva));
            // The lookup table is preferred, and the address table stands in when the descriptor
            // has none. Either one ends at a zero entry.
            for (std::uint32_t t = rva_to_offset(pe, lookup ? lookup : iat);; t += 4) {
                std::uint32_t entry = rd32(b, t);
                if (!entry)
                    break;
                // The top bit marks an ordinal: 0x80000010 becomes "#16". Otherwise the entry is
                // the RVA of a 2-byte hint followed by the name, hence the + 2 below.
                if (entry & 0x80000000u)  // append(), as "#" + s trips GCC 12's -Wrestrict
                    imp.names.push_back(std::string("#").append(std::to_string(entry & 0xFFFF)));
                else
                    imp.names.push_back(read_cstr(b, rva_to_offset(pe, entry) + 2));
            }
            pe.imports.push_back(imp);
        }
    }
    return pe;
}

}  // namespace kova::nt
