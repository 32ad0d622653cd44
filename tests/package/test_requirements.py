"""The package's dependency ranges and the two ends tools/test runs the
Python 3 tests at: tools/requirements-py3-lowest.txt pins, on 3.9, exactly
the floors that setup.py declares, and on every Python 3 only releases it
allows; tools/requirements-py3-latest.txt names setup.py's requirements,
unpinned."""
from __future__ import absolute_import, division, print_function

import ast
import io
import os

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

from conftest import ROOT

PYTHON3S = ['3.9', '3.10', '3.11', '3.12', '3.13']
TESTED = ['numpy', 'pillow', 'protobuf']


# The extras whose floors the lowest end tests: onnx's own floor needs a
# protobuf far above the package's, so its tests run at the pinned end.
LOWEST_EXTRAS = ['preview']


def declared():
    """setup.py's requirements, install_requires and the extras' of
    LOWEST_EXTRAS, as written in its call of setup()."""
    with io.open(os.path.join(ROOT, 'setup.py'), encoding='utf-8') as f:
        tree = ast.parse(f.read())
    call = next(node for node in ast.walk(tree) if isinstance(node, ast.Call)
                and getattr(node.func, 'id', None) == 'setup')
    keywords = dict((keyword.arg, ast.literal_eval(keyword.value)) for keyword in call.keywords
                    if keyword.arg in ('install_requires', 'extras_require'))
    lines = keywords['install_requires'] + sum(
        [keywords['extras_require'][name] for name in LOWEST_EXTRAS], [])
    return [Requirement(line) for line in lines]


def listed(name):
    """The requirements of a file under tools/, a line each."""
    with io.open(os.path.join(ROOT, 'tools', name), encoding='utf-8') as f:
        lines = [line.split('#')[0].strip() for line in f]
    return [Requirement(line) for line in lines if line]


def applying(requirements, python):
    """{name: requirement} of those whose marker holds on that Python."""
    found = {}
    for requirement in requirements:
        if requirement.marker is None or requirement.marker.evaluate({'python_version': python}):
            name = requirement.name.lower()
            assert name not in found, (name, python)
            found[name] = requirement
    return found


def pinned(requirement):
    (bound,) = requirement.specifier
    assert bound.operator == '==', requirement
    return bound.version


def test_the_lowest_end_is_the_floors_on_the_oldest_python():
    floors = dict((name, max(Version(bound.version) for bound in requirement.specifier
                             if bound.operator == '>='))
                  for name, requirement in applying(declared(), '3.9').items())
    lowest = applying(listed('requirements-py3-lowest.txt'), '3.9')
    assert sorted(floors) == TESTED
    assert dict((name, Version(pinned(lowest[name]))) for name in TESTED) == floors


@pytest.mark.parametrize('python', PYTHON3S)
def test_the_lowest_end_is_allowed_on_every_python(python):
    allowed = applying(declared(), python)
    lowest = applying(listed('requirements-py3-lowest.txt'), python)
    assert sorted(allowed) == TESTED
    for name in TESTED:
        assert allowed[name].specifier.contains(pinned(lowest[name])), (name, python)
    assert all(pinned(requirement) for requirement in lowest.values())


def test_the_latest_end_is_the_requirements_unpinned():
    latest = listed('requirements-py3-latest.txt')
    assert sorted(requirement.name.lower() for requirement in latest) == TESTED + ['pytest']
    assert [str(requirement) for requirement in latest if requirement.specifier
            or requirement.marker] == []
