"""Where the command's signal handler may raise: in a frame marked
stoppable, for as long as the mark lasts, marks nesting as the calls do."""
from __future__ import absolute_import

import signal
import sys

import pytest

from tolvarin.signals import Interrupted, SafePoints


@pytest.fixture
def points():
    """A SafePoints with a signal received; its handler called by hand, and
    the alarm it may set cleared afterwards."""
    points = SafePoints()
    points.installed = True  # marks are kept where the handlers are in place
    points.received = signal.SIGTERM
    alarm = signal.getsignal(signal.SIGALRM)
    yield points
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, alarm)


def raises_in(points, frame):
    try:
        points._handle(signal.SIGALRM, frame)
    except Interrupted as stop:
        assert stop.signum == signal.SIGTERM
        return True
    return False


def test_a_mark_ends_with_its_block(points):
    frame = sys._getframe()
    assert not raises_in(points, frame)
    with points.stoppable(frame):
        pass
    assert not raises_in(points, frame)


def test_an_inner_mark_gives_the_outer_one_back(points):
    outer, inner = sys._getframe(), sys._getframe(1)
    with points.stoppable(outer):
        with points.stoppable(inner):
            pass
        # The inner read is over; the outer block still waits, and stops.
        assert raises_in(points, outer)


def test_the_handler_raises_once_in_a_frame_and_not_elsewhere(points):
    marked, other = sys._getframe(), sys._getframe(1)
    with points.stoppable(marked):
        assert not raises_in(points, other)
        assert raises_in(points, marked)
        # Its clean-up is not broken off by a second signal.
        assert not raises_in(points, marked)
    assert points.frames == []
