#include "quorix/core/task_context.h"

namespace quorix::core {

const std::any* ContextSnapshot::find(const void* key) const {
  if (!values_) return nullptr;
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : &it->second;
}

ContextSnapshot ContextSnapshot::with(const void* key, std::optional<std::any> value) const {
  // Removals that leave nothing, or change nothing, need no copy.
  if (!value) {
    if (!values_ || values_->find(key) == values_->end()) return *this;
    if (values_->size() == 1) return ContextSnapshot();
  }
  auto next = values_ ? std::make_shared<std::map<const void*, std::any>>(*values_)
                      : std::make_shared<std::map<const void*, std::any>>();
  if (value) {
    (*next)[key] = std::move(*value);
  } else {
    next->erase(key);
  }
  ContextSnapshot out;
  if (!next->empty()) out.values_ = std::move(next);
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
