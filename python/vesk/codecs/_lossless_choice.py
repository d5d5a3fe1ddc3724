"""The lossless encoder's choice of each frame's mode and reference.

From the second frame of a chunk on, the encoder estimates on every block
of 16 x 16 pixels what each way of coding it costs (``lossless_block_costs``
of ``vesk._native``): within the frame, or from the frame before as it is
or moved by a shift that the phase correlation of the two frames finds
(``Spectra``). Each frame takes the cheapest mode, and each block its shift
or no reference at all.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from vesk import _native

INTRA, SAME, CHANGE, BLEND, SMOOTH = (
    _native.lossless_modes[m] for m in ("intra", "same", "change", "blend", "smooth")
)
MAX_SHIFTS: Final = _native.lossless_max_shifts
NO_SHIFT: Final = _native.lossless_no_shift
BLOCK: Final = 4
"""The encoder's blocks of the reference map: 16 x 16 pixels."""

U8 = npt.NDArray[np.uint8]


class Spectra:
    """The phase correlation of a frame with the one before it.

    Each frame's first channel (the second of RGB), less its mean and under
    a Hann window, is taken to the frequency domain once; the previous
    frame's transform is kept for the next frame. (In float64: NumPy's
    float32 transforms of some lengths take several times as long.)"""

    def __init__(self, h: int, w: int) -> None:
        self.shape = (h, w)
        self.window = np.outer(np.hanning(h), np.hanning(w))
        self.before: npt.NDArray[np.complex128] | None = None
        self.now: npt.NDArray[np.complex128] | None = None

    def add(self, frame: npt.NDArray[Any]) -> None:
        g = frame[..., 1] if frame.shape[-1] >= 3 else frame[..., 0]
        s = np.subtract(g, g.mean(dtype=np.float64), dtype=np.float64)
        s *= self.window
        f = np.fft.rfft2(s)
        f /= np.abs(f) + 1e-9  # the phase alone
        self.before, self.now = self.now, f

    def shifts(self, peaks: int) -> list[tuple[int, int]]:
        """Up to `peaks` shifts (dy, dx), strongest first, that lay parts of
        the frame before over the last one added: there the last frame at
        (y, x) is about the one before at (y + dy, x + dx)."""
        if self.before is None or self.now is None:
            return []
        corr = np.fft.irfft2(self.before * np.conj(self.now), s=self.shape)
        hh, ww = corr.shape
        out: list[tuple[int, int]] = []
        for _ in range(peaks):
            iy, ix = np.unravel_index(int(np.argmax(corr)), corr.shape)
            if not corr[iy, ix] > 0:
                break
            out.append(
                (int(iy if iy <= hh // 2 else iy - hh), int(ix if ix <= ww // 2 else ix - ww))
            )
            # The peak's neighbourhood is spent.
            corr[np.ix_(np.arange(iy - 2, iy + 3) % hh, np.arange(ix - 2, ix + 3) % ww)] = -np.inf
        return out


@dataclass(frozen=True)
class Choice:
    """A frame's mode and reference: its shifts and the map of blocks to them."""

    mode: int
    shifts: tuple[tuple[int, int], ...] = ()
    map: U8 | None = None

    @classmethod
    def of(
        cls, mode: int, cands: list[tuple[int, int]], pick: npt.NDArray[Any], none: int
    ) -> Choice:
        """The choice of `mode` where block b takes candidate pick[b] (none: no reference)."""
        used = sorted(set(np.unique(pick).tolist()) - {none})
        if len(used) == 1 and none not in pick:
            return cls(mode, (cands[used[0]],))
        lut = np.full(len(cands) + 1, NO_SHIFT, np.uint8)
        lut[used] = np.arange(len(used), dtype=np.uint8)
        return cls(mode, tuple(cands[u] for u in used), np.ascontiguousarray(lut[pick]))


def choose(
    cur: npt.NDArray[Any], prev: npt.NDArray[Any] | None, colour: bool, spectra: Spectra | None
) -> Choice:
    """The mode and reference of the (h, w, c) frame cur, coded after prev
    (None for the first frame of a chunk), by the estimated size of each
    candidate on every block of 16 x 16 pixels; spectra has had frames up
    to cur added (None for frames too small for it)."""
    if prev is None:
        return Choice(INTRA)
    h, w, c = cur.shape
    depth = cur.dtype.itemsize
    step = max(1, min(4, h // 8))

    def costs(cands: list[tuple[int, list[tuple[int, int]]]]) -> npt.NDArray[np.int64]:
        a: npt.NDArray[np.uint64] = _native.lossless_block_costs(
            cur, prev, h, w, c, depth, colour, cands, BLOCK, step
        )
        return a.astype(np.int64)

    shifts = [(0, 0)]
    found = spectra.shifts(MAX_SHIFTS) if spectra else []
    shifts += [s for s in found if s not in shifts]
    shifts = shifts[:MAX_SHIFTS]
    # Intra first (the change mode with no reference predicts as intra
    # does), then every shift in the change mode; the other modes try only
    # the shifts that some blocks took there.
    first = costs([(CHANGE, [])] + [(CHANGE, [s]) for s in shifts])
    intra, each = first[0], first[1:]
    best = Choice(INTRA)
    best_total = int(intra.sum())
    if best_total == 0:
        return best
    choice = _pick(CHANGE, shifts, np.concatenate([each, intra[None]]), len(shifts))
    if choice[1] < best_total:
        best, best_total = choice[0], choice[1]
    used = [s for i, s in enumerate(shifts) if choice[2] is None or i in choice[2]] or [(0, 0)]
    rest = costs([(m, [s]) for m in (SAME, BLEND, SMOOTH) for s in used])
    for k, mode in enumerate((SAME, BLEND, SMOOTH)):
        stack = rest[k * len(used) : (k + 1) * len(used)]
        choice = _pick(mode, used, stack, None)
        if choice[1] < best_total:
            best, best_total = choice[0], choice[1]
    return best


def _pick(
    mode: int, shifts: list[tuple[int, int]], stack: npt.NDArray[np.int64], none: int | None
) -> tuple[Choice, int, set[int] | None]:
    """The best reference of each block among stacked candidate costs
    (the last one no reference when `none` is its index): the choice,
    its estimated cost and the candidates the blocks took."""
    # A block leaves the frame's best candidate only for a clear gain:
    # estimates of a few rows are noisy, and a map of random picks costs
    # more than it saves.
    main = int(np.argmin(stack.sum(axis=(1, 2))))
    pick = np.argmin(stack, axis=0)
    gain = stack[main] - np.take_along_axis(stack, pick[None], 0)[0]
    pick[gain * 32 < stack[main] + 32 * 16] = main
    total = int(np.take_along_axis(stack, pick[None], 0).sum())
    choice = Choice.of(mode, shifts, pick, len(shifts) if none is None else none)
    return choice, total, set(np.unique(pick).tolist())
