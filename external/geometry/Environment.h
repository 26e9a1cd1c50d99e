// Environment variable references in paths.
#pragma once

#include <string>

namespace QZ {

/// Replaces every "${NAME}" (NAME made of letters, digits and underscores)
/// by the value of the environment variable NAME. A reference to a variable
/// that is not set is left as written; substituted values are not expanded
/// again.
std::string expandEnvironmentVariables(const std::string& text);

} // namespace QZ
