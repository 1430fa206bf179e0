#pragma once

#include <stdexcept>
#include <string>

namespace FB {

// A failure the page sees as a script error with this message.
class script_error : public std::runtime_error {
public:
    explicit script_error(const std::string& message) : std::runtime_error(message) {}
};

// The page's arguments do not fit the member: too few, too many, or a value
// that cannot be converted. The member is not called.
class invalid_arguments : public script_error {
public:
    explicit invalid_arguments(const std::string& message) : script_error(message) {}
};

} // namespace FB
