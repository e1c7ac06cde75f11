/*
 * Keeps shared objects in a mutex-guarded list and hands them out by id. Lookups return a
 * shared_ptr copy, so an object stays alive for its user even if another thread removes it
 * meanwhile. Destroying the manager closes whatever is still registered.
 */
#include "coresdk/libmediautil/GlobalManager.h"

#include <limits>

CGlobalManager& CGlobalManager::Instance() {
  static CGlobalManager manager;
  return manager;
}

CGlobalManager::~CGlobalManager() { ReleaseAll(); }

int32_t CGlobalManager::AddObject(int kind, std::shared_ptr<CGlobalObject> object) {
  if (!object) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // Refusing the largest value keeps the increment below from overflowing; ids are never reused.
  if (nextId_ == std::numeric_limits<int32_t>::max()) return -1;
  const int32_t id = nextId_++;
  objects_.push_front(Entry{id, kind, std::move(object)});
  return id;
}

std::shared_ptr<CGlobalObject> CGlobalManager::FindObject(int32_t id, int kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : objects_) {
    if (e.id == id && (kind < 0 || e.kind == kind)) return e.object;
  }
  return nullptr;
}

std::shared_ptr<CGlobalObject> CGlobalManager::RemoveObject(int32_t id) {
  std::shared_ptr<CGlobalObject> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (it->id == id) {
      removed = it->object;
      it = objects_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void CGlobalManager::ReleaseAll() {
  std::list<Entry> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the registry in one step, so a second or concurrent release finds nothing
    // to close again.
    taken.swap(objects_);
  }
  // Closed outside the registry's mutex: a close may wait for a call in
  // progress on the object, and that call may look objects up.
  for (Entry& e : taken) e.object->Close();
}
