"""kavri view's HTTP API with plain HTTP: listings, spectra, settings and their refusals,
the push stream, the token, and the page's headers."""

import datetime
import http.client
import json
import statistics
import time

import pytest
import socket
import subprocess

from conftest import CLI, SIM, View


def wait_for(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting")


def newest_spectrum(view, index, after=-1):
    """The newest spectrum of an instrument with a sequence number above `after`."""
    def fresh():
        status, _, text = view.request("GET", f"/api/instruments/{index}/spectrum")
        if status != 200:
            return None
        spectrum = json.loads(text)
        return spectrum if spectrum["sequence"] > after else None
    return wait_for(fresh)


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


def seconds_between(started, ended):
    return (parse_time(ended) - parse_time(started)).total_seconds()


def test_instruments_describe_identity_wavelengths_and_settings(view):
    instruments = view.json("GET", "/api/instruments")["instruments"]
    assert [(i["index"], i["family"]) for i in instruments] == [(0, "zelto"), (1, "ocean")]
    zelto, ocean = instruments
    assert (zelto["model"], zelto["serial_number"]) == ("ZT-UVN-2048", "ZT24A0117")
    assert (ocean["model"], ocean["serial_number"]) == ("QS2018", "S10432")
    for instrument in instruments:
        wavelengths = instrument["wavelengths_nm"]
        assert len(wavelengths) == instrument["pixel_count"] == 2048
        assert instrument["wavelength_range_nm"] == [wavelengths[0], wavelengths[-1]]
        assert (instrument["x_axis"], instrument["warnings"]) == ("wavelength_nm", [])
        assert 150 < wavelengths[0] < wavelengths[-1] < 1200
        assert instrument["limits"]["integration_time_us"] == [1, 2147483647]
        assert instrument["state"] in ("running", "paused")
        assert set(instrument["settings"]) == {"integration_time_us", "averages", "boxcar", "subtract_dark", "running"}


def test_spectrum_carries_values_wavelengths_timestamps_and_lines(view):
    spectrum = newest_spectrum(view, 1)
    assert len(spectrum["values"]) == len(spectrum["wavelengths_nm"]) == 2048
    assert spectrum["kind"] == "raw" and spectrum["status"] == 0 and spectrum["complete"]
    assert seconds_between(spectrum["started"], spectrum["ended"]) >= 0
    assert spectrum["settings"]["integration_time_us"] > 0
    # The simulated lamp's strongest line, labelled where the calibration puts it.
    assert any(abs(line["wavelength_nm"] - 546.07) < 1.0 for line in spectrum["lines"])


def test_integration_time_reaches_the_instrument(view):
    # The simulated instrument answers after its integration time: a spectrum that took
    # at least the long one, then one that took less, show that it got each value.
    for integration_us, at_most_s in ((250_000, None), (20_000, 0.25)):
        state = view.json("PUT", "/api/instruments/0/settings", {"integration_time_us": integration_us})
        assert state["settings"]["integration_time_us"] == integration_us
        before = newest_spectrum(view, 0)["sequence"]
        # The next-but-one spectrum was surely taken with the new setting.
        spectrum = newest_spectrum(view, 0, after=before + 1)
        assert spectrum["settings"]["integration_time_us"] == integration_us
        took = seconds_between(spectrum["started"], spectrum["ended"])
        assert took >= integration_us / 1e6
        assert at_most_s is None or took < at_most_s


@pytest.mark.parametrize("body, expect, message", [
    # The messages every kavri command gives, from the shared table of field limits.
    ({"integration_time_us": 0}, 400, "integration time 0 us is out of range for zelto instruments: 1 us to 2147483647 us"),
    ({"integration_time_us": 2147483648}, 400, "out of range"),
    ({"integration_time_us": -5}, 400, "out of range"),
    ({"integration_time_us": 1.5}, 400, "integration_time_us must be a whole number: 1 us to 2147483647 us"),
    ({"integration_time_us": "100"}, 400, "must be a whole number"),
    ({"averages": 0}, 400, "averages 0 is out of range for zelto instruments: 1 to 65535"),
    ({"averages": 65536}, 400, "out of range"),
    ({"boxcar": -1}, 400, "boxcar width -1 pixels is out of range"),
    ({"running": "yes"}, 400, "running must be true or false"),
    ({"gain": 3}, 400, "unknown setting \"gain\""),
    ([1, 2], 400, "must be a JSON object"),
    ("{not json", 400, "the body is not JSON"),
    ("[1]", 400, "must be a JSON object"),
    ("1e999", 400, "too large for any setting"),
    ({"subtract_dark": True}, 409, "no dark spectrum yet"),
])
def test_settings_outside_the_fields_are_refused(start_view, body, expect, message):
    view = start_view("--listen", "127.0.0.1:0")
    before = view.json("GET", "/api/instruments")["instruments"][0]["settings"]
    headers = {"Content-Type": "application/json"}
    status, _, text = view.request("PUT", "/api/instruments/0/settings",
                                   body if isinstance(body, str) else json.dumps(body), headers)
    assert status == expect, text
    assert message in json.loads(text)["error"]
    assert view.json("GET", "/api/instruments")["instruments"][0]["settings"] == before


def test_requests_that_name_nothing(view):
    cases = [
        ("GET", "/api/instruments/7/spectrum", None, {}, 404),
        ("PUT", "/api/instruments/7/settings", "{}", {"Content-Type": "application/json"}, 404),
        ("PUT", "/api/instruments/0/settings", '{"averages": 2}', {"Content-Type": "text/plain"}, 415),
        ("GET", "/api/instruments/0/spectrum?sequence=x", None, {}, 400),
        ("GET", "/api/instruments/0/spectrum?sequence=999999999", None, {}, 404),
        ("GET", "/api/nothing", None, {}, 404),
        ("GET", "/../etc/passwd", None, {}, 404),
    ]
    for method, path, body, headers, expect in cases:
        status, response_headers, text = view.request(method, path, body, headers)
        assert status == expect, (path, text)
        assert response_headers["Content-Type"] == "application/json"
        assert json.loads(text)["error"]


def test_dark_then_corrected_spectra_and_pause(start_view):
    view = start_view()
    raw = newest_spectrum(view, 1)["values"]
    state = view.json("POST", "/api/instruments/1/dark", expect=202)
    assert state["index"] == 1
    corrected = wait_for(lambda: (s := newest_spectrum(view, 1))["kind"] == "dark-corrected" and s)
    # The dark is taken with the shutter closed: subtracted, it takes the detector's
    # offset away and leaves the lamp's lines.
    assert statistics.median(corrected["values"]) < 0.25 * statistics.median(raw)
    assert max(corrected["values"]) > 0.5 * max(raw)
    assert view.json("GET", "/api/instruments")["instruments"][1]["settings"]["subtract_dark"] is True

    # Paused while the other instrument takes five spectra (the signal that time passed),
    # instrument 0 starts at most the one spectrum that was on its way.
    paused_at = newest_spectrum(view, 0)["sequence"]
    assert view.json("PUT", "/api/instruments/0/settings", {"running": False})["state"] == "paused"
    paused = datetime.datetime.utcnow()
    other = newest_spectrum(view, 1)["sequence"]
    newest_spectrum(view, 1, after=other + 4)
    resumed = datetime.datetime.utcnow()
    view.json("PUT", "/api/instruments/0/settings", {"running": True})
    last = newest_spectrum(view, 0, after=paused_at + 2)["sequence"]
    started = [parse_time(view.json("GET", f"/api/instruments/0/spectrum?sequence={sequence}")["started"])
               for sequence in range(paused_at + 1, last + 1)]
    assert sum(paused < time < resumed for time in started) <= 1
    assert started[-1] > resumed


def test_a_silent_instrument_fails_alone_and_comes_back(start_view):
    view = start_view()
    state = lambda index: view.json("GET", "/api/instruments")["instruments"][index]
    newest_spectrum(view, 1)
    view.sim_ctl("silence", 1)
    failed = wait_for(lambda: (s := state(1))["state"] == "failed" and s)
    assert "instrument 1 (QS2018, S10432)" in failed["message"]
    assert "LIBUSB_ERROR_TIMEOUT" in failed["message"]
    assert failed["reason"] == "transfer_failed"
    going_on = newest_spectrum(view, 0)["sequence"]
    newest_spectrum(view, 0, after=going_on + 2)  # the other one goes on
    view.sim_ctl("wake", 1)
    back = wait_for(lambda: (s := state(1))["state"] == "running" and s)
    assert back["message"] == "instrument 1 (QS2018, S10432) answers again"
    assert back["reason"] is None


def read_events(view, wanted, path="/api/stream"):
    """The first `wanted` events of the stream, as (event, data) pairs."""
    connection = http.client.HTTPConnection("127.0.0.1", view.port, timeout=20)
    headers = {"Authorization": "Bearer " + view.token} if view.token else {}
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type") == "text/event-stream"
    events, event = [], {}
    while len(events) < wanted:
        line = response.fp.readline().decode().rstrip("\n")
        if line.startswith("event: "):
            event["event"] = line[7:]
        elif line.startswith("data: "):
            event["data"] = json.loads(line[6:])
        elif line == "" and event:
            events.append((event["event"], event["data"]))
            event = {}
    connection.close()
    return events


def test_stream_sends_states_then_newest_spectra(view):
    events = read_events(view, 8)
    assert [e for e, _ in events[:2]] == ["state", "state"]
    assert {d["index"] for _, d in events[:2]} == {0, 1}
    spectra = [d for e, d in events if e == "spectrum"]
    assert {d["index"] for d in spectra} == {0, 1}
    assert all(len(d["values"]) == 2048 and "wavelengths_nm" not in d for d in spectra)
    for index in (0, 1):
        sequences = [d["sequence"] for d in spectra if d["index"] == index]
        assert sequences == sorted(set(sequences))


def test_a_token_is_asked_of_every_api_request(start_view):
    token = "s3cret-token-of-this-test"
    view = start_view("--listen", "127.0.0.1:0", "--token", token)
    assert view.token == token
    for path in ("/api/instruments", "/api/stream", "/api/instruments/0/spectrum", "/api/nothing"):
        status, headers, text = view.request("GET", path, token=False)
        assert (status, json.loads(text)["reason"]) == (401, "unauthorized"), path
        assert headers["WWW-Authenticate"] == "Bearer"
        status, _, _ = view.request("GET", path, token=False, headers={"Authorization": "Bearer " + token[:-1] + "X"})
        assert status == 401, path
    status, _, _ = view.request("PUT", "/api/instruments/0/settings", {"averages": 2}, token=False)
    assert status == 401
    assert view.request("GET", "/api/instruments?token=" + token, token=False)[0] == 200
    assert view.request("GET", "/api/instruments")[0] == 200
    # The page's files are the same for everyone and hold nothing of the instruments: a
    # browser loads them without the token (a script tag cannot carry a header), and no
    # answer sets a cookie.
    for path in ("/", "/app.js", "/style.css"):
        status, headers, _ = view.request("GET", path, token=False)
        assert status == 200, path
        assert "Set-Cookie" not in headers
    assert "Set-Cookie" not in view.request("GET", "/?token=" + token, token=False)[1]


@pytest.mark.parametrize("token", ["a", "fifteen-letters"])
def test_a_short_token_is_refused(token):
    result = subprocess.run([SIM, "--zelto", "1", "--", CLI, "view", "--listen", "0.0.0.0:0", "--token", token],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == 2, result.stdout
    assert "at least 16 characters" in result.stderr and "[invalid_value]" in result.stderr


def test_the_token_can_come_from_the_environment(start_view, monkeypatch):
    monkeypatch.setenv("KAVRI_VIEW_TOKEN", "from-the-environment")
    view = start_view("--listen", "127.0.0.1:0")
    assert view.token == "from-the-environment"
    assert view.request("GET", "/api/instruments", token=False)[0] == 401
    assert view.request("GET", "/api/instruments")[0] == 200


def test_off_loopback_a_random_token_is_made_and_printed(start_view):
    view = start_view("--listen", "0.0.0.0:0")
    assert view.token and len(view.token) >= 32
    printed = "".join(view.printed)
    assert "needs this token" in printed
    # Addresses another machine can open: the host's name and its own, never 0.0.0.0.
    assert view.url.hostname == socket.gethostname() and "0.0.0.0" not in printed
    assert view.request("GET", "/api/instruments", token=False)[0] == 401
    assert view.request("GET", "/api/instruments")[0] == 200
    other = start_view("--listen", "0.0.0.0:0")
    assert other.token != view.token


def test_page_is_served_with_its_own_scripts_only(view):
    status, headers, page = view.request("GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    policy = headers["Content-Security-Policy"]
    assert "script-src 'self'" in policy and "default-src 'none'" in policy
    assert "http" not in page.replace("http-equiv", "")  # nothing fetched from elsewhere
    for script in ("/app.js", "/dygraph.min.js"):
        status, headers, text = view.request("GET", script)
        assert status == 200 and headers["Content-Type"].startswith("text/javascript") and text


def test_loopback_view_answers_loopback_names_only(view):
    # A site whose name points at 127.0.0.1 must not reach the instruments through a browser.
    for host in ("attacker.example:80", f"127.attacker.example:{view.port}"):
        assert view.request("GET", "/api/instruments", headers={"Host": host})[0] == 403
    for host in (f"127.0.0.1:{view.port}", f"localhost:{view.port}"):
        assert view.request("GET", "/api/instruments", headers={"Host": host})[0] == 200


def test_changes_from_another_site_are_refused(view):
    # What a form on another site makes the browser send: no preflight, its own Origin.
    for method, path in (("POST", "/api/instruments/0/dark"), ("PUT", "/api/instruments/0/settings")):
        status, _, text = view.request(method, path, '{"averages": 2}', headers={
            "Origin": "http://attacker.example", "Content-Type": "application/json"})
        assert status == 403, text
    assert view.json("GET", "/api/instruments")["instruments"][0]["settings"]["averages"] == 1
    same_site = {"Origin": f"http://127.0.0.1:{view.port}", "Content-Type": "application/json"}
    assert view.request("PUT", "/api/instruments/0/settings", '{"averages": 1}', headers=same_site)[0] == 200


@pytest.mark.parametrize("arguments, code, message", [
    (("5",), 3, "no instrument at index 5"),
    (("--listen", "127.0.0.1"), 2, "--listen takes ADDRESS:PORT"),
    (("--listen", "127.0.0.1:70000"), 2, "port must be a number from 0 to 65535"),
])
def test_command_line_refusals(arguments, code, message):
    import subprocess
    from conftest import CLI, SIM
    result = subprocess.run([SIM, "--zelto", "1", "--ocean", "1", "--", CLI, "view", *arguments],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == code, result.stderr
    assert message in result.stderr


def test_a_spectrum_as_csv_and_jcamp_files(view):
    spectrum = newest_spectrum(view, 1)
    path = f"/api/instruments/1/spectrum?sequence={spectrum['sequence']}&format="
    status, headers, text = view.request("GET", path + "csv")
    assert status == 200 and headers["Content-Type"].startswith("text/csv")
    assert headers["Content-Disposition"] == f'attachment; filename="S10432-{spectrum["sequence"]:06d}.csv"'
    rows = [line.split(",") for line in text.splitlines() if not line.startswith("#")]
    assert rows[0] == ["wavelength_nm", str(spectrum["sequence"])]
    assert [float(w) for w, _ in rows[1:]] == spectrum["wavelengths_nm"]
    assert [float(v) for _, v in rows[1:]] == spectrum["values"]

    status, headers, text = view.request("GET", path + "jcamp")
    assert status == 200 and headers["Content-Type"] == "chemical/x-jcamp-dx"
    assert text.startswith("##TITLE=") and f"##$SEQUENCE= {spectrum['sequence']}" in text
    # (jcampconverter reads it back in the browser test.)

    status, _, text = view.request("GET", path + "xml")
    assert status == 400 and "csv or jcamp" in json.loads(text)["error"]


def test_without_a_usable_calibration_spectra_are_shown_by_pixel(start_view, tmp_path):
    # The zelto instrument's coefficients give no finite wavelength; the Ocean-compatible
    # one's first coefficient is no number: the same judgement as kavri acquire's files.
    (tmp_path / "zelto.txt").write_text("slot 21: nan\nslot 22: inf\n")
    (tmp_path / "ocean.txt").write_text("slot 1: hello\n")
    view = start_view(sim_args=("--zelto", "1", "--ocean", "1", "--eeprom", f"0={tmp_path / 'zelto.txt'}",
                                "--eeprom", f"1={tmp_path / 'ocean.txt'}"))
    instruments = view.json("GET", "/api/instruments")["instruments"]
    for instrument, why in zip(instruments, ["pixel 0 has no finite wavelength", "slot 1 holds 'hello', which is no number"]):
        assert instrument["x_axis"] == "pixel"
        assert instrument["wavelengths_nm"] is None and instrument["wavelength_range_nm"] is None
        assert instrument["warnings"][0].startswith("calibration unusable: ") and why in instrument["warnings"][0]

        index = instrument["index"]
        sequence = newest_spectrum(view, index)["sequence"]
        status, _, text = view.request("GET", f"/api/instruments/{index}/spectrum?sequence={sequence}")
        assert status == 200
        spectrum = json.loads(text, parse_constant=lambda name: pytest.fail(f"{name} in {text[:200]}"))
        assert spectrum["x_axis"] == "pixel" and spectrum["wavelengths_nm"] is None
        assert spectrum["lines"] and all(line["wavelength_nm"] is None and 0 <= line["pixel"] < 2048
                                         for line in spectrum["lines"])
        # Saved, it is a file by pixel number, as kavri acquire writes one.
        status, _, text = view.request("GET", f"/api/instruments/{index}/spectrum?sequence={spectrum['sequence']}"
                                               "&format=csv")
        assert status == 200 and "# warning: calibration unusable" in text
        rows = [line.split(",") for line in text.splitlines() if not line.startswith("#")]
        assert rows[0] == ["pixel", str(spectrum["sequence"])] and rows[1][0] == "0"
    assert view.stop() == 0
    stderr = view.process.stderr.read()
    assert "kavri view: warning: instrument 0 (ZT-UVN-2048, ZT24A0117): calibration unusable: pixel 0" in stderr
    assert "kavri view: warning: instrument 1 (QS2018, S10432): calibration unusable: slot 1 holds" in stderr


def test_the_instruments_named_are_shown(start_view):
    view = start_view("--serial", "S10432", sim_args=("--zelto", "2", "--ocean", "1"))
    assert [(i["index"], i["serial_number"]) for i in view.json("GET", "/api/instruments")["instruments"]] == [(2, "S10432")]
    assert view.request("GET", "/api/instruments/0/spectrum")[0] == 404
    newest_spectrum(view, 2)


def test_an_instrument_that_cannot_be_identified_is_left_out(start_view):
    view = start_view(sim_args=("--zelto", "1", "--ocean", "1", "--silent", "1"))
    instruments = view.json("GET", "/api/instruments")["instruments"]
    assert [i["serial_number"] for i in instruments] == ["ZT24A0117"]
    newest_spectrum(view, 0)
    assert view.stop() == 0
    assert "instrument 1 (ocean): reading the model failed: LIBUSB_ERROR_TIMEOUT" in view.process.stderr.read()
