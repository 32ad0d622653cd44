"""Blob-to-array conversion with the same rules as Caffe's caffe.io."""

import numpy as np

_LEGACY_DIMS = ('num', 'channels', 'height', 'width')


def blobproto_to_array(blob, return_diff=False):
    values = blob.diff if return_diff else blob.data
    data = np.array(values)
    # Any legacy 4-D field set means the old layout, even if shape is filled.
    if any(blob.HasField(name) for name in _LEGACY_DIMS):
        return data.reshape(blob.num, blob.channels, blob.height, blob.width)
    return data.reshape(blob.shape.dim)
