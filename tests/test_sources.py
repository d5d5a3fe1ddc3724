"""The sources seam: a source that only the list of sources knows is opened,
offered and packed by the command line, which tests no types; and the sources
of the stacks users hold (video, TIFF, DICOM, FITS, PNG), each on small files
made here."""

import dataclasses
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from typing import ClassVar

import numpy as np
import pytest
import tifffile
import zarr
from PIL import Image

from test_pack import one_line, pics, small_store, tree
from test_pictures import animated, apng, read_in_child
from vesk import _cli as cli
from vesk import sources
from vesk.sources import Option
from vesk.sources._source import note_of, positive_int


@dataclass(frozen=True)
class Ramp:
    """Four 2 x 3 grey frames, each sample its frame's index times `step`, from
    a folder named as "ramp:FOLDER" (which the pack must keep clear of)."""

    root: str
    step: int

    name: ClassVar[str] = "ramp"
    usage: ClassVar[str] = "'ramp:FOLDER': a test's ramp"
    options: ClassVar[tuple[Option, ...]] = (Option("step", positive_int, "1", "the step"),)

    @classmethod
    def claims(cls, spec):
        return spec.startswith("ramp:")

    @classmethod
    def open(cls, spec, **options):
        return cls(os.path.realpath(spec.removeprefix("ramp:")), options["step"])

    @property
    def shape(self):
        return (4, 2, 3, 1)

    @property
    def dtype(self):
        return np.dtype(np.uint8)

    def read(self, i0, i1):
        return np.arange(i0, i1, dtype=np.uint8)[:, None, None, None].repeat(6).reshape(-1, 2, 3, 1)

    def describe(self):
        return f"a ramp of step {self.step}"

    def protects(self):
        return {self.root: "the ramp's folder"}

    def pinned(self):
        return self  # its frames are made, not read


@pytest.fixture
def with_ramp(monkeypatch):
    monkeypatch.setattr(sources, "SOURCES", (Ramp, *sources.SOURCES))


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)
def test_a_listed_source_packs_from_the_command_line(with_ramp, tmp_path, capsys):
    out = tmp_path / "ramp.zarr"
    args = ["pack", f"ramp:{tmp_path}", out, "--step", "3", "--codec", "delta"]
    assert cli.main([*map(str, args), "--workers", "1", "--quiet"]) == 0
    z = zarr.open_array(out)
    assert np.array_equal(z[...], Ramp(str(tmp_path), 3).read(0, 4))
    assert z.attrs["vesk"]["source"] == "a ramp of step 3"
    assert f"into {out}" in capsys.readouterr().out


REFUSED = [
    # arguments after "pack", a part of the one line
    (["ramp:r", "r", "--overwrite"], "r: is the ramp's folder; it is never replaced"),
    (["ramp:r", "x.zarr", "--size", "8x8"], "--size is not an option of the ramp source (its"),
    (["pan", "x.zarr", "--step", "2"], "--step is not an option of the pan source (its options:"),
    (["ramp:r", "x.zarr", "--step", "0"], "argument --step: must be 1 or more, not 0"),
]


@pytest.mark.parametrize("args,why", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_a_listed_source_is_refused_as_the_others_are(
    with_ramp, tmp_path, monkeypatch, capsys, args, why
):
    small_store(tmp_path / "r")  # a store the ramp reads from: never replaced
    before = tree(tmp_path)
    monkeypatch.chdir(tmp_path)
    try:
        status = cli.main(["pack", *args, "--workers", "1", "--quiet"])
    except SystemExit as e:  # a usage error, from argparse
        status = e.code
    assert status == 2
    assert why in one_line(capsys.readouterr().err, "pack")
    assert tree(tmp_path) == before


def test_open_source_takes_options_as_text_or_values():
    assert sources.open_source("pan", frames="3", size="32x16") == sources.Pan(3, 32, 16)
    assert sources.open_source("pan", frames=3) == sources.Pan(3)
    with pytest.raises(ValueError, match="the pan source takes no option 'step'"):
        sources.open_source("pan", step=2)
    with pytest.raises(ValueError, match="must be 1 or more"):
        sources.open_source("pan", frames="0")


# --- the stacks users hold: small files made here ---------------------------------------------

RNG = np.random.default_rng(23)

# Pixel formats a video is read in exactly: the samples' type and top value, and
# either the chroma planes' subsampling (planar) or a pixel's samples and which of
# them are the channels (packed).
VIDEO_FORMATS = {
    "yuv420p": ("u1", 255, 2, None),
    "yuv420p10le": ("<u2", 1023, 2, None),
    "yuva444p": ("u1", 255, 1, None),
    "bgr0": ("u1", 255, None, (4, (2, 1, 0))),
    "gray16le": ("<u2", 65535, None, (1, (0,))),
}


def video(path, pix, n=4, size=(7, 5), codec="ffv1", container=None, **options):
    """A video of n frames of random samples in pixel format `pix` (in the
    container its name says, or `container`), and each frame as the video
    source should give it (exact for a lossless codec)."""
    import av

    dtype, top, sub, packed = VIDEO_FORMATS.get(pix, ("u1", 255, 2, None))
    w, h = size
    expected = []
    with av.open(str(path), "w", format=container) as c:
        st = c.add_stream(codec, rate=25)
        st.width, st.height, st.pix_fmt, st.options = w, h, pix, options
        for i in range(n):
            fr = av.VideoFrame(w, h, pix)
            planes = []
            for p in fr.planes:
                per = packed[0] if packed else 1
                a = RNG.integers(0, top, (p.height, p.width * per), endpoint=True).astype(dtype)
                rows = np.frombuffer(p, np.uint8).reshape(p.height, p.line_size)
                rows[:, : a.nbytes // p.height] = a.view(np.uint8).reshape(p.height, -1)
                planes.append(a)
            if packed:
                e = planes[0].reshape(h, w, packed[0])[..., list(packed[1])]
            else:  # chroma planes 1 and 2: one sample for each sub x sub pixels
                y, x = np.arange(h)[:, None], np.arange(w)[None]
                e = np.dstack(
                    [a if k in (0, 3) else a[y // sub, x // sub] for k, a in enumerate(planes)]
                )
            expected.append(e.astype(np.dtype(dtype).newbyteorder("=")))
            fr.pts = i
            for pk in st.encode(fr):
                c.mux(pk)
        for pk in st.encode():
            c.mux(pk)
    return np.stack(expected)


def tiff_pages(path, frames):
    """Each (h, w, c) frame as a page of a TIFF written page by page: no metadata
    says how the pages stack."""
    with tifffile.TiffWriter(path) as tif:
        for f in frames:
            tif.write(f, photometric="rgb" if f.ndim == 3 else None, metadata=None)


def ome(path, axes, shape, dtype=np.uint16):
    a = RNG.integers(0, 4000, shape).astype(dtype)
    tifffile.imwrite(path, a, ome=True, metadata={"axes": axes})
    return a


def dicom_slice(path, pixels, position, instance, series="1.2.3", syntax=None, **values):
    """A CT slice of int16 `pixels` at `position`, its rescale in `values`."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, generate_uid()
    ds.SeriesInstanceUID, ds.InstanceNumber = series, instance
    if position is not None:
        ds.ImagePositionPatient = list(position)
        ds.ImageOrientationPatient = values.pop("cosines", [1, 0, 0, 0, 1, 0])
    ds.Rows, ds.Columns = pixels.shape
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    for k, v in {"RescaleSlope": 1, "RescaleIntercept": -1024, **values}.items():
        setattr(ds, k, v)
    ds.PixelData = pixels.astype("<i2").tobytes()
    if syntax is not None:
        ds.compress(syntax)
    ds.save_as(path, enforce_file_format=True)


# Tilted slices: rows along x, columns along (0, 0.8, -0.6), so their normal is
# (0, 0.6, 0.8). Slice i lies 2.5 i along the normal, its corner moved 8 i along
# its columns: its z falls as i grows, its instance number too, and its file name
# is in yet another order; only the position along the normal orders them.
COSINES = [1, 0, 0, 0, 0.8, -0.6]
NORMAL, ACROSS = np.array([0, 0.6, 0.8]), np.array([0, 0.8, -0.6])


def dicom_series(folder, n=5, shape=(6, 7), **kw):
    """A series of n slices in `folder`, and its frames in their order in space."""
    from pydicom.uid import RLELossless

    folder.mkdir(exist_ok=True)
    volume = RNG.integers(-2000, 3000, (n, *shape)).astype(np.int16)
    for k, i in enumerate(RNG.permutation(n)):
        dicom_slice(
            folder / f"IM{k:04}",
            volume[i],
            tuple(2.5 * i * NORMAL + 8 * i * ACROSS),
            100 - 7 * i,
            syntax=RLELossless if k % 2 else None,  # compressed without loss: decoded exactly
            cosines=COSINES,
            **kw,
        )
    return volume[..., None]


def fits_cube(path, data, **header):
    from astropy.io import fits

    hdu = fits.PrimaryHDU(data)
    for k, v in header.items():
        hdu.header[k] = v
    hdu.writeto(path)


# --- each source gives the file's frames exactly ------------------------------------------------


@pytest.mark.parametrize("pix", VIDEO_FORMATS)
def test_a_video_gives_each_frame_as_decoded(tmp_path, pix):
    expected = video(tmp_path / "clip.mkv", pix)
    src = sources.open_source(str(tmp_path / "clip.mkv"))
    assert isinstance(src, sources.Video)
    assert src.shape == expected.shape and src.dtype == expected.dtype
    assert np.array_equal(src.read(0, 4), expected)
    assert np.array_equal(src.read(2, 3), expected[2:3])
    samples = src.attributes()["video"]["samples"]
    assert samples in ("Y, Cb, Cr", "Y, Cb, Cr, A", "R, G, B", "grey")
    assert samples in src.note()


def test_a_video_with_b_frames_and_sound_reads_any_range_as_a_whole_decode_gives_it(tmp_path):
    video(tmp_path / "clip.mp4", "yuv420p", n=23, size=(32, 24), codec="libx264", g="4", bf="2")
    sound = ["-f", "lavfi", "-i", "sine=d=1"]  # its stream comes before the video's
    clip = tmp_path / "clip.mkv"
    subprocess.run(
        ["ffmpeg", "-v", "error", *sound, "-i", tmp_path / "clip.mp4", "-map", "0:a", "-map", "1:v"]
        + ["-c:v", "copy", clip],
        check=True,
        timeout=60,
    )
    src = sources.open_source(str(clip))
    assert src.shape == (23, 24, 32, 3)  # counted by decoding
    whole = src.read(0, 23)
    # From key frames found by their time stamps, or from the first frame when the
    # frames have none; a read that starts where the last ended goes on from it.
    for v in (src, dataclasses.replace(src, pts=None, keys=())):
        for i0, i1 in [(17, 19), (19, 21), (9, 10), (4, 23), (22, 23), (0, 2), (2, 5)]:
            assert np.array_equal(v.read(i0, i1), whole[i0:i1]), (i0, i1)


def test_a_turned_video_is_turned_as_players_show_it(tmp_path):
    video(tmp_path / "clip.mp4", "yuv420p", n=3, size=(32, 24), codec="libx264")
    turned = tmp_path / "turned.mp4"
    subprocess.run(
        ["ffmpeg", "-v", "error", "-display_rotation", "90", "-i", tmp_path / "clip.mp4"]
        + ["-c", "copy", turned],
        check=True,
        timeout=60,
    )
    src = sources.open_source(str(turned))
    assert src.shape == (3, 32, 24, 3) and src.attributes()["video"]["rotation"] == 90
    # ffmpeg turns it as players do when it decodes it to raw frames
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", turned, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
        capture_output=True,
        check=True,
        timeout=60,
    ).stdout
    luma = np.frombuffer(raw, np.uint8).reshape(3, -1)[:, : 32 * 24].reshape(3, 32, 24)
    assert np.array_equal(src.read(0, 3)[..., 0], luma)
    assert "turned 90 degrees counter-clockwise" in src.note()


TIFF_STACKS = {
    # name: (write it, the frames expected)
    "pages": lambda p: (tiff_pages(p, f := deep_frames(5, (4, 6, 3))), f),
    "OME TCZYX": lambda p: (
        a := ome(p, "TCZYX", (2, 3, 4, 5, 6)),
        a.transpose(0, 2, 3, 4, 1).reshape(8, 5, 6, 3),
    ),
    "OME TZCYX, 5 channels": lambda p: (
        a := ome(p, "TZCYX", (2, 1, 5, 6, 7)),
        a.reshape(10, 6, 7, 1),
    ),
    "float32 pages": lambda p: (
        tiff_pages(p, f := RNG.standard_normal((3, 4, 5)).astype(np.float32)),
        f[..., None],
    ),
}


def deep_frames(n, shape):
    return RNG.integers(0, 65535, (n, *shape), endpoint=True).astype(np.uint16)


@pytest.mark.parametrize("case", TIFF_STACKS)
def test_a_tiff_stack_gives_its_pages_as_frames_by_its_axes(tmp_path, case):
    path = tmp_path / "scan.tif"
    _, expected = TIFF_STACKS[case](path)
    src = sources.open_source(str(path))
    assert isinstance(src, sources.TiffStack)
    assert src.shape == expected.shape and src.dtype == expected.dtype
    assert np.array_equal(src.read(0, src.shape[0]), expected)
    assert np.array_equal(src.read(1, 3), expected[1:3])


def test_a_dicom_series_is_ordered_in_space_with_its_rescale_kept(tmp_path):
    expected = dicom_series(tmp_path / "ct", RescaleType="HU", WindowCenter=[40, 400])
    src = sources.open_source(str(tmp_path / "ct"))
    assert isinstance(src, sources.Dicom)
    assert src.shape == (5, 6, 7, 1) and src.dtype == np.int16
    assert np.array_equal(src.read(0, 5), expected)
    assert np.array_equal(src.read(3, 5), expected[3:5])
    d = src.attributes()["dicom"]
    assert d["positions"] == pytest.approx([2.5 * i for i in range(5)])
    assert d["instance_numbers"] == [100 - 7 * i for i in range(5)]
    assert (d["rescale_slope"], d["rescale_intercept"], d["rescale_type"]) == (1, -1024, "HU")
    assert d["window_center"] == [40, 400]
    assert "slope 1.0, intercept -1024.0" in src.note()


def test_dicom_slices_without_positions_are_ordered_by_instance_and_rescales_kept_each(tmp_path):
    frames = RNG.integers(0, 4000, (3, 4, 4)).astype(np.int16)
    for name, i in (("a", 2), ("b", 0), ("c", 1)):
        dicom_slice(tmp_path / name, frames[i], None, 10 + i, RescaleSlope=0.5 + i)
    src = sources.open_source(str(tmp_path))
    assert np.array_equal(src.read(0, 3)[..., 0], frames)
    assert src.attributes()["dicom"]["rescale_slope"] == [0.5, 1.5, 2.5]
    assert "slice by slice" in src.note()


@pytest.mark.parametrize(
    "dtype,header",
    [(np.int16, {"BZERO": 32768, "BSCALE": 1, "BUNIT": "adu"}), (np.float32, {}), (np.uint8, {})],
)
def test_a_fits_cube_gives_its_samples_as_stored(tmp_path, dtype, header):
    if dtype == np.float32:
        data = RNG.standard_normal((4, 5, 6)).astype(dtype)
        data[0, 0, :3] = [np.nan, np.inf, -0.0]
    else:
        info = np.iinfo(dtype)
        data = RNG.integers(info.min, info.max, (4, 5, 6), endpoint=True).astype(dtype)
    fits_cube(tmp_path / "cube.fits", data, **header)
    src = sources.open_source(str(tmp_path / "cube.fits"))
    assert isinstance(src, sources.Fits)
    assert src.shape == (4, 5, 6, 1) and src.dtype == dtype
    back = src.read(0, 4)[..., 0]
    assert back.tobytes() == data.astype(np.dtype(dtype).newbyteorder("=")).tobytes()
    assert src.read(1, 3).tobytes() == back[1:3, ..., None].tobytes()
    f = src.attributes()["fits"]
    assert f["naxis"] == [6, 5, 4]
    assert {k.lower(): v for k, v in header.items()}.items() <= f.items()
    assert "not applied" in f["scaling"]


def rgba16(*colour):
    return np.array(colour, np.uint16)


def test_an_animated_png_is_composited_as_viewers_show_it(tmp_path):
    # 16-bit RGBA on a 4 x 4 canvas: a first frame over all of it; a square that
    # is put back as it was (PREVIOUS); a corner drawn OVER, one of its pixels
    # transparent, then cleared (BACKGROUND); partly transparent pixels drawn
    # over what that cleared.
    top = 65535
    a, b, c, d = (
        rgba16(1, 2, 3, top),
        rgba16(4, 5, 6, top),
        rgba16(7, 8, 9, top),
        rgba16(9, 9, 9, 300),
    )
    corner = np.stack([c] * 4).reshape(2, 2, 4)
    corner[0, 0] = rgba16(50, 50, 50, 0)
    frames = [
        (np.tile(a, (4, 4, 1)), 0, 0, 0, 0),
        (np.tile(b, (2, 2, 1)), 1, 1, 2, 0),
        (corner, 0, 0, 1, 1),
        (np.tile(d, (2, 2, 1)), 0, 0, 0, 1),
    ]
    (tmp_path / "anim.png").write_bytes(apng((4, 4), frames, depth=16))
    expected = np.tile(a, (4, 4, 4, 1))
    expected[1, 1:3, 1:3] = b
    expected[2, :2, :2] = corner
    expected[2, 0, 0] = a
    expected[3, :2, :2] = d
    src = sources.open_source(str(tmp_path / "anim.png"))
    assert isinstance(src, sources.Png)
    assert src.shape == (4, 4, 4, 4) and src.dtype == np.uint16
    assert np.array_equal(src.read(0, 4), expected)
    assert np.array_equal(src.read(3, 4), expected[3:])


def test_an_animated_png_gets_alpha_only_where_it_leaves_the_canvas_clear(tmp_path):
    red, green = (
        np.full((4, 6, 3), (255, 0, 0), np.uint8),
        np.full((2, 2, 3), (0, 255, 0), np.uint8),
    )
    shown = [red, red.copy()]
    shown[1][1:3, 2:4] = green
    for name, first_is_default, dispose in (("still.png", True, 0), ("gone.png", False, 1)):
        path = tmp_path / name
        path.write_bytes(
            apng(
                (6, 4),
                [(red, 0, 0, dispose, 0), (green, 2, 1, 0, 0)],
                colour=2,
                first_is_default=first_is_default,
            )
        )
        src = sources.open_source(str(path))
        got = src.read(0, 2)
        if dispose == 0:  # every frame opaque: RGB, as the PNG is
            assert src.shape == (2, 4, 6, 3) and np.array_equal(got, np.stack(shown))
        else:  # the first frame cleared: the second shows the square alone
            assert src.shape == (2, 4, 6, 4)
            assert np.array_equal(got[0], np.dstack([red, np.full((4, 6), 255, np.uint8)]))
            assert (got[1, ..., 3] == 255).sum() == 4 and (got[1, 1:3, 2:4, :3] == green).all()


def test_pngs_made_by_pillow_read_back_frame_for_frame(tmp_path):
    base = RNG.integers(0, 255, (8, 10, 3), dtype=np.uint8)
    frames = [base.copy() for _ in range(4)]
    frames[1][2:4, 3:6] = 7
    frames[2][5:7, 1:3] = 200
    frames[3] = frames[1]
    first, *rest = (Image.fromarray(f) for f in frames)
    first.save(tmp_path / "a.png", save_all=True, append_images=rest, duration=50)
    first.save(tmp_path / "still.png")
    assert np.array_equal(sources.open_source(str(tmp_path / "a.png")).read(0, 4), np.stack(frames))
    still = sources.open_source(str(tmp_path / "still.png"))
    assert still.shape == (1, 8, 10, 3) and np.array_equal(still.read(0, 1)[0], frames[0])


# --- refused in one line ----------------------------------------------------------------------


def partly_over_opaque(p):
    opaque = np.full((2, 2, 4), 255, np.uint8)
    half = np.full((1, 1, 4), 128, np.uint8)
    p.write_bytes(apng((2, 2), [(opaque, 0, 0, 0, 0), (half, 1, 1, 0, 1)]))


def frame_without_data(p):
    frames = [np.full((2, 2, 4), v, np.uint8) for v in (255, 100, 200)]
    p.write_bytes(apng((2, 2), [(f, 0, 0, 0, 0, k != 1) for k, f in enumerate(frames)]))


def two_series(p):
    p.mkdir()
    for k, series in enumerate(("1.2.3", "1.2.4")):
        dicom_slice(p / f"s{k}", np.zeros((2, 2), np.int16), (0, 0, k), k, series=series)


def dicom_and_text(p):
    dicom_series(p, n=2)
    (p / "notes.txt").write_text("scanned on Monday\n")


def encapsulated_dicom(p, syntax):
    """A slice whose pixel data claims the transfer syntax `syntax`."""
    import pydicom
    from pydicom.encaps import encapsulate

    p.mkdir()
    dicom_slice(p / "s0", np.zeros((2, 2), np.int16), (0, 0, 0), 1)
    ds = pydicom.dcmread(p / "s0")
    ds.file_meta.TransferSyntaxUID = syntax
    ds.PixelData = encapsulate([b"\xff\xd8\xff\xd9"])  # the refusal comes before any decoding
    ds.save_as(p / "s0")


def lossy_dicom(p):
    from pydicom.uid import JPEGBaseline8Bit

    encapsulated_dicom(p, JPEGBaseline8Bit)


def undecodable_dicom(p):
    from pydicom.pixels.decoders.base import get_decoder
    from pydicom.uid import JPEGLSLossless

    if get_decoder(JPEGLSLossless).is_available:
        pytest.skip("pydicom decodes JPEG-LS here")
    encapsulated_dicom(p, JPEGLSLossless)


def unordered_dicom(p):
    p.mkdir()
    for k in range(2):
        dicom_slice(p / f"s{k}", np.zeros((2, 2), np.int16), None, None)


def truncated_fits(p):
    fits_cube(p, np.zeros((3, 40, 40), np.int16))
    p.write_bytes(p.read_bytes()[:-3000])


def two_image_units(p):
    from astropy.io import fits

    fits.HDUList([fits.PrimaryHDU(np.zeros((2, 2))), fits.ImageHDU(np.ones((2, 2)))]).writeto(p)


def nv12_video(p):
    import av

    with av.open(str(p), "w", format="nut") as c:
        st = c.add_stream("rawvideo", rate=25)
        st.width, st.height, st.pix_fmt = 4, 4, "nv12"
        for pk in [*st.encode(av.VideoFrame(4, 4, "nv12")), *st.encode()]:
            c.mux(pk)


REFUSED_FILES = {
    # case: (the file's name, a maker, the refusal)
    "pages that differ in shape": (
        "a.tif",
        lambda p: tiff_pages(p, [np.zeros((4, 6), np.uint8), np.zeros((5, 6), np.uint8)]),
        "a.tif: page 1 is 6 x 5 x 1 uint8, while page 0 is 6 x 4 x 1 uint8: the pages differ",
    ),
    "pages that differ in type": (
        "a.tif",
        lambda p: tiff_pages(p, [np.zeros((4, 6), np.uint8), np.zeros((4, 6), np.uint16)]),
        "a.tif: page 1 is 6 x 4 x 1 uint16, while page 0 is 6 x 4 x 1 uint8",
    ),
    "a video of a pixel format not given exactly": (
        "v.nut",
        nv12_video,
        "v.nut: video of pixel format nv12, which this does not give exactly",
    ),
    "a damaged video": (
        "v.mkv",
        lambda p: p.write_bytes(b"\x1a\x45\xdf\xa3" + bytes(200)),
        "v.mkv: does not read as a video",
    ),
    "partly transparent pixels over opaque ones": (
        "a.png",
        partly_over_opaque,
        "a.png: frame 1 draws partly transparent pixels over others",
    ),
    "an animated PNG that counts other frames": (
        "a.png",
        lambda p: p.write_bytes(
            apng((2, 2), [(np.zeros((2, 2, 4), np.uint8), 0, 0, 0, 0)], count=2)
        ),
        r"a.png: damaged animated PNG \(its acTL counts 2 frames, it holds 1\)",
    ),
    "an animated PNG frame without image data": (
        "a.png",
        frame_without_data,
        r"a.png: damaged animated PNG \(frame 1 has no image data\)",
    ),
    "two DICOM series": ("ct", two_series, "ct: slices of 2 series"),
    "a file that is not DICOM among slices": (
        "ct",
        dicom_and_text,
        "ct/notes.txt: not a DICOM file, in a folder of DICOM slices",
    ),
    "a lossy DICOM transfer syntax": (
        "ct",
        lossy_dicom,
        r"ct/s0: transfer syntax JPEG Baseline \(Process 1\), which does not keep the samples",
    ),
    "a DICOM transfer syntax not decoded here": (
        "ct",
        undecodable_dicom,
        r"ct/s0: transfer syntax JPEG-LS Lossless Image Compression, which pydicom cannot decode",
    ),
    "DICOM slices in no known order": ("ct", unordered_dicom, "ct: its slices carry neither"),
    "a truncated FITS file": ("c.fits", truncated_fits, "c.fits: truncated FITS"),
    "a FITS file of two images": (
        "c.fits",
        two_image_units,
        r"c.fits: holds 2 image data units \(HDUs 0, 1\); this reads FITS files of one",
    ),
}


@pytest.mark.parametrize("case", REFUSED_FILES)
def test_a_file_that_cannot_be_read_exactly_is_refused_in_one_line(tmp_path, case):
    name, make, why = REFUSED_FILES[case]
    make(tmp_path / name)
    with pytest.raises(sources.SourceError) as e:
        sources.open_source(str(tmp_path / name)).read(0, 1)
    assert "\n" not in str(e.value)
    assert re.search(why, str(e.value)), str(e.value)


# Each source's maker, the name it is given, and the source it is: sources tell
# files by their content, not their names.
KINDS = {
    "video": lambda p: video(p, "yuv420p", n=1, container="matroska"),
    "tiff": lambda p: tiff_pages(p, [np.zeros((2, 2), np.uint8)]),
    "fits": lambda p: fits_cube(p, np.zeros((1, 2, 2), np.int16)),
    "png": lambda p: Image.new("L", (2, 2)).save(p, format="PNG"),
    "dicom": lambda p: dicom_series(p, n=1),
}


@pytest.mark.parametrize("kind", KINDS)
def test_sources_claim_files_by_their_content(tmp_path, kind):
    path = tmp_path / "misnamed.jpg"
    KINDS[kind](path)
    assert sources.source_for(str(path)).name == kind
    pics(tmp_path / "pictures", n=1)
    assert sources.source_for(str(tmp_path / "pictures")).name == "folder"


@pytest.mark.parametrize(
    "kind,module,what",
    [("video", "av", "PyAV"), ("fits", "astropy", "astropy"), ("dicom", "pydicom", "pydicom")],
)
def test_a_missing_library_names_itself_in_one_line(tmp_path, monkeypatch, kind, module, what):
    path = tmp_path / "x"
    KINDS[kind](path)
    monkeypatch.setitem(sys.modules, module, None)  # importing it fails
    with pytest.raises(
        sources.SourceError, match=f"x: reading it needs {what}, which is not installed"
    ):
        sources.open_source(str(path))


def fits_floats(p):
    data = RNG.standard_normal((3, 5, 6)).astype(np.float32)
    fits_cube(p, data, BUNIT="Jy/beam")
    return data[..., None]


# Each source as the command line names it: the SOURCE argument, its maker (giving
# the frames expected), the codec that stores its samples exactly, and the key of
# its attributes in the store.
PACKED_SOURCES = {
    "video": ("clip.mkv", lambda p: video(p, "yuv420p10le"), "lossless", "video"),
    "tiff": (
        "scan.ome.tif",
        lambda p: ome(p, "TZYX", (2, 3, 5, 6))[..., None].reshape(6, 5, 6, 1),
        "lossless",
        "tiff",
    ),
    "dicom": ("ct", dicom_series, "delta", "dicom"),
    "fits": ("cube.fits", fits_floats, "delta", "fits"),
    "png": ("anim.png", lambda p: np.stack(animated(p, 16)), "lossless", "png"),
}


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)
@pytest.mark.parametrize("kind", PACKED_SOURCES)
def test_each_source_packs_exactly_from_the_command_line(tmp_path, capsys, kind):
    name, make, codec, key = PACKED_SOURCES[kind]
    expected = make(tmp_path / name)
    out = tmp_path / "out.zarr"
    args = ["pack", str(tmp_path / name), str(out), "--codec", codec, "--workers", "1", "--quiet"]
    assert cli.main(args) == 0, capsys.readouterr().err
    z = zarr.open_array(out)
    assert z.dtype == expected.dtype and np.array_equal(z[...], expected)
    src = sources.open_source(str(tmp_path / name))
    assert z.attrs["vesk"][key] == json.loads(json.dumps(src.attributes()[key]))
    note = note_of(src)
    assert note is None or note in capsys.readouterr().out  # the report says it


def test_special_files_among_sources_are_refused_without_waiting(tmp_path):
    # In a child with a time limit: a FIFO opened for reading waits for a writer.
    dicom_series(tmp_path / "ct", n=2)
    os.mkfifo(tmp_path / "ct" / "IM9999")
    os.mkfifo(tmp_path / "clip.mkv")
    for source, why in (
        ("ct", "ct/IM9999: a FIFO, not a regular file"),
        ("clip.mkv", "clip.mkv: not a folder of pictures, nor a file another"),
    ):
        r = read_in_child(tmp_path / source)
        assert r.returncode == 0 and why in r.stdout and r.stdout.count("\n") == 1, (
            r.stdout,
            r.stderr[-2000:],
        )
