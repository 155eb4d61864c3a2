#!/usr/bin/env bash
# check_seam.sh SRC_DIR: fails when a concern module (anything under SRC_DIR outside
# facility/) includes a system library's, a POSIX or a Windows header or calls the file system
# directly (POSIX calls, or anything of std::filesystem but its path type); when a portable
# facility header (facility/*.h but fd.h and glib.h; gtk/, win/ and job/ are one system's)
# includes a POSIX or a Windows header or facility/fd.h; or when code outside the runtime
# starts a task with `detached`.
set -euo pipefail
src=${1:?usage: check_seam.sh SRC_DIR}
cd "$src"
status=0
concern=$(find . -path ./facility -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)

report() {
  echo "check_seam: $1" >&2
  status=1
}

headers='#include *[<"](curl/|sodium|archive|glib|gio/|gtk/|gdk/|webkit|JavaScriptCore/|libsoup|fcntl\.h|unistd\.h|sys/stat\.h)'
# POSIX's and Windows' own headers (matched whatever their case: <Windows.h>, <ShlObj.h>).
system='#\s*include\s*<(sys/|(unistd|fcntl|signal|poll|spawn|pthread|dirent|win[a-z0-9_]*|shlobj|knownfolders|io|direct)\.h>)'
calls='((^|[^A-Za-z0-9_>:])::|std::|[=(,!&|]\s*|^\s*)(open|rename|write|read|fstat|fopen)\s*\('
for file in $concern; do
  if hits=$(grep -nE "$headers" "$file"); then
    report "$file includes a header that belongs behind src/facility/: $hits"
  fi
  if hits=$(grep -niE "$system" "$file"); then
    report "$file includes a system's own header (use the facilities): $hits"
  fi
  if hits=$(grep -nE "$calls" "$file"); then
    report "$file calls the file system directly (use facility/file.h): $hits"
  fi
  # Names of std::filesystem other than `path`, an alias of it or `using` it included.
  if hits=$(grep -noE 'std::filesystem(::[A-Za-z_]+)?' "$file" | grep -vE ':std::filesystem::path$'); then
    report "$file uses std::filesystem beyond its paths (use facility/file.h): $hits"
  fi
done
portable=$(find ./facility -name '*.h' ! -path './facility/gtk/*' ! -path './facility/win/*' \
  ! -path './facility/job/*' ! -path ./facility/fd.h ! -path ./facility/glib.h | sort)
for file in $portable; do
  if hits=$(grep -niE "$system|#\s*include\s*\"facility/fd\.h\"" "$file"); then
    report "$file is a portable facility header but includes one system's header: $hits"
  fi
done
for file in $(find . \( -name '*.cpp' -o -name '*.h' \) ! -path './facility/runtime.*' | sort); do
  if hits=$(grep -nE '(^|[^A-Za-z0-9_])detached([^A-Za-z0-9_]|$)' "$file" | grep -v '^[0-9]*:\s*//'); then
    report "$file starts a task with detached (use Runtime::spawn): $hits"
  fi
done
exit $status
