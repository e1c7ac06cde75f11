// Reference-counted base of the video platform's shared objects and its
// strong pointer sp<T>. The object deletes itself when its last strong
// reference goes; the counts record may outlive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

class RefBase {
public:
    // Strong count of an object that never had a strong reference.
    static constexpr int32_t INITIAL_STRONG_VALUE = 0x10000000;

    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Current strong count (INITIAL_STRONG_VALUE before the first reference).
    int32_t getStrongCount() const;

    // The counts record.
    class weakref_type {
    public:
        void incWeak(const void* id);
        void decWeak(const void* id);
        int32_t getWeakCount() const;
        RefBase* refBase() const;
    };
    weakref_type* getWeakRefs() const;

protected:
    RefBase();
    virtual ~RefBase();

    // Hooks, all empty by default.
    virtual void onFirstRef();
    virtual void onLastStrongRef(const void* id);
    virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
    virtual void onLastWeakRef(const void* id);

private:
    friend class weakref_type;
    class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// Strong pointer to a RefBase-derived T.
template <typename T>
class sp {
public:
    sp() noexcept = default;
    sp(std::nullptr_t) noexcept {}
    sp(T* other) : m_ptr(other)
    {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr)
    {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(const sp<U>& other) : m_ptr(other.get())
    {
        if (m_ptr) m_ptr->incStrong(this);
    }
    ~sp()
    {
        if (m_ptr) m_ptr->decStrong(this);
    }

    // The new object is referenced before the old one is let go, so assigning
    // a pointer to itself is safe.
    sp& operator=(T* other)
    {
        if (other) other->incStrong(this);
        T* old = m_ptr;
        m_ptr = other;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(const sp<T>& other) { return *this = other.m_ptr; }
    sp& operator=(sp<T>&& other) noexcept
    {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->decStrong(this);
        }
        return *this;
    }
    template <typename U>
    sp& operator=(const sp<U>& other)
    {
        T* p = other.get();  // only for U derived from T
        return *this = p;
    }

    void clear()
    {
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    friend bool operator==(const sp& a, const sp& b) { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const sp& a, const T* b) { return a.m_ptr == b; }
    friend bool operator==(const sp& a, std::nullptr_t) { return a.m_ptr == nullptr; }
    friend bool operator<(const sp& a, const sp& b) { return std::less<T*>()(a.m_ptr, b.m_ptr); }

private:
    T* m_ptr = nullptr;
};
