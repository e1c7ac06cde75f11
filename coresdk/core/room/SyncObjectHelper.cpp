#include "coresdk/core/room/SyncObjectHelper.h"

#include <chrono>
#include <random>

CSyncObjectHelper::CSyncObjectHelper() : m_dwNextId(std::random_device{}()) {}

CSyncObjectHelper::~CSyncObjectHelper() { ReleaseAll(); }

uint32_t CSyncObjectHelper::CreateSyncObject()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const uint32_t id = m_dwNextId++;
    m_Map[id] = std::make_shared<WaitObject>();
    return id;
}

std::shared_ptr<CSyncObjectHelper::WaitObject> CSyncObjectHelper::Find(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Map.find(id);
    return it == m_Map.end() ? nullptr : it->second;
}

std::optional<SYNC_ANSWER> CSyncObjectHelper::WaitSyncObject(uint32_t id, uint32_t timeoutMs)
{
    std::shared_ptr<WaitObject> obj = Find(id);
    if (!obj) return std::nullopt;
    std::unique_lock<std::mutex> lock(obj->mutex);
    if (!obj->arrived && !obj->released) {
        obj->waiting = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        obj->cond.wait_until(lock, deadline, [&] { return obj->arrived || obj->released; });
        obj->waiting = false;
    }
    SYNC_ANSWER a;
    a.result = obj->result;
    a.data = obj->data;
    return a;
}

int CSyncObjectHelper::WaitSyncObjectResult(uint32_t id, uint32_t timeoutMs)
{
    auto a = WaitSyncObject(id, timeoutMs);
    return a ? a->result : -1;
}

void CSyncObjectHelper::OnSyncAnswer(uint32_t id, uint32_t result, const uint8_t* data, uint32_t length)
{
    std::shared_ptr<WaitObject> obj = Find(id);
    if (!obj) return;
    {
        std::lock_guard<std::mutex> lock(obj->mutex);
        obj->data.clear();
        if (result == 0 && data != nullptr && length > 0) obj->data.assign(data, data + length);
        obj->result = static_cast<int>(result);
        obj->arrived = true;
        obj->waiting = false;
    }
    obj->cond.notify_all();
}

void CSyncObjectHelper::EraseSyncObject(uint32_t id)
{
    std::shared_ptr<WaitObject> obj;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Map.find(id);
        if (it == m_Map.end()) return;
        obj = it->second;
        m_Map.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(obj->mutex);
        obj->released = true;
    }
    obj->cond.notify_all();
}

void CSyncObjectHelper::ReleaseAll()
{
    std::map<uint32_t, std::shared_ptr<WaitObject>> all;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        all.swap(m_Map);
    }
    for (auto& [id, obj] : all) {
        {
            std::lock_guard<std::mutex> lock(obj->mutex);
            obj->released = true;
        }
        obj->cond.notify_all();
    }
}

size_t CSyncObjectHelper::GetCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Map.size();
}
