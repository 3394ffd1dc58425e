// Nero .nrg images made in tests from the format's published layout: the tracks' bytes, then
// a chain of chunks (4-letter id, 32-bit size, payload), then a footer pointing at the first
// chunk. Numbers are big-endian. Tests change the chunks to make broken images.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova::test {

// Builds disc images in memory: make_nero lays out the tracks and their chunks, and
// NeroImage::bytes serialises them with a footer. Between the two steps a test can alter chunks,
// either by patching a payload with set_be or by setting a false size. This function appends the
// low bytes of a value, highest first, and is the base for every multi-byte number written. Track
// data goes in first, so the offsets recorded in the chunks are final file positions.
inline void put_be(std::vector<std::uint8_t>& v, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        v.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites a field in place, so 0x0102 in two bytes puts 01 at the offset and 02 after it. A
// field running past the end throws, with the bytes before the end already changed.
inline void set_be(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        v.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

struct NeroChunk {
    // Written as it stands, without padding, so it has to be exactly four characters for the
    // header to keep its eight bytes.
    std::string id;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint32_t> claimed_size = std::nullopt;  // the size written, to lie
};

struct NeroTrack {
    std::uint8_t mode = 0x00;  // 0x00 mode 1/2048, 0x03 mode 2/2336, 0x06 mode 2 raw, 0x07 audio
    // Divides the byte counts into blocks, so it must not be zero. A trailing partial block stays
    // in the file but is not counted.
    int block_size = 2048;
    std::vector<std::uint8_t> pregap;  // index 0 bytes held in the file (disc-at-once only)
    std::vector<std::uint8_t> data;    // from index 1
    std::string isrc;                  // 12 characters, or empty
    std::uint8_t control = 0x4;
};

// Version 1: "NERO" footer with CUES, DAOI and ETNF chunks; version 2: "NER5" with CUEX,
// DAOX and ETN2.
enum class NeroVersion { V1, V2 };
enum class NeroWrite { DiscAtOnce, TrackAtOnce };

struct NeroImage {
    NeroVersion version = NeroVersion::V2;
    std::vector<std::uint8_t> data;  // the tracks' bytes
    std::vector<NeroChunk> chunks;   // END! included

    // Finds the first match only, which is the first session's chunk when several share an id. The
    // reference is lost if chunks are added afterwards.
    NeroChunk& chunk(const std::string& id) {
        for (NeroChunk& c : chunks)
            if (c.id == id)
                return c;
        throw std::out_of_range("no chunk " + id);
    }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out = data;
        // The chunk chain begins where the track data ends. For one 2048-byte block the footer
        // therefore points at 2048.
        const std::uint64_t first = out.size();
        for (const NeroChunk& c : chunks) {
            out.insert(out.end(), c.id.begin(), c.id.end());
            put_be(out, c.claimed_size.value_or(static_cast<std::uint32_t>(c.payload.size())), 4);
            out.insert(out.end(), c.payload.begin(), c.payload.end());
        }
        const bool v2 = version == NeroVersion::V2;
        const std::string tag = v2 ? "NER5" : "NERO";
        out.insert(out.end(), tag.begin(), tag.end());
        put_be(out, first, v2 ? 8 : 4);
        return out;
    }
};

// Holds for 0 to 99, as each digit has four bits.
inline std::uint8_t bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}

// One image of `sessions` of tracks, each session's chunks followed by its SINF.
inline NeroImage make_nero(const std::vector<std::vector<NeroTrack>>& sessions, NeroVersion version,
                           NeroWrite write, const std::string& mcn = "") {
    NeroImage img;
    img.version = version;
    const bool v2 = version == NeroVersion::V2;
    // File offsets and lengths take eight bytes in version 2 and four in version 1.
    const int width = v2 ? 8 : 4;
    int number = 1;
    std::int32_t lba = 0;
    for (const std::vector<NeroTrack>& session : sessions) {
        NeroChunk cue{v2 ? "CUEX" : "CUES", {}}, dao{v2 ? "DAOX" : "DAOI", {}},
            etn{v2 ? "ETN2" : "ETNF", {}};
        // Appends eight bytes in either version. Version 2 stores the block as a 32-bit number,
        // with -150 as 0xFFFFFF6A, while version 1 stores a BCD address in which -150 is 00:00:00.
        auto cue_entry = [&](std::uint8_t control_adr, std::uint8_t track, int index,
                             std::int32_t at) {
            cue.payload.insert(cue.payload.end(), {control_adr, track, bcd(index), 0});
            if (v2) {
                put_be(cue.payload, static_cast<std::uint32_t>(at), 4);
            } else {
                const std::int32_t f = at + 150;
                cue.payload.insert(cue.payload.end(),
                                   {0, bcd(f / 4500), bcd(f / 75 % 60), bcd(f % 75)});
            }
        };
        cue_entry(0x01, 0, 0, lba - 150);
        std::vector<std::uint8_t> entries;
        for (const NeroTrack& t : session) {
            const std::uint64_t index0 = img.data.size();
            img.data.insert(img.data.end(), t.pregap.begin(), t.pregap.end());
            const std::uint64_t index1 = img.data.size();
            img.data.insert(img.data.end(), t.data.begin(), t.data.end());
            const std::uint64_t end = img.data.size();
            const auto pregap_blocks = static_cast<std::int32_t>((index1 - index0) / t.block_size);
            const auto blocks = static_cast<std::int32_t>((end - index1) / t.block_size);
            const std::uint8_t control_adr = static_cast<std::uint8_t>(t.control << 4 | 1);
            // A pregap lies before the track's start and does not move it. Beyond 150 blocks,
            // index 0 would fall inside the preceding track of the session.
            cue_entry(control_adr, bcd(number), 0, lba - (pregap_blocks ? pregap_blocks : 0));
            cue_entry(control_adr, bcd(number), 1, lba);
            std::string isrc = t.isrc;
            // Pads with zero bytes and cuts anything longer, since the entry's later fields sit at
            // fixed offsets.
            isrc.resize(12, '\0');
            entries.insert(entries.end(), isrc.begin(), isrc.end());
            put_be(entries, static_cast<std::uint64_t>(t.block_size), 2);
            entries.insert(entries.end(), {t.mode, 0, 0, 1});
            put_be(entries, index0, width);
            put_be(entries, index1, width);
            put_be(entries, end, width);
            put_be(etn.payload, index0, width);
            // The length runs from index 0, so it includes pregap bytes held in the file.
            put_be(etn.payload, end - index0, width);
            put_be(etn.payload, t.mode, 4);
            put_be(etn.payload, static_cast<std::uint32_t>(lba), 4);
            put_be(etn.payload, 0, v2 ? 8 : 4);
            lba += blocks;
            ++number;
            // Compares addresses, so equal tracks are still told apart. The last track gets no
            // gap, which puts the lead-out directly behind its data.
            if (&t != &session.back())
                lba += 150;
        }
        cue_entry(0x01, 0xAA, 1, lba);
        // With sessions of two tracks and one, number is 4 after the second, so first and last are
        // both 3.
        const int first = number - static_cast<int>(session.size());
        // The size counts the whole payload, itself included: 4 + 13 + 1 + 2 + 1 + 1 = 22 bytes
        // before the track entries.
        put_be(dao.payload, 22 + entries.size(), 4);
        std::string upc = mcn;
        upc.resize(13, '\0');
        dao.payload.insert(dao.payload.end(), upc.begin(), upc.end());
        dao.payload.push_back(0);
        put_be(dao.payload, 0, 2);
        dao.payload.push_back(static_cast<std::uint8_t>(first));
        dao.payload.push_back(static_cast<std::uint8_t>(number - 1));
        dao.payload.insert(dao.payload.end(), entries.begin(), entries.end());
        if (write == NeroWrite::DiscAtOnce) {
            img.chunks.push_back(cue);
            img.chunks.push_back(dao);
        } else {
            img.chunks.push_back(etn);
        }
        NeroChunk sinf{"SINF", {}};
        put_be(sinf.payload, session.size(), 4);
        img.chunks.push_back(sinf);
        // After one 10-block track the lead-out is at 10 and the next session's first track starts
        // at 11410.
        lba += 11400;
    }
    NeroChunk mtyp{"MTYP", {}};
    put_be(mtyp.payload, 1, 4);
    img.chunks.push_back(mtyp);
    img.chunks.push_back({"END!", {}});
    return img;
}

}  // namespace kova::test
