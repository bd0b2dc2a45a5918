"""Why a request failed: the reason words every front end shares (the kavri tool, the
live view, this package and the Tango server), from reasons.json."""

from __future__ import annotations

import json
import pathlib
from typing import Any, Dict

_TABLE = json.loads((pathlib.Path(__file__).resolve().parent / "reasons.json").read_text())

# "out_of_range" -> {"reason": ..., "exit": ..., "http": ..., "python": ..., "means": ...}
REASONS: Dict[str, Dict[str, Any]] = {row["reason"]: row for row in _TABLE["reasons"]}

_LIBUSB_NAMES = {int(code): name for code, name in _TABLE["libusb_error_names"].items()}


def libusb_error_name(status: int) -> str:
    """libusb's name for a status the library reported ("LIBUSB_ERROR_TIMEOUT")."""
    return _LIBUSB_NAMES.get(status, "LIBUSB_ERROR_OTHER")


def reason_for_status(status: int) -> str:
    """The reason word a failed transfer's libusb status stands for: not_connected for a
    device that is gone, permission_denied, busy, and transfer_failed for the rest."""
    return str(_TABLE["libusb_reasons"].get(libusb_error_name(status), "transfer_failed"))
