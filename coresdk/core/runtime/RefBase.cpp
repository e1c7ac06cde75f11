/*
 * Keeps an object's strong and weak counts in a separate heap record. Every strong reference also
 * holds a weak one, so the record survives the object's deletion until decStrong has finished with
 * it. The strong count reaching zero deletes the object; the weak count reaching zero frees the
 * record.
 */
#include "coresdk/core/runtime/RefBase.h"

class RefBase::weakref_impl : public RefBase::weakref_type {
public:
    explicit weakref_impl(RefBase* base) : mBase(base) {}

    std::atomic<int32_t> mStrong{INITIAL_STRONG_VALUE};
    std::atomic<int32_t> mWeak{0};
    RefBase* const mBase;
    int32_t mFlags = 0;  // lifetime follows the strong count
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase()
{
    // Deleted directly without ever being strongly referenced: nobody else
    // holds the counts record.
    if (mRefs->mStrong.load(std::memory_order_acquire) == INITIAL_STRONG_VALUE) delete mRefs;
}

void RefBase::incStrong(const void* id) const
{
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t n = refs->mStrong.fetch_add(1, std::memory_order_seq_cst) + 1;
    // The first reference sees 0x10000001 and takes the initial value off, leaving 1. Subtracting
    // atomically, rather than storing 1, keeps references that other threads add in between.
    if (n != INITIAL_STRONG_VALUE + 1) return;
    refs->mStrong.fetch_add(-INITIAL_STRONG_VALUE, std::memory_order_seq_cst);
    refs->mBase->onFirstRef();
}

void RefBase::decStrong(const void* id) const
{
    // Copied to a local because the member is gone after the delete below.
    weakref_impl* const refs = mRefs;
    const int32_t n = refs->mStrong.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (n == 0) {
        refs->mBase->onLastStrongRef(id);
        // The strong count is 0 here, not the initial value, so the destructor leaves the record
        // for decWeak to free.
        delete this;
    }
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const { return mRefs->mStrong.load(std::memory_order_relaxed); }

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

void RefBase::weakref_type::incWeak(const void*)
{
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_seq_cst);
}

void RefBase::weakref_type::decWeak(const void*)
{
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    if (impl->mWeak.fetch_sub(1, std::memory_order_seq_cst) - 1 != 0) return;
    if (impl->mStrong.load(std::memory_order_acquire) == INITIAL_STRONG_VALUE) {
        // Only weak references were ever taken: the object goes now, and its
        // destructor frees this record.
        delete impl->mBase;
    } else {
        delete impl;
    }
}

int32_t RefBase::weakref_type::getWeakCount() const
{
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

// The pointer is not cleared when the object is deleted, so a non-null result does not show that
// the object still exists.
RefBase* RefBase::weakref_type::refBase() const { return static_cast<const weakref_impl*>(this)->mBase; }

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}
bool RefBase::onIncStrongAttempted(uint32_t flags, const void*) { return (flags & 1) != 0; }
void RefBase::onLastWeakRef(const void*) {}
