"""float64 to float32 and back as C converts each value, without the
warnings that NumPy 1.24 and later give for such casts ("overflow
encountered in cast" past the largest float32, "invalid value encountered
in cast" for a signalling NaN): C makes a signalling NaN quiet and keeps
its payload's top bits, as these do, and the values they give are those of
NumPy's own casts, which are C's."""
from __future__ import absolute_import

import numpy as np

from tolvarin.blobformat import FLOAT32_HALFWAY_UP, FLOAT32_MAX


_QUIET_32 = np.uint32(0x00400000)
_QUIET_64 = np.uint64(0x0008000000000000)


def to_float64(narrow):
    """A new float64 array of the float32 array narrow's values."""
    nans = np.isnan(narrow)
    if nans.any():
        bits = np.array(narrow, dtype=np.float32).view(np.uint32)
        bits[nans] |= _QUIET_32  # widened, a signalling NaN is quiet anyway
        narrow = bits.view(np.float32)
    return narrow.astype(np.float64)


def widened(array):
    """array, or where it is float32 (as protobuf 7's containers give a
    repeated float field, an empty one too, where earlier runtimes give
    float64) its float64 copy: exact, NaN payloads included."""
    if getattr(array, 'dtype', None) == np.float32:
        return to_float64(array)
    return array


def to_float32(wide):
    """A new little-endian float32 array, in C order, of the float64 array
    wide's values, each rounded to nearest even; beyond the largest float32, to it up to
    the halfway value and to infinity from there."""
    # Nothing compares a NaN: NumPy 1.16 warns of that.
    if wide.size and not (np.isfinite(wide).all()
                          and -FLOAT32_MAX <= wide.min() and wide.max() <= FLOAT32_MAX):
        return _to_float32_with_care(wide)
    return wide.astype('<f4', order='C')


def _to_float32_with_care(wide):
    wide = np.asarray(wide, dtype=np.float64)  # in the machine's byte order
    nans = np.isnan(wide)
    tame = np.where(nans, 0.0, wide)
    beyond = np.abs(tame) > FLOAT32_MAX  # infinities too
    tame[beyond] = 0.0
    narrow = tame.astype('<f4', order='C')  # of wide's shape, a 0-d one too
    del tame
    if nans.any():
        quiet = (wide[nans].view(np.uint64) | _QUIET_64).view(np.float64)
        narrow[nans] = quiet.astype('<f4')
    if beyond.any():
        given = wide[beyond]
        narrow[beyond] = np.where(np.abs(given) >= FLOAT32_HALFWAY_UP, np.copysign(np.inf, given),
                                  np.copysign(FLOAT32_MAX, given))
    return narrow
