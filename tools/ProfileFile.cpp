/*
 * Wraps profile loading and saving so that a ProfileError becomes a message in `error` and an
 * empty or false result; exceptions of other types still reach the caller.
 */
#include "ProfileFile.h"

#include "Profile.h"

std::optional<Params> read_profile_file(const std::string& path, std::string& error) {
    try {
        return profile::load_profile(path);
    } catch (const profile::ProfileError& e) {
        error = e.what();
        return std::nullopt;
    }
}

bool write_profile_file(const std::string& path, const Params& params, std::string& error) {
    try {
        profile::save_profile(path, params);
        return true;
    } catch (const profile::ProfileError& e) {
        error = e.what();
        return false;
    }
}
