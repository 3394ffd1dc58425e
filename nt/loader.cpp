/*
 * Turns the bytes of a PE32 i386 driver into a mapping the host process can call into. A load runs
 * from load_file through load_bytes to a temporary ImageMapper, which parses the headers from the
 * file, maps memory, copies sections, relocates, binds imports and sets page protections. That
 * order matters: headers are judged before memory is taken, and protections come last because
 * fix-ups and import slots need writable pages. Refusals of the image are thrown as ImageError,
 * and a failure after allocation also releases the mapping. The finished LoadedImage is the
 * mapping's single owner, passes it on by move and unmaps it in unload or its destructor.
 */
#include "nt/loader.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "miniport/scsiport.h"
#include "nt/pe_image.h"

// Relocated words and import slots in a PE32 image are 32 bits wide. Host addresses are cast down
// to that width in relocate and bind_imports, which loses nothing only while pointers are 4 bytes.
static_assert(sizeof(void*) == 4, "kova.sys runs natively: build the NT image loader with -m32");

namespace kova::nt {

namespace {

// PE/COFF values this loader looks at.
constexpr std::uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kSubsystemNative = 1;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileExecutable = 0x0002;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;
constexpr std::uint32_t kSectionCode = 0x00000020;
// Positions in the data directory array, whose entries are 8 bytes each: the import entry starts
// 104 bytes into the optional header, the relocation entry 136.
constexpr unsigned kDirImport = 1, kDirBaseReloc = 5;
constexpr unsigned kRelBasedAbsolute = 0, kRelBasedHighLow = 3;
// The 96 bytes are the part of a PE32 optional header that precedes the data directories; the
// directory count at offset 92 is its last field.
constexpr std::size_t kFileHeaderSize = 20, kOptionalHeaderFixed = 96, kSectionHeaderSize = 40;
constexpr std::size_t kImportDescriptorSize = 20;

// Bounds that keep a hostile header from making the loader allocate or loop without end.
constexpr std::uint32_t kMaxImageSize = 64u << 20;
constexpr std::size_t kMaxFileSize = 64u << 20;
constexpr unsigned kMaxSections = 96;
// The null terminator counts toward this limit and the next one: it must be among the first 64
// descriptors, so at most 63 modules can be named.
constexpr unsigned kMaxImportDlls = 64;
constexpr unsigned kMaxImportsPerDll = 4096;
constexpr std::size_t kMaxNameLength = 256;

// Must stay upper case, because same_dll folds only the name that comes from the image.
constexpr const char* kScsiPortDll = "SCSIPORT.SYS";

// The image's compiler hands an 8-byte aggregate back in EDX:EAX; the host's i386 System V
// convention returns every aggregate through a hidden pointer instead. A 64-bit integer comes
// back in EDX:EAX under both, so this one service is bound through a re-declared form.
std::uint64_t NTAPI convert_ulong_to_physical_address(ULONG address) {
    // The structure's bytes are copied unchanged into the integer, so its low half reaches the
    // image in EAX and its high half in EDX.
    SCSI_PHYSICAL_ADDRESS a = ScsiPortConvertUlongToPhysicalAddress(address);
    std::uint64_t value;
    static_assert(sizeof value == sizeof a);
    std::memcpy(&value, &a, sizeof value);
    return value;
}

struct Service {
    const char* name;
    std::uintptr_t address;
};

// The services have different signatures, so the table keeps their addresses as plain integers.
// Nothing checks a signature at bind time: an entry has to match the calling convention and return
// form that the image's code expects.
template <typename F>
std::uintptr_t address_of(F* f) {
    return reinterpret_cast<std::uintptr_t>(f);
}

// The complete set of names an image may import; bind_imports refuses an image that asks for
// another. Names are compared exactly, including case.
const Service kServices[] = {
    {"ScsiPortInitialize", address_of(&ScsiPortInitialize)},
    {"ScsiPortGetDeviceBase", address_of(&ScsiPortGetDeviceBase)},
    {"ScsiPortFreeDeviceBase", address_of(&ScsiPortFreeDeviceBase)},
    {"ScsiPortConvertUlongToPhysicalAddress", address_of(&convert_ulong_to_physical_address)},
    {"ScsiPortGetLogicalUnit", address_of(&ScsiPortGetLogicalUnit)},
    {"ScsiPortNotification", address_of(&ScsiPortNotification)},
    {"ScsiPortCompleteRequest", address_of(&ScsiPortCompleteRequest)},
    {"ScsiPortStallExecution", address_of(&ScsiPortStallExecution)},
    {"ScsiPortReadPortUchar", address_of(&ScsiPortReadPortUchar)},
    {"ScsiPortReadPortUshort", address_of(&ScsiPortReadPortUshort)},
    {"ScsiPortWritePortUchar", address_of(&ScsiPortWritePortUchar)},
    {"ScsiPortWritePortUshort", address_of(&ScsiPortWritePortUshort)},
    {"ScsiPortReadPortBufferUchar", address_of(&ScsiPortReadPortBufferUchar)},
    {"ScsiPortWritePortBufferUchar", address_of(&ScsiPortWritePortBufferUchar)},
};

// Compares without regard to the case of `a`; `b` has to be upper case already. "scsiport.sys"
// matches "SCSIPORT.SYS".
bool same_dll(const std::string& a, const char* b) {
    // Equal lengths are settled first, so the loop can index both strings by the same counter.
    if (a.size() != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
            return false;
    return true;
}

std::size_t page_size() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Rounds up to a multiple of `to`: 0x5001 with 0x1000 gives 0x6000, while 0x5000 and 0 stay as
// they are. The addition cannot wrap for image sizes, which read_headers caps at 64 MiB.
std::size_t round_up(std::size_t v, std::size_t to) {
    return (v + to - 1) / to * to;
}

}  // namespace

std::uintptr_t scsiport_service(const std::string& name) {
    for (const Service& s : kServices)
        if (name == s.name)
            return s.address;
    return 0;
}

// Builds a LoadedImage from a file's bytes. Every offset read from the file is checked
// against the file; every RVA against SizeOfImage, before it is used.
class ImageMapper {
  public:
    ImageMapper(const std::vector<std::uint8_t>& file, const std::string& name)
        : file_(file), name_(name) {}

    // Good for one call only, since it moves the result out of the mapper. A refusal by
    // read_headers or allocate needs no cleanup here, because image_ holds no mapping yet.
    LoadedImage map() {
        read_headers();
        image_.name_ = name_;
        allocate();
        try {
            copy_sections();
            relocate();
            bind_imports();
            protect();
        } catch (...) {
            image_.unload();
            throw;
        }
        // The move has to be spelled out: image_ is a member, so it would not be moved implicitly,
        // and LoadedImage cannot be copied.
        return std::move(image_);
    }

  private:
    // A section header as read_headers accepted it. `vsize` is never a bare header zero when there
    // is raw data, and the list is in ascending RVA order without overlaps.
    struct Section {
        std::string name;
        std::uint32_t va = 0, vsize = 0, raw_offset = 0, raw_size = 0, flags = 0;
    };

    template <typename... Args>
    [[noreturn]] void fail(fmt::format_string<Args...> what, Args&&... args) const {
        throw ImageError(name_ + ": " + fmt::format(what, std::forward<Args>(args)...));
    }

    // Reads from the file.
    std::uint16_t f16(std::size_t at, const char* what) const {
        // Subtracting after the first test avoids computing `at + 2`, which could wrap for an
        // offset near the top of the 32-bit range.
        if (at > file_.size() || file_.size() - at < 2)
            fail("truncated ({} lies past the end of the file)", what);
        return static_cast<std::uint16_t>(file_[at] | (file_[at + 1] << 8));
    }
    // Joins two little-endian halves, each with its own bounds check; the bytes 50 45 00 00 give
    // 0x00004550.
    std::uint32_t f32(std::size_t at, const char* what) const {
        return f16(at, what) | (static_cast<std::uint32_t>(f16(at + 2, what)) << 16);
    }

    // Reads from the mapped image.
    std::uint8_t* at(std::uint64_t rva, std::uint64_t bytes, const char* what) const {
        // The 64-bit operands keep the sum of a 32-bit RVA and a 32-bit size from wrapping. The
        // limit is SizeOfImage, so the rest of the last mapped page counts as outside even though
        // it is mapped.
        if (rva + bytes > size_of_image_)
            fail("{} at RVA 0x{:X} (+{} bytes) lies outside the image (SizeOfImage 0x{:X})", what,
                 rva, bytes, size_of_image_);
        return static_cast<std::uint8_t*>(image_.base_) + rva;
    }
    // RVAs from the image need not be aligned, hence the memcpy here and in m32.
    std::uint16_t m16(std::uint64_t rva, const char* what) const {
        std::uint16_t v;
        std::memcpy(&v, at(rva, 2, what), 2);
        return v;
    }
    std::uint32_t m32(std::uint64_t rva, const char* what) const {
        std::uint32_t v;
        std::memcpy(&v, at(rva, 4, what), 4);
        return v;
    }
    // Checks one byte at a time, so a string that runs to the end of the image without a
    // terminator is refused. A name of 256 characters still passes; the 257th makes it fail.
    std::string mstring(std::uint32_t rva, const char* what) const {
        std::string s;
        for (std::uint64_t p = rva;; ++p) {
            if (s.size() > kMaxNameLength)
                fail("{} at RVA 0x{:X} is not a name", what, rva);
            char c = static_cast<char>(*at(p, 1, what));
            if (!c)
                return s;
            s.push_back(c);
        }
    }

    void read_headers() {
        if (file_.size() < 64)
            fail("truncated: {} bytes is too short for a DOS header", file_.size());
        if (f16(0, "the DOS header") != kDosMagic)
            fail("not an executable image (no MZ signature)");
        const std::uint32_t nt = f32(0x3C, "the PE header offset");
        if (f32(nt, "the PE signature") != kPeSignature)
            fail("no PE signature at offset 0x{:X}", nt);
        const std::size_t fh = std::size_t(nt) + 4;
        const std::uint16_t machine = f16(fh, "the file header");
        if (machine != kMachineI386)
            fail("machine type 0x{:04X} is not i386 (0x014C)", machine);
        const unsigned nsections = f16(fh + 2, "the file header");
        // Kept because it does two jobs: it bounds the data directories and locates the section
        // table.
        const std::size_t opt_size = f16(fh + 16, "the file header");
        characteristics_ = f16(fh + 18, "the file header");
        if (!(characteristics_ & kFileExecutable))
            fail("not marked as an executable image");

        const std::size_t oh = fh + kFileHeaderSize;
        const std::uint16_t magic = f16(oh, "the optional header");
        if (magic != kPe32Magic)
            fail("optional header magic 0x{:04X} is not PE32 (0x010B)", magic);
        if (opt_size < kOptionalHeaderFixed)
            fail("optional header of {} bytes is too short for PE32", opt_size);
        entry_rva_ = f32(oh + 16, "the optional header");
        preferred_base_ = f32(oh + 28, "the optional header");
        size_of_image_ = f32(oh + 56, "the optional header");
        size_of_headers_ = f32(oh + 60, "the optional header");
        // The PE checksum leaves out its own field, so pe_checksum is given the file offset of
        // that field.
        checksum_offset_ = static_cast<std::uint32_t>(oh + 64);
        checksum_ = f32(oh + 64, "the optional header");
        const std::uint16_t subsystem = f16(oh + 68, "the optional header");
        if (subsystem != kSubsystemNative)
            fail("subsystem {} is not native (1): not a driver image", subsystem);
        const std::uint32_t ndirs = f32(oh + 92, "the optional header");
        auto directory = [&](unsigned index, std::uint32_t& rva, std::uint32_t& size) {
            rva = size = 0;
            // A directory is treated as absent, with RVA and size 0, if the header's count does
            // not reach it or the optional header is too short to hold it. The import entry needs
            // at least 112 bytes of header, the relocation entry 144.
            if (index >= ndirs || kOptionalHeaderFixed + 8 * (index + 1) > opt_size)
                return;
            rva = f32(oh + kOptionalHeaderFixed + 8 * index, "a data directory");
            size = f32(oh + kOptionalHeaderFixed + 8 * index + 4, "a data directory");
        };
        directory(kDirImport, import_rva_, import_size_);
        directory(kDirBaseReloc, reloc_rva_, reloc_size_);

        if (size_of_image_ == 0 || size_of_image_ > kMaxImageSize)
            fail("SizeOfImage 0x{:X} is out of range", size_of_image_);
        // Both limits are needed, since copy_sections reads this many bytes from the file and
        // writes them to the start of the mapping.
        if (size_of_headers_ > file_.size() || size_of_headers_ > size_of_image_)
            fail("SizeOfHeaders 0x{:X} exceeds the file or the image", size_of_headers_);

        if (nsections == 0)
            fail("has no sections");
        if (nsections > kMaxSections)
            fail("{} sections is more than a PE image may have", nsections);
        // The table follows the optional header at its declared size, whatever number of
        // directories it claims.
        std::size_t sh = oh + opt_size;
        // Starting at the end of the headers keeps the first section off them. After that each
        // section must begin at or beyond the end of the previous one: with one at 0x1000 of
        // 0x1800 bytes, the next may start at 0x3000 but not at 0x2000. Gaps are allowed.
        std::uint64_t previous_end = size_of_headers_;
        for (unsigned i = 0; i < nsections; ++i, sh += kSectionHeaderSize) {
            if (sh + kSectionHeaderSize > file_.size())
                fail("truncated section table");
            Section s;
            // One byte longer than the field, because an 8-character section name has no
            // terminator in the file.
            char raw_name[9] = {};
            std::memcpy(raw_name, &file_[sh], 8);
            s.name = raw_name;
            s.vsize = f32(sh + 8, "a section header");
            s.va = f32(sh + 12, "a section header");
            s.raw_size = f32(sh + 16, "a section header");
            s.raw_offset = f32(sh + 20, "a section header");
            s.flags = f32(sh + 36, "a section header");
            // A zero virtual size means the raw size applies. If both are zero the section is
            // empty, and section_at never matches it.
            if (s.vsize == 0)
                s.vsize = s.raw_size;
            const std::uint64_t end = std::uint64_t(s.va) + s.vsize;
            if (s.va < previous_end)
                fail("section {} at RVA 0x{:X} overlaps the headers or the section before it",
                     s.name, s.va);
            if (end > size_of_image_)
                fail("section {} (RVA 0x{:X}, 0x{:X} bytes) ends past SizeOfImage 0x{:X}", s.name,
                     s.va, s.vsize, size_of_image_);
            // Only the smaller of the two sizes is ever copied, so file padding beyond the virtual
            // size need not be present. With nothing to copy, the raw offset is not looked at.
            const std::uint64_t copy = std::min(s.raw_size, s.vsize);
            if (copy && std::uint64_t(s.raw_offset) + copy > file_.size())
                fail(
                    "truncated: the data of section {} (offset 0x{:X}, 0x{:X} bytes) lies past the "
                    "end of the file",
                    s.name, s.raw_offset, copy);
            previous_end = end;
            sections_.push_back(s);
        }

        // Last, so that a cut or misshapen file is named for what is wrong with it.
        if (checksum_ != 0) {
            // A zero field counts as no recorded checksum and skips this comparison.
            const std::uint32_t sum = pe_checksum(file_, checksum_offset_);
            if (sum != checksum_)
                fail(
                    "checksum 0x{:08X} in the header does not match the file (0x{:08X}): the file "
                    "is damaged",
                    checksum_, sum);
        }
        if (entry_rva_ == 0)
            fail("has no entry point");
        // Gaps between sections and the headers belong to no section, so an entry point there
        // gives null and is refused below.
        const Section* code = section_at(entry_rva_);
        if (!code || !(code->flags & (kSectionExecute | kSectionCode)))
            fail("entry point RVA 0x{:X} is not in a code section", entry_rva_);
    }

    const Section* section_at(std::uint32_t rva) const {
        // Testing the lower bound first makes the subtraction valid and avoids adding two 32-bit
        // values.
        for (const Section& s : sections_)
            if (rva >= s.va && rva - s.va < s.vsize)
                return &s;
        return nullptr;
    }

    void allocate() {
        const std::size_t bytes = round_up(size_of_image_, page_size());
        // No relocations: only the preferred base will do.
        const bool fixed = characteristics_ & kFileRelocsStripped;
        void* want = fixed ? reinterpret_cast<void*>(std::uintptr_t(preferred_base_)) : nullptr;
        // Unlike MAP_FIXED, this flag makes mmap fail instead of replacing something the host
        // already has there. Kernels that do not know it take the address as a hint and may return
        // another one, so the result is compared with `want`.
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED_NOREPLACE : 0);
        // Anonymous memory starts as zeros, which supplies the uninitialised part of sections and
        // the gaps between them. Execute permission is added later by protect.
        void* p = mmap(want, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (p == MAP_FAILED || (fixed && p != want)) {
            // Must be unmapped here, as image_ does not own it yet and unload would not find it.
            if (p != MAP_FAILED)
                munmap(p, bytes);
            if (fixed)
                fail("has its relocations stripped and its base 0x{:08X} is not free",
                     preferred_base_);
            fail("cannot map 0x{:X} bytes: {}", bytes, std::strerror(errno));
        }
        image_.base_ = p;
        image_.size_ = bytes;
        image_.entry_rva_ = entry_rva_;
        image_.preferred_base_ = preferred_base_;
    }

    void copy_sections() {
        std::memcpy(image_.base_, file_.data(), size_of_headers_);
        for (const Section& s : sections_) {
            // When the virtual size is larger, the remainder keeps the zeros from mmap.
            const std::size_t copy = std::min(s.raw_size, s.vsize);
            if (copy)
                std::memcpy(at(s.va, copy, "section data"), &file_[s.raw_offset], copy);
        }
    }

    void relocate() {
        // Unsigned arithmetic modulo 2^32, so it also works when the image lands below its
        // preferred base. With base 0x00010000 and the image at 0xF7A00000, delta is 0xF79F0000,
        // and a stored address 0x00011234 becomes 0xF7A01234.
        const std::uint32_t delta = static_cast<std::uint32_t>(image_.base()) - preferred_base_;
        if (reloc_rva_ == 0 || reloc_size_ == 0) {
            if (delta != 0)
                fail("has no base relocations and cannot be placed at its preferred base 0x{:08X}",
                     preferred_base_);
            return;
        }
        // Called for its check alone: the whole table must lie within the image before the walk
        // starts.
        at(reloc_rva_, reloc_size_, "the base relocation table");
        std::uint64_t pos = reloc_rva_;
        const std::uint64_t end = std::uint64_t(reloc_rva_) + reloc_size_;
        while (pos < end) {
            if (end - pos < 8)
                fail("base relocation block at RVA 0x{:X} is truncated", pos);
            const std::uint32_t page = m32(pos, "a base relocation block");
            const std::uint32_t block = m32(pos + 4, "a base relocation block");
            // The size includes the 8-byte block header, so a block of 12 holds two entries. The
            // minimum of 8 guarantees that the walk advances, and an even size keeps the last
            // 2-byte entry inside the block.
            if (block < 8 || block > end - pos || (block & 1))
                fail("base relocation block at RVA 0x{:X} has a bad size {}", pos, block);
            for (std::uint64_t e = pos + 8; e < pos + block; e += 2) {
                const std::uint16_t entry = m16(e, "a base relocation");
                // The top 4 bits are the type and the low 12 the offset in the page: 0x3124 in the
                // block for page 0x1000 is a HIGHLOW fix-up at RVA 0x1124.
                const unsigned type = entry >> 12;
                const std::uint64_t target = std::uint64_t(page) + (entry & 0x0FFF);
                // Entries of this type are padding and change nothing.
                if (type == kRelBasedAbsolute)
                    continue;
                if (type != kRelBasedHighLow)
                    fail("base relocation type {} at RVA 0x{:X} is not supported (only HIGHLOW, 3)",
                         type, target);
                // The target is checked even when delta is 0, so a bad table is refused wherever
                // the image happens to be placed.
                std::uint8_t* p = at(target, 4, "a base relocation target");
                if (delta == 0)
                    continue;
                std::uint32_t v;
                std::memcpy(&v, p, 4);
                v += delta;
                std::memcpy(p, &v, 4);
                ++image_.relocations_;
            }
            pos += block;
        }
    }

    void bind_imports() {
        if (import_rva_ == 0)
            return;
        // An all-zero descriptor ends the walk, not the directory's size.
        for (unsigned d = 0;; ++d) {
            if (d == kMaxImportDlls)
                fail("import directory has no end");
            const std::uint64_t desc =
                std::uint64_t(import_rva_) + std::uint64_t(d) * kImportDescriptorSize;
            const std::uint32_t lookup = m32(desc, "an import descriptor");
            const std::uint32_t name_rva = m32(desc + 12, "an import descriptor");
            const std::uint32_t iat = m32(desc + 16, "an import descriptor");
            if (lookup == 0 && name_rva == 0 && iat == 0)
                return;
            const std::string dll = mstring(name_rva, "an imported module name");
            if (!same_dll(dll, kScsiPortDll))
                fail("imports from {}; a SCSI miniport may import only from {}", dll, kScsiPortDll);
            if (iat == 0)
                fail("import from {} has no address table", dll);
            // Without a lookup table the names are read from the address table itself. This works
            // because each entry is read before its own slot is overwritten.
            const std::uint32_t names = lookup ? lookup : iat;
            for (unsigned i = 0;; ++i) {
                if (i == kMaxImportsPerDll)
                    fail("import table of {} has no end", dll);
                const std::uint32_t entry =
                    m32(std::uint64_t(names) + 4 * i, "an import lookup entry");
                // Looked up before the terminator test, so the address table must have room in the
                // image for the terminator too.
                std::uint8_t* slot = at(std::uint64_t(iat) + 4 * i, 4, "an import address slot");
                if (entry == 0)
                    break;
                // The top bit marks an import by ordinal, with the number in the low 16 bits.
                if (entry & 0x80000000u)
                    fail("imports ordinal {} from {}; only imports by name can be bound",
                         entry & 0xFFFF, dll);
                // The entry points to a 2-byte hint, and the name follows it.
                const std::string name = mstring(entry + 2, "an imported name");
                const std::uintptr_t address = scsiport_service(name);
                if (!address)
                    fail("imports {} from {}, which the port driver does not provide", name, dll);
                const std::uint32_t value = static_cast<std::uint32_t>(address);
                std::memcpy(slot, &value, 4);
                image_.imports_.push_back({name, address});
            }
        }
    }

    void protect() {
        const std::size_t page = page_size();
        const std::size_t pages = image_.size_ / page;
        // Pages that neither the headers nor a section touch stay inaccessible, so a stray access
        // to a gap faults.
        std::vector<int> prot(pages, PROT_NONE);
        for (std::size_t p = 0; p < round_up(size_of_headers_, page) / page; ++p)
            prot[p] = PROT_READ;
        // With 4 KiB pages, code from RVA 0x400 to 0x1100 and writable data at 0x1200 both touch
        // page 1, which ends up readable, writable and executable.
        for (const Section& s : sections_) {
            int want = PROT_READ;
            if (s.flags & (kSectionExecute | kSectionCode))
                want |= PROT_EXEC;
            if (s.flags & kSectionWrite)
                want |= PROT_WRITE;
            if (!(s.flags & (kSectionRead | kSectionExecute | kSectionWrite | kSectionCode)))
                want = PROT_READ;
            // Sections smaller than a page share pages: each page gets what all its sections need.
            for (std::size_t p = s.va / page;
                 p < round_up(std::size_t(s.va) + s.vsize, page) / page; ++p)
                prot[p] |= want;
        }
        auto* base = static_cast<std::uint8_t*>(image_.base_);
        for (std::size_t p = 0; p < pages;) {
            std::size_t q = p;
            // Gathers neighbouring pages with equal protection into one mprotect call: R, RX, RX,
            // RW takes three calls. The run holds at least page p, so the outer loop always
            // advances.
            while (q < pages && prot[q] == prot[p])
                ++q;
            if (mprotect(base + p * page, (q - p) * page, prot[p]) != 0)
                fail("cannot set page protections: {}", std::strerror(errno));
            p = q;
        }
    }

    // The file and the name are held by reference and must outlive the mapper.
    const std::vector<std::uint8_t>& file_;
    const std::string& name_;
    LoadedImage image_;
    std::uint16_t characteristics_ = 0;
    std::uint32_t entry_rva_ = 0, preferred_base_ = 0, size_of_image_ = 0, size_of_headers_ = 0;
    std::uint32_t checksum_ = 0, checksum_offset_ = 0;
    std::uint32_t import_rva_ = 0, import_size_ = 0, reloc_rva_ = 0, reloc_size_ = 0;
    std::vector<Section> sections_;
};

LoadedImage LoadedImage::load_bytes(const std::vector<std::uint8_t>& file,
                                    const std::string& name) {
    // The mapper lasts only for this expression. The image has its own copy of the sections and
    // the name, so the caller may discard `file` afterwards.
    return ImageMapper(file, name).map();
}

LoadedImage LoadedImage::load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ImageError(path + ": cannot open the file");
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the sign test below catches before the length is used as a
    // size.
    const std::streamoff length = in.tellg();
    if (length < 0 || static_cast<std::size_t>(length) > kMaxFileSize)
        throw ImageError(path + ": not a driver image (size out of range)");
    in.seekg(0);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(length));
    // An empty file skips the read and is then refused by read_headers as too short.
    if (!file.empty() && !in.read(reinterpret_cast<char*>(file.data()), length))
        throw ImageError(path + ": cannot read the file");
    return load_bytes(file, path);
}

// The default member initialisers have already set base_ to null, so the unload inside the
// assignment has nothing to free.
LoadedImage::LoadedImage(LoadedImage&& other) noexcept {
    *this = std::move(other);
}

LoadedImage& LoadedImage::operator=(LoadedImage&& other) noexcept {
    // Without this test, moving an image onto itself would unmap it first.
    if (this != &other) {
        unload();
        name_ = std::move(other.name_);
        // Clearing the source leaves exactly one object that will unmap the memory.
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        entry_rva_ = other.entry_rva_;
        preferred_base_ = other.preferred_base_;
        relocations_ = other.relocations_;
        imports_ = std::move(other.imports_);
    }
    return *this;
}

LoadedImage::~LoadedImage() {
    unload();
}

// May be called repeatedly, since base_ is null after the first call. The name is kept, so entry
// can still use it in its message.
void LoadedImage::unload() {
    if (base_)
        munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    imports_.clear();
}

platform::DriverEntryFn LoadedImage::entry() const {
    // A logic_error and not an ImageError: the caller asked an empty or unloaded object for its
    // entry point, which says nothing about the file.
    if (!base_)
        throw std::logic_error(name_ + ": the image is not loaded");
    return reinterpret_cast<platform::DriverEntryFn>(static_cast<std::uint8_t*>(base_) +
                                                     entry_rva_);
}

}  // namespace kova::nt
