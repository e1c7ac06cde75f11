/*
 * Keeps observers in the order they were added and delivers each notification on the thread that
 * posts it. A post copies the matching observers under the mutex, releases it, and calls them one
 * by one, checking before each call that the observer has not been removed meanwhile. UserInfo is
 * the payload: a vector of pairs searched from the front, which keeps key order and suits small
 * sets.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>

namespace plat {

UserInfo::UserInfo(std::initializer_list<Entry> entries) {
    // Going through set means a repeated key keeps its first position and takes its last value.
    for (const auto& [k, v] : entries) set(k, v);
}

void UserInfo::set(std::string_view key, Value value) {
    for (auto& e : entries_) {
        if (e.first == key) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::string(key), std::move(value));
}

bool UserInfo::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

// The pointer refers into the vector, so a later set or remove may invalidate it.
const UserInfo::Value* UserInfo::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

std::optional<std::int64_t> UserInfo::integer(std::string_view key) const {
    const Value* v = find(key);
    // The type is checked first because std::get throws on a mismatch.
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<std::string> UserInfo::string(std::string_view key) const {
    const Value* v = find(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

std::optional<UserInfo::Bytes> UserInfo::bytes(std::string_view key) const {
    const Value* v = find(key);
    if (v && std::holds_alternative<Bytes>(*v)) return std::get<Bytes>(*v);
    return std::nullopt;
}

std::vector<std::string> UserInfo::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler) {
    return addObserver(std::move(name), nullptr, std::move(handler));
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* object, Handler handler) {
    // An empty std::function would throw when called, so it is not registered. The 0 returned can
    // go to removeObserver, which ignores it.
    if (!handler) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ObserverToken token = next_++;
    // Shared ownership lets a running post keep an observer and its handler alive after removal
    // from the list.
    observers_.push_back(std::make_shared<Observer>(Observer{token, std::move(name), object, std::move(handler)}));
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    if (token == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown or already removed token finds nothing and changes nothing.
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [&](const std::shared_ptr<Observer>& o) { return o->token == token; });
    if (it == observers_.end()) return;
    (*it)->active = false;
    observers_.erase(it);
}

// Takes the lock for the read alone, so it must not be called with mutex_ held.
bool NotificationCenter::isActive(const Observer& o) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return o.active;
}

void NotificationCenter::post(const Notification& n) {
    // Handlers may change observers_, so the loop below runs over this copy. Clearing active is
    // what lets a removal reach a copy already made.
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : observers_) {
            // An empty name or a null object in the observer matches everything; otherwise both
            // must equal those of the notification.
            if (!o->name.empty() && o->name != n.name) continue;
            if (o->object && o->object != n.object) continue;
            targets.push_back(o);
        }
    }
    // The handlers run outside the lock, so they may post, add or remove.
    for (const auto& o : targets)
        if (isActive(*o)) o->handler(n);
}

void NotificationCenter::post(std::string name, const void* object, UserInfo userInfo) {
    post(Notification{std::move(name), object, std::move(userInfo)});
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
}

}  // namespace plat
