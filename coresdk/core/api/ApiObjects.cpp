// The object and queue entries of the queue service.
#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/objects/ObjectManager.h"

namespace {

// The mask test follows the opening line; an exception answers 20.
constexpr coreapi::EntrySpec ObjectSpec(const char* name)
{
    // The fields go in by position: name, no separate closing name, the mask bit, then the
    // fallback.
    coreapi::EntrySpec spec{name, nullptr, SVRFUNC_OBJECT, DOVC_ERR_NOT_PERMITTED};
    // With the trace on, a caller without the object bit therefore leaves an opening line in the
    // log before it gets 20, and no closing line.
    spec.maskAfterOpen = true;
    return spec;
}

}  // namespace

extern "C" {

int32_t DOVC_GetObjectIdList(uint32_t objectType, uint32_t* objectIds, uint32_t* count)
{
    static const coreapi::EntrySpec spec = ObjectSpec("DOVC_GetObjectIdList");
    return coreapi::RunEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        // Only count is tested here; objectIds goes on to the manager as given, null included.
        // Early leaves the opening trace line without its closing partner.
        if (count == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        return g_ObjectManager.GetObjectIdList(objectType, objectIds, count);
    });
}

int32_t DOVC_ObjectGetValue(uint32_t objectType, uint32_t objectId, uint32_t infoId, char* buffer, int32_t size)
{
    static const coreapi::EntrySpec spec = ObjectSpec("DOVC_ObjectGetValue");
    return coreapi::RunEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        // The sign is tested before the cast, since a size of -1 would otherwise reach the manager
        // as 4294967295.
        if (buffer == nullptr || size <= 0) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        return g_ObjectManager.GetValue(objectType, objectId, infoId, buffer, static_cast<uint32_t>(size));
    });
}

int32_t DOVC_ObjectSetValue(uint32_t objectType, uint32_t objectId, uint32_t infoId, const char* value,
                            int32_t length)
{
    static const coreapi::EntrySpec spec = ObjectSpec("DOVC_ObjectSetValue");
    return coreapi::RunEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        // An empty value is refused as well: a length of 0 never reaches the manager.
        if (value == nullptr || length <= 0) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        return g_ObjectManager.SetValue(objectType, objectId, infoId, value, static_cast<uint32_t>(length));
    });
}

int32_t DOVC_QueueControl(uint32_t objectType, uint32_t objectId, uint32_t code, uint32_t param1, uint32_t param2,
                          uint32_t param3, uint32_t param4, const char* text)
{
    static const coreapi::EntrySpec spec = ObjectSpec("DOVC_QueueControl");
    // This work takes no EntryCall, so RunEntry picks its other branch and a normal return always
    // counts as closing. The parameters and text are passed on untested, and text may be null.
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        return g_ObjectManager.ObjectControl(objectType, objectId, code, param1, param2, param3, param4, text);
    });
}

}  // extern "C"
