#!/usr/bin/env bash
# Prints the Debian archive this machine's apt takes its packages from, for
# debootstrap: the first URI of the first "deb" entry with the component
# main and a release suite (not -security, -updates, -backports), from the
# deb822 files in sources.list.d/*.sources first, then the one-line
# sources.list and sources.list.d/*.list. Status 1, and nothing printed,
# when there is none. A local mirror or proxy set there is used unchanged.
#
#   scripts/apt-mirror.sh [APT_ETC_DIR]     (default /etc/apt)
set -euo pipefail
etc="${1:-/etc/apt}"

from_deb822() {
  awk '
    function flush(  n, i, s, u) {
      if (f["types"] ~ /(^| )deb( |$)/ && f["components"] ~ /(^| )main( |$)/ &&
          tolower(f["enabled"]) !~ /^(no|false)$/ && f["uris"] != "") {
        n = split(f["suites"], s, " ")
        for (i = 1; i <= n; i++)
          if (s[i] !~ /[-\/]/) { split(f["uris"], u, " "); print u[1]; found = 1; exit }
      }
      delete f
      name = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (name != "") f[name] = f[name] " " $1; next }   # a continuation line
    {
      name = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", value)
      f[name] = value
    }
    END { if (!found) flush() }
  ' "$1"
}

from_one_line() {
  # deb [options] URI suite component...
  sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$1" |
    awk '$1 == "deb" && $3 !~ /[-\/]/ { for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit } }'
}

shopt -s nullglob
for file in "$etc"/sources.list.d/*.sources; do
  uri="$(from_deb822 "$file")"
  [ -n "$uri" ] && { echo "$uri"; exit 0; }
done
for file in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  uri="$(from_one_line "$file")"
  [ -n "$uri" ] && { echo "$uri"; exit 0; }
done
exit 1
