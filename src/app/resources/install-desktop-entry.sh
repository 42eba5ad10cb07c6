#!/usr/bin/env bash
# Registers fielddesk as the handler of fielddesk:// links for the current
# user: writes ~/.local/share/applications/fielddesk.desktop pointing at the
# given binary, installs its icon as
# ~/.local/share/icons/hicolor/scalable/apps/fielddesk.svg and makes the entry
# the default for the scheme with xdg-mime (from xdg-utils). Exits non-zero,
# saying why, when any of it fails; without xdg-mime links are not handled, so
# that is a failure too.
#
#   install-desktop-entry.sh [path/to/fielddesk]
#
# Links opened this way start fielddesk with --from-url-handler, so the user
# is shown the target and asked before anything connects.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-$(command -v fielddesk || true)}
if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "usage: $0 path/to/fielddesk" >&2
  exit 64
fi
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
case "$binary" in
  *[[:space:]\"\'\\\`\$%]*)
    echo "install-desktop-entry: the path $binary holds characters a desktop entry cannot quote safely" >&2
    exit 65 ;;
esac

if ! command -v xdg-mime >/dev/null 2>&1; then
  echo "install-desktop-entry: xdg-mime was not found (install xdg-utils); nothing was registered" >&2
  exit 69
fi

data=${XDG_DATA_HOME:-$HOME/.local/share}
apps=$data/applications
icons=$data/icons/hicolor/scalable/apps
mkdir -p "$apps" "$icons"
cp "$here/fielddesk.svg" "$icons/fielddesk.svg.tmp"
mv "$icons/fielddesk.svg.tmp" "$icons/fielddesk.svg"
sed "s|^Exec=fielddesk |Exec=$binary |" "$here/fielddesk.desktop" >"$apps/fielddesk.desktop.tmp"
mv "$apps/fielddesk.desktop.tmp" "$apps/fielddesk.desktop"

if ! xdg-mime default fielddesk.desktop x-scheme-handler/fielddesk; then
  echo "install-desktop-entry: xdg-mime could not make fielddesk.desktop the handler of fielddesk:// links" >&2
  exit 70
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -t "$data/icons/hicolor" >/dev/null 2>&1 || true
fi
echo "fielddesk:// links now open $binary (entry: $apps/fielddesk.desktop)"
