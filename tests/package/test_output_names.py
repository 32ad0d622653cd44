"""Outputs the user did not mean: a Caffe blob is not written over an
existing file without --force, from-values takes every number as a value and
refuses an output named like one, and an output named as another kind of
file than the one written is refused; each in one line, nothing written."""
from __future__ import absolute_import

import os
import subprocess
import sys

import numpy as np
import pytest

import blobwire
from conftest import child_environment, communicate
from tolvarin import cli

MEAN = np.arange(12, dtype=np.float64).reshape(3, 2, 2)


@pytest.fixture
def folder(tmpdir, monkeypatch):
    blob = blobwire.encode_blob(num=1, channels=3, height=2, width=2, data=MEAN.ravel().tolist())
    tmpdir.join('mean.binaryproto').write(blob, 'wb')
    np.save(str(tmpdir.join('mean.npy')), MEAN)
    tmpdir.join('model.binaryproto').write(b'the model\'s own mean', 'wb')
    monkeypatch.chdir(tmpdir)
    return tmpdir


def run(args, capsys):
    status = cli.main(args, prog='tolvarin')
    return (status,) + tuple(capsys.readouterr())


EXISTS = ("tolvarin: the output 'model.binaryproto' exists, and this would replace it with a new "
          "Caffe blob: give another name, or --force to replace it\n")

# (id, arguments, exit status, standard error)
REFUSED = [
    ('to-blob onto a blob', ['to-blob', 'mean.npy', 'model.binaryproto'], 1, EXISTS),
    ('from-values onto a blob',
     ['from-values', '104', '117', '123', '--size', '2', '2', 'model.binaryproto'], 1, EXISTS),
    ('a forgotten output',
     ['from-values', '104', '117', '123', '--size', '256', '256'], 2,
     "the output '123' is a number: name the file after the values"),
    ('a forgotten output, a number with a sign', ['from-values', '-1e3', '--size', '2', '2', '5'],
     2, "the output '5' is a number"),
    ('-inf is a value, and none a float32 holds',
     ['from-values', '-inf', '--size', '2', '2', 'out.binaryproto'], 2,
     "'-inf' is no mean_value"),
    ('a blob named as a NumPy file', ['to-blob', 'mean.npy', 'x.npz'], 1,
     "tolvarin: the output 'x.npz' is named as a NumPy file, and this writes a Caffe blob: "
     "name it .binaryproto\n"),
    ('from-values of a blob named as a picture',
     ['from-values', '1', '--size', '1', '1', 'x.PNG'], 1, "named as a PNG picture"),
    ('a preview named as a JPEG', ['preview', 'mean.binaryproto', 'x.jpg'], 1,
     "tolvarin: the output 'x.jpg' is named as a JPEG picture, and this writes a PNG picture: "
     "name it .png\n"),
]


@pytest.mark.parametrize('args, status, err', [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
def test_refused(folder, capsys, args, status, err):
    before = sorted(os.listdir('.'))
    got, out, said = run(args, capsys)
    assert (got, out) == (status, '')
    assert said == err if err.endswith('\n') else err in said
    assert said.count('\n') == (1 if status == 1 else said.count('\n'))
    assert sorted(os.listdir('.')) == before
    assert folder.join('model.binaryproto').read('rb') == b'the model\'s own mean'


def test_force_replaces_a_blob(folder, capsys):
    assert run(['to-blob', 'mean.npy', 'model.binaryproto', '--force'], capsys) == (0, '', '')
    assert run(['mean.binaryproto', 'again.npy'], capsys) == (0, '', '')
    assert np.array_equal(np.load('again.npy'), MEAN)
    args = ['from-values', '7', '--size', '1', '1', 'model.binaryproto', '--force']
    assert run(args, capsys) == (0, '', '')


# (id, the numbers as given, the values of the blob written)
NUMBERS = [
    ('a negative number before --size', ['-1e3', '--size', '1', '1'], [-1000.0]),
    ('a small negative one after it', ['--size', '1', '1', '-1e-3', '2'],
     [float(np.float32(-1e-3)), 2.0]),
    ('an exponent', ['1e2', '--size', '1', '1'], [100.0]),
    ("float32's largest as prototxts write it", ['3.4028235e38', '--size', '1', '1'],
     [float(np.finfo(np.float32).max)]),
]


@pytest.mark.parametrize('args, values', [row[1:] for row in NUMBERS],
                         ids=[row[0] for row in NUMBERS])
def test_every_number_is_a_value(folder, capsys, args, values):
    assert run(['from-values'] + args + ['values.npy'], capsys)[:2] == (0, '')
    assert np.load('values.npy').ravel().tolist() == values


def test_from_values_to_standard_output(folder):
    command = [sys.executable, '-m', 'tolvarin', 'from-values', '1', '2', '--size', '1', '1', '-']
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=child_environment(), cwd=str(folder))
    out, err = communicate(process)
    assert (process.returncode, err) == (0, b'')
    assert out == blobwire.encode_blob(num=1, channels=2, height=1, width=1, data=[1.0, 2.0])
