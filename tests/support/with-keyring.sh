#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that has an unlocked, throw-away
# GNOME keyring serving the Secret Service, so password-store tests never see
# the real user's keyring and need no prompt.
#
#   with-keyring.sh <command> [args...]
#
# The keyring lives in a temporary HOME removed on exit; the keyring daemon is
# stopped when the command ends. The command's exit status is passed on.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 64
fi

if [ -z "${FIELDDESK_KEYRING_INNER:-}" ]; then
  for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "with-keyring: $tool is missing (scripts/setup.sh installs it)" >&2
      exit 69
    fi
  done
  base=$(mktemp -d "${TMPDIR:-/tmp}/fielddesk-keyring-XXXXXX")
  trap 'rm -rf "$base"' EXIT
  mkdir -p "$base/home/.local/share" "$base/run"
  chmod 0700 "$base/home" "$base/run"
  # Not exec: the trap has to remove the folder afterwards.
  rc=0
  FIELDDESK_KEYRING_INNER=1 HOME="$base/home" XDG_DATA_HOME="$base/home/.local/share" \
    XDG_RUNTIME_DIR="$base/run" \
    dbus-run-session -- "$0" "$@" || rc=$?
  exit "$rc"
fi

# Inside the private session bus.
unset FIELDDESK_KEYRING_INNER
# Tests that write to the password store run only when they see this.
export FIELDDESK_TEST_KEYRING=1
# A throw-away password: the keyring dies with this run.
password="fielddesk-test-$$-$RANDOM"
printf '%s' "$password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!

owned=no
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then
    owned=yes
    break
  fi
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$owned" != yes ]; then
  echo "with-keyring: the keyring daemon did not come up" >&2
  kill "$daemon" 2>/dev/null || true
  exit 70
fi

rc=0
"$@" || rc=$?
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
exit "$rc"
