// Files the commands write (dump, read, WAV, trace) appear whole or not at all: the data goes
// to a temporary file in the same folder, renamed over the target only when the command has
// succeeded. On failure the temporary file is removed and whatever the target held before is
// left as it was. Devices and FIFOs (/dev/null, a pipe) are written in place; "-" is stdout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kova::cli {

class OutputFile {
  public:
    // Stream: the data comes through write(). ByName: a writer that opens files by name (WAV,
    // trace) writes scratch_path() instead of the target.
    enum class Use { Stream, ByName };
    // Creates the temporary file (or opens the device) at once, so an output that cannot be
    // written fails before any work is done. Throws WriteError.
    explicit OutputFile(const std::string& path, Use use = Use::Stream);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends bytes (Use::Stream). Throws WriteError.
    void write(const std::uint8_t* data, std::size_t n);
    // Where a Use::ByName writer writes.
    const std::string& scratch_path() const { return scratch_; }
    // Makes the data the target's: flushes, closes and renames. Throws WriteError.
    void commit();

    bool is_stdout() const { return path_ == "-"; }
    const std::string& path() const { return path_; }

  private:
    [[noreturn]] void fail(const std::string& what, int error) const;
    // Hands what write() gathered to the writer. Throws WriteError if an earlier write failed.
    void send_filled();

    class Writer;
    std::unique_ptr<Writer> writer_;    // Use::Stream: the data's own thread, once data comes
    std::vector<std::uint8_t> filled_;  // what write() gathered for the writer

    std::string path_;     // as the user gave it
    std::string target_;   // what is renamed over (the symlink's target for a symlink)
    std::string scratch_;  // the temporary file, or the target itself when written in place
    std::FILE* file_ = nullptr;
    bool in_place_ = false;
    int scratch_slot_ = -1;  // where a signal handler finds scratch_ to remove it
    bool committed_ = false;
};

}  // namespace kova::cli
