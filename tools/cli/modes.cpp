// `kova modes`: the mode pages (MODE SENSE(6)), decoded where the drive has them.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tools/cdb.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Takes one whole page, its two header bytes included, appends its description to text and returns
// the JSON form. The page must not be empty, which the caller ensures by cutting pages of at least
// two bytes.
Json decode_page(const Bytes& p, std::string& text) {
    Json j;
    // The page code is the low six bits. The top bit is a flag of its own, so a first byte of 0x8E
    // still means page 0x0E.
    const std::uint8_t code = p[0] & 0x3F;
    j["page"] = code;
    j["bytes"] = hex_spaced(p);
    // The size test covers the header bytes too. A page shorter than its layout needs falls
    // through to the last branch and is shown as raw bytes rather than read past its end.
    if (code == 0x01 && p.size() >= 8) {
        j["name"] = "read error recovery";
        j["flags"] = p[2];
        j["read_retry_count"] = p[3];
        text += fmt::format("Page 0x01, read error recovery ({} bytes):\n", p.size());
        text += fmt::format("  error recovery flags 0x{:02x}, read retry count {}\n", p[2], p[3]);
    } else if (code == 0x0E && p.size() >= 16) {
        j["name"] = "CD audio control";
        j["immed"] = (p[2] & 0x04) != 0;
        j["sotc"] = (p[2] & 0x02) != 0;
        // Each output port takes two bytes from offset 8, channel selection in the low four bits
        // and then volume: port 2 is at p[12] and p[13]. The text loop below computes the same
        // offsets.
        j["ports"] = Json::array({{{"channels", p[8] & 0x0F}, {"volume", p[9]}},
                                  {{"channels", p[10] & 0x0F}, {"volume", p[11]}},
                                  {{"channels", p[12] & 0x0F}, {"volume", p[13]}},
                                  {{"channels", p[14] & 0x0F}, {"volume", p[15]}}});
        text += fmt::format("Page 0x0E, CD audio control ({} bytes):\n", p.size());
        text += fmt::format("  Immed {}, SOTC {}\n", (p[2] & 0x04) ? 1 : 0, (p[2] & 0x02) ? 1 : 0);
        for (int port = 0; port < 4; ++port)
            text += fmt::format("  output port {}: channel selection 0x{:x}, volume {}\n", port,
                                p[8 + 2 * port] & 0x0F, p[9 + 2 * port]);
    } else {
        text += fmt::format("Page 0x{:02X} ({} bytes)\n", code, p.size());
    }
    text += hex_dump(p);
    return j;
}

// Checks both arguments before anything is sent, then walks the reply in order: four header bytes,
// an optional block descriptor, then the pages.
void cmd_modes(Session& s, const std::string& page_text, unsigned page_control) {
    std::uint64_t page = 0x3F;
    if (!page_text.empty()) {
        std::string t = page_text;
        bool hex = false;
        // A trailing h marks the number as hex and is removed before parsing, so "0Eh" is parsed
        // as "0E" in base 16, giving 14.
        if (!t.empty() && (t.back() == 'h' || t.back() == 'H')) {
            t.pop_back();
            hex = true;
        }
        page = parse_number(t, "--page", hex);
        if (page > 0x3F)
            throw UsageError(fmt::format("--page {} is not a page code (0 to 0x3F)", page_text));
    }
    // This check also protects the lookup in kControls, which has four entries.
    if (page_control > 3)
        throw UsageError("--pc must be 0 (current), 1 (changeable), 2 (default) or 3 (saved)");
    s.start_unit(s.target());
    // 255 is the largest allocation length the single length byte of a six-byte MODE SENSE can
    // carry.
    platform::ScsiResult r =
        s.must("MODE SENSE", cdb::mode_sense(std::uint8_t(page), 255, std::uint8_t(page_control)),
               255, s.target());
    const Bytes& d = r.data;
    // The mode data length does not count its own byte, hence the added one. A header, one 8-byte
    // descriptor and a 16-byte page make 28 bytes and report 27. The cap keeps the walk inside
    // what was received.
    const std::size_t length = std::min<std::size_t>(d[0] + 1u, d.size());
    static const char* const kControls[] = {"current", "changeable", "default", "saved"};
    std::string text = fmt::format("MODE SENSE(6), page 0x{:02X}, {} values: {} bytes\n", page,
                                   kControls[page_control], length);
    text += fmt::format(
        "Header: mode data length {}, medium type 0x{:02x}, device-specific 0x{:02x}, "
        "block descriptor length {}\n",
        d[0], d[1], d[2], d[3]);
    Json j;
    j["page_control"] = kControls[page_control];
    j["header"] = {{"mode_data_length", d[0]},
                   {"medium_type", d[1]},
                   {"device_specific", d[2]},
                   {"block_descriptor_length", d[3]}};
    std::size_t at = 4;
    if (d[3] >= 8 && at + 8 <= length) {
        // Both numbers are three bytes, high byte first: 00 08 00 is a block length of 2048. The
        // byte at offset 4 between them is skipped.
        const std::uint32_t blocks =
            (std::uint32_t(d[at + 1]) << 16) | (d[at + 2] << 8) | d[at + 3];
        const std::uint32_t block_length =
            (std::uint32_t(d[at + 5]) << 16) | (d[at + 6] << 8) | d[at + 7];
        j["block_descriptor"] = {
            {"density", d[at]}, {"blocks", blocks}, {"block_length", block_length}};
        text += fmt::format("Block descriptor: density 0x{:02x}, {} blocks, block length {}\n",
                            d[at], blocks, block_length);
        // Advances by the length the header gives, not by 8, so further descriptors are passed
        // over and the pages start in the right place.
        at += d[3];
    }
    Json pages = Json::array();
    while (at + 2 <= length) {
        // The length byte leaves out the two header bytes: 0x0E there means a page of 16. A page
        // cut off by the end of the reply stops the walk, and as each step is at least two bytes
        // the loop ends.
        const std::size_t size = 2u + d[at + 1];
        if (at + size > length)
            break;
        pages.push_back(decode_page(Bytes(d.begin() + at, d.begin() + at + size), text));
        at += size;
    }
    j["pages"] = pages;
    j["data"] = hex_spaced(d.data(), length);
    if (s.options().json)
        print_json(j);
    else
        print(text);
}

struct ModesOptions {
    std::string page;
    unsigned page_control = 0;
};

void add_modes(Commands& c) {
    Subcommand modes = c.add("modes", "mode pages (MODE SENSE(6))");
    // Shared ownership keeps the options alive after this function returns, since parsing fills
    // them and the action reads them later.
    auto o = std::make_shared<ModesOptions>();
    modes.option("--page", o->page, "page code: decimal, 0x.. or ..h (default 0x3F, every page)")
        .option("--pc", o->page_control,
                "page control: 0 current, 1 changeable, 2 default, 3 saved", kShowDefault);
    modes.runs([o](Session& s) { cmd_modes(s, o->page, o->page_control); });
}

const CommandRegistration registration{60, add_modes};

}  // namespace

}  // namespace kova::cli
