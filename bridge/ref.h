// Owned object references.
#ifndef TOLVARIN_BRIDGE_REF_H
#define TOLVARIN_BRIDGE_REF_H

#include <Python.h>

namespace tolvarin {

// Owns one reference, or none. Move-only, so a reference is released
// exactly once; reset() releases it at a chosen point, which is how the
// code keeps the order of releases (and so of file closes) in view.
// Borrowed references stay plain pointers.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : object_(owned) {}
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    // The new value is in place before the old one is released: the release
    // can run arbitrary code, which must not see a dangling field.
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  // A new reference to a borrowed object.
  static Ref Borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference over to the caller (a tuple slot, a field).
  PyObject* detach() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

  void reset() {
    PyObject* object = object_;
    object_ = nullptr;
    Py_XDECREF(object);
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace tolvarin

#endif
