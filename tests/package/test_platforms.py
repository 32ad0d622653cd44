"""The package imports and converts where the system lacks what Linux has:
SIGHUP, SIGALRM and setitimer, os.pathconf, os.chown, O_DIRECTORY, a
folder's fsync, a folder that opens at all, /dev/stdin and /dev/stdout,
/dev/fd, a rename that replaces (Windows, mostly; macOS has them all). Each
case takes what it lacks away in a fresh interpreter before the package
imports, then runs import tolvarin, tolvarin.load_mean and a plain
conversion that replaces an output, through cli.main or, where the
command's own process matters (its signals, the native module on 2.7),
cli.command or the console script's way in, and checks the arrays."""
from __future__ import absolute_import

import os
import subprocess
import sys

import numpy as np
import pytest

import blobwire
import fakecaffe
from conftest import NATIVE_RUNTIME, PY2, child_environment, communicate

VALUES = [float(value) for value in range(12)]
CONVERTED = np.array(VALUES).reshape(3, 2, 2)

# What a case runs before the package imports: a wrapper of os functions
# that refuses what the system does not have.
REFUSE = r'''
import errno, io, os, stat, sys
def refusing(real, refused, code=errno.ENOENT):
    def call(*args, **keywords):
        if refused(*args):
            raise OSError(code, os.strerror(code), args[0])
        return real(*args, **keywords)
    return call
'''
# No /dev/stdin, /dev/stdout or /dev/fd: every way the package could look at
# them or open them fails as for a missing file.
NO_DEVICE_FILES = REFUSE + r'''
DEVICE_FILES = ('/dev/stdin', '/dev/stdout', '/dev/stderr', '/dev/fd', '/proc/self/fd')
def named(path, *rest):
    return not isinstance(path, int) and str(path).startswith(DEVICE_FILES)
for name in ('stat', 'lstat', 'open', 'access'):
    setattr(os, name, refusing(getattr(os, name), named))
io.open = refusing(io.open, named)
class FileIO(io.FileIO):
    def __init__(self, name, *args, **keywords):
        if named(name):
            raise IOError(errno.ENOENT, os.strerror(errno.ENOENT), name)
        super(FileIO, self).__init__(name, *args, **keywords)
io.FileIO = FileIO
try:
    import __builtin__ as builtins
except ImportError:
    import builtins
builtins.open = refusing(builtins.open, named)
'''
FOLDER_SYNC_FAILS = REFUSE + r'''
os.fsync = refusing(os.fsync, lambda descriptor: stat.S_ISDIR(os.fstat(descriptor).st_mode),
                    errno.%s)
'''
# Windows: no folder opens; a rename onto a file that exists fails, where
# os.replace would not; neither renames a file that is open.
WINDOWS_RENAME = REFUSE + r'''
real_name, os.name = os.name, 'nt'
import tolvarin._compat
os.name = real_name
def is_open(path, *rest):
    return any(os.path.realpath('/proc/self/fd/' + entry) == os.path.realpath(path)
               for entry in os.listdir('/proc/self/fd'))
os.rename = refusing(os.rename, lambda source, target: os.path.exists(target), errno.EEXIST)
os.replace = refusing(os.replace, is_open, errno.EACCES)
'''
NO_FOLDER_OPENS = REFUSE + r'''
del os.O_DIRECTORY
os.open = refusing(os.open, lambda path, *rest: os.path.isdir(path), errno.EACCES)
'''
NO_SIGNALS = 'import signal\ndel signal.SIGHUP, signal.SIGALRM, signal.setitimer\n'

# (id, what is taken away, the conversion's arguments, how it runs, its
# status, the array it writes; a Caffe on the path: the fake's, which
# negates, converted on 2.7 by the native module through a pipe where it can)
CASES = [
    ('no SIGHUP', 'import signal\ndel signal.SIGHUP\n', ['mean.binaryproto', 'out.npy'],
     'entry', 0, CONVERTED, False),
    ('no SIGALRM, no setitimer', 'import signal\ndel signal.SIGALRM, signal.setitimer\n',
     ['mean.binaryproto', 'out.npy'], 'command', 0, CONVERTED, False),
    ('no os.pathconf', 'import os\ndel os.pathconf\n', ['mean.binaryproto', 'out.npy'], 'main',
     0, CONVERTED, False),
    ('no os.chown', 'import os\ndel os.chown\n', ['mean.binaryproto', 'out.npy'], 'main', 0,
     CONVERTED, False),
    ('no O_DIRECTORY', 'import os\ndel os.O_DIRECTORY\n', ['mean.binaryproto', 'out.npy'],
     'main', 0, CONVERTED, False),
    ('a folder does not open', NO_FOLDER_OPENS, ['mean.binaryproto', 'out.npy'], 'main', 0,
     CONVERTED, False),
    ("a folder's fsync fails: EINVAL", FOLDER_SYNC_FAILS % 'EINVAL',
     ['mean.binaryproto', 'out.npy'], 'main', 0, CONVERTED, False),
    ("a folder's fsync fails: EBADF", FOLDER_SYNC_FAILS % 'EBADF',
     ['mean.binaryproto', 'out.npy'], 'main', 0, CONVERTED, False),
    ("a folder's fsync fails: EACCES", FOLDER_SYNC_FAILS % 'EACCES',
     ['mean.binaryproto', 'out.npy'], 'main', 0, CONVERTED, False),
    # Any other failure of the sync is one: the line says so, after the rename.
    ("a folder's fsync fails: EIO", FOLDER_SYNC_FAILS % 'EIO',
     ['mean.binaryproto', 'out.npy'], 'main', 1, CONVERTED, False),
    ('no /dev/stdin, /dev/stdout, /dev/fd', NO_DEVICE_FILES, ['-', '-'], 'command', 0,
     CONVERTED, False),
    ('no /dev/fd, with Caffe', NO_DEVICE_FILES + 'del os.pipe\n',
     ['mean.binaryproto', 'out.npy'], 'main', 0, -CONVERTED, True),
    ("Windows' rename", WINDOWS_RENAME, ['mean.binaryproto', 'out.npy'], 'main', 0, CONVERTED,
     False),
    ('all of these at once', NO_SIGNALS + NO_FOLDER_OPENS + NO_DEVICE_FILES
     + 'del os.pathconf, os.chown, os.statvfs\n', ['-', '-'], 'entry', 0, CONVERTED, False),
]
ONLY = {
    # The module's pipe, and no os.replace (2.7) to fall back on.
    'no /dev/fd, with Caffe': pytest.mark.skipif(
        not PY2 or NATIVE_RUNTIME != 'cpp',
        reason="the native module reads the bytes it is handed through /dev/fd on 2.7's C++ "
               "runtime only"),
    "Windows' rename": pytest.mark.skipif(PY2, reason='Python 2.7 has no os.replace'),
}

CHILD = r'''
SETUP
import numpy, sys
import tolvarin
from tolvarin import cli
numpy.save('loaded.npy', tolvarin.load_mean('mean.binaryproto'))
if WAY == 'entry':
    import _tolvarin_command
    sys.argv[1:] = ARGS
    sys.exit(_tolvarin_command.run())
if WAY == 'command':
    cli.command(ARGS)
sys.exit(cli.main(ARGS))
'''


@pytest.mark.parametrize('setup, args, way, status, written, caffe', [
    pytest.param(*row[1:], marks=ONLY.get(row[0], ())) for row in CASES],
    ids=[row[0] for row in CASES])
def test_what_the_system_lacks_falls_back(tmpdir, setup, args, way, status, written, caffe):
    blobwire.write_blob(str(tmpdir.join('mean.binaryproto')), data=VALUES, num=1, channels=3,
                        height=2, width=2)
    tmpdir.join('out.npy').write(b'an existing output', mode='wb')
    path = [fakecaffe.write(tmpdir.mkdir('caffe'), fakecaffe.WHOLE)] if caffe else []
    environment = child_environment()
    environment['PYTHONPATH'] = os.pathsep.join(path + [environment['PYTHONPATH']])
    code = CHILD.replace('SETUP', setup).replace('WAY', repr(way)).replace('ARGS', repr(args))
    with open(str(tmpdir.join('mean.binaryproto')), 'rb') as stdin:
        with open(str(tmpdir.join('out.npy' if args[1] == '-' else 'stdout')), 'wb') as stdout:
            process = subprocess.Popen([sys.executable, '-c', code], cwd=str(tmpdir),
                                       env=environment, stdin=stdin, stdout=stdout,
                                       stderr=subprocess.PIPE)
            _, err = communicate(process)
    assert process.returncode == status, err
    lines = err.decode('utf-8', 'replace').splitlines()
    assert len(lines) == (1 if status else 0), lines
    assert np.array_equal(np.load(str(tmpdir.join('loaded.npy'))), written)
    assert np.array_equal(np.load(str(tmpdir.join('out.npy'))), written)
    assert sorted(entry.basename for entry in tmpdir.listdir()
                  if entry.basename.endswith('.tmp')) == []
