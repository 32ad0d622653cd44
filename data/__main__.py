"""python2.7 -m data MEAN_BIN MEAN_NPY

Converts the Caffe mean blob (a serialized BlobProto) in MEAN_BIN into the
NumPy array file MEAN_NPY, dropping the blob's first axis."""
import sys

USAGE = "usage: python2.7 -m data MEAN_BIN MEAN_NPY\n"


def main(argv):
    if len(argv) != 3 or argv[1] in ("-h", "--help"):
        sys.stderr.write(USAGE)
        return 2
    from data.tolvarin import save
    save(argv[1], argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
