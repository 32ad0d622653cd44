"""Compares data.tolvarin.save with the same statements run as interpreted
code, in two settings:

- overhead: Caffe and NumPy replaced by callees that do nothing, so what is
  timed is the statements themselves (lookups, calls, imports, the opening of
  a tiny input file and of /dev/null);
- sample: Caffe (or the bundled reader) and NumPy on a 3 x 256 x 256 blob.

The overhead setting is counted in four cases: two paths by position, by
keyword, a call with one argument (a binding error) and a blob of three axes
(a failure at line 13, repeated, so that its traceback entry's code object
comes from the cache).

Run: bench/run (times both settings, then counts the instructions of one
call in each overhead case with callgrind, which is repeatable where the
timings are not).
"""
import os
import sys
import tempfile
import timeit
import types

import blobwire
from tolvarin import caffe_compat
import interpreted as statements

# Caffe's Python interface where it imports, the bundled reader otherwise.
caffe_compat.install()

def interpreted(caffe_pb2, blobproto_to_array):
    # The module's statements as the tests run them, as a module of the same
    # package, so that its import of numpy is resolved alike.
    namespace = {'__name__': 'data.interpreted', '__builtins__': __builtins__}
    exec(compile(statements.TEXT, 'interpreted', 'exec'), namespace)
    namespace.update(caffe_pb2=caffe_pb2, blobproto_to_array=blobproto_to_array)
    return namespace['save']


def best(function, args, number, repeat=7):
    return min(timeit.repeat(lambda: function(*args), number=number, repeat=repeat)) / number


def compare(title, native, python, args, number):
    native_time = best(native, args, number)
    python_time = best(python, args, number)
    print('%-9s native %8.2f us   interpreted %8.2f us   native/interpreted %.3f'
          % (title, native_time * 1e6, python_time * 1e6, native_time / python_time))


class Message(object):
    def ParseFromString(self, content):
        return None


class Array(object):
    shape = (1, 3, 2, 2)

    def reshape(self, c, h, w):
        return self


class FlatArray(Array):
    shape = (3, 2, 2)


def overhead_setting(module, tmp, array=None):
    """Installs the do-nothing callees; returns (native, interpreted, args, undo)."""
    fakes = types.ModuleType('fake_caffe_pb2')
    fakes.BlobProto = Message
    array = array or Array()
    fake_numpy = types.ModuleType('numpy')
    fake_numpy.save = lambda f, a: None
    path = os.path.join(tmp, 'tiny.binaryproto')
    with open(path, 'wb') as f:
        f.write(b'\x08\x01')
    real_numpy = sys.modules['numpy']
    saved = module.caffe_pb2, module.blobproto_to_array
    module.caffe_pb2, module.blobproto_to_array = fakes, lambda blob: array
    sys.modules['numpy'] = fake_numpy

    def undo():
        sys.modules['numpy'] = real_numpy
        module.caffe_pb2, module.blobproto_to_array = saved
    return module.save, interpreted(fakes, lambda blob: array), (path, os.devnull), undo


def overhead(module, tmp):
    native, python, args, undo = overhead_setting(module, tmp)
    try:
        compare('overhead', native, python, args, 20000)
    finally:
        undo()


def sample(module, tmp):
    path = os.path.join(tmp, 'mean.binaryproto')
    blobwire.write_blob(path, data=[float(i % 251) for i in range(3 * 256 * 256)],
                        num=1, channels=3, height=256, width=256)
    compare('sample', module.save, interpreted(module.caffe_pb2, module.blobproto_to_array),
            (path, os.path.join(tmp, 'mean.npy')), 20)


def call_positional(function, args):
    function(*args)


def call_keywords(function, args):
    function(MEAN_BIN=args[0], MEAN_NPY=args[1])


def call_one_argument(function, args):
    try:
        function(args[0])
    except TypeError:
        pass


def call_failing(function, args):
    try:
        function(*args)
    except IndexError:
        pass


# case: (how save is called, the array the fake conversion returns)
CASES = {
    'positional': (call_positional, Array),
    'keywords': (call_keywords, Array),
    'binding': (call_one_argument, Array),
    'line13': (call_failing, FlatArray),
}


def loop(case, which, count):
    """One overhead case, called count times: for instruction counts."""
    import data.tolvarin as module
    call, array_type = CASES[case]
    native, python, args, undo = overhead_setting(module, tempfile.mkdtemp(), array_type())
    function = native if which == 'native' else python
    # The first failure builds and caches its traceback entry's code object.
    call(function, args)
    for _ in range(count):
        call(function, args)
    undo()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == '--loop':
        return loop(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    import data.tolvarin as module
    tmp = tempfile.mkdtemp()
    print('python %s' % sys.version.split()[0])
    overhead(module, tmp)
    sample(module, tmp)


if __name__ == '__main__':
    main()
