"""Installing and using the package as a user does: the build description's
metadata, pip install . into a fresh Python 2.7 virtualenv (offline, from the
wheels tools/bootstrap keeps in .py2/wheels), Python 3's pip refusing, and
tools/convert, the command the README starts with.

The installs and tools/convert use the release interpreter of .py2/env
whichever interpreter runs the tests, so they run once, in the release run."""

import distutils.spawn
import os
import shutil
import subprocess
import sys
import tarfile

import numpy as np
import pytest

import blobwire
from conftest import ROOT, communicate
from tolvarin import __version__

STATE = os.path.join(ROOT, '.py2')
WHEELS = os.path.join(STATE, 'wheels')
VIRTUALENV = os.path.join(STATE, 'bin', 'virtualenv')
# What -v says where no Caffe came with the install; without it, nothing.
FALLBACK = ("tolvarin: using the bundled Caffe-compatible reader: Caffe's Python interface "
            "does not import (ImportError: No module named caffe.proto)\n")
VALUES = [0.25 * i for i in range(12)]
CONVERTED = np.float32(VALUES).reshape(3, 2, 2).tolist()

# setup.py itself runs with the packages of .py2/site.
SITE = {'PYTHONPATH': os.environ.get('PYTHONPATH', '')}
release_only = pytest.mark.skipif(hasattr(sys, 'gettotalrefcount'),
                                  reason='runs once, in the release run')


def run(command, cwd=None, env=None):
    """Runs a command with a clean environment: no PYTHONPATH, so nothing of
    the repository or of .py2/site can stand in for what an install put in
    place. Returns (status, stdout, stderr)."""
    environment = dict((k, v) for k, v in os.environ.items()
                       if not k.startswith('PYTHON') and k != 'VIRTUAL_ENV')
    environment.update(env or {})
    process = subprocess.Popen(command, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def checked(command, **options):
    status, out, err = run(command, **options)
    assert status == 0, out + err
    return out


def source_copy(target):
    """The files of a fresh clone: the work tree without what bootstrap and
    the builds left in it."""
    at_root = set(['.git', '.py2', 'build', 'sample', '.pytest_cache'])

    def ignored(folder, names):
        return [n for n in names if (folder == ROOT and n in at_root)
                or n.endswith(('.so', '.pyc')) or n.endswith('.egg-info')]
    shutil.copytree(ROOT, target, ignore=ignored)
    return target


def test_the_version_is_the_packages():
    out = checked([sys.executable, 'setup.py', '--version'], cwd=ROOT, env=SITE)
    assert out.splitlines()[-1] == __version__


def test_a_source_distribution_carries_what_the_build_reads(tmpdir):
    checked([sys.executable, 'setup.py', '-q', 'sdist', '-d', str(tmpdir)],
            cwd=source_copy(str(tmpdir.join('src'))), env=SITE)
    name = 'tolvarin-%s' % __version__
    with tarfile.open(str(tmpdir.join(name + '.tar.gz'))) as archive:
        members = set(m.name[len(name) + 1:] for m in archive.getmembers())
    for bridge in os.listdir(os.path.join(ROOT, 'bridge')):
        assert 'bridge/' + bridge in members
    assert set(['setup.py', 'pyproject.toml', 'README.md', '_tolvarin_command.py',
                'data/__init__.py', 'data/__main__.py', 'data/tolvarin.cpp', 'tolvarin/__init__.py',
                'tolvarin/__main__.py', 'tolvarin/caffe_compat.py', 'tolvarin/cli.py',
                'tolvarin/forms/__init__.py', 'tolvarin/safefile.py']) <= members
    assert not [m for m in members if m.startswith('tests/')]


@release_only
def test_pip_install_into_a_virtualenv_then_the_command(tmpdir):
    assert os.path.exists(VIRTUALENV), 'run tools/bootstrap: it installs virtualenv'
    venv = str(tmpdir.join('venv'))
    checked([VIRTUALENV, '-q', '-p', sys.executable, venv])
    bin_folder = os.path.join(venv, 'bin')
    checked([os.path.join(bin_folder, 'pip'), 'install', '-q', '--no-index', '--find-links',
             WHEELS, source_copy(str(tmpdir.join('src')))])

    elsewhere = tmpdir.mkdir('elsewhere')
    blobwire.write_blob(str(elsewhere.join('mean.binaryproto')), data=VALUES, num=1,
                        channels=3, height=2, width=2)
    tolvarin = os.path.join(bin_folder, 'tolvarin')
    here = dict(cwd=str(elsewhere))
    assert run([tolvarin, '-v', 'mean.binaryproto', 'mean.npy'], **here) == (0, '', FALLBACK)
    assert np.load(str(elsewhere.join('mean.npy'))).tolist() == CONVERTED
    assert run([tolvarin, 'mean.binaryproto', 'plain.npy'], **here) == (0, '', '')
    # The forms are a package of their own, installed with the command.
    assert run([tolvarin, 'mean.binaryproto', 'rgb.npy', '--rgb'], **here) == (0, '', '')
    assert np.load(str(elsewhere.join('rgb.npy'))).tolist() == CONVERTED[::-1]
    assert run([tolvarin, 'mean.binaryproto', '/dev/full'], **here) == (
        1, '', 'tolvarin: cannot write the output /dev/full: the disk is full\n')
    assert run([tolvarin, '--version'], **here) == (0, 'tolvarin %s\n' % __version__, '')
    status, out, err = run([tolvarin, '-h'], **here)
    assert (status, err) == (0, '')
    assert out.startswith('usage: tolvarin [-h]')

    # What runs is the install, not the clone, and no Caffe came with it: the
    # module alone still fails at line 3.
    python = os.path.join(bin_folder, 'python')
    out = checked([python, '-c', 'import tolvarin.cli, numpy, google.protobuf\n'
                   'print(tolvarin.cli.__file__)\n'
                   'print(numpy.__version__)\nprint(google.protobuf.__version__)'], **here)
    package, numpy_version, protobuf_version = out.splitlines()
    assert package.startswith(venv)
    assert (numpy_version, protobuf_version) == ('1.16.6', '3.17.3')
    status, _, err = run([python, '-c', 'import data.tolvarin'], **here)
    assert status == 1
    assert err.endswith('  File "data\\tolvarin", line 3, in init data.tolvarin\n'
                        'ImportError: No module named caffe.proto\n')


@release_only
def test_python3_pip_installs_the_package_and_the_command(tmpdir):
    # Python 3's own venv, with the pip that fits it (virtualenv 20.15's pip
    # no longer runs on Python 3.12 and later).
    python3 = distutils.spawn.find_executable('python3')
    venv = str(tmpdir.join('venv3'))
    if python3 is None or run([python3, '-m', 'venv', venv])[0] != 0:
        pytest.skip('no python3 here that makes a venv with pip')
    checked([os.path.join(venv, 'bin', 'pip'), 'install', '-q', '--no-index', '--find-links',
             WHEELS, source_copy(str(tmpdir.join('src')))])

    elsewhere = tmpdir.mkdir('elsewhere')
    blobwire.write_blob(str(elsewhere.join('mean.binaryproto')), data=VALUES, num=1,
                        channels=3, height=2, width=2)
    tolvarin = os.path.join(venv, 'bin', 'tolvarin')
    here = dict(cwd=str(elsewhere))
    notice = FALLBACK.replace('ImportError: No module named caffe.proto',
                              "ModuleNotFoundError: No module named 'caffe'")
    assert run([tolvarin, '-v', 'mean.binaryproto', 'mean.npy'], **here) == (0, '', notice)
    assert np.load(str(elsewhere.join('mean.npy'))).tolist() == CONVERTED
    assert run([tolvarin, 'mean.binaryproto', 'rgb.npy', '--rgb'], **here) == (0, '', '')
    assert np.load(str(elsewhere.join('rgb.npy'))).tolist() == CONVERTED[::-1]
    assert run([tolvarin, '--version'], **here) == (0, 'tolvarin %s\n' % __version__, '')

    # Only the package tolvarin: the 2.7 module's package is not installed.
    python = os.path.join(venv, 'bin', 'python')
    out = checked([python, '-c', 'import tolvarin.cli, importlib.util\n'
                   'print(tolvarin.cli.__file__)\n'
                   'print(importlib.util.find_spec("data"))'], **here)
    package, data_found = out.splitlines()
    assert package.startswith(venv)
    assert data_found == 'None'



@release_only
def test_tools_convert_from_another_folder(tmpdir):
    blobwire.write_blob(str(tmpdir.join('mean.binaryproto')), data=VALUES, shape=[1, 3, 2, 2])
    convert = os.path.join(ROOT, 'tools', 'convert')
    here = dict(cwd=str(tmpdir))
    assert run([convert, '-v', 'mean.binaryproto', 'mean.npy'], **here) == (0, '', FALLBACK)
    assert np.load(str(tmpdir.join('mean.npy'))).tolist() == CONVERTED
    # A folder named data where the user stands is not the package.
    tmpdir.mkdir('data').join('__init__.py').write('raise ImportError("the user\'s own")\n')
    assert run([convert, 'mean.binaryproto', 'again.npy'], **here) == (0, '', '')
    status, out, err = run([convert, 'absent.binaryproto', 'mean.npy'], **here)
    assert (status, out) == (1, '')
    assert err == 'tolvarin: cannot read the input absent.binaryproto: it does not exist\n'


@release_only
def test_tools_convert_without_arguments_converts_the_sample(tmpdir):
    status, out, err = run([os.path.join(ROOT, 'tools', 'convert')], cwd=ROOT)
    assert (status, err) == (0, '')
    lines = out.splitlines()
    assert lines[0].startswith('converted sample/mean.binaryproto (786446 bytes, '
                               '3 x 256 x 256 floats) into sample/mean.npy')
    assert lines[1].startswith('sample/mean.npy: shape (3, 256, 256), dtype float64')
    assert np.load(os.path.join(ROOT, 'sample', 'mean.npy')).shape == (3, 256, 256)


@release_only
def test_tools_convert_prints_its_help_before_any_set_up(tmpdir):
    # A fresh clone, whose set-up is a stand-in that records that it ran:
    # -h and --help print at once and start none; a conversion starts it.
    clone = source_copy(str(tmpdir.join('clone')))
    ran = tmpdir.join('bootstrap-ran')
    with open(os.path.join(clone, 'tools', 'bootstrap'), 'w') as bootstrap:
        bootstrap.write('#!/bin/sh\ntouch %s\nexit 1\n' % ran)
    convert = os.path.join(clone, 'tools', 'convert')
    for args, first in [(['-h'], 'tools/convert: the tolvarin command on Python 2.7'),
                        (['--help'], 'tools/convert: the tolvarin command on Python 2.7'),
                        (['describe', '-h'], 'usage: %s describe [-h]' % convert)]:
        status, out, err = run([convert] + args, cwd=str(tmpdir))
        assert (status, err, ran.check()) == (0, '', False), args
        words = ' '.join(out.split())
        assert words.startswith(first) and 'usage: %s' % convert in words, args
    assert run([convert, 'mean.binaryproto', 'mean.npy'], cwd=str(tmpdir))[0] == 1
    assert ran.check()
