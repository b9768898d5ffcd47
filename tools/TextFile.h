#pragma once
#include <optional>
#include <string>

// The whole content of a regular file (no device, pipe or folder; at most
// 256 MB); nothing with `error` naming the path when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path, std::string& error);
