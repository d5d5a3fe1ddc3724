"""Frame stacks in Zarr and numcodecs through the vesk_cpp kernels, packed with Dask.

``vesk.Lossy`` and ``vesk.Delta`` are numcodecs codecs (Zarr 2 compressors);
``vesk.zarr3`` holds the same two as Zarr 3 serializers. ``python -m vesk``
packs a stack of frames into a Zarr store (see ``vesk.pack``).
"""

from vesk.codecs import Delta, Lossy

__all__ = ["Delta", "Lossy"]
