// Request-scoped values carried by the task that runs, not by the thread.
//
// A `ContextVar<T>` is read and set like a context variable: `set` returns a token that
// `reset` takes to restore the earlier value. The values live in a `ContextCell`; the cell in
// effect on a thread is the one of the task that runs there (an executor of core/async.h
// activates it around every step of the task), else the thread's own cell.
//
// Each task started by `spawn_with_context` (core/async.h) gets its own cell holding a copy
// of its creator's values, so interleaved coroutines on one loop never see each other's
// values, and `run_blocking` carries the current values to the pool thread that runs the
// work. Outside any task the values belong to the thread.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quorix::core {

// An immutable snapshot of the values of all context variables. Snapshots share their
// storage: a change makes one new entry in front of the unchanged ones, so setting a value
// costs one allocation whatever else is set, and copying a snapshot none.
class ContextSnapshot {
 public:
  ContextSnapshot() = default;
  // The value stored under `key`, or null.
  const std::any* find(const void* key) const;
  // A copy with `key` set to `value` (removed when nullopt). `keep` is held as long as the
  // value is, for a value that points into it.
  ContextSnapshot with(const void* key, std::optional<std::any> value,
                       std::shared_ptr<const void> keep = nullptr) const;
  // What the value under `key` keeps alive (null when nothing, or no value).
  std::shared_ptr<const void> kept_by(const void* key) const;
  // Number of variables set.
  std::size_t size() const;
  // True when both are the very same snapshot (not merely equal values).
  bool same_as(const ContextSnapshot& other) const { return head_ == other.head_; }

 private:
  struct Entry;
  // One value, followed by the entries of the snapshot it was set on (each key once).
  std::shared_ptr<const Entry> head_;
};

namespace task_context::detail {

// The lock of a cell. Cells are touched by one task step at a time almost always, and
// each hold is a few pointer moves: an uncontended lock is one atomic exchange, and a
// waiter spins briefly before giving its time slice away.
class CellLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins >= 64) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace task_context::detail

// The mutable storage of one task's (or one thread's) values.
class ContextCell {
 public:
  explicit ContextCell(ContextSnapshot initial = {}) : snapshot_(std::move(initial)) {}
  ContextCell(const ContextCell&) = delete;
  ContextCell& operator=(const ContextCell&) = delete;

  ContextSnapshot load() const {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  ContextSnapshot exchange(ContextSnapshot next) {
    std::lock_guard lock(mu_);
    std::swap(snapshot_, next);
    return next;
  }
  // Calls f(snapshot) with the cell's snapshot, under the cell's lock; f may change it.
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(snapshot_);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(snapshot_);
  }

 private:
  mutable task_context::detail::CellLock mu_;
  ContextSnapshot snapshot_;
};

namespace task_context {

// The values in effect for the caller (its task's, else its thread's).
ContextSnapshot current();

// Makes `snapshot` current for the caller's task (or thread); returns the previous one.
ContextSnapshot exchange(ContextSnapshot snapshot);

// The cell in effect on the calling thread (never null).
ContextCell* active_cell();

// Makes `cell` the one in effect on the calling thread while this object lives. Executors
// wrap every step of a task in one.
class Activation {
 public:
  explicit Activation(ContextCell* cell);
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
  ~Activation();

 private:
  ContextCell* previous_;
};

// Runs code with a private copy of `snapshot` in effect, restoring the caller's values
// afterwards, on every path; values set inside the scope stay inside it. Used by pools that
// run work on behalf of a task.
class Scope {
 public:
  explicit Scope(ContextSnapshot snapshot) : cell_(std::move(snapshot)), activation_(&cell_) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  ContextCell cell_;
  Activation activation_;
};

}  // namespace task_context

// Restores a ContextVar to what it was before the `set` that returned it.
struct ContextToken {
  const void* key = nullptr;
  // The snapshots just before and just after the set: while the task's values are still the
  // latter, a reset goes straight back to the former; else the value the former holds is
  // set again.
  ContextSnapshot before;
  ContextSnapshot after;
};

// A request-scoped variable. Define it once (a namespace-scope or function-local object);
// its address is its identity.
template <class T>
class ContextVar {
 public:
  explicit ContextVar(std::string name, std::optional<T> default_value = std::nullopt)
      : name_(std::move(name)), default_(std::move(default_value)) {}
  ContextVar(const ContextVar&) = delete;
  ContextVar& operator=(const ContextVar&) = delete;

  const std::string& name() const { return name_; }

  // The value in the current task, else the default (nullopt when there is none).
  std::optional<T> get() const {
    return task_context::active_cell()->read([this](const ContextSnapshot& snap) {
      if (const std::any* v = snap.find(this)) {
        // A shared value is held by its entry and stored as a pointer to it.
        if (const auto* shared = std::any_cast<const T*>(v)) return std::optional<T>(**shared);
        return std::optional<T>(std::any_cast<const T&>(*v));
      }
      return default_;
    });
  }

  // Sets a value (not null) that stays shared instead of being copied (it must not change
  // while set);
  // get() hands out copies of it as of any other value. Returns the token that undoes it.
  ContextToken set_shared(std::shared_ptr<const T> value) const {
    const T* pointer = value.get();
    return put(pointer, std::move(value));
  }

  // Sets the value for the current task; returns the token that undoes it.
  ContextToken set(T value) const { return put(std::move(value), nullptr); }

  // A shared value made ready once to be set many times (one that never changes, such as
  // a server's one caller identity). Setting it where no other variable is set only shares
  // a snapshot made once, with no allocation.
  class Ready {
   public:
    Ready() = default;

   private:
    friend class ContextVar;
    std::shared_ptr<const T> value_;
    // The snapshot holding this value and nothing else.
    ContextSnapshot alone_;
  };
  Ready make_ready(std::shared_ptr<const T> value) const {
    Ready ready;
    const T* pointer = value.get();
    ready.alone_ = ContextSnapshot().with(this, std::any(pointer), value);
    ready.value_ = std::move(value);
    return ready;
  }
  // Sets a value made ready by make_ready (of this variable); as set_shared otherwise.
  ContextToken set_ready(const Ready& ready) const {
    ContextToken token{this, {}, {}};
    task_context::active_cell()->update([&](ContextSnapshot& snap) {
      const T* pointer = ready.value_.get();
      ContextSnapshot next =
          snap.size() == 0 ? ready.alone_ : snap.with(this, std::any(pointer), ready.value_);
      token.before = std::move(snap);
      snap = std::move(next);
      token.after = snap;
    });
    return token;
  }

  // Restores the value that was in effect before the `set` that returned `token`.
  void reset(const ContextToken& token) const { restore(token); }
  // The same; the token's snapshots are taken over instead of copied.
  void reset(ContextToken&& token) const { restore(std::move(token)); }

 private:
  template <class V>
  ContextToken put(V value, std::shared_ptr<const void> keep) const {
    ContextToken token{this, {}, {}};
    task_context::active_cell()->update([&](ContextSnapshot& snap) {
      ContextSnapshot next = snap.with(this, std::any(std::move(value)), std::move(keep));
      token.before = std::move(snap);
      snap = std::move(next);
      token.after = snap;
    });
    return token;
  }

  template <class Token>
  void restore(Token&& token) const {
    task_context::active_cell()->update([&](ContextSnapshot& snap) {
      if (snap.same_as(token.after) && token.key == this) {
        snap = std::forward<Token>(token).before;
        return;
      }
      std::optional<std::any> previous;
      if (const std::any* v = token.before.find(this)) previous = *v;
      snap = snap.with(this, std::move(previous), token.before.kept_by(this));
    });
  }

  std::string name_;
  std::optional<T> default_;
};

}  // namespace quorix::core
