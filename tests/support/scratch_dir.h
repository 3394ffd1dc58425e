// A directory of the test's own for the files it makes, removed with what is in it when the
// test ends: as a fixture (ScratchTest) or on its own (ScratchDir).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kova::test {

// Ties a uniquely named temporary directory to an object's lifetime: the constructor creates it or
// throws, and the destructor deletes the tree. ScratchTest holds one as a member, and since
// GoogleTest builds a new fixture object for each test, tests never share files. File names passed
// to either class are resolved against that directory.
class ScratchDir {
  public:
    ScratchDir() {
        std::string name = (std::filesystem::temp_directory_path() / "kova_test_XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
        // name then holds the real path.
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch directory from " + name);
        dir_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would delete the same directory a second time, while the other object may still use
    // it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

  private:
    std::filesystem::path dir_;
};

class ScratchTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return scratch_.path(name); }
    void write(const std::string& name, const std::string& bytes) const {
        scratch_.write(name, bytes);
    }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        scratch_.write(name, bytes);
    }

    ScratchDir scratch_;
    // Must stay declared after scratch_: members are initialised in declaration order, and this
    // binds to the path inside it.
    const std::filesystem::path& dir_ = scratch_.dir();
};

}  // namespace kova::test
