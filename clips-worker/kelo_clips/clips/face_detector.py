"""Faces and people in one analysed grey frame, by the detectors that ship
inside OpenCV's own package (no model is fetched at run time).

The full detector runs three cascades on a denoised, locally levelled frame:
the frontal face cascade, a second frontal one that holds better on glasses
and small faces, and the profile cascade on the frame and on its mirror image
(profiles facing either way). Where its extra cascades are missing only the
frontal cascade runs, the way earlier versions framed. Each face carries a
confidence: the neighbouring detections that agreed on it, added over the
cascades that found it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cache
from pathlib import Path

import cv2
import numpy as np

FRONTAL = "haarcascade_frontalface_default.xml"
FRONTAL_ALT = "haarcascade_frontalface_alt2.xml"
PROFILE = "haarcascade_profileface.xml"
# What the manifest calls each detector.
FULL_DETECTOR = "frontal+profile"
FRONTAL_DETECTOR = "frontal"

DETECT_SCALE_STEP = 1.1
# Few neighbours are asked of one detection; a track must then show enough
# confidence over time (face_tracking), which is where false detections go.
DETECT_NEIGHBOURS = 3
SMALLEST_FACE = 20
# Local levelling of dim frames, after a median filter that removes sensor noise.
CLAHE_LIMIT = 2.0
CLAHE_TILES = (8, 8)
# A face's patch for measuring motion: its box grown by PATCH_GROWTH, this size.
PATCH_GROWTH = 1.5
PATCH_SIDE = 48


@dataclass
class Face:
    """One detected face in one sample, in analysis pixels; `patch` is its
    grown box in grey at PATCH_SIDE (see `face_patch`)."""

    cx: float
    cy: float
    size: float
    confidence: float
    patch: np.ndarray
    # The detector passes that found it (FRONTAL_PASS …).
    passes: frozenset[int] = frozenset()


def same_face(a: Face, b: Face) -> bool:
    return math.hypot(a.cx - b.cx, a.cy - b.cy) < 0.5 * max(a.size, b.size)


def face_patch(frame: np.ndarray, cx: float, cy: float, size: float) -> np.ndarray:
    """The square around a face, PATCH_GROWTH times its box, edges repeated
    where it leaves the frame."""
    half = size * PATCH_GROWTH / 2
    scale = PATCH_SIDE / (2 * half)
    # An affine warp samples the square whether or not it fits in the frame.
    matrix = np.array([[scale, 0, -(cx - half) * scale], [0, scale, -(cy - half) * scale]], np.float32)
    patch = cv2.warpAffine(
        frame, matrix, (PATCH_SIDE, PATCH_SIDE), flags=cv2.INTER_AREA, borderMode=cv2.BORDER_REPLICATE
    )
    return patch.astype(np.float32)


Box = tuple[int, int, int, int, float, int]  # x, y, w, h, confidence, pass
# The passes of the full detector: the two frontal cascades, the profile
# cascade and the profile cascade on the mirrored frame.
FRONTAL_PASS, FRONTAL_ALT_PASS, PROFILE_PASS, MIRRORED_PASS = range(4)
FRONTAL_PASSES = frozenset((FRONTAL_PASS, FRONTAL_ALT_PASS))


class FaceFinder:
    """The faces of a grey frame: a whole-frame search, or a search only
    around faces seen shortly before (their neighbourhood scaled so that the
    face is `near_pixels` wide, as cheap for a close-up as for a wide shot)."""

    def __init__(self, frame_height: int, min_share_of_height: float, *, full: bool = True) -> None:
        root = Path(cv2.data.haarcascades)
        frontal = cv2.CascadeClassifier(str(root / FRONTAL))
        if frontal.empty():
            raise RuntimeError("The face detector's model is missing from the OpenCV package.")
        self._frontal = [frontal]
        self._profile: cv2.CascadeClassifier | None = None
        extra = [cv2.CascadeClassifier(str(root / name)) for name in (FRONTAL_ALT, PROFILE)] if full else []
        if extra and not any(c.empty() for c in extra):
            self._frontal.append(extra[0])
            self._profile = extra[1]
        self.name = FULL_DETECTOR if self._profile is not None else FRONTAL_DETECTOR
        self._clahe = cv2.createCLAHE(CLAHE_LIMIT, CLAHE_TILES)
        self._min_side = max(SMALLEST_FACE, round(frame_height * min_share_of_height))

    def level(self, frame: np.ndarray) -> np.ndarray:
        return self._clahe.apply(cv2.medianBlur(frame, 3))

    def _cascade(
        self, cascade: cv2.CascadeClassifier, image: np.ndarray, low: int, high: int, which: int, step: float
    ) -> list[Box]:
        boxes, neighbours = cascade.detectMultiScale2(
            image, scaleFactor=step, minNeighbors=DETECT_NEIGHBOURS, minSize=(low, low), maxSize=(high, high)
        )
        return [
            (int(x), int(y), int(w), int(h), float(n), which) for (x, y, w, h), n in zip(boxes, neighbours, strict=True)
        ]

    def _detect(self, image: np.ndarray, low: int, high: int, passes: frozenset[int] | None = None) -> list[Box]:
        """Boxes by the given passes (all when None)."""
        if min(image.shape) < low:
            return []
        boxes: list[Box] = []
        for which, cascade in enumerate(self._frontal):
            if passes is None or which in passes:
                boxes += self._cascade(cascade, image, low, high, which, DETECT_SCALE_STEP)
        if self._profile is not None:
            if passes is None or PROFILE_PASS in passes:
                boxes += self._cascade(self._profile, image, low, high, PROFILE_PASS, DETECT_SCALE_STEP)
            if passes is None or MIRRORED_PASS in passes:
                width = image.shape[1]
                flipped = cv2.flip(image, 1)
                mirrored = self._cascade(self._profile, flipped, low, high, MIRRORED_PASS, DETECT_SCALE_STEP)
                boxes += [(width - x - w, y, w, h, n, which) for x, y, w, h, n, which in mirrored]
        return boxes

    def _around(
        self, levelled: np.ndarray, face: Face, near_margin: float, size_ratio: float, near_pixels: int
    ) -> list[Box]:
        height, width = levelled.shape
        reach = face.size * (0.5 + near_margin)
        left, top = max(0, int(face.cx - reach)), max(0, int(face.cy - reach))
        right, bottom = min(width, int(face.cx + reach)), min(height, int(face.cy + reach))
        scale = min(1.0, near_pixels / face.size)
        region = levelled[top:bottom, left:right]
        if scale < 1:
            size = (max(1, round(region.shape[1] * scale)), max(1, round(region.shape[0] * scale)))
            region = cv2.resize(region, size, interpolation=cv2.INTER_AREA)
        expected = face.size * scale
        low = max(SMALLEST_FACE, int(expected / size_ratio))
        # A frontal face is looked for again by both frontal cascades, a
        # profile by the profile pass that found it.
        passes = face.passes | FRONTAL_PASSES if face.passes & FRONTAL_PASSES else face.passes
        boxes = self._detect(region, low, int(expected * size_ratio) + 1, passes or None)
        return [
            (round(x / scale) + left, round(y / scale) + top, round(w / scale), round(h / scale), n, which)
            for x, y, w, h, n, which in boxes
        ]

    def faces(
        self,
        frame: np.ndarray,
        near: list[Face] | None = None,
        *,
        near_margin: float = 0.5,
        size_ratio: float = 1.3,
        near_pixels: int = 64,
    ) -> list[Face]:
        """Faces in the frame; with `near`, only around those faces. Boxes of
        one face from several cascades become one face whose confidence is
        their neighbours added up."""
        levelled = self.level(frame)
        height, width = frame.shape
        boxes: list[Box] = []
        if near is None:
            boxes = self._detect(levelled, self._min_side, min(height, width))
        else:
            for face in near:
                boxes += self._around(levelled, face, near_margin, size_ratio, near_pixels)
        merged: list[list[Box]] = []
        for box in sorted(boxes, key=lambda b: -b[4]):
            x, y, w = box[:3]
            for group in merged:
                gx, gy, gw = group[0][:3]
                if math.hypot(x + w / 2 - gx - gw / 2, y + w / 2 - gy - gw / 2) < 0.5 * max(w, gw):
                    group.append(box)
                    break
            else:
                merged.append([box])
        found = []
        for group in merged:
            x, y, w, h = group[0][:4]  # the most confident box places the face
            cx, cy = x + w / 2, y + h / 2
            confidence = sum(b[4] for b in group)
            passes = frozenset(b[5] for b in group)
            found.append(Face(cx, cy, float(w), confidence, face_patch(frame, cx, cy, float(w)), passes))
        return found


# People: OpenCV's built-in pedestrian detector (no model file), for footage
# where no face can be followed.
PEOPLE_WINDOW_STRIDE = (8, 8)
PEOPLE_SCALE_STEP = 1.05
MIN_PEOPLE_WEIGHT = 0.5


@cache
def _people_detector() -> cv2.HOGDescriptor:
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())  # type: ignore[attr-defined]
    return hog


def people(frame: np.ndarray) -> list[tuple[float, float]]:
    """(centre x, height) of the people standing in a grey frame, in its pixels."""
    if frame.shape[0] < 128 or frame.shape[1] < 64:
        return []
    boxes, weights = _people_detector().detectMultiScale(frame, winStride=PEOPLE_WINDOW_STRIDE, scale=PEOPLE_SCALE_STEP)
    return [
        (float(x + w / 2), float(h))
        for (x, _, w, h), weight in zip(boxes, np.ravel(weights), strict=True)
        if weight >= MIN_PEOPLE_WEIGHT
    ]
