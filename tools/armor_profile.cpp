// armor_profile: checks a profile and turns it into the header of values that
// armor_aim compiles in. Used by the build; handy by hand before a build.
//   armor_profile check FILE            exit 0 when FILE is a usable profile
//   armor_profile header FILE OUT NAME  write the built-in values of FILE to OUT
//   armor_profile defaults              print a profile with every key at its default
// A bad profile prints one line "FILE:LINE: KEY: reason" and exits 1.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Profile.h"

namespace {

int usage() {
    std::cerr << "usage: armor_profile check FILE | header FILE OUT NAME | defaults" << std::endl;
    return 2;
}

// Leaves OUT untouched when it already holds the text, so nothing rebuilds.
bool write_if_changed(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (in && old.str() == text) return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    try {
        if (args[0] == "check" && args.size() == 2) {
            profile::load_profile(args[1]);
            return 0;
        }
        if (args[0] == "header" && args.size() == 4) {
            const Params params = profile::load_profile(args[1]);
            if (!write_if_changed(args[2], profile::built_in_header(params, args[3]))) {
                std::cerr << args[2] << ": cannot be written" << std::endl;
                return 1;
            }
            return 0;
        }
        if (args[0] == "defaults" && args.size() == 1) {
            std::cout << profile::default_profile_text();
            return 0;
        }
    } catch (const profile::ProfileError& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return usage();
}
