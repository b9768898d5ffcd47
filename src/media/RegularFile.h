#pragma once
// A regular file opened for reading, refused at once when the path names a
// folder, FIFO, device or socket (opening a FIFO would block, a device may do
// anything when read).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ImageFile.h"

namespace media {

class RegularFile {
public:
    // Nothing with `error` set ("not found", "not a regular file", ...).
    static std::optional<RegularFile> open(const std::string& path, std::string& error);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    std::uint64_t size() const { return size_; }
    // Reads at `offset` without moving any file position; short at the end.
    std::size_t read_at(std::uint64_t offset, unsigned char* out, std::size_t count) const;
    ByteReader reader() const;
    // The whole file; false with `error` set on a read failure.
    bool read_all(std::vector<unsigned char>& bytes, std::string& error) const;

private:
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// One line for why `path` cannot be used as an input file, or empty when it
// is an existing regular file.
std::string regular_file_problem(const std::string& path);

}  // namespace media
