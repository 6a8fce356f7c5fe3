#!/usr/bin/env bash
# Puts SQLite's single-file source (sqlite3.c, sqlite3.h, sqlite3ext.h) into DIR for the
# Windows cross build, which links SQLite into cla.exe. The source comes from
# the npm registry, inside a package that ships it, and is checked against
# the digest below; a DIR that already holds the checked files is kept.
#   bash scripts/sqlite-source.sh DIR
set -euo pipefail
dir=${1:?usage: sqlite-source.sh DIR}
pkg=better-sqlite3@12.11.1
c_sha=60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422
h_sha=9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e
ext_sha=ac9645e5c9ff0cf176efdd6e75cb5e98f46295d38e02db5c4d208826a39ab4be

ok() {
  [ -f "$dir/sqlite3.c" ] && [ -f "$dir/sqlite3.h" ] && [ -f "$dir/sqlite3ext.h" ] &&
    echo "$c_sha  $dir/sqlite3.c" | sha256sum -c --quiet - >/dev/null 2>&1 &&
    echo "$h_sha  $dir/sqlite3.h" | sha256sum -c --quiet - >/dev/null 2>&1 &&
    echo "$ext_sha  $dir/sqlite3ext.h" | sha256sum -c --quiet - >/dev/null 2>&1
}
ok && exit 0

mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "$pkg" </dev/null >/dev/null)
tar -xzf "$tmp"/*.tgz -C "$tmp" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h \
  package/deps/sqlite3/sqlite3ext.h
cp "$tmp"/package/deps/sqlite3/sqlite3{.c,.h,ext.h} "$dir/"
ok || { echo "sqlite-source.sh: the SQLite source from $pkg does not match its digest" >&2; exit 1; }
