#include "quorix/core/task_context.h"

#include <vector>

namespace quorix::core {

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
      rest = std::make_shared<const Entry>(
          Entry{(*it)->key, (*it)->value, count, std::move(rest), (*it)->keep});
    }
  }
  ContextSnapshot out;
  if (value) {
    std::size_t count = (rest ? rest->count : 0) + 1;
    out.head_ = std::make_shared<const Entry>(
        Entry{key, std::move(*value), count, std::move(rest), std::move(keep)});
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
