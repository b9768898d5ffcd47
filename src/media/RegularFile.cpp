/*
 * Opens a path only if it leads to a regular file, and owns the descriptor until destruction. The
 * file kind is tested on the path and again on the open descriptor, and the size seen then is kept
 * for later reads. Positioned reads underlie both the ByteReader view and the whole-file read.
 */
#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace media {
namespace {

// An empty string means a regular file; callers rely on that as the success value.
std::string kind_problem(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return "is a folder";
    if (S_ISFIFO(st.st_mode)) return "not a regular file (a FIFO)";
    if (S_ISSOCK(st.st_mode)) return "not a regular file (a socket)";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "not a regular file (a device)";
    return "not a regular file";
}

}  // namespace

std::string regular_file_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "not found" : std::strerror(errno);
    return kind_problem(st);
}

std::optional<RegularFile> RegularFile::open(const std::string& path, std::string& error) {
    // Checked before opening, so a FIFO or device is never opened at all...
    error = regular_file_problem(path);
    if (!error.empty()) return std::nullopt;
    // ... and again on the descriptor, in case the path changed in between;
    // O_NONBLOCK keeps a FIFO swapped in from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // If fstat fails, error is still empty from the first check, which is how the next line knows
    // to use errno. That must happen before close, which may change errno.
    if (::fstat(fd, &st) != 0 || !(error = kind_problem(st)).empty()) {
        if (error.empty()) error = std::string("cannot open: ") + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
    // Marks the source as owning nothing, so its destructor does not close the descriptor now held
    // here.
    other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t RegularFile::read_at(std::uint64_t offset, unsigned char* out,
                                 std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop; the caller sees only a short count.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

ByteReader RegularFile::reader() const {
    // Captures this, so the object must neither be moved nor destroyed while the reader is in use.
    return [this](std::uint64_t offset, unsigned char* out, std::size_t count) {
        return read_at(offset, out, count);
    };
}

bool RegularFile::read_all(std::vector<unsigned char>& bytes, std::string& error) const {
    // Uses the size recorded at opening: bytes appended since are ignored, and a file that has
    // shrunk fails the check below.
    bytes.resize(static_cast<std::size_t>(size_));
    if (read_at(0, bytes.data(), bytes.size()) != bytes.size()) {
        error = "cannot read file (shorter than its size or an I/O error)";
        return false;
    }
    return true;
}

}  // namespace media
