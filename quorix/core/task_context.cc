#include "quorix/core/task_context.h"

#include <cstddef>
#include <new>
#include <vector>

namespace quorix::core {

namespace {

// Entries are made and dropped on every set and reset, often for each request a server
// answers: each thread keeps a few freed entry blocks to hand out again instead of going
// to the heap each time. All blocks have one size, so any of them serves any entry.
constexpr std::size_t kBlockSize = 128;
constexpr std::size_t kKeptBlocks = 32;

struct FreeBlock {
  FreeBlock* next;
};

// Constant-initialized and trivially destructible: usable until the thread's very end.
struct BlockCache {
  FreeBlock* head = nullptr;
  std::size_t count = 0;
  bool registered = false;
  bool closed = false;
};

thread_local BlockCache block_cache;

// Gives the kept blocks back when the thread ends; later frees go straight to the heap.
struct BlockCacheCloser {
  ~BlockCacheCloser() {
    BlockCache& cache = block_cache;
    cache.closed = true;
    while (cache.head != nullptr) {
      FreeBlock* block = cache.head;
      cache.head = block->next;
      ::operator delete(block);
    }
    cache.count = 0;
  }
};

void* take_block() {
  BlockCache& cache = block_cache;
  if (FreeBlock* block = cache.head) {
    cache.head = block->next;
    --cache.count;
    return block;
  }
  return ::operator new(kBlockSize);
}

void give_block(void* pointer) {
  BlockCache& cache = block_cache;
  if (cache.closed || cache.count >= kKeptBlocks) {
    ::operator delete(pointer);
    return;
  }
  if (!cache.registered) {
    static thread_local BlockCacheCloser closer;
    (void)closer;
    cache.registered = true;
  }
  cache.head = ::new (pointer) FreeBlock{cache.head};
  ++cache.count;
}

// Allocates single objects (an entry with its shared count) from the thread's blocks.
template <class T>
struct EntryAllocator {
  using value_type = T;
  static_assert(sizeof(T) <= kBlockSize && alignof(T) <= alignof(std::max_align_t));

  EntryAllocator() = default;
  template <class U>
  EntryAllocator(const EntryAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(take_block());
  }
  void deallocate(T* pointer, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(pointer);
      return;
    }
    give_block(pointer);
  }
  template <class U>
  bool operator==(const EntryAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

struct ContextSnapshot::Entry {
  const void* key;
  std::any value;
  std::size_t count;  // entries from this one to the end
  std::shared_ptr<const Entry> next;
  std::shared_ptr<const void> keep;
};

const std::any* ContextSnapshot::find(const void* key) const {
  for (const Entry* e = head_.get(); e != nullptr; e = e->next.get()) {
    if (e->key == key) return &e->value;
  }
  return nullptr;
}

std::shared_ptr<const void> ContextSnapshot::kept_by(const void* key) const {
  for (const Entry* e = head_.get(); e != nullptr; e = e->next.get()) {
    if (e->key == key) return e->keep;
  }
  return nullptr;
}

std::size_t ContextSnapshot::size() const { return head_ ? head_->count : 0; }

ContextSnapshot ContextSnapshot::with(const void* key, std::optional<std::any> value,
                                      std::shared_ptr<const void> keep) const {
  // The entries in front of `key`'s own are copied; those behind it are shared.
  const Entry* match = nullptr;
  for (const Entry* e = head_.get(); e != nullptr && match == nullptr; e = e->next.get()) {
    if (e->key == key) match = e;
  }
  // Removing what is not there changes nothing.
  if (!value && match == nullptr) return *this;
  std::shared_ptr<const Entry> rest = match != nullptr ? match->next : head_;
  if (match != nullptr) {
    std::vector<const Entry*> front;
    for (const Entry* e = head_.get(); e != match; e = e->next.get()) front.push_back(e);
    for (auto it = front.rbegin(); it != front.rend(); ++it) {
      std::size_t count = (rest ? rest->count : 0) + 1;
      rest = std::allocate_shared<const Entry>(EntryAllocator<Entry>(), (*it)->key, (*it)->value,
                                               count, std::move(rest), (*it)->keep);
    }
  }
  ContextSnapshot out;
  if (value) {
    std::size_t count = (rest ? rest->count : 0) + 1;
    out.head_ = std::allocate_shared<const Entry>(EntryAllocator<Entry>(), key, std::move(*value),
                                                  count, std::move(rest), std::move(keep));
  } else {
    out.head_ = std::move(rest);
  }
  return out;
}

namespace task_context {

namespace {

// The thread's own values, used while no task is active on the thread.
ContextCell& thread_cell() {
  thread_local ContextCell cell;
  return cell;
}

thread_local ContextCell* active = nullptr;

}  // namespace

ContextCell* active_cell() { return active != nullptr ? active : &thread_cell(); }

ContextSnapshot current() { return active_cell()->load(); }

ContextSnapshot exchange(ContextSnapshot snapshot) {
  return active_cell()->exchange(std::move(snapshot));
}

Activation::Activation(ContextCell* cell) : previous_(active) { active = cell; }

Activation::~Activation() { active = previous_; }

}  // namespace task_context

}  // namespace quorix::core
