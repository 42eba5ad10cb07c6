#!/usr/bin/env bash
# Registers fielddesk as the handler of fielddesk:// links for the current
# user: writes ~/.local/share/applications/fielddesk.desktop pointing at the
# given binary and makes it the default for the scheme.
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

apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$apps"
sed "s|^Exec=fielddesk |Exec=$binary |" "$here/fielddesk.desktop" >"$apps/fielddesk.desktop.tmp"
mv "$apps/fielddesk.desktop.tmp" "$apps/fielddesk.desktop"

if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default fielddesk.desktop x-scheme-handler/fielddesk
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
echo "fielddesk:// links now open $binary (entry: $apps/fielddesk.desktop)"
