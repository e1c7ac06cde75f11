// What every flat entry shares: the process-wide state of the interface and
// the one scaffold an entry runs its work in.
//
// The scaffold, in order: the initialised test (2), the function-mask test
// (20), with the local configuration's "OutputAPIInvoke" on the line
// "<name>---->" before the work and "<----<name>" after it, and an exception
// guard that ends the entry with its fallback result. A work that returns
// through EntryCall::Early skips the closing line; so does an exception.
// Entries whose own first test comes before the initialised test (a buffer,
// a value) make it before calling RunEntry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "coresdk/core/api/CoreApi.h"

class CControlCenter;

namespace coreapi {

// ---- process-wide state ----------------------------------------------------
// True between InitSDK and DOVC_Release.
bool IsInitialised();
// The control centre; null outside InitSDK .. DOVC_Release.
CControlCenter* ControlCenter();
// The server's function mask (all bits set until the server sends one).
uint32_t FunctionMask();
// "OutputAPIInvoke" of the local configuration.
bool ApiTraceOn();

// ---- log ---------------------------------------------------------------------
// One line to the core log at level 4 (nothing while the log is off).
void ApiLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- text results ------------------------------------------------------------
// Copies text (length bytes, or up to its NUL when length is SIZE_MAX) into
// buffer, cut to size - 1 bytes, and ends it with NUL. Returns the bytes
// copied; nothing is written when buffer is null or size is 0.
size_t CopyTextResult(char* buffer, size_t size, const char* text, size_t length = SIZE_MAX);

// ---- the scaffold --------------------------------------------------------------
struct EntrySpec {
    // Name in the trace lines; null: the entry writes none.
    const char* name = nullptr;
    // Name in the closing line when it differs (null: name).
    const char* closeName = nullptr;
    // Bits of the function mask the entry needs (0: no mask test).
    uint32_t mask = 0;
    // The result after an exception.
    int32_t fallback = 0;
    // False: the entry answers before InitSDK as well.
    bool needsInit = true;
    // True: the mask test comes after the opening line.
    bool maskAfterOpen = false;
};

class EntryCall {
public:
    // Ends the work without the closing trace line.
    int32_t Early(int32_t code)
    {
        m_bClose = false;
        return code;
    }
    bool Closes() const { return m_bClose; }

private:
    bool m_bClose = true;
};

void TraceOpen(const EntrySpec& spec);
void TraceClose(const EntrySpec& spec);

// Runs work (int32_t(EntryCall&) or int32_t()) under the rules above.
template <typename Work>
int32_t RunEntry(const EntrySpec& spec, Work&& work)
{
    if (spec.needsInit && !IsInitialised()) return DOVC_ERR_NOT_INITIALIZED;
    const bool masked = spec.mask != 0 && (FunctionMask() & spec.mask) != spec.mask;
    if (masked && !spec.maskAfterOpen) return DOVC_ERR_NOT_PERMITTED;
    const bool trace = spec.name != nullptr && ApiTraceOn();
    if (trace) TraceOpen(spec);
    if (masked) return DOVC_ERR_NOT_PERMITTED;
    EntryCall call;
    int32_t result;
    try {
        if constexpr (std::is_invocable_v<Work, EntryCall&>) {
            result = work(call);
        } else {
            result = work();
        }
    } catch (...) {
        return spec.fallback;
    }
    if (trace && call.Closes()) TraceClose(spec);
    return result;
}

}  // namespace coreapi
