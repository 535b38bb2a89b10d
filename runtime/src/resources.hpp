#pragma once
// The values pages hold by handle (rid): kept per window, released through
// `resources.close`. Any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>

namespace runtime::detail {

class ResourceTable {
 public:
  template <class T>
  std::uint64_t add(const std::string& owner, std::shared_ptr<T> value) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t rid = next_++;
    entries_.emplace(std::make_pair(owner, rid),
                     Entry{typeid(T), std::static_pointer_cast<void>(std::move(value))});
    return rid;
  }

  // A fresh id for a handle kept elsewhere (a page's own resources), so that
  // no two handles of the program share one.
  std::uint64_t reserve() {
    const std::lock_guard lock(mutex_);
    return next_++;
  }

  // The value, if this owner holds one of that type under rid.
  template <class T>
  std::shared_ptr<T> get(const std::string& owner, std::uint64_t rid) const {
    const std::lock_guard lock(mutex_);
    auto it = entries_.find({owner, rid});
    if (it == entries_.end() || it->second.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // Whether there was one to release.
  bool close(const std::string& owner, std::uint64_t rid) {
    const std::lock_guard lock(mutex_);
    return entries_.erase({owner, rid}) != 0;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::pair<std::string, std::uint64_t>, Entry> entries_;
};

}  // namespace runtime::detail
