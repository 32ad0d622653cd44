"""Test-only stand-in for Caffe's Python package.

Submodules are not imported here so that importing ``caffe`` stays cheap
and does not pull in protobuf until a test asks for it.
"""
