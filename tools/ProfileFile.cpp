#include "ProfileFile.h"

std::optional<Params> read_profile_file(const std::string& path, std::string& error) {
    error = "cannot read profile " + path + ": profiles cannot be read by this build yet";
    return std::nullopt;
}

bool write_profile_file(const std::string& path, const Params&, std::string& error) {
    error = "cannot write " + path + ": profiles cannot be saved by this build yet";
    return false;
}
