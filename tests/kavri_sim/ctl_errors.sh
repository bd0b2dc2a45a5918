#!/bin/sh
# kavri-sim ctl: what a refused or impossible request answers.
sim="$1"
fail() { echo "$*"; exit 1; }
expect() {  # expect STATUS MESSAGE-PART COMMAND...
    want=$1 part=$2; shift 2
    out=$("$@" 2>&1); rc=$?
    [ "$rc" = "$want" ] || fail "$*: exit status $rc, expected $want ($out)"
    case "$out" in *"$part"*) ;; *) fail "$*: '$out' does not say '$part'" ;; esac
}
export sim
expect 1 "no instrument 3 (there are 2)" "$sim" --zelto 2 -- sh -c '"$sim" ctl unplug 3'
expect 1 "no instrument 0 (there are 0)" "$sim" --zelto 0 -- sh -c '"$sim" ctl replug 0'
expect 2 "unknown request pull" "$sim" --zelto 1 -- sh -c '"$sim" ctl pull 0'
expect 2 "instrument index" "$sim" --zelto 1 -- sh -c '"$sim" ctl unplug -1'
expect 1 "KAVRI_SIM_CONTROL is not set" env -u KAVRI_SIM_CONTROL "$sim" ctl unplug 0
# The socket of a simulation that has ended is gone with it.
stale=$("$sim" --zelto 1 -- sh -c 'echo "$KAVRI_SIM_CONTROL"')
[ -n "$stale" ] || fail "no KAVRI_SIM_CONTROL in the command's environment"
[ ! -e "$(dirname "$stale")" ] || fail "the control directory $(dirname "$stale") outlived the simulation"
expect 1 "no simulation at $stale" "$sim" ctl unplug 0 --socket "$stale"
# Only its user may reach the socket.
mode=$("$sim" --zelto 1 -- sh -c 'stat -c %a "$(dirname "$KAVRI_SIM_CONTROL")"')
[ "$mode" = 700 ] || fail "control directory mode $mode, expected 700"
# Repeating a change is harmless.
"$sim" --zelto 1 -- sh -c '"$sim" ctl unplug 0 && "$sim" ctl unplug 0 && "$sim" ctl wake 0' ||
    fail "a repeated unplug or a wake of an awake instrument failed"
# An idle instrument has no read waiting; pending names a missing one like the others.
idle=$("$sim" --zelto 1 -- sh -c '"$sim" ctl pending 0') || fail "ctl pending 0 failed"
[ "$idle" = 0 ] || fail "ctl pending on an idle instrument printed '$idle', expected 0"
expect 1 "no instrument 1 (there are 1)" "$sim" --zelto 1 -- sh -c '"$sim" ctl pending 1'
echo "ctl errors passed"
