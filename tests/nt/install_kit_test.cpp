// The NT install kit: txtsetup.oem (text-mode setup), oemsetup.inf (NT 3.51 Setup and the
// NT 4.0 SCSI Adapters applet) and kova.reg must name the same image, service, files and
// registry values, and the floppy image the build writes must hold exactly the kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;
using kova::test::shell;

// Ends in a slash, so the tests append a bare file name to it.
const std::string kInstallDir = KOVA_SOURCE_DIR "/nt/install/";

// Binary mode keeps the CR of each CRLF, which the line-ending test needs, and the exact bytes of
// the image and floppy. A file that can't be opened records a failure and yields an empty string,
// so the caller keeps running and must cope with empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, so a char that may be signed goes through
    // unsigned char first.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    // CR counts as blank because the parsers cut lines at LF alone and leave the CR at the end.
    // Text that is all blanks gives an empty string.
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string unquote(const std::string& s) {
    const std::string t = trim(s);
    // Only one enclosing pair is removed, and blanks inside it are kept. The size check leaves a
    // lone quote character as it is, since it would otherwise match as both front and back.
    return t.size() >= 2 && t.front() == '"' && t.back() == '"' ? t.substr(1, t.size() - 2) : t;
}

// Splits at `sep` where it is outside double quotes.
std::vector<std::string> split_unquoted(const std::string& s, char sep, std::size_t max_parts) {
    // Starting with one empty part means the result is never empty: an empty input gives one empty
    // string, so callers may read element 0.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : s) {
        if (c == '"')
            quoted = !quoted;
        // Once max_parts is reached, later separators stay in the last part. With a limit of 2,
        // "kova = 1, kova.sys, SIZE=9" splits at its first equals sign only, and SIZE=9 survives.
        // The quotes are kept in the parts, so callers strip them with unquote.
        if (c == sep && !quoted && parts.size() < max_parts)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// One line of a setup file: `key = field, field, ...`, or a line without `=` (a list entry
// or a script statement) with an empty key. `text` is the whole line without its comment.
struct Line {
    // A script assignment is split as well: "set A = B" gets the key "set A". The checks on script
    // statements therefore read text, not key and fields.
    std::string key;
    std::vector<std::string> fields;
    std::string text;
};
using Sections = std::map<std::string, std::vector<Line>>;

// The section layout both setup programs read: [name] headers, comments from `comment_chars`
// outside quotes to the end of the line.
Sections parse_setup_file(const std::string& content, const std::string& comment_chars) {
    Sections sections;
    // Points at a vector inside the map. std::map doesn't move its elements on insertion, so the
    // pointer stays valid while more sections are added.
    std::vector<Line>* current = nullptr;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        // A last line without LF runs to the end of the content; pos then passes the size and the
        // loop ends.
        if (end == std::string::npos)
            end = content.size();
        std::string raw = content.substr(pos, end - pos);
        pos = end + 1;
        // The quote state starts afresh on each line, so an unclosed quote can't hide comments on
        // the lines below it.
        bool quoted = false;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '"')
                quoted = !quoted;
            else if (!quoted && comment_chars.find(raw[i]) != std::string::npos) {
                raw.resize(i);
                break;
            }
        }
        const std::string text = trim(raw);
        if (text.empty())
            continue;
        if (text.front() == '[') {
            EXPECT_EQ(text.back(), ']') << text;
            const std::string name = text.substr(1, text.size() - 2);
            EXPECT_FALSE(sections.count(name)) << "section [" << name << "] appears twice";
            // After a repeated header, operator[] returns the section already there, so its lines
            // are appended to the earlier ones besides the failure recorded above.
            current = &sections[name];
            continue;
        }
        EXPECT_NE(current, nullptr) << "line outside any section: " << text;
        // EXPECT_NE only records the failure, so the line must also be skipped before current is
        // dereferenced.
        if (!current)
            continue;
        Line line;
        line.text = text;
        auto kv = split_unquoted(text, '=', 2);
        // A line with "==" anywhere is taken as a script comparison and kept whole as a list
        // entry; splitting it at the first equals sign would give a meaningless key.
        if (kv.size() == 2 && text.find("==") == std::string::npos) {
            line.key = unquote(kv[0]);
            for (const auto& f : split_unquoted(kv[1], ',', SIZE_MAX))
                line.fields.push_back(unquote(f));
        } else {
            line.fields.push_back(text);
        }
        current->push_back(line);
    }
    return sections;
}

// Section names must match exactly, while keys match without regard to case. The first match wins
// when a key repeats, as "value" may in a Config section. The pointer refers into the given
// sections and lasts only while they do.
const Line* find_key(const Sections& s, const std::string& section, const std::string& key) {
    auto it = s.find(section);
    if (it == s.end())
        return nullptr;
    for (const Line& l : it->second)
        if (lower(l.key) == lower(key))
            return &l;
    return nullptr;
}

// The value of `key` in `section`, or "" with a failure when either is missing.
std::vector<std::string> fields_of(const Sections& s, const std::string& section,
                                   const std::string& key) {
    const Line* l = find_key(s, section, key);
    EXPECT_NE(l, nullptr) << "[" << section << "] has no " << key;
    // The single empty string lets a caller read element 0 after a failure. Callers that need more
    // fields assert the size first.
    return l ? l->fields : std::vector<std::string>{""};
}

// kova.reg (REGEDIT4): key path -> value name -> {type, data}. Strings and DWORDs as text
// (DWORDs in decimal), hex(2) decoded as the expandable string it holds.
struct RegValue {
    std::string type, data;
};
using RegKeys = std::map<std::string, std::map<std::string, RegValue>>;

RegKeys parse_reg(const std::string& content) {
    RegKeys keys;
    std::map<std::string, RegValue>* current = nullptr;
    std::size_t pos = 0;
    // The signature must be the very first bytes, CRLF included.
    EXPECT_EQ(content.rfind("REGEDIT4\r\n", 0), 0u);
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = trim(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == ';' || line == "REGEDIT4")
            continue;
        if (line[0] == '[') {
            // The key is created even if no value follows it, so it still counts towards the
            // number of keys.
            current = &keys[line.substr(1, line.size() - 2)];
            continue;
        }
        auto kv = split_unquoted(line, '=', 2);
        EXPECT_TRUE(current && kv.size() == 2) << line;
        if (!current || kv.size() != 2)
            continue;
        // The data isn't trimmed on the left, so a type prefix is recognised only directly after
        // the equals sign.
        const std::string name = unquote(kv[0]), data = kv[1];
        // The hex digits become decimal text, the form compared with the setup files:
        // dword:00000010 gives "16".
        if (data.rfind("dword:", 0) == 0) {
            (*current)[name] = {"REG_DWORD",
                                std::to_string(std::stoul(data.substr(6), nullptr, 16))};
        } else if (data.rfind("hex(2):", 0) == 0) {
            // Zero bytes are dropped, which removes the terminator: 25,53,00 gives "%S".
            std::string s;
            for (const auto& byte : split_unquoted(data.substr(7), ',', SIZE_MAX))
                if (char c = static_cast<char>(std::stoul(byte, nullptr, 16)))
                    s += c;
            (*current)[name] = {"REG_EXPAND_SZ", s};
        } else {
            (*current)[name] = {"REG_SZ", unquote(data)};
        }
    }
    return keys;
}

const std::string kServices = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// Everything a test compares, parsed afresh for each Kit. The image name and service come from the
// path of the built image, so kova.sys gives the service kova, and renaming the image makes the
// kit files disagree with it. Read or parse failures are reported in the test that creates the
// Kit.
struct Kit {
    std::string image_name = fs::path(KOVA_SYS_PATH).filename().string();
    std::string service = fs::path(KOVA_SYS_PATH).stem().string();
    RegKeys reg = parse_reg(read_file(kInstallDir + "kova.reg"));
    Sections oem = parse_setup_file(read_file(kInstallDir + "txtsetup.oem"), "#;");
    Sections inf = parse_setup_file(read_file(kInstallDir + "oemsetup.inf"), ";");

    // operator[] adds an empty key when the service has none. Check reg.size() before calling
    // this, or the added key is counted too.
    const std::map<std::string, RegValue>& service_key() { return reg[kServices + service]; }
    // An empty subkey means the service key itself. Unlike service_key, this adds nothing to reg
    // and returns null when the key or the value is missing.
    const RegValue* reg_value(const std::string& subkey, const std::string& name) {
        auto key = reg.find(kServices + service + (subkey.empty() ? "" : "\\" + subkey));
        if (key == reg.end() || !key->second.count(name))
            return nullptr;
        return &key->second.at(name);
    }
};

TEST(InstallKit, RegFileRegistersTheBuiltImage) {
    Kit kit;
    EXPECT_EQ(kit.image_name, "kova.sys");
    // The service key and its Parameters\Device subkey, with no others.
    ASSERT_EQ(kit.reg.size(), 2u);
    const auto& svc = kit.service_key();
    ASSERT_FALSE(svc.empty()) << "no key for service " << kit.service;
    ASSERT_TRUE(svc.count("ImagePath"));
    // Compared without case, as NT treats file paths.
    EXPECT_EQ(lower(svc.at("ImagePath").data), lower("System32\\Drivers\\" + kit.image_name));
    EXPECT_EQ(svc.at("Group").data, "SCSI miniport");
    const RegValue* param = kit.reg_value("Parameters\\Device", "DriverParameter");
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->type, "REG_SZ");
}

TEST(InstallKit, TxtsetupOemAgreesWithTheRegFileAndTheImage) {
    Kit kit;
    for (const char* section : {"Disks", "Defaults", "scsi"})
        EXPECT_TRUE(kit.oem.count(section)) << section;

    // The option highlighted is the one offered, and its files come from a listed disk.
    const std::string id = fields_of(kit.oem, "Defaults", "scsi")[0];
    ASSERT_NE(find_key(kit.oem, "scsi", id), nullptr) << id;
    const auto menu = fields_of(kit.oem, "scsi", id);
    EXPECT_EQ(menu, fields_of(kit.inf, "OptionsTextENG", id)) << "the two menus differ";

    // The section name is built from the component, scsi, and the chosen option's id.
    const std::string files = "Files.scsi." + id;
    ASSERT_TRUE(kit.oem.count(files)) << files;
    // The three fields are the disk, the file on it and the service name. The disk is looked up in
    // [Disks] below, and the service names the Config section.
    const auto driver = fields_of(kit.oem, files, "driver");
    ASSERT_EQ(driver.size(), 3u);
    EXPECT_EQ(driver[1], kit.image_name);
    EXPECT_EQ(driver[2], kit.service);
    const auto inf = fields_of(kit.oem, files, "inf");
    ASSERT_EQ(inf.size(), 2u);
    EXPECT_EQ(inf[1], "oemsetup.inf");
    // The driver and the inf must come from the same disk.
    EXPECT_EQ(inf[0], driver[0]);

    // The disk is recognised by the image itself, in the root.
    const auto disk = fields_of(kit.oem, "Disks", driver[0]);
    ASSERT_EQ(disk.size(), 3u);
    EXPECT_FALSE(disk[0].empty());
    EXPECT_EQ(lower(disk[1]), "\\" + kit.image_name);
    EXPECT_EQ(disk[2], "\\");

    // Every value it sets is one kova.reg sets, with the same type and data.
    const std::string config = "Config." + kit.service;
    ASSERT_TRUE(kit.oem.count(config)) << config;
    // Without this check an empty section would pass, as the loop would compare nothing.
    ASSERT_FALSE(kit.oem.at(config).empty());
    for (const Line& l : kit.oem.at(config)) {
        EXPECT_EQ(l.key, "value");
        ASSERT_EQ(l.fields.size(), 4u) << l.text;
        const RegValue* reg = kit.reg_value(l.fields[0], l.fields[1]);
        ASSERT_NE(reg, nullptr) << l.text << ": not in kova.reg";
        EXPECT_EQ(l.fields[2], reg->type) << l.text;
        EXPECT_EQ(l.fields[3], reg->data) << l.text;
    }
    ASSERT_NE(find_key(kit.oem, config, "value"), nullptr);
    // Indexing field 1 relies on the loop above having asserted four fields on each line. find_key
    // returns the first "value" line, so DriverParameter must come first.
    EXPECT_EQ(fields_of(kit.oem, config, "value")[1], "DriverParameter");
}

TEST(InstallKit, OemsetupInfAgreesWithTheRegFileAndTheImage) {
    Kit kit;
    EXPECT_EQ(fields_of(kit.inf, "Identification", "OptionType")[0], "SCSI");
    // The inf member isn't const, so operator[] turns a missing section into an empty one, and the
    // size check then fails.
    ASSERT_EQ(kit.inf["Options"].size(), 1u);
    const Line option = kit.inf["Options"][0];
    EXPECT_EQ(option.fields[0], kit.service);
    ASSERT_TRUE(kit.inf.count("LanguagesSupported"));
    // Each entry is a bare language name such as ENG, with no key, so it sits in field 0. The
    // option's id must have a menu text in every listed language.
    for (const Line& lang : kit.inf["LanguagesSupported"])
        EXPECT_NE(find_key(kit.inf, "OptionsText" + lang.fields[0], option.key), nullptr)
            << lang.fields[0];

    // The file and its disk, recognised by the image itself.
    const auto file = fields_of(kit.inf, "Files-ScsiMiniportDrivers", kit.service);
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[1], kit.image_name);
    // Field 0 of the file's line is the disk's key in this section.
    const auto media = fields_of(kit.inf, "Source Media Descriptions", file[0]);
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[1], "TAGFILE = " + kit.image_name);
    std::smatch size;
    ASSERT_TRUE(std::regex_match(file[2], size, std::regex("SIZE=([0-9]+)"))) << file[2];
    // SIZE is an upper bound: the image may shrink freely, but once it outgrows the number the inf
    // must be raised.
    EXPECT_GE(std::stoull(size[1]), fs::file_size(KOVA_SYS_PATH)) << "SIZE is below the image's";

    // The values written are exactly kova.reg's: the data in [ServiceValues], the types and
    // keys in the SetRegValue statements (ServiceKey is the service's, DeviceKey its
    // Parameters\Device).
    struct Written {
        std::string type, key;
    };
    std::map<std::string, Written> written;
    // The groups are the key variable, the value name, the type suffix and the data variable.
    // "SetRegValue $(ServiceKey) {Start, 0, $(!REG_VT_DWORD), $(Start)}" gives written["Start"] =
    // {"REG_DWORD", "ServiceKey"}.
    const std::regex set_value(
        R"(SetRegValue\s+\$\((\w+)\)\s+\{(\w+),\s*0,\s*\$\(!REG_VT_(\w+)\),\s*\$\((\w+)\)\})");
    for (const Line& l : kit.inf["InstallOption"]) {
        std::smatch m;
        if (l.text.rfind("SetRegValue", 0) != 0)
            continue;
        // A SetRegValue in any other form fails here instead of being passed over, which would
        // leave its value unchecked.
        ASSERT_TRUE(std::regex_match(l.text, m, set_value)) << l.text;
        // The data variable must carry the value's own name, because the data is looked up in
        // [ServiceValues] under that name below.
        EXPECT_EQ(m[2], m[4]) << l.text;
        written[m[2]] = {"REG_" + m[3].str(), m[1]};
    }
    std::size_t reg_values = 0;
    for (const auto& [key, values] : kit.reg) {
        // The extra 1 skips the backslash after the service name. The service key itself is no
        // longer than the prefix and gives an empty subkey.
        const std::string subkey = key.size() > kServices.size() + kit.service.size()
                                       ? key.substr(kServices.size() + kit.service.size() + 1)
                                       : "";
        for (const auto& [name, value] : values) {
            ++reg_values;
            ASSERT_TRUE(written.count(name)) << name << " is not written";
            EXPECT_EQ(written[name].type, value.type) << name;
            EXPECT_EQ(written[name].key, subkey.empty() ? "ServiceKey" : "DeviceKey") << name;
            EXPECT_TRUE(subkey.empty() || subkey == "Parameters\\Device") << subkey;
            EXPECT_EQ(fields_of(kit.inf, "ServiceValues", name)[0], value.data) << name;
        }
    }
    // The loop shows that each kova.reg value is written; equal counts show that nothing else is.
    // If kova.reg had 6 values, a seventh SetRegValue would pass the loop but make this 7 against
    // 6. It relies on value names being unique across both keys, since written is indexed by name
    // alone.
    EXPECT_EQ(written.size(), reg_values);
    EXPECT_EQ(kit.inf["ServiceValues"].size(), reg_values);
}

// The setup script: the sections setup calls exist and return; every goto has its label, every
// if its endif; every section named by read-syms, install, #() or ^() exists; and every
// variable read is set first, in the section or in one that section reads.
TEST(InstallKit, OemsetupInfScriptIsWellFormed) {
    Kit kit;
    std::vector<std::string> languages;
    for (const Line& l : kit.inf["LanguagesSupported"])
        languages.push_back(l.fields[0]);
    // Replaces the language placeholder $($0) by each supported language, so "OptionsText$($0)"
    // yields OptionsTextENG and its siblings. A name without the placeholder comes back unchanged,
    // once per language.
    auto sections_named = [&](std::string name) {
        name = unquote(name);
        std::vector<std::string> names;
        for (const auto& lang : languages)
            names.push_back(std::regex_replace(name, std::regex(R"(\$\(\$0\))"), lang));
        return names;
    };
    // A label is a line "name = +". In lookup, group 1 is the section, quoted or bare. In out_key,
    // the last word is the variable that receives the opened key. The pattern use takes plain
    // names only, so $(!REG_VT_SZ) and $($0) aren't treated as variables to be set.
    const std::regex label(R"((\w+)\s*=\s*\+)"), go(R"(goto\s+(\w+))"),
        reads(R"(^(read-syms|install)\s+(\S+))"), lookup(R"([#^]\(("[^"]*"|[^,]+),)"),
        set(R"(^set\s+(\w+)\s*=)"), out_key(R"(^(OpenRegKey|CreateRegKey)\s.*\s(\w+)$)"),
        use(R"(\$\((\w+)\))");

    // The variables InstallOption has set by its end, which the Install- sections start with.
    // InstallOption must therefore stay ahead of them in the list below.
    std::set<std::string> caller_vars;
    for (const char* entry :
         {"Identify", "ReturnOptions", "InstallOption", "Install-AddCopy", "Install-DoCopy"}) {
        ASSERT_TRUE(kit.inf.count(entry)) << entry;
        const auto& body = kit.inf.at(entry);
        const bool install_section = std::string(entry).rfind("Install-", 0) == 0;
        EXPECT_EQ(body.back().text.substr(0, 6), install_section ? "exit" : "Return") << entry;

        std::set<std::string> labels,
            vars = install_section ? caller_vars : std::set<std::string>{};
        vars.insert("STF_INSTALL_OUTCOME");  // set by every install statement
        // Labels are gathered in a pass of their own because a goto may jump forward to one.
        for (const Line& l : body) {
            std::smatch m;
            if (std::regex_match(l.text, m, label))
                labels.insert(m[1]);
        }
        int depth = 0;
        for (const Line& l : body) {
            const std::string& t = l.text;
            std::smatch m;
            // The prefix test also counts forms such as ifstr and ifint. Branches starting with
            // "else" leave the depth alone, since one endif closes the whole chain.
            if (t.rfind("if", 0) == 0)
                ++depth;
            else if (t == "endif")
                --depth;
            else if (t.rfind("else", 0) == 0) {
                EXPECT_GT(depth, 0) << entry << ": " << t;
            }
            EXPECT_GE(depth, 0) << entry << ": " << t;
            if (std::regex_search(t, m, go)) {
                EXPECT_TRUE(labels.count(m[1])) << entry << ": no label " << m[1];
            }

            std::vector<std::string> named;
            // The search runs first and refills m on every line. If it fails, m is empty, which is
            // what the next test relies on; m[1] and m[2] are the statement and the section.
            const bool read_syms = std::regex_search(t, m, reads) && m[1] == "read-syms";
            if (!m.empty())
                named.push_back(m[2]);
            for (auto it = std::sregex_iterator(t.begin(), t.end(), lookup);
                 it != std::sregex_iterator(); ++it)
                named.push_back((*it)[1]);
            for (const auto& n : named)
                for (const auto& section : sections_named(n)) {
                    ASSERT_TRUE(kit.inf.count(section))
                        << entry << ": no section [" << section << "]";
                    // Each key of a section that is read becomes a known variable. This comes
                    // before the check of uses below.
                    if (read_syms)
                        for (const Line& sym : kit.inf.at(section))
                            vars.insert(sym.key);
                }

            // What the line reads must be known before the line (a set reads its right side).
            const std::string rhs = std::regex_search(t, m, set) ? t.substr(m.length()) : t;
            for (auto it = std::sregex_iterator(rhs.begin(), rhs.end(), use);
                 it != std::sregex_iterator(); ++it)
                EXPECT_TRUE(vars.count((*it)[1])) << entry << ": $(" << (*it)[1] << ") not set";
            // Done after the check, so "set A = $(A)" fails unless A was set earlier. The last
            // group is the variable in both patterns: group 1 for set, group 2 for a registry key.
            // Lines are taken in text order, without following gotos.
            if (std::regex_search(t, m, set) || std::regex_search(t, m, out_key))
                vars.insert(m[m.size() - 1]);
        }
        EXPECT_EQ(depth, 0) << entry << ": an if without endif";
        if (std::string(entry) == "InstallOption")
            caller_vars = vars;
    }
}

TEST(InstallKit, TextFilesHaveDosLineEndings) {
    for (const char* name : {"kova.reg", "txtsetup.oem", "oemsetup.inf"}) {
        const std::string text = read_file(kInstallDir + name);
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.back(), '\n') << name;
        // Each LF must have a CR before it; the test on i keeps an LF at offset 0 from reading
        // before the text.
        for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r')
                << name << ": a line ends without CR at " << i;
    }
}

// --- the floppy image ---------------------------------------------------------------------

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    // Assembles a little-endian number from its highest byte down: bytes 00 02 give 0x02, then
    // 0x0200, which is 512. The cast stops a byte such as F0 from being sign-extended. The caller
    // must keep at + bytes within the string, and bytes at 4 or less.
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(InstallFloppy, IsAStandardFat12Floppy) {
    const std::string img = read_file(KOVA_FLOPPY_PATH);
    // 2880 sectors of 512 bytes. This is an ASSERT because the reads below use fixed offsets into
    // the image.
    ASSERT_EQ(img.size(), 1474560u);
    EXPECT_EQ(le(img, 11, 2), 512u);   // bytes per sector
    EXPECT_EQ(le(img, 19, 2), 2880u);  // sectors
    EXPECT_EQ(le(img, 21, 1), 0xF0u);  // media: 3.5" 1.44 MB
    EXPECT_EQ(le(img, 24, 2), 18u);    // sectors per track
    EXPECT_EQ(le(img, 26, 2), 2u);     // heads
    // The boot signature is stored as 55 AA and so reads as 0xAA55 in little-endian order.
    EXPECT_EQ(le(img, 510, 2), 0xAA55u);
    EXPECT_EQ(img.substr(54, 8), "FAT12   ");
    int status;
    // With -n the checker only reports and doesn't write to the image. Its error output is merged
    // in so that a failure shows the reason.
    const std::string check =
        shell(std::string(KOVA_FSCK_FAT) + " -n " KOVA_FLOPPY_PATH " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
}

TEST(InstallFloppy, HoldsExactlyTheKit) {
    int status;
    // The bare listing gives one full path per line, such as ::/KOVA.SYS, which is why the
    // expected names carry that prefix.
    const std::string listing = shell(KOVA_MDIR " -b -i " KOVA_FLOPPY_PATH " ::/", &status);
    ASSERT_EQ(status, 0) << listing;
    std::set<std::string> names;
    for (std::size_t pos = 0, end; (end = listing.find('\n', pos)) != std::string::npos;
         pos = end + 1)
        names.insert(listing.substr(pos, end - pos));
    const std::map<std::string, std::string> kit = {
        {"KOVA.SYS", KOVA_SYS_PATH},
        {"KOVA.REG", kInstallDir + "kova.reg"},
        {"TXTSETUP.OEM", kInstallDir + "txtsetup.oem"},
        {"OEMSETUP.INF", kInstallDir + "oemsetup.inf"},
    };
    std::set<std::string> expected;
    for (const auto& [name, source] : kit)
        expected.insert("::/" + name);
    // Comparing whole sets catches an extra file as well as a missing one.
    EXPECT_EQ(names, expected);

    for (const auto& [name, source] : kit) {
        // The final "-" sends the file to standard output, so its content is compared without a
        // temporary copy.
        const std::string on_disk =
            shell(KOVA_MCOPY " -n -i " KOVA_FLOPPY_PATH " ::/" + name + " -", &status);
        EXPECT_EQ(status, 0) << name;
        const std::string original = read_file(source);
        // An unreadable source and a failed copy could both be empty and so compare equal.
        ASSERT_FALSE(original.empty()) << source;
        // EXPECT_TRUE on the comparison keeps binary content out of the failure message, which
        // gives the two sizes instead.
        EXPECT_TRUE(on_disk == original)
            << name << " differs from " << source << " (" << on_disk.size() << " bytes, not "
            << original.size() << ")";
    }
}

}  // namespace
