#pragma once

namespace tessel::core {

// Lets a handler held through an interface be handed back as its concrete type.
class AsAny {
 public:
  virtual ~AsAny() = default;

  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

}  // namespace tessel::core
