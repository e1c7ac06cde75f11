/*
 * Runs the area and queue objects on the server side. An object command from a bound link is
 * decoded and applied to the object center, whose replies come back through the Send callback and
 * go out on the link bound to the target user. m_server is set just for the time of such a call,
 * so that Send can find links. m_mutex guards the bindings, the counter and m_server, and must be
 * free whenever the center is called, because Send takes it.
 */
#include "tools/video_server/queue_stage.h"

#include <cstring>

#include "coresdk/core/objects/ObjectPacket.h"
#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {
constexpr uint16_t kObjectCommand = 19;
}  // namespace

QueueStage::QueueStage()
{
    ObjectCallbacks cb;
    cb.send = &QueueStage::Send;
    cb.sendContext = this;
    m_center.SetCallbacks(cb);
    m_center.SetMode(1);
}

QueueStage::~QueueStage() { m_center.Release(); }

void QueueStage::bind(int linkId, uint32_t userId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bindings[linkId] = userId;
}

int QueueStage::applied()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applied;
}

int QueueStage::Send(uint32_t target, const uint8_t* pack, uint32_t length, void* context)
{
    auto* self = static_cast<QueueStage*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Outside onPacket and popFirstUser there is no server to send through, so the send fails with
    // -1, as it does for a user without a link.
    if (self->m_server == nullptr) return -1;
    for (const auto& [linkId, userId] : self->m_bindings) {
        if (userId != target) continue;
        CProtocolBase* to = self->m_server->linkLocked(linkId);
        if (to == nullptr) return -1;
        return to->SendUserDefine(0, target, kObjectCommand, 0, 0, static_cast<uint16_t>(length), pack);
    }
    return -1;
}

void QueueStage::apply(uint32_t userId, const uint8_t* data, uint32_t length)
{
    OBJECT_PACKET_FIELDS f;
    if (DecodeObjectPacket(data, length, &f) != 0 || !IsObjectType(f.objectType)) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts decoded packets of a known object type, including those the switch below then
        // ignores.
        ++m_applied;
    }
    const uint32_t* p = f.params;
    const bool ownObject = f.objectType == OBJECT_TYPE_CLIENTUSER && f.objectId == userId;
    switch (f.packType) {
    case OBJECT_PACK_PROPERTY:
        // A user describes only its own client-user object.
        if (!ownObject) return;
        // A non-zero kind means an integer property, passed on as 4 bytes; otherwise the text is
        // used, its length bounded by the field in case it has no end mark.
        if (f.kind != 0)
            m_center.OnReceivePropertyData(userId, f.objectType, f.objectId, f.propertyId, f.intValue, 4);
        else if (f.hasText)
            m_center.OnReceivePropertyData(userId, f.objectType, f.objectId, f.propertyId, f.text,
                                           static_cast<uint32_t>(strnlen(f.text, sizeof(f.text))));
        return;
    case OBJECT_PACK_EVENT: {
        // The end of the user's object: tell it every area.
        if (!ownObject || f.kind != OBJECT_EVENT_OBJECTEND) return;
        uint32_t ids[64];
        // Goes in as the room in ids and comes back as the number filled in.
        uint32_t count = 64;
        m_center.GetObjectIdList(OBJECT_TYPE_AREA, ids, &count);
        for (uint32_t i = 0; i < count; ++i) {
            sp<CObjectBase> area = m_center.FindObject(OBJECT_TYPE_AREA, ids[i]);
            if (!area) continue;
            area->SendProperties(userId);
            static_cast<CAreaObject*>(area.get())->SendAreaProperties(userId, true);
        }
        return;
    }
    case OBJECT_PACK_CTRL:
        if (f.kind == OBJECT_CTRL_CREATE) {
            // The object gets the id bound to the link; a request for another user's object
            // creates nothing.
            if (ownObject) m_center.CreateObject(OBJECT_TYPE_CLIENTUSER, userId);
            return;
        }
        if (f.objectType == OBJECT_TYPE_AREA || f.objectType == OBJECT_TYPE_QUEUE)
            m_center.OnReceiveObjectCtrl(userId, f.objectType, f.objectId, f.kind, p[0], p[1], p[2], p[3], f.text);
        return;
    default: return;
    }
}

void QueueStage::onPacket(VideoServer& server, int linkId, CProtocolBase&, const uint8_t* pack, uint32_t length,
                          int)
{
    if (length < 25 || MessageKey(PackType(pack), PackSubType(pack)) != MessageKey(1, 69)) return;
    if (ReadU16(pack + 13) != kObjectCommand || ReadU32(pack + 9) != 0) return;
    const uint32_t dataLen = ReadU16(pack + 15);
    if (25 + dataLen > length) return;
    uint32_t userId = 0;
    {
        // This block ends before apply(), since the mutex is not recursive and a reply through
        // Send would lock it again.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_bindings.find(linkId);
        if (it == m_bindings.end()) return;
        userId = it->second;
        m_server = &server;
    }
    apply(userId, pack + 25, dataLen);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server = nullptr;
}

bool QueueStage::popFirstUser(VideoServer& server, int anyLinkId, uint32_t queueId)
{
    bool taken = false;
    // The link itself is not used; withLink provides the setting in which Send may look up links.
    server.withLink(anyLinkId, [&](CProtocolBase&) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_server = &server;
        }
        sp<CObjectBase> queue = m_center.FindObject(OBJECT_TYPE_QUEUE, queueId);
        // Stays false when the queue does not exist or has nobody to take.
        if (queue) taken = static_cast<bool>(static_cast<CQueueObject*>(queue.get())->PopFirstUser());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_server = nullptr;
    });
    return taken;
}

}  // namespace videoserver
