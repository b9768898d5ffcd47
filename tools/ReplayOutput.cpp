/*
 * Writes output files so that the target name holds either the old file or the complete new one,
 * and reports outputs that would clash with inputs. create opens a temporary file beside the
 * target, write fills it, and commit flushes it and renames it onto the target; an object
 * destroyed without a successful commit removes its temporary file. output_conflict only inspects
 * paths and creates nothing, so it belongs before the first create.
 */
#include "ReplayOutput.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ImageFile.h"

namespace fs = std::filesystem;

namespace {

std::string reason() { return std::strerror(errno); }

// Whether two paths name one file: the same inode where both exist, else the
// same place once "..", "." and symlinks of the folders are resolved.
bool same_file(const std::string& a, const std::string& b) {
    // An unset path names no file, so unused options never clash. An error while comparing also
    // counts as not the same.
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec) && !ec;
    const fs::path canonical_a = fs::weakly_canonical(a, ec);
    if (ec) return false;
    const fs::path canonical_b = fs::weakly_canonical(b, ec);
    return !ec && canonical_a == canonical_b;
}

// The folder a (maybe not yet existing) file goes into.
std::string parent_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare name such as "run.avi" has no parent part and goes into the current folder.
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::optional<AtomicOutput> AtomicOutput::create(const std::string& path, std::string& error) {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // "out/run.avi" gets the pattern "out/.run.avi.part-XXXXXX.avi", which keeps the extension
    // last.
    const fs::path target(path);
    const std::string extension = target.extension().string();
    std::string temp =
        (fs::path(parent_of(path)) / ("." + target.filename().string() + ".part-XXXXXX")).string();
    temp += extension;
    // The suffix length, 4 for ".avi", tells mkostemps where the X's end; it overwrites them in
    // temp itself.
    const int fd = ::mkostemps(temp.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create " + media::printable(path) + ": " + reason();
        return std::nullopt;
    }
    // The mode a plain new file would get, not mkstemp's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return AtomicOutput(path, temp, fd);
}

AtomicOutput::AtomicOutput(AtomicOutput&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(other.fd_),
      committed_(other.committed_) {
    // Otherwise both objects would close the same descriptor. create relies on this too, as its
    // result is moved into the optional and the temporary destroyed.
    other.fd_ = -1;
    other.committed_ = true;  // nothing left for the moved-from object to remove
}

AtomicOutput::~AtomicOutput() {
    close_descriptor();
    if (!committed_) ::unlink(temp_path_.c_str());
}

void AtomicOutput::close_descriptor() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second call harmless and tells commit to reopen the temporary file by name.
    fd_ = -1;
}

bool AtomicOutput::write(const void* data, std::size_t size, std::string& error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // One call may take fewer bytes than asked, so the loop goes on with the rest.
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno and could repeat forever, so it counts as a failure.
        if (n <= 0) {
            error = "cannot write " + media::printable(path_) + ": " +
                    (n < 0 ? reason() : "nothing written");
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AtomicOutput::commit(std::string& error) {
    const std::string name = media::printable(path_);
    // Delayed write errors (a full disk, an I/O error) show at fsync or close.
    const int fd = fd_ >= 0 ? fd_ : ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        // The text is built before the close below, which could change errno.
        error = "cannot write " + name + ": " + reason();
        if (fd >= 0 && fd != fd_) ::close(fd);
        return false;
    }
    const bool closed = ::close(fd) == 0;
    // The number is given up even when close failed, since it may be reused and the destructor
    // must not close it again.
    if (fd == fd_) fd_ = -1;
    if (!closed) {
        error = "cannot write " + name + ": " + reason();
        return false;
    }
    // The rename comes last, so a failure up to here leaves an existing target untouched.
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        error = "cannot write " + name + ": " + reason();
        return false;
    }
    committed_ = true;
    return true;
}

bool write_file_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                           std::string& error) {
    // The chain stops at the first failure, and the destructor of out then removes the temporary
    // file.
    auto out = AtomicOutput::create(path, error);
    return out && out->write(bytes.data(), bytes.size(), error) && out->commit(error);
}

std::optional<std::string> output_conflict(const ReplayPaths& paths) {
    struct Output {
        const char* option;
        const std::string& path;
    };
    const Output outputs[] = {{"--write-video", paths.write_video},
                              {"--write-truth", paths.write_truth}};
    // "synthetic" is a keyword, not a path, so a folder of that name does not count as the source.
    const bool folder_source = paths.source != "synthetic" && fs::is_directory(paths.source);
    for (const Output& out : outputs) {
        if (out.path.empty()) continue;
        const std::string name = media::printable(out.path);
        std::error_code ec;
        const fs::file_status status = fs::status(out.path, ec);
        // The final rename would replace a device or pipe instead of writing into it.
        if (fs::exists(status) && !fs::is_regular_file(status))
            return std::string(out.option) + " " + name + " exists and is not a regular file";
        if (paths.source != "synthetic" && same_file(out.path, paths.source))
            return std::string(out.option) + " " + name + " is the source";
        // The truth file written first is the one --truth then reads: allowed.
        if (out.option != std::string("--write-truth") && same_file(out.path, paths.truth))
            return std::string(out.option) + " " + name + " is the --truth file";
        if (folder_source && same_file(parent_of(out.path), paths.source) &&
            media::has_image_extension(out.path))
            return std::string(out.option) + " " + name +
                   " would join the images of the source folder";
    }
    if (same_file(paths.write_video, paths.write_truth))
        return "--write-video and --write-truth are the same file";
    // Frames written among the source's images would overwrite or join them.
    const bool image_source = !folder_source && media::has_image_extension(paths.source);
    if (!paths.write_images.empty() && (folder_source || image_source)) {
        // For a single image the folder around it is the one to protect.
        const std::string source_folder = folder_source ? paths.source : parent_of(paths.source);
        if (same_file(paths.write_images, source_folder))
            return "--write-images " + media::printable(paths.write_images) +
                   " holds the source's frames";
    }
    return std::nullopt;
}
