"""The package's version: one line, read by setup.py without an import."""
__version__ = '0.2.0'
