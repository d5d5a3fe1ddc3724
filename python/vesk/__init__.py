"""Frame stacks in Zarr and numcodecs through the vesk_cpp kernels, packed with Dask.

``vesk.Lossy``, ``vesk.Delta`` and ``vesk.Lossless`` are numcodecs codecs (Zarr 2 compressors);
``vesk.zarr3`` holds the same codecs as Zarr 3 serializers. ``python -m vesk``
packs a stack of frames into a Zarr store (see ``vesk.pack``).

The package needs numcodecs, Zarr and Dask, the ``zarr`` extra of vesk_cpp:
``pip install 'vesk_cpp[zarr]'``.
"""

import pkgutil

# A build folder holds the package's extension (vesk/_native) apart from its
# Python files; both halves make up the package.
__path__ = pkgutil.extend_path(__path__, __name__)

try:
    from vesk.codecs import CODECS, Delta, Lossless, Lossy
except ModuleNotFoundError as _e:
    if _e.name in ("numcodecs", "zarr", "dask", "distributed"):
        raise ImportError(
            f"vesk needs {_e.name}, which is not installed: "
            f"pip install 'vesk_cpp[zarr]' installs the package with what it needs",
            name=__name__,  # so that python -m vesk shows this line alone
        ) from None
    raise

__all__ = ["CODECS", "Delta", "Lossless", "Lossy"]
