// Objects, persistent objects and components with owners.
//
// A component created with an owner belongs to it: the owner destroys the components it owns
// when it is destroyed itself, newest first. A component destroyed earlier leaves its owner's
// list. A component without an owner belongs to whoever created it.
#pragma once

#include <string>
#include <vector>

namespace rtl {

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

class TPersistent : public TObject {};

class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Component(int index) const { return components_.at(static_cast<size_t>(index)); }

 protected:
  // Frees the owned components; a derived destructor that must outlive them calls it first.
  void DestroyComponents();

 private:
  void Remove(TComponent* child);

  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;  // owned; deleted by DestroyComponents
};

}  // namespace rtl
