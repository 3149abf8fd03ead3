/*
 * Keeps owner lists and owner pointers in step, whichever side is destroyed first.
 */
#include "classes.h"

#include <algorithm>

namespace rtl {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_ != nullptr) owner_->Remove(this);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* child = components_.back();
    components_.pop_back();
    // Cleared first so that the child's destructor skips Remove: the child has already left the
    // list.
    child->owner_ = nullptr;
    delete child;  // the owner's side of the ownership model
  }
}

void TComponent::Remove(TComponent* child) {
  components_.erase(std::remove(components_.begin(), components_.end(), child), components_.end());
}

}  // namespace rtl
