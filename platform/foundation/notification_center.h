#pragma once
// Process-wide notifications: observers by name, called on the posting thread.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plat {

// An ordered dictionary of notification details: keys keep their insertion order.
class UserInfo {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Value = std::variant<std::int64_t, std::string, Bytes>;
    using Entry = std::pair<std::string, Value>;

    UserInfo() = default;
    UserInfo(std::initializer_list<Entry> entries);

    // Replaces the value of an existing key in place, or appends the key.
    void set(std::string_view key, Value value);
    bool remove(std::string_view key);

    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Typed look-ups: absent when the key is missing or holds another type.
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> bytes(std::string_view key) const;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<std::string> keys() const;
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    bool operator==(const UserInfo& other) const = default;

private:
    std::vector<Entry> entries_;
};

struct Notification {
    std::string name;
    const void* object = nullptr;
    UserInfo userInfo;
};

// 0 is never a valid token.
using ObserverToken = std::uint64_t;

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification.
    ObserverToken addObserver(std::string name, Handler handler);
    // Only notifications posted with this object (nullptr: any object).
    ObserverToken addObserver(std::string name, const void* object, Handler handler);
    // Safe at any time, also from inside a handler: once it returns, the observer
    // is not called again (a call already running on another thread may finish).
    void removeObserver(ObserverToken token);

    // Calls the matching observers synchronously on this thread, in the order they
    // were added. Observers added during a post are called from the next post on.
    void post(const Notification& n);
    void post(std::string name, const void* object = nullptr, UserInfo userInfo = {});

    size_t observerCount() const;

private:
    struct Observer {
        ObserverToken token;
        std::string name;
        const void* object;
        Handler handler;
        bool active = true;  // guarded by mutex_
    };
    bool isActive(const Observer& o) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    ObserverToken next_ = 1;
};

}  // namespace plat
