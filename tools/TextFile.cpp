/*
 * Loads a text file in one piece: the name is opened as a regular file, its size is checked
 * against a limit, and only then are the bytes read and copied into a string.
 */
#include "TextFile.h"

#include <cstdint>
#include <vector>

#include "ImageFile.h"
#include "RegularFile.h"

std::optional<std::string> read_text_file(const std::string& path, std::string& error) {
    // Far above any label file (a few dozen bytes a plate).
    constexpr std::uint64_t kMaxTextBytes = 1ull << 28;
    const std::string name = media::printable(path);
    const auto file = media::RegularFile::open(path, error);
    if (!file) {
        error = name + ": " + error;
        return std::nullopt;
    }
    // Exactly 2^28 bytes still pass; one more is refused before any reading.
    if (file->size() > kMaxTextBytes) {
        error = name + ": file too large";
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    if (!file->read_all(bytes, error)) {
        error = name + ": " + error;
        return std::nullopt;
    }
    return std::string(bytes.begin(), bytes.end());
}
