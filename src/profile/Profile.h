#pragma once
#include <stdexcept>
#include <string>

#include "Params.h"

// Profiles: small YAML files naming any subset of the parameters; the rest
// keep their defaults. The program gets one at build time (compiled in), the
// tools at run time.
namespace profile {

// A profile that cannot be used. what() is one line naming the file, the line
// and the key: "path:LINE: KEY: reason".
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The defaults overridden by the profile at `path`. Unknown keys, wrong
// types, values out of range and contradictory values throw ProfileError.
Params load_profile(const std::string& path);

// The same for profile text; `name` stands for the file in messages.
Params parse_profile(const std::string& text, const std::string& name);

// Empty when `params` could come from a profile; otherwise "KEY: reason" for
// the first fault (ranges, contradictions, the target colour).
std::string check_params(const Params& params);

// Profile text holding only the keys whose values differ from `base`, each
// with its comment, so parse_profile gives `params` back exactly.
std::string profile_text(const Params& params, const Params& base = Params());

// A profile naming every key at its default, each with its comment (what
// profiles/default.yaml holds).
std::string default_profile_text();

// Writes profile_text(params) to `path`; throws ProfileError when it cannot.
void save_profile(const std::string& path, const Params& params);

// A C++ header that defines ARMOR_PROFILE_NAME (`name`) and
// built_in_params(), returning `params` with every value spelled exactly.
std::string built_in_header(const Params& params, const std::string& name);

}  // namespace profile
