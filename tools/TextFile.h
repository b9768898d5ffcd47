#pragma once
#include <optional>
#include <string>

// The whole content of a file; nothing with `error` naming the path when it
// cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path, std::string& error);
