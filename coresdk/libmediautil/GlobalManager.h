// Registry of the module's long-lived objects (recorders, resamplers) by id.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

// Base of every object the registry holds. Close releases what the object
// holds; the registry calls it once when the module is released.
class CGlobalObject {
 public:
  virtual ~CGlobalObject() = default;
  virtual void Close() = 0;
};

constexpr int GLOBAL_OBJECT_RECORDER = 0;   // CRecordHelper
constexpr int GLOBAL_OBJECT_RESAMPLER = 1;  // CAudioResample

class CGlobalManager {
 public:
  static CGlobalManager& Instance();

  CGlobalManager() = default;
  CGlobalManager(const CGlobalManager&) = delete;
  CGlobalManager& operator=(const CGlobalManager&) = delete;
  virtual ~CGlobalManager();

  // Takes the next id (shared by every kind, from 0) and inserts the object at
  // the head. -1 when the ids are used up or the object is null.
  int32_t AddObject(int kind, std::shared_ptr<CGlobalObject> object);
  // The object of an id, or null; with kind >= 0 only an object of that kind.
  std::shared_ptr<CGlobalObject> FindObject(int32_t id, int kind = -1);
  // Removes the entries of an id without closing the object; returns it.
  std::shared_ptr<CGlobalObject> RemoveObject(int32_t id);
  // Closes every registered object and empties the list.
  void ReleaseAll();

 private:
  struct Entry {
    int32_t id;
    int kind;
    std::shared_ptr<CGlobalObject> object;
  };
  std::mutex mutex_;
  int32_t nextId_ = 0;
  std::list<Entry> objects_;  // newest first
};
