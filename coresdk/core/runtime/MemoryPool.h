// Thread-safe recycling pool of idle items of one type: a first-in first-out
// list of items kept for reuse and a list of spare list nodes, each stamped
// with the tick count, under one mutex. Owners sweep it with ReleaseIdleItems.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "coresdk/core/runtime/Platform.h"

template <typename T>
class CMemoryPool {
public:
    CMemoryPool() = default;
    explicit CMemoryPool(bool rawMemory) : m_bRawMemory(rawMemory) {}
    virtual ~CMemoryPool() { Release(); }

    CMemoryPool(const CMemoryPool&) = delete;
    CMemoryPool& operator=(const CMemoryPool&) = delete;

    // Items are raw blocks from malloc (released with free) instead of objects
    // released with delete. Set right after construction.
    void SetRawMemory(bool raw)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bRawMemory = raw;
    }

    // Keeps an idle item for reuse; null is ignored.
    void PushItem(T* item)
    {
        if (item == nullptr) return;
        std::lock_guard<std::mutex> lock(m_Mutex);
        Node* node = NewNode();
        node->stamp = GetTickCount();
        node->item = item;
        if (m_pTail != nullptr) m_pTail->next = node;
        else m_pHead = node;
        m_pTail = node;
        ++m_nItemCount;
    }

    // The item kept longest, or null when none is kept (the caller then makes
    // a new one).
    T* FetchItem()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Node* node = m_pHead;
        if (node == nullptr) return nullptr;
        m_pHead = node->next;
        if (m_pHead == nullptr) m_pTail = nullptr;
        --m_nItemCount;
        T* item = node->item;
        node->stamp = GetTickCount();
        node->item = nullptr;
        node->next = m_pSpareHead;
        m_pSpareHead = node;
        ++m_nSpareCount;
        return item;
    }

    // Releases items and spare nodes idle for at least ageLimit milliseconds.
    void ReleaseIdleItems(uint32_t ageLimit)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Node* prev = nullptr;
        Node* node = m_pHead;
        while (node != nullptr) {
            Node* next = node->next;
            if (static_cast<uint32_t>(GetTickCount() - node->stamp) < ageLimit) {
                prev = node;
            } else {
                --m_nItemCount;
                DestroyItem(node->item);
                if (prev != nullptr) prev->next = next;
                else m_pHead = next;
                if (m_pTail == node) m_pTail = prev;
                delete node;
            }
            node = next;
        }
        prev = nullptr;
        node = m_pSpareHead;
        while (node != nullptr) {
            Node* next = node->next;
            if (static_cast<uint32_t>(GetTickCount() - node->stamp) < ageLimit) {
                prev = node;
            } else {
                --m_nSpareCount;
                if (prev != nullptr) prev->next = next;
                else m_pSpareHead = next;
                delete node;
            }
            node = next;
        }
    }

    // Destroys every kept item and frees every node.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        while (m_pHead != nullptr) {
            Node* node = m_pHead;
            m_pHead = node->next;
            DestroyItem(node->item);
            delete node;
            --m_nItemCount;
        }
        m_pTail = nullptr;
        while (m_pSpareHead != nullptr) {
            Node* node = m_pSpareHead;
            m_pSpareHead = node->next;
            delete node;
            --m_nSpareCount;
        }
    }

    int32_t GetItemCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nItemCount;
    }
    int32_t GetSpareCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nSpareCount;
    }

private:
    struct Node {
        uint32_t stamp;
        T* item;
        Node* next;
    };

    // Called with the mutex held.
    Node* NewNode()
    {
        Node* node = m_pSpareHead;
        if (node != nullptr) {
            m_pSpareHead = node->next;
            --m_nSpareCount;
        } else {
            node = new Node;
        }
        node->stamp = 0;
        node->item = nullptr;
        node->next = nullptr;
        return node;
    }

    void DestroyItem(T* item)
    {
        if (m_bRawMemory) std::free(item);
        else delete item;
    }

    int32_t m_nItemCount = 0;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    mutable std::mutex m_Mutex;
    int32_t m_nSpareCount = 0;
    Node* m_pSpareHead = nullptr;
    bool m_bRawMemory = false;
};
