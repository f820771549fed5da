// Request-scoped values carried by the task that runs, not by the thread.
//
// A `ContextVar<T>` is read and set like a context variable: `set` returns a token that
// `reset` takes to restore the earlier value. Each task started by `spawn_with_context`
// (core/async.h) gets its own copy of its creator's values, so interleaved coroutines on
// one loop never see each other's values, and `run_blocking` carries the current values
// to the pool thread that runs the work. Outside any task the values belong to the thread.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorix::core {

// An immutable snapshot of the values of all context variables.
class ContextSnapshot {
 public:
  ContextSnapshot() = default;
  const std::any* find(const void* key) const;
  ContextSnapshot with(const void* key, std::optional<std::any> value) const;

 private:
  std::shared_ptr<const std::map<const void*, std::any>> values_;
};

namespace task_context {

// The values in effect for the caller (its task's, else its thread's).
ContextSnapshot current();

// Makes `snapshot` current for the caller's task (or thread); returns the previous one.
ContextSnapshot exchange(ContextSnapshot snapshot);

// Runs code with `snapshot` current, restoring the previous values afterwards, on every
// path. Used by executors and pools that run work on behalf of a task.
class Scope {
 public:
  explicit Scope(ContextSnapshot snapshot) : previous_(exchange(std::move(snapshot))) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { exchange(std::move(previous_)); }

 private:
  ContextSnapshot previous_;
};

}  // namespace task_context

// Restores a ContextVar to what it was before the `set` that returned it.
struct ContextToken {
  const void* key = nullptr;
  std::optional<std::any> previous;
};

template <class T>
class ContextVar {
 public:
  explicit ContextVar(std::string name, std::optional<T> default_value = std::nullopt)
      : name_(std::move(name)), default_(std::move(default_value)) {}

  const std::string& name() const { return name_; }

  // The value in the current task, else the default (nullopt when there is none).
  std::optional<T> get() const {
    auto snap = task_context::current();
    if (const std::any* v = snap.find(this)) return std::any_cast<const T&>(*v);
    return default_;
  }

  // Sets the value for the current task; returns the token that undoes it.
  ContextToken set(T value) const {
    auto snap = task_context::current();
    ContextToken token{this, std::nullopt};
    if (const std::any* v = snap.find(this)) token.previous = *v;
    task_context::exchange(snap.with(this, std::any(std::move(value))));
    return token;
  }

  // Restores the value that was in effect before the `set` that returned `token`.
  void reset(const ContextToken& token) const {
    task_context::exchange(task_context::current().with(this, token.previous));
  }

 private:
  std::string name_;
  std::optional<T> default_;
};

}  // namespace quorix::core
