#!/bin/sh
# kavri-sim ends with the command's exit status, and with 128 + N for signal N.
sim="$1"
"$sim" --zelto 0 -- sh -c 'exit 7'; rc=$?
[ "$rc" = 7 ] || { echo "exit status $rc, expected 7"; exit 1; }
"$sim" --zelto 0 -- sh -c 'kill -TERM $$'; rc=$?
[ "$rc" = 143 ] || { echo "exit status $rc, expected 143"; exit 1; }
"$sim" --zelto 0 -- /nonexistent/program 2>/dev/null; rc=$?
[ "$rc" = 127 ] || { echo "exit status $rc, expected 127"; exit 1; }
"$sim" --zelto 1 2>/dev/null; rc=$?
[ "$rc" = 2 ] || { echo "no command: exit status $rc, expected 2"; exit 1; }
# More instruments than umockdev can follow in one program: refused, said, exit 2.
message=$("$sim" --zelto 30 --ocean 21 -- true 2>&1); rc=$?
[ "$rc" = 2 ] || { echo "51 instruments: exit status $rc, expected 2"; exit 1; }
case "$message" in
  *"at most 50 instruments in all"*"asked for 51"*) ;;
  *) echo "51 instruments: no reason given: $message"; exit 1 ;;
esac
echo "exit statuses passed"
