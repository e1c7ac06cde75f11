// The numbered options of SetSDKOption: one table row per code (or range of
// codes) with whether it needs a started platform, what its value is and its
// handler. Values an option keeps are read back through ReadKeptOption /
// ReadKeptText (and the option word of the control layer's CoreValues.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CControlCenter;

namespace coreapi {

enum class OptionValue : uint8_t {
    Int,   // a 4-byte integer (any other length: 21)
    Text,  // a text whose length must equal the given length (else 21)
    Raw,   // no check: the handler reads at most the given length
};

struct OptionCall {
    int32_t code;
    const char* value;   // never null
    int32_t length;      // at least 1
    int32_t intValue;    // the first four bytes (fewer when shorter), 0-filled
    CControlCenter* centre;  // null before InitSDK
    // The value as text, read within length and up to a NUL.
    std::string Text() const;
};

struct OptionRow {
    int32_t first, last;
    bool needsInit;
    OptionValue kind;
    int32_t (*handler)(const OptionCall& call);
};

// The row of a code; null for the codes accepted without effect.
const OptionRow* FindOptionRow(int32_t code);

// Kept values (std::nullopt when the option was not set since the start or
// the last release).
std::optional<int32_t> ReadKeptOption(int32_t code);
std::optional<std::string> ReadKeptText(int32_t code);

}  // namespace coreapi
