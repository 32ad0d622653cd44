// The operations through which the module's statements act on the
// interpreter. Each returns a new reference, or null with the interpreter's
// exception set (int results: -1); arguments are borrowed.
#ifndef TOLVARIN_BRIDGE_OPERATIONS_H
#define TOLVARIN_BRIDGE_OPERATIONS_H

#include <Python.h>

#include "bridge/ref.h"

namespace tolvarin {

// Names are interned byte strings.
PyObject* GetAttr(PyObject* object, PyObject* name);
PyObject* GetBuiltin(PyObject* name);
PyObject* GetGlobal(PyObject* name);
PyObject* Import(PyObject* name, PyObject* from_list, long level);
PyObject* ImportFrom(PyObject* module, PyObject* name);

PyObject* Call(PyObject* callable, PyObject* args, PyObject* keywords);
PyObject* CallNoArgs(PyObject* callable);
PyObject* CallOneArg(PyObject* callable, PyObject* arg);
PyObject* CallTwoArgs(PyObject* callable, PyObject* first, PyObject* second);
PyObject* CallPositional(PyObject* callable, PyObject* const* args, Py_ssize_t n);

// Bound-method unpacking: when *callable is a bound method with a self, it
// is replaced by the method's function and the self is returned (new
// reference); otherwise the result holds nothing.
Ref UnpackBoundMethod(Ref* callable);

// The calls with the unpacking done first; the self is released as soon as
// the call returns. *callable may be replaced by the method's function.
PyObject* CallMethodNoArgs(Ref* callable);
PyObject* CallMethodOneArg(Ref* callable, PyObject* arg);
PyObject* CallMethodPositional(Ref* callable, PyObject* const* args, Py_ssize_t n);

PyObject* GetItemInt(PyObject* object, Py_ssize_t index);
int IsTrue(PyObject* object);
int Equals(PyObject* a, PyObject* b);

}  // namespace tolvarin

#endif
