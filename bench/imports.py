"""The import baseline of bench/end_to_end: the command's own import set on
a Python, imported by a process that does nothing else and ends as the
command ends.

Run: imports.py record OUT MODULE ARGS...
         runs `python -m MODULE ARGS...` in this process and writes the
         modules it imported to OUT, one a line, in the order they began
         (on 2.7, whose sys.modules keeps no order, sorted)
     imports.py baseline NAME...
         imports each NAME in order, with the command's one BLAS thread and
         the cyclic collector off, then ends by os._exit after a flush, as
         the command does; a name that imports by no other way (a module
         the command made itself, such as the bundled caffe.io on 2.7) is
         left out
"""
import sys

_BEFORE = set(sys.modules)


def record(out, module, args):
    import atexit
    import runpy

    def write():
        # Nothing imported here: the names are all the command's.
        names = [name for name, value in list(sys.modules.items())
                 if value is not None and name not in _BEFORE]
        if sys.version_info[0] == 2:
            names.sort()
        with open(out, 'w') as f:
            f.write(''.join(name + '\n' for name in names))
    atexit.register(write)
    sys.argv = [module] + list(args)
    runpy.run_module(module, run_name='__main__', alter_sys=True)


def baseline(names):
    import gc
    import os
    gc.disable()
    for name in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
        os.environ.setdefault(name, '1')
    for name in names:
        try:
            __import__(name)
        except ImportError:
            pass
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == '__main__':
    if sys.argv[1] == 'record':
        record(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        baseline(sys.argv[2:])
