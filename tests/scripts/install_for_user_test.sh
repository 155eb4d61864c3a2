#!/usr/bin/env bash
# install_for_user_test.sh <release.sh> <build folder>: the per-user install from a release
# package that release.sh made and signed (stand-in executables, the build's drawn icons): the
# README's check and one command install it into a fresh home; the desktop entry validates and
# its Exec starts the installed executable, also from a data folder whose name needs quoting; a
# second run changes nothing; the uninstall removes all of it, the updater's leftovers too, and
# keeps the user's own files; bad input is refused (table); and a kill before any command of the
# install or the uninstall leaves no install or a whole one, which a second run completes.
set -uo pipefail
script=$1
build=$(realpath "$2")
work=$(realpath "$(mktemp -d)")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
version=$(grep -oP '^project\(ostrin VERSION \K[0-9.]+' "$(dirname "$script")/../CMakeLists.txt")
target=linux-$(uname -m)
id=com.brackenfold.ostrin
status=0
fail() { echo "FAIL $*"; status=1; }

# A release of stand-in executables that say which version they are.
mkdir -p "$work/build/src"
for file in ostrin ostrin-job ostrin-web.so; do
  printf '#!/bin/sh\necho "%s %s"\n' "$file" "$version" >"$work/build/src/$file"
  chmod 0755 "$work/build/src/$file"
done
cp -r "$build/data" "$work/build/data"
minisign -G -W -p "$work/pub" -s "$work/sec" >/dev/null || { echo "minisign -G failed"; exit 1; }
bash "$script" --key "$work/sec" --base-url https://dist.example/d/ --build-dir "$work/build" \
  --out "$work/dist" >"$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
name=ostrin-$version-$target.tar.gz
pkg=$work/dist/$name
mkdir -p "$work/unpacked" && tar -C "$work/unpacked" -xzf "$pkg"

# What the README tells a user to run, in the folder of the download.
check_download() { (cd "$work/dist" && minisign -V -P "$(tail -1 "$work/pub")" -m "$name"); }
install_one_command() {
  (cd "$work/dist" && tar -xzOf "$name" install-for-user.sh | sh -s -- "$name")
}

# A fresh home: HOME and XDG_DATA_HOME (unset: the default) for the commands that follow.
fresh_home() {
  rm -rf "${work:?}/home" && mkdir -p "$work/home/.local/share"
  export HOME=$work/home
  unset XDG_DATA_HOME
  data=$HOME/.local/share
  app=$data/$id/app
}
listing() { (cd "$HOME" && find . | LC_ALL=C sort); }
# The paths read, each with its parent folders.
with_parents() {
  while read -r path; do
    while [ "$path" != . ]; do echo "$path" && path=$(dirname "$path"); done
    echo .
  done | LC_ALL=C sort -u
}
# Names, kinds, link targets and change times: what a run that "changes nothing" keeps.
state() { (cd "$HOME" && find . -printf '%p %y %l %C@ %i\n' | LC_ALL=C sort); }
# The value of `key` in the installed desktop entry.
entry_value() { sed -n "s/^$1=//p" "$data/applications/$id.desktop"; }
# The Exec line's one argument, unquoted as a launcher reads it.
exec_path() {
  python3 - "$data/applications/$id.desktop" <<'PY'
import sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("Exec="):
        value = line[5:].rstrip("\n")
        break
# The string's escapes first, then the quoted argument's.
value = value.replace("\\s", " ").replace("\\\\", "\\")
assert value.startswith('"') and value.endswith('"'), value
argument, i = "", 1
while i < len(value) - 1:
    if value[i] == "\\":
        i += 1
    argument += value[i]
    i += 1
print(argument.replace("%%", "%"))
PY
}

# A whole install: `current` names this version, whose files are the package's, and the entry,
# icons and metadata are in place and name the installed executable.
whole_install() {
  [ "$(readlink "$app/current" 2>/dev/null)" = "versions/$version" ] || return 1
  for file in ostrin ostrin-job ostrin-web.so install-for-user.sh; do
    cmp -s "$app/current/$file" "$work/unpacked/$file" || return 1
  done
  for size in 32x32 48x48 128x128 256x256; do
    cmp -s "$data/icons/hicolor/$size/apps/$id.png" \
      "$work/unpacked/share/icons/hicolor/$size/apps/$id.png" || return 1
  done
  cmp -s "$data/icons/hicolor/scalable/apps/$id.svg" \
    "$work/unpacked/share/icons/hicolor/scalable/apps/$id.svg" || return 1
  cmp -s "$data/metainfo/$id.metainfo.xml" "$work/unpacked/share/metainfo/$id.metainfo.xml" ||
    return 1
  [ "$(entry_value TryExec)" = "$app/current/ostrin" ] && [ "$(exec_path)" = "$app/current/ostrin" ]
}
# No install: no `current`, and an entry left behind names a missing file (launchers hide it).
no_install() {
  [ ! -L "$app/current" ] && [ ! -e "$app/current" ] || return 1
  [ ! -e "$data/applications/$id.desktop" ] || [ ! -e "$(entry_value TryExec)" ]
}

# 1. The check and the one command, then what the launcher runs.
fresh_home
before=$(listing)
check_download >"$work/out" 2>&1 || fail "minisign -V: $(cat "$work/out")"
install_one_command >"$work/out" 2>&1 || fail "install: $(cat "$work/out")"
grep -qF "OSTRIN $version is installed for you" "$work/out" || fail "install said: $(cat "$work/out")"
whole_install || fail "not a whole install: $(listing)"
desktop-file-validate "$data/applications/$id.desktop" >"$work/out" 2>&1 ||
  fail "desktop-file-validate: $(cat "$work/out")"
appstreamcli validate --no-net "$data/metainfo/$id.metainfo.xml" >/dev/null 2>&1 ||
  fail "the installed metainfo does not validate"
[ "$("$(exec_path)")" = "ostrin $version" ] || fail "Exec does not start the installed shell"
installed=$(listing)

# 2. A second run changes nothing, and says so; so does one over another version.
snapshot=$(state)
install_one_command >"$work/out" 2>&1 || fail "second install: $(cat "$work/out")"
grep -qF "OSTRIN $version is already installed for you in $app; nothing changed." "$work/out" ||
  fail "second install said: $(cat "$work/out")"
[ "$(state)" = "$snapshot" ] || fail "the second install changed: $(diff <(echo "$snapshot") <(state))"
# As the updater leaves it after an update to 1.99.0.
cp -r "$app/versions/$version" "$app/versions/1.99.0"
ln -sfn "versions/$version" "$app/previous" && ln -sfn versions/1.99.0 "$app/.current-new" &&
  mv -T "$app/.current-new" "$app/current" && echo 1.99.1 >"$app/given-up"
snapshot=$(state)
install_one_command >"$work/out" 2>&1 || fail "install over 1.99.0: $(cat "$work/out")"
grep -qF "OSTRIN 1.99.0 is installed for you in $app; nothing changed" "$work/out" ||
  fail "install over 1.99.0 said: $(cat "$work/out")"
[ "$(state)" = "$snapshot" ] || fail "the install over 1.99.0 changed something"

# 3. The uninstall of the updated install keeps the user's own files and another app's entry.
mkdir -p "$data/applications" "$HOME/.local/state/$id/logs" "$HOME/.cirrix" "$HOME/Downloads"
for file in "$data/$id/shell.json" "$data/$id/.window-state.json" "$data/applications/other.desktop" \
  "$HOME/.local/state/$id/logs/shell.log" "$HOME/.cirrix/config.json" "$HOME/Downloads/report.txt"; do
  echo mine >"$file"
done
own=$(listing)
sh "$app/current/install-for-user.sh" --uninstall >"$work/out" 2>&1 ||
  fail "uninstall: $(cat "$work/out")"
grep -qF "OSTRIN is removed for you" "$work/out" || fail "uninstall said: $(cat "$work/out")"
# What was there before, and what came since outside app/ (the updater's files are in there).
expected=$( (echo "$before" && LC_ALL=C comm -13 <(echo "$installed") <(echo "$own") |
  grep -v "^\./\.local/share/$id/app") | with_parents)
[ "$(listing)" = "$expected" ] || fail "after the uninstall: $(diff <(echo "$expected") <(listing))"
sh "$work/unpacked/install-for-user.sh" --uninstall >"$work/out" 2>&1 ||
  fail "second uninstall: $(cat "$work/out")"
grep -qF "OSTRIN is not installed for you" "$work/out" || fail "second uninstall said: $(cat "$work/out")"

# 4. A data folder whose name needs quoting in Exec.
fresh_home
export XDG_DATA_HOME="$HOME/my data \$HOME 100% \"x\""
data=$XDG_DATA_HOME
app=$data/$id/app
install_one_command >"$work/out" 2>&1 || fail "install into $data: $(cat "$work/out")"
desktop-file-validate "$data/applications/$id.desktop" >"$work/out" 2>&1 ||
  fail "desktop-file-validate with $data: $(cat "$work/out")"
[ "$(exec_path)" = "$app/current/ostrin" ] || fail "Exec names $(exec_path)"
[ "$("$(exec_path)")" = "ostrin $version" ] || fail "Exec does not start the shell in $data"
[ -z "$(ls -A "$HOME/.local/share")" ] || fail "installed into ~/.local/share with XDG_DATA_HOME set"

# 5. Refused, with a clear message and nothing written.
fresh_home
mkdir -p "$work/other" "$work/bin" && chown nobody "$work/other"
printf '#!/bin/sh\necho riscv64\n' >"$work/bin/uname" && chmod +x "$work/bin/uname"
echo "not a package" >"$work/notapackage.tar.gz"
tar -C "$work/build/src" -czf "$work/partial.tar.gz" ostrin
# name | environment | argument | expected failure text
while IFS='|' read -r case_name environment argument text; do
  # shellcheck disable=SC2086 # an environment and an argument of one word or none
  out=$(cd "$work/dist" && env $environment sh "$work/unpacked/install-for-user.sh" $argument 2>&1) &&
    { fail "$case_name: exit 0: $out"; continue; }
  grep -qF -- "$text" <<<"$out" || fail "$case_name: refused without \"$text\": $out"
  [ "$(listing)" = "$before" ] || { fail "$case_name: wrote $(listing)"; fresh_home; }
done <<TABLE
no argument|||usage: install-for-user.sh $name
two arguments||$name $name|usage: install-for-user.sh
no HOME|-u HOME|$name|HOME is not set
home missing|HOME=$work/none|$name|your home folder $work/none is not writable
home of another user|HOME=$work/other|$name|$work/other belongs to another user
missing package||missing.tar.gz|no package missing.tar.gz
another machine|PATH=$work/bin:$PATH|$name|this package is for $target, this machine is linux-riscv64
not a package||$work/notapackage.tar.gz|cannot read $work/notapackage.tar.gz
package without the rest||$work/partial.tar.gz|it lacks ostrin-job
TABLE

# 6. A kill before each command the scripts run: shims count the commands and kill the run's
# process group at the given one.
mkdir -p "$work/shims"
commands="cat chmod cp dirname find gzip ln mkdir mktemp mv readlink rm rmdir sed sync tar uname"
for command in $commands; do
  cat >"$work/shims/$command" <<'SHIM'
#!/bin/sh
read -r n <"$KILL_COUNT" || n=0
n=$((n + 1))
echo "$n" >"$KILL_COUNT"
[ "$n" -ne "$KILL_AT" ] || kill -KILL 0
PATH=$REAL_PATH exec "${0##*/}" "$@"
SHIM
  chmod +x "$work/shims/$command"
done
export KILL_COUNT=$work/count REAL_PATH=$PATH
# Runs the installer with `arguments`, killed at command `at`; whether it was killed.
killed_run() {
  local at=$1
  shift
  echo 0 >"$KILL_COUNT"
  # The braces take bash's own report of the kill.
  { (cd "$work/dist" && KILL_AT=$at PATH=$work/shims:$PATH setsid -w sh \
    "$work/unpacked/install-for-user.sh" "$@") >/dev/null 2>&1; } 2>/dev/null
  [ "$(cat "$KILL_COUNT")" -ge "$at" ]
}
for mode in install uninstall; do
  for at in $(seq 1 200); do
    fresh_home
    if [ "$mode" = uninstall ]; then install_one_command >/dev/null 2>&1 || fail "install"; fi
    if [ "$mode" = install ]; then killed_run "$at" "$name"; else killed_run "$at" --uninstall; fi
    was_killed=$?
    whole_install || no_install || fail "$mode killed before command $at: neither: $(listing)"
    [ "$was_killed" -eq 0 ] || { echo "$mode: $((at - 1)) commands, a kill before each checked"; break; }
    # A second run completes what was killed.
    if [ "$mode" = install ]; then
      install_one_command >/dev/null 2>&1 || fail "install after a kill at $at"
      [ "$(listing)" = "$installed" ] || fail "install after a kill at $at: $(diff <(echo "$installed") <(listing))"
      sh "$app/current/install-for-user.sh" --uninstall >/dev/null 2>&1
    else
      sh "$work/unpacked/install-for-user.sh" --uninstall >/dev/null 2>&1 ||
        fail "uninstall after a kill at $at"
    fi
    [ "$(listing)" = "$before" ] || fail "$mode killed at $at, then run: $(diff <(echo "$before") <(listing))"
  done
done

[ "$status" -eq 0 ] && echo "install for user: all cases pass"
exit "$status"
