#pragma once
// Output files of the replay tool: written under a temporary name in the
// target's folder and renamed over the target only once complete, so that a
// failed or interrupted write never leaves a partial file under the real name.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class AtomicOutput {
public:
    // Creates the temporary file beside `path`, keeping its extension (a
    // video writer picks its container from it). Nothing, with `error` naming
    // the file and the reason, when that fails.
    static std::optional<AtomicOutput> create(const std::string& path, std::string& error);

    AtomicOutput(AtomicOutput&& other) noexcept;
    AtomicOutput& operator=(AtomicOutput&&) = delete;
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicOutput();

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_path_; }

    // Appends through the open descriptor; false with `error` on any failure.
    bool write(const void* data, std::size_t size, std::string& error);
    // Flushes to the disk and renames over the target. The file may also have
    // been written by name (a video writer) after close_descriptor().
    bool commit(std::string& error);
    // Closes the descriptor so that another writer can take the file by name.
    void close_descriptor();

private:
    AtomicOutput(std::string path, std::string temp_path, int fd)
        : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd) {}

    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes `bytes` to `path` through an AtomicOutput.
bool write_file_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                           std::string& error);

// Outputs and inputs of one run, for the check before anything is written.
struct ReplayPaths {
    std::string source;  // "synthetic", a file or a folder
    std::string truth;   // read
    std::string write_video, write_truth, write_images;
};

// One line when an output would overwrite or join an input (through any
// path, symlink or hard link), two outputs are the same file, or an output
// exists but is not a regular file; nothing when the outputs are safe.
std::optional<std::string> output_conflict(const ReplayPaths& paths);
