/*
 * Passes calls and received packets on to one service centre and runs a worker thread that steps
 * the centre about every 10 ms. Callbacks set here are stored and reach the centre at Start, so
 * they have to be set first, and again after a Stop, which clears them. Calls with an unknown
 * object type are turned away with -1 before they reach the centre.
 */
#include "coresdk/core/objects/ObjectManager.h"

#include <chrono>
#include <cstring>

#include "coresdk/core/runtime/Platform.h"

CObjectManager::CObjectManager() = default;

CObjectManager::~CObjectManager()
{
    m_Stop = true;
    // Destroying a std::thread that is still joinable ends the process, so the worker is joined
    // here if Stop wasn't called.
    if (m_Thread.joinable()) m_Thread.join();
}

void CObjectManager::SetSendCallback(ObjectSendFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Callbacks.send = fn;
    m_Callbacks.sendContext = context;
}

void CObjectManager::SetEventCallback(ObjectEventFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Callbacks.event = fn;
    m_Callbacks.eventContext = context;
}

void CObjectManager::SetLogCallback(ObjectLogFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Callbacks.log = fn;
    m_Callbacks.logContext = context;
}

int CObjectManager::Start(uint32_t mode)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Mode = mode;
    m_Center.SetMode(mode);
    // Must be cleared before the thread starts, or ThreadProc would leave its loop at once after
    // an earlier Stop.
    m_Stop = false;
    m_Center.SetCallbacks(m_Callbacks);
    // A second Start keeps the running thread and just renews the mode and callbacks.
    if (!m_Thread.joinable()) m_Thread = std::thread(&CObjectManager::ThreadProc, this);
    return 0;
}

void CObjectManager::Stop()
{
    // The thread is moved out under the lock but joined after it is released; otherwise a worker
    // callback that needs m_Mutex would deadlock with the join.
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
        worker.swap(m_Thread);
        m_Callbacks.sendContext = nullptr;
        m_Callbacks.eventContext = nullptr;
        m_Callbacks.logContext = nullptr;
        m_Callbacks.send = nullptr;
        m_Callbacks.event = nullptr;
        m_Callbacks.log = nullptr;
        m_Center.SetCallbacks(m_Callbacks);
    }
    if (worker.joinable()) worker.join();
    // Comes after the join, so no timer step is running on the worker while objects are released.
    m_Center.Release();
}

void CObjectManager::ThreadProc()
{
    // The flag is read once per round, so Stop can wait for one step plus the 10 ms sleep.
    while (!m_Stop) {
        m_Center.OnTimer();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CObjectManager::SetLocalUser(uint32_t userId, const char* name, uint32_t flags)
{
    m_Center.SetLocalUser(userId, name, flags);
}

int CObjectManager::GetObjectIdList(uint32_t type, uint32_t* ids, uint32_t* count)
{
    return IsObjectType(type) ? m_Center.GetObjectIdList(type, ids, count) : -1;
}

int CObjectManager::GetValue(uint32_t type, uint32_t id, uint32_t propertyId, void* buffer, uint32_t size)
{
    return IsObjectType(type) ? m_Center.GetValue(type, id, propertyId, buffer, size) : -1;
}

int CObjectManager::SetValue(uint32_t type, uint32_t id, uint32_t propertyId, const void* value, uint32_t length)
{
    return IsObjectType(type) ? m_Center.SetValue(type, id, propertyId, value, length) : -1;
}

int CObjectManager::ObjectControl(uint32_t type, uint32_t id, uint32_t code, uint32_t param1, uint32_t param2,
                                  uint32_t param3, uint32_t param4, const char* text)
{
    return IsObjectType(type) ? m_Center.ObjectControl(type, id, code, param1, param2, param3, param4, text) : -1;
}

int CObjectManager::OnReceiveObjectPacket(uint32_t senderId, const uint8_t* pack, uint32_t length)
{
    // Objects are the server's: a packet in anybody else's name changes nothing.
    if (senderId != 0) return -1;
    OBJECT_PACKET_FIELDS f;
    if (DecodeObjectPacket(pack, length, &f) != 0) return -1;
    // A well-formed packet for an unknown type is ignored but still returns 0, unlike one that
    // can't be decoded.
    if (!IsObjectType(f.objectType)) return 0;
    const uint32_t* p = f.params;
    switch (f.packType) {
    case OBJECT_PACK_PROPERTY:
        // A nonzero kind means a 4-byte integer. Kind 0 is text, and without a text nothing is
        // applied.
        if (f.kind != 0)
            m_Center.OnReceivePropertyData(senderId, f.objectType, f.objectId, f.propertyId, f.intValue, 4);
        else if (f.hasText)
            m_Center.OnReceivePropertyData(senderId, f.objectType, f.objectId, f.propertyId, f.text,
                                           static_cast<uint32_t>(strnlen(f.text, sizeof(f.text))));
        break;
    case OBJECT_PACK_EVENT:
        m_Center.OnReceiveObjectEvent(senderId, f.objectType, f.objectId, f.kind, p[0], p[1], p[2], p[3], f.text);
        break;
    case OBJECT_PACK_CTRL:
        m_Center.OnReceiveObjectCtrl(senderId, f.objectType, f.objectId, f.kind, p[0], p[1], p[2], p[3], f.text);
        break;
    default: break;
    }
    return 0;
}

void CObjectManager::OnUserLogout(uint32_t userId, uint32_t errorCode) { m_Center.OnUserLogout(userId, errorCode); }
