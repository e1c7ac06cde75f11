// The tests' host of the object manager's three hooks, as the control centre
// installs them: packets out as system command 19 from the local user to user
// 0, events drained with code 1 and raised as object notifications, log texts
// into the core log.
#pragma once

#include <cstdint>
#include <cstring>

#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"

struct ObjectHost {
    CProtocolBase* protocol = nullptr;
    uint32_t localUserId = 0;
    CObjectManager* manager = nullptr;
    CDerOdudCallbackHelper* callbacks = nullptr;
    CDebugInfo* log = nullptr;

    void Install(CObjectManager& m)
    {
        manager = &m;
        m.SetSendCallback(&ObjectHost::ObjectSendCallback, this);
        m.SetEventCallback(&ObjectHost::ObjectEventCallback, this);
        m.SetLogCallback(&ObjectHost::ObjectLogCallback, this);
    }

    // The send's failure comes back, so that the entry answers -1.
    static int ObjectSendCallback(uint32_t, const uint8_t* pack, uint32_t length, void* context)
    {
        auto* self = static_cast<ObjectHost*>(context);
        if (self == nullptr || self->protocol == nullptr) return -1;
        int r = self->protocol->SendUserDefine(self->localUserId, 0, 19, 0, 0, static_cast<uint16_t>(length), pack);
        return r < 0 ? r : 0;
    }
    static void ObjectEventCallback(uint32_t type, uint32_t id, void* context)
    {
        auto* self = static_cast<ObjectHost*>(context);
        if (self == nullptr || self->manager == nullptr) return;
        CObjectManager& m = *self->manager;
        while (m.ObjectControl(type, id, 1, 0, 0, 0, 0, nullptr) == 0) {
            uint32_t event = 0;
            if (m.GetValue(type, id, 1, &event, 4) != 0) break;
            uint32_t p[4] = {0, 0, 0, 0};
            for (uint32_t i = 0; i < 4; ++i) m.GetValue(type, id, 2 + i, &p[i], 4);
            char text[1024];
            memset(text, 0, sizeof(text));
            m.GetValue(type, id, 6, text, sizeof(text));
            if (self->callbacks) self->callbacks->OnObjectEventNotifyCallBack(type, id, event, p[0], p[1], p[2], p[3], text);
        }
    }
    static void ObjectLogCallback(uint32_t, uint32_t, const char* text, void* context)
    {
        auto* self = static_cast<ObjectHost*>(context);
        if (self && self->log && text) self->log->LogDebugInfo("%s", text);
    }
};
