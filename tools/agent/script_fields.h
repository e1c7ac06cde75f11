#pragma once
// The fields of an agent script step ("name:a:b:..."), and numbers in them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace agent {

// At most maxParts fields split at ':'; the last keeps any further colons.
inline std::vector<std::string> Split(const std::string& s, size_t maxParts)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const size_t colon = s.find(':', start);
        if (colon == std::string::npos) break;
        parts.push_back(s.substr(start, colon - start));
        start = colon + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

inline uint32_t Num(const std::string& s) { return static_cast<uint32_t>(std::strtoll(s.c_str(), nullptr, 10)); }

}  // namespace agent
