"""tolvarin.safefile.replacing: a file is replaced whole or not at all. Called
directly, and in a few child processes where a signal or another user
matters."""
import errno
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import shutil

import pytest

from conftest import child_environment, communicate
from tolvarin.safefile import replacing

OLD = b'the previous contents'
NEW = b'the new contents'


def write(path, data):
    with open(path, 'wb') as out:
        out.write(data)


def read(path):
    with open(path, 'rb') as source:
        return source.read()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def umask():
    old = os.umask(0o027)
    yield 0o027
    os.umask(old)


def test_a_new_file_gets_the_mode_of_the_umask(tmpdir, umask):
    target = str(tmpdir.join('out.npy'))
    with replacing(target) as temporary:
        write(temporary, NEW)
    assert read(target) == NEW
    assert mode(target) == 0o640
    assert tmpdir.listdir() == [tmpdir.join('out.npy')]


@pytest.mark.parametrize('old_mode', [0o600, 0o644, 0o755, 0o4750])
def test_an_existing_file_keeps_its_mode(tmpdir, umask, old_mode):
    target = str(tmpdir.join('out.npy'))
    write(target, OLD)
    os.chmod(target, old_mode)
    with replacing(target) as temporary:
        write(temporary, NEW)
    assert (read(target), mode(target)) == (NEW, old_mode)
    assert tmpdir.listdir() == [tmpdir.join('out.npy')]


@pytest.mark.skipif(os.geteuid() != 0, reason='gives a file away')
@pytest.mark.parametrize('owner', [(65534, 65534), (0, 65534), (65534, 0)])
def test_root_keeps_the_owner_and_group_of_a_file_it_replaces(tmpdir, owner):
    target = str(tmpdir.join('out.npy'))
    write(target, OLD)
    os.chown(target, *owner)
    os.chmod(target, 0o6750)
    with replacing(target) as temporary:
        write(temporary, NEW)
    status = os.stat(target)
    assert (status.st_uid, status.st_gid, mode(target)) == owner + (0o6750,)


def test_the_temporary_file_is_hidden_beside_the_target_and_unique(tmpdir):
    target = str(tmpdir.join('out.npy'))
    with replacing(target) as first:
        with replacing(target) as second:
            write(second, b'second')
        write(first, b'first')
        for temporary in first, second:
            assert os.path.dirname(temporary) == str(tmpdir)
            assert os.path.basename(temporary).startswith('.out.npy.')
            assert temporary.endswith('.tmp')
        assert first != second
    assert read(target) == b'first'
    assert tmpdir.listdir() == [tmpdir.join('out.npy')]


@pytest.mark.parametrize('link', ['../data/out.npy', 'ABSOLUTE'], ids=['relative', 'absolute'])
def test_a_symlink_stays_a_link_to_the_replaced_file(tmpdir, link):
    data, links = tmpdir.mkdir('data'), tmpdir.mkdir('links')
    target = str(data.join('out.npy'))
    write(target, OLD)
    os.symlink(target if link == 'ABSOLUTE' else link, str(links.join('out.npy')))
    with replacing(str(links.join('out.npy'))) as temporary:
        assert os.path.dirname(temporary) == str(data)
        write(temporary, NEW)
    assert links.join('out.npy').islink()
    assert read(str(links.join('out.npy'))) == NEW
    assert data.listdir() == [data.join('out.npy')]
    assert links.listdir() == [links.join('out.npy')]


def test_a_dangling_symlink_gets_its_target_made(tmpdir):
    os.symlink('made.npy', str(tmpdir.join('link.npy')))
    with replacing(str(tmpdir.join('link.npy'))) as temporary:
        write(temporary, NEW)
    assert tmpdir.join('link.npy').islink()
    assert read(str(tmpdir.join('made.npy'))) == NEW


class Stop(Exception):
    pass


@pytest.mark.parametrize('exc', [Stop, KeyboardInterrupt, SystemExit,
                                 IOError(errno.ENOSPC, 'No space left on device')],
                         ids=['an error', 'Ctrl-C', 'exit', 'a full disk'])
@pytest.mark.parametrize('existing', [True, False], ids=['existing', 'new'])
def test_a_failure_leaves_the_target_as_it_was(tmpdir, exc, existing):
    target = str(tmpdir.join('out.npy'))
    if existing:
        write(target, OLD)
    with pytest.raises(type(exc) if isinstance(exc, Exception) else exc):
        with replacing(target) as temporary:
            write(temporary, NEW[:4])
            raise exc
    assert tmpdir.listdir() == ([tmpdir.join('out.npy')] if existing else [])
    if existing:
        assert read(target) == OLD


def test_the_temporary_file_may_be_gone_when_the_block_fails(tmpdir):
    with pytest.raises(Stop):
        with replacing(str(tmpdir.join('out.npy'))) as temporary:
            os.remove(temporary)
            raise Stop()
    assert tmpdir.listdir() == []


def test_an_error_of_the_block_names_the_target_as_given(tmpdir):
    tmpdir.chdir()
    with pytest.raises(IOError) as raised:
        with replacing('out.npy') as temporary:
            raise IOError(errno.EFBIG, 'File too large', temporary)
    assert str(raised.value) == "[Errno 27] File too large: 'out.npy'"
    with pytest.raises(IOError) as raised:
        with replacing('out.npy') as temporary:
            raise IOError(errno.EIO, 'Input/output error', 'other.npy')
    assert raised.value.filename == 'other.npy'
    assert tmpdir.listdir() == []


@pytest.mark.parametrize('device, error', [
    ('/dev/null', None),
    ('/dev/full', "[Errno 28] No space left on device"),
])
def test_a_device_is_written_in_place(device, error):
    # Never a file renamed over the device node.
    before = sorted(os.listdir('/dev'))
    try:
        with replacing(device) as temporary:
            assert temporary == device
            write(temporary, NEW)
    except IOError as exc:
        assert str(exc) == error
    else:
        assert error is None
    assert stat.S_ISCHR(os.stat(device).st_mode)
    assert sorted(os.listdir('/dev')) == before


def test_a_fifo_is_written_in_place(tmpdir):
    fifo = str(tmpdir.join('fifo'))
    os.mkfifo(fifo)
    reader = subprocess.Popen(['cat', fifo], stdout=subprocess.PIPE)
    with replacing(fifo) as temporary:
        write(temporary, NEW)
    assert communicate(reader)[0] == NEW
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert tmpdir.listdir() == [tmpdir.join('fifo')]


# (id, the target as given, what is there beforehand, the error)
TARGETS = [
    ('folder missing', 'no/out.npy', None,
     "[Errno 2] No such file or directory: 'no/out.npy'"),
    ('a folder', 'folder', 'folder', "[Errno 21] Is a directory: 'folder'"),
    ('a link to a folder', 'link', 'link', "[Errno 21] Is a directory: 'link'"),
    ('a file as a folder', 'file/out.npy', 'file',
     "[Errno 20] Not a directory: 'file/out.npy'"),
]


@pytest.mark.parametrize('path, made, error', [row[1:] for row in TARGETS],
                         ids=[row[0] for row in TARGETS])
def test_a_target_that_cannot_be_replaced_is_refused_first(tmpdir, path, made, error):
    tmpdir.chdir()
    if made in ('folder', 'link'):
        tmpdir.mkdir('folder')
    if made == 'link':
        os.symlink('folder', 'link')
    if made == 'file':
        write('file', OLD)
    before = sorted(tmpdir.listdir())
    ran = []
    with pytest.raises(IOError) as raised:
        with replacing(path):
            ran.append(True)
    assert (str(raised.value), ran) == (error, [])
    assert sorted(tmpdir.listdir()) == before


# ---------------------------------------------------------------------------
# In a child process

CHILD = r'''
import os, sys, time
from tolvarin.safefile import replacing
target, what = sys.argv[1], sys.argv[2]
if what == 'as nobody':
    os.setgid(65534)
    os.setuid(65534)
try:
    with replacing(target) as temporary:
        with open(temporary, 'wb') as out:
            out.write(b'partial')
            out.flush()
            sys.stdout.write('writing\n')
            sys.stdout.flush()
            if what != 'as nobody':
                time.sleep(60)
except KeyboardInterrupt:
    sys.stdout.write('interrupted\n')
except IOError as exc:
    sys.stdout.write('%s\n' % exc)
'''


@pytest.fixture
def shared_folder():
    # Under /tmp, which every user can reach (pytest's folders are root's).
    folder = tempfile.mkdtemp(prefix='tolvarin-safefile-')
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(folder)


def start(target, what):
    # Ctrl-C's default action, even where the suite runs with it ignored.
    return subprocess.Popen([sys.executable, '-c', CHILD, target, what],
                            env=child_environment(), stdout=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


@pytest.mark.parametrize('sig, out, temporary_left', [
    (signal.SIGINT, b'writing\ninterrupted\n', False),
    # Nothing can clean up after SIGKILL, but the target is never touched.
    (signal.SIGKILL, b'writing\n', True),
], ids=['Ctrl-C', 'killed'])
def test_a_signal_during_the_write_leaves_the_target(shared_folder, sig, out, temporary_left):
    target = os.path.join(shared_folder, 'out.npy')
    write(target, OLD)
    child = start(target, 'sleep')
    assert child.stdout.readline() == b'writing\n'
    child.send_signal(sig)
    rest = communicate(child)[0]
    assert b'writing\n' + rest == out
    assert read(target) == OLD
    left = sorted(os.listdir(shared_folder))
    assert len(left) == (2 if temporary_left else 1)
    assert left[-1] == 'out.npy'


@pytest.mark.skipif(os.geteuid() != 0, reason='changes user')
@pytest.mark.parametrize('folder_mode, file_mode, error', [
    (0o777, 0o444, "[Errno 13] Permission denied: '%s'"),
    (0o755, 0o666, "[Errno 13] Permission denied: '%s'"),
], ids=['read-only file', 'read-only folder'])
def test_another_user_cannot_replace_a_file_it_may_not_write(shared_folder, folder_mode,
                                                             file_mode, error):
    target = os.path.join(shared_folder, 'out.npy')
    write(target, OLD)
    os.chmod(target, file_mode)
    os.chmod(shared_folder, folder_mode)
    child = start(target, 'as nobody')
    out, _ = communicate(child)
    assert (child.returncode, out) == (0, (error % target + '\n').encode())
    assert read(target) == OLD
    assert os.listdir(shared_folder) == ['out.npy']


# Ctrl-C in a program, at every call the replacement makes into os: before
# the call, or just after it returned. Never after an open, nor at the
# fdopen that takes its descriptor: C code hands it on, with no statement
# between where Ctrl-C could land.
EVERY_STEP = r'''
import json, os, sys
from tolvarin import safefile
folder = sys.argv[1]
target = os.path.join(folder, 'out.npy')
NAMES = ('stat', 'lstat', 'access', 'statvfs', 'pathconf', 'urandom', 'open', 'close',
         'fsync', 'chmod', 'chown', 'umask', 'rename', 'remove', 'readlink')
os.urandom(1)  # its descriptor, opened once and kept
real = dict((name, getattr(os, name)) for name in NAMES)
state = {}

def patched(name):
    def call(*args):
        state['calls'].append(name)
        here = len(state['calls']) == state['at']
        if here and state['when'] == 'before':
            raise KeyboardInterrupt()
        result = real[name](*args)
        if name == 'rename':
            state['renamed'] = True
        if here and state['when'] == 'after' and name != 'open':
            raise KeyboardInterrupt()
        return result
    return call

results = []
for when in ('before', 'after'):
    for at in range(1, 500):
        with open(target, 'wb') as old:
            old.write(b'old')
        descriptors = sorted(os.listdir('/proc/self/fd'))
        state.update(calls=[], at=at, when=when, renamed=False)
        for name in NAMES:
            setattr(os, name, patched(name))
        try:
            with safefile.replacing(target) as temporary:
                with open(temporary, 'wb') as new:
                    new.write(b'new')
            outcome = 'done'
        except KeyboardInterrupt:
            outcome = 'interrupted'
        finally:
            for name in NAMES:
                setattr(os, name, real[name])
        with open(target, 'rb') as out:
            contents = out.read().decode()
        results.append([when, at, state['calls'][at - 1:at], outcome, sorted(os.listdir(folder)),
                        contents, state['renamed'],
                        sorted(os.listdir('/proc/self/fd')) == descriptors])
        if outcome == 'done':
            break
print(json.dumps(results))
'''


def test_ctrl_c_at_any_step_leaves_no_temporary_file_and_no_descriptor(tmpdir):
    out = subprocess.check_output([sys.executable, '-c', EVERY_STEP, str(tmpdir)],
                                  env=child_environment())
    results = json.loads(out.decode())
    steps = set()
    for when, at, call, outcome, left, contents, renamed, same_descriptors in results:
        steps.update((when, name) for name in call)
        assert (left, same_descriptors) == (['out.npy'], True), (when, at, call)
        assert contents == ('new' if renamed else 'old'), (when, at, call)
    # The run got through, and was cut at each kind of step on its way.
    assert [row[3] for row in results if row[0] == 'after'][-1] == 'done'
    assert set(['open', 'rename', 'fsync', 'close', 'urandom']) <= set(name for _, name in steps)


@pytest.mark.parametrize('length', [1, 243, 244, 250, 255])
def test_the_temporary_name_fits_the_folder_and_stays_hidden(tmpdir, length):
    name = 'n' * length
    target = str(tmpdir.join(name))
    with replacing(target) as temporary:
        hidden = os.path.basename(temporary)
        write(temporary, NEW)
    assert len(hidden) <= 255
    assert hidden.startswith('.' + name[:min(length, 255 - 12)] + '.')
    assert hidden.endswith('.tmp')
    assert read(target) == NEW
    assert tmpdir.listdir() == [tmpdir.join(name)]
