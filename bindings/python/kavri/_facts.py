"""Facts about the instruments and the files that every front end shares, from
facts.json (the table the kavri tool and the view compile in): the saturation level, the
wavelength coefficient slots, the file names each writer takes, the widest boxcar and
the library's wait bounds."""

from __future__ import annotations

import json
import pathlib
from typing import Any, Dict

FACTS: Dict[str, Any] = json.loads((pathlib.Path(__file__).resolve().parent / "facts.json").read_text())

SATURATION_COUNTS: float = float(FACTS["spectra"]["saturation_counts"])
FULL_SCALE_COUNTS: float = float(FACTS["spectra"]["full_scale_counts"])
MOST_PIXELS: int = int(FACTS["spectra"]["most_pixels"])
WAIT_BOUNDS_MS: Dict[str, int] = dict(FACTS["wait_bounds_ms"])


def family(name: str) -> Dict[str, Any]:
    """The facts of a family ("zelto", "ocean"): vendor_id, coefficient_slots, ..."""
    return dict(FACTS["families"][name])


def widest_boxcar(family_name: str, pixel_count: int) -> int:
    """The widest boxcar an instrument of the family with `pixel_count` pixels takes."""
    return pixel_count - int(FACTS["families"][family_name]["boxcar_below_pixel_count"])


def spectrum_wait_bound_s(integration_time_us: float | None, averages: int) -> float:
    """The longest the library lets a spectrum read wait: twice the acquisition time plus
    the margin, or its bound for an instrument whose integration time was never set."""
    if integration_time_us is None:
        return WAIT_BOUNDS_MS["spectrum_read_before_any_setting"] / 1000.0
    return 2 * integration_time_us * averages / 1e6 + WAIT_BOUNDS_MS["spectrum_read_margin"] / 1000.0
