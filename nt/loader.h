// Runs kova.sys inside a 32-bit host process: maps the PE32 i386 image, applies its base
// relocations, binds its SCSIPORT.SYS imports to the simulated port driver's own ScsiPort*
// services and hands out DriverEntry, so platform::Machine::load() can start the real image.
// Only built for i386 hosts (the image's code runs natively).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace kova::nt {

// A refused image: the message names the file and what is wrong with it.
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One import slot of the image and the host function written into it.
struct ImportBinding {
    std::string name;
    std::uintptr_t address = 0;
};

class LoadedImage {
  public:
    // Loads the image in file `path`; throws ImageError for anything NT's loader would refuse
    // or that this loader cannot run (and never reads outside the file or the mapping).
    static LoadedImage load_file(const std::string& path);
    // The same for an image already in memory; `name` stands for the file in messages.
    static LoadedImage load_bytes(const std::vector<std::uint8_t>& file, const std::string& name);

    LoadedImage(LoadedImage&& other) noexcept;
    LoadedImage& operator=(LoadedImage&& other) noexcept;
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;
    ~LoadedImage();

    // Frees the mapping; the entry point and everything the image handed out die with it.
    void unload();
    bool loaded() const { return base_ != nullptr; }

    platform::DriverEntryFn entry() const;
    std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(base_); }
    std::size_t size() const { return size_; }
    std::uint32_t preferred_base() const { return preferred_base_; }
    // HIGHLOW fix-ups made (none when the image sits at its preferred base).
    std::size_t relocations_applied() const { return relocations_; }
    const std::vector<ImportBinding>& imports() const { return imports_; }
    const std::string& name() const { return name_; }

  private:
    LoadedImage() = default;

    std::string name_;
    void* base_ = nullptr;
    std::size_t size_ = 0;  // bytes mapped (SizeOfImage rounded up to pages)
    std::uint32_t entry_rva_ = 0;
    std::uint32_t preferred_base_ = 0;
    std::size_t relocations_ = 0;
    std::vector<ImportBinding> imports_;

    friend class ImageMapper;
};

// The host function an image import of `name` from SCSIPORT.SYS is bound to; 0 if the port
// driver stand-in has no such service.
std::uintptr_t scsiport_service(const std::string& name);

}  // namespace kova::nt
