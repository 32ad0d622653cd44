"""The bundled sample that tools/convert writes: it should look like the mean
of a real training set, so that what the README shows of it (describe,
preview) is what a user sees of their own mean."""
from __future__ import division

import os

import numpy as np
import pytest

from conftest import ROOT, run_python

SHAPE = (3, 256, 256)
WRITE = """\
import sys
sys.path.insert(0, %r)
import convert_sample
for path in sys.argv[1:]:
    convert_sample.write_sample(path)
""" % os.path.join(ROOT, 'tools')


def write(*paths):
    status, out, err = run_python(WRITE, args=[str(p) for p in paths], caffe=False)
    assert (status, out, err) == (0, '', '')


def values(path):
    """The sample's floats: the file is legacy dims then one packed run."""
    with open(str(path), 'rb') as f:
        content = f.read()
    count = int(np.prod(SHAPE))
    assert len(content) == 14 + 4 * count
    return np.frombuffer(content, '<f4', count, len(content) - 4 * count).reshape(SHAPE)


@pytest.fixture(scope='module')
def sample(tmpdir_factory):
    path = tmpdir_factory.mktemp('sample').join('mean.binaryproto')
    write(path)
    return values(path).astype(np.float64)


PROPERTIES = [
    # Caffe's ImageNet channel means, B, G, R, as prototxts round them.
    ('imagenet channel means',
     lambda m: np.allclose(m.mean(axis=(1, 2)), [104, 117, 123], atol=0.5)),
    # Smooth: no step between neighbouring pixels of half a level or more.
    ('smooth', lambda m: max(np.abs(np.diff(m, axis=axis)).max() for axis in (1, 2)) < 0.5),
    # Brighter in the middle than at the sides, at the same height.
    ('brighter centre',
     lambda m: all(c[112:144, 112:144].mean() > max(c[112:144, :32].mean(),
                                                    c[112:144, -32:].mean()) + 5 for c in m)),
    ('lighter top', lambda m: all(c[:64].mean() > c[-64:].mean() + 5 for c in m)),
]


@pytest.mark.parametrize('name,holds', PROPERTIES, ids=[row[0] for row in PROPERTIES])
def test_the_sample_looks_like_a_mean(sample, name, holds):
    assert holds(sample)


def test_the_sample_is_the_same_every_time_and_replaces_an_older_one(tmpdir):
    fresh, older = tmpdir.join('fresh.binaryproto'), tmpdir.join('older.binaryproto')
    older.write_binary(b'\x08\x01' + b'\x00' * 100)
    write(fresh, older)
    assert fresh.read_binary() == older.read_binary()
    assert sorted(os.listdir(str(tmpdir))) == ['fresh.binaryproto', 'older.binaryproto']
