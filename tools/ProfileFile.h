#pragma once
#include <optional>
#include <string>

#include "Params.h"

// Reading and writing parameter profiles for the tools.
std::optional<Params> read_profile_file(const std::string& path, std::string& error);
bool write_profile_file(const std::string& path, const Params& params, std::string& error);
