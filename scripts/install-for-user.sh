#!/bin/sh
# install-for-user.sh PACKAGE | --uninstall: installs OSTRIN from its release package
# (ostrin-{version}-{target}.tar.gz, which carries this script) for the current user, without
# root, or removes such an install again.
#   {data}/com.brackenfold.ostrin/app/versions/{version}/   the shell, as the updater replaces it
#   {data}/com.brackenfold.ostrin/app/current -> versions/{version}
#   {data}/applications/com.brackenfold.ostrin.desktop      Exec and TryExec on app/current/ostrin
#   {data}/icons/hicolor/*/apps/com.brackenfold.ostrin.*    {data}/metainfo/com.brackenfold.ostrin.metainfo.xml
# where {data} is $XDG_DATA_HOME, else ~/.local/share. `current` is made last: until it exists
# there is no install (the entry's TryExec names a missing file, so launchers hide it), and a
# run after a kill completes the install. An install that exists is left as it is: the shell
# updates itself. Release packages fill in the version, the target and their executables below.
# Everything is inside main, so a shell reading this from a pipe runs nothing of a cut copy.

main() {
  set -eu
  version=@VERSION@
  target=@TARGET@
  files="@FILES@"
  id=com.brackenfold.ostrin
  umask 022

  case "${1:-}" in
    --uninstall) [ $# -eq 1 ] || usage; locate; uninstall ;;
    -* | "") usage ;;
    *) [ $# -eq 1 ] || usage; locate; install "$1" ;;
  esac
}

say() { printf '%s\n' "$*"; }
fail() {
  printf 'install-for-user.sh: %s\n' "$*" >&2
  exit 1
}
usage() {
  fail "usage: install-for-user.sh ostrin-$version-$target.tar.gz | --uninstall"
}

# The folders of this user: $HOME must be theirs and writable, and so must the data folder.
locate() {
  [ -n "${HOME:-}" ] || fail "HOME is not set: this installs for one user, in their home folder"
  case "$HOME" in /*) ;; *) fail "HOME is not an absolute path: $HOME" ;; esac
  if [ ! -d "$HOME" ] || [ ! -w "$HOME" ]; then
    fail "your home folder $HOME is not writable: this installs for one user, without root"
  fi
  [ -O "$HOME" ] || fail "$HOME belongs to another user: run this as that user (without sudo)"
  data=${XDG_DATA_HOME:-}
  case "$data" in /*) ;; *) data=$HOME/.local/share ;; esac  # a relative value is ignored
  case "$data" in *'
'*) fail "the data folder's name has a line break: $data" ;; esac
  if [ -e "$data" ] && { [ ! -d "$data" ] || [ ! -w "$data" ]; }; then
    fail "the data folder $data is not writable"
  fi
  app=$data/$id/app
  entry=$data/applications/$id.desktop
  metainfo=$data/metainfo/$id.metainfo.xml
  icons=$data/icons/hicolor
  sizes="32x32 48x48 128x128 256x256"
}

# The version `current` names, if it is a link.
installed_version() {
  [ -L "$app/current" ] || return 1
  target_of=$(readlink "$app/current")
  printf '%s\n' "${target_of#versions/}"
}

# `file` put at `path` whole: a temporary file beside it, renamed over it.
place() {
  mkdir -p "$(dirname "$2")"
  cp "$1" "$2.ostrin-new"
  chmod 0644 "$2.ostrin-new"
  mv -f "$2.ostrin-new" "$2"
}

# A string of a desktop entry: backslash doubled.
entry_string() { printf '%s' "$1" | sed 's/\\/\\\\/g'; }
# The executable as the one argument of Exec: quoted, with ", `, $ and \ escaped inside the
# quotes, % doubled, then written as a string.
exec_argument() {
  quoted=$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g')
  entry_string "\"$quoted\""
}

install() {
  package=$1
  [ -f "$package" ] || fail "no package $package"
  if [ "$target" != "linux-$(uname -m)" ]; then
    fail "this package is for $target, this machine is linux-$(uname -m)"
  fi
  if installed=$(installed_version); then
    if [ "$installed" = "$version" ]; then
      say "OSTRIN $version is already installed for you in $app; nothing changed."
    else
      say "OSTRIN $installed is installed for you in $app; nothing changed (it updates itself;" \
        "to install $version instead, uninstall it first)."
    fi
    return 0
  fi

  # Read whole before anything is written.
  contents=$(tar -tzf "$package" 2>/dev/null) || fail "cannot read $package: not a tar.gz package"
  for file in $files install-for-user.sh \
    share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/icons/hicolor/scalable/apps/$id.svg $(for size in $sizes; do
      printf 'share/icons/hicolor/%s/apps/%s.png ' "$size" "$id"
    done); do
    case "
$contents
" in
      *"
$file
"*) ;;
      *) fail "$package is not an OSTRIN package: it lacks $file" ;;
    esac
  done

  # No `current`: no install, only what a killed run may have left.
  rm -rf "$app/versions" "$app/previous" "$app/trial" "$app/given-up" "$app/.current-new"
  mkdir -p "$app/versions"
  staging=$(mktemp -d "$app/versions/.staging-XXXXXX")
  tar -xzf "$package" -C "$staging" --no-same-owner || fail "cannot unpack $package"
  [ -x "$staging/ostrin" ] || fail "$package is not an OSTRIN package: ostrin is not executable"
  chmod 0755 "$staging"
  find "$staging" -exec sync {} + 2>/dev/null || sync
  mv "$staging" "$app/versions/$version"
  share=$app/versions/$version/share

  for size in $sizes; do
    place "$share/icons/hicolor/$size/apps/$id.png" "$icons/$size/apps/$id.png"
  done
  place "$share/icons/hicolor/scalable/apps/$id.svg" "$icons/scalable/apps/$id.svg"
  place "$share/metainfo/$id.metainfo.xml" "$metainfo"
  executable=$app/current/ostrin
  mkdir -p "$(dirname "$entry")"
  exec_line=$(exec_argument "$executable")
  try_line=$(entry_string "$executable")
  while IFS= read -r line; do
    case "$line" in
      Exec=*) printf 'TryExec=%s\nExec=%s\n' "$try_line" "$exec_line" ;;
      TryExec=*) ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$share/applications/$id.desktop" >"$entry.ostrin-new"
  chmod 0644 "$entry.ostrin-new"
  mv -f "$entry.ostrin-new" "$entry"
  sync "$entry" "$metainfo" 2>/dev/null || sync

  # The commit: from here on the entry starts this version.
  ln -s "versions/$version" "$app/.current-new"
  mv -T "$app/.current-new" "$app/current"
  sync "$app" 2>/dev/null || sync
  refresh_caches
  say "OSTRIN $version is installed for you: $app/current/ostrin."
  say "It is in your launcher as OSTRIN and updates itself."
  say "To remove it: sh $app/current/install-for-user.sh --uninstall"
}

# The desktop's caches, only where the user has them; a failure does not matter.
refresh_caches() {
  if [ -f "$data/applications/mimeinfo.cache" ] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data/applications" >/dev/null 2>&1 || true
  fi
  if [ -f "$icons/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -t -f "$icons" >/dev/null 2>&1 || true
  fi
}

# Removes what an install put there, `current` first (then there is no install), and leaves
# the user's own files: shell.json and .window-state.json beside app/, the log, downloads, the
# Platform.
uninstall() {
  found=
  for file in "$app" "$entry" "$metainfo" "$icons/scalable/apps/$id.svg"; do
    [ ! -e "$file" ] || found=yes
  done
  rm -f "$app/current"
  rm -f "$entry" "$entry.ostrin-new" "$metainfo" "$metainfo.ostrin-new"
  for size in $sizes; do
    rm -f "$icons/$size/apps/$id.png" "$icons/$size/apps/$id.png.ostrin-new"
  done
  rm -f "$icons/scalable/apps/$id.svg" "$icons/scalable/apps/$id.svg.ostrin-new"
  rm -rf "$app"
  # Folders the install may have made, when nothing else is in them (never the data folder).
  for folder in $sizes scalable; do
    rmdir "$icons/$folder/apps" "$icons/$folder" 2>/dev/null || true
  done
  rmdir "$icons" "$data/icons" "$data/applications" "$data/metainfo" "$data/$id" 2>/dev/null ||
    true
  refresh_caches
  if [ -z "$found" ]; then
    say "OSTRIN is not installed for you in $data; nothing to remove."
  else
    say "OSTRIN is removed for you; your own files (shell.json, the log, downloads, the Platform)" \
      "are kept."
  fi
}

main "$@"
