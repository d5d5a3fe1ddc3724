#!/bin/sh
# Fetches the lossless benchmark's corpus: every file that bench/corpus.txt
# names, out of the Debian package it names, into build/corpus/PACKAGE/PATH
# (or under $VESK_CORPUS), and checks each file's SHA-256 against the list
# (or the list $VESK_CORPUS_LIST).
#
#   bash tools/corpus.sh
#
# Packages are downloaded with apt-get download inside the build root (no
# install, nothing fetched from anywhere else), only the listed files are
# extracted, and each package file is removed once its files are out.
# Files already in place with the listed checksum are kept, so a second run
# downloads nothing. A file whose checksum differs is named, with the
# package version it came from, and the script fails: the list then needs
# its line updated by hand, after a look at what changed.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/corpus.sh "$@"

list=${VESK_CORPUS_LIST:-bench/corpus.txt}
dest=${VESK_CORPUS:-build/corpus}
mkdir -p "$dest"
entries() { grep -vE '^[[:space:]]*(#|$)' "$list"; }

# True when $2 (a path in package $1) is in place with the listed sum $3.
present() { [ -f "$dest/$1/$2" ] && [ "$(sha256sum <"$dest/$1/$2" | cut -d' ' -f1)" = "$3" ]; }

updated=
fetch() {
    pkg=$1
    work=$(mktemp -d "$dest/.fetch.XXXXXX")
    if ! (cd "$work" && apt-get download -qq "$pkg" >/dev/null 2>&1); then
        # The root's package lists may be older than the archive.
        if [ -z "$updated" ]; then
            apt-get update -qq >/dev/null 2>&1 || true
            updated=1
        fi
        (cd "$work" && apt-get download -qq "$pkg" >/dev/null) ||
            { rm -rf "$work"; echo "corpus.sh: cannot download $pkg" >&2; exit 1; }
    fi
    deb=$(ls "$work"/*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    # The package's listed files, extracted together.
    paths=$(entries | awk -v p="$pkg" '$2 == p { print "./" $3 }')
    # shellcheck disable=SC2086  # one word per path; paths have no blanks
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" $paths ||
        { rm -rf "$work"; echo "corpus.sh: $pkg $version lacks a listed file" >&2; exit 1; }
    entries | awk -v p="$pkg" '$2 == p { print $3, $4 }' | while read -r path sum; do
        got=$(sha256sum <"$work/$path" | cut -d' ' -f1)
        if [ "$got" != "$sum" ]; then
            echo "corpus.sh: $pkg $version: $path has sha256 $got, the list says $sum" >&2
            exit 1
        fi
        mkdir -p "$(dirname "$dest/$pkg/$path")"
        mv "$work/$path" "$dest/$pkg/$path"
    done || { rm -rf "$work"; exit 1; }
    rm -rf "$work"
    echo "corpus.sh: $pkg $version: $(echo "$paths" | wc -w) files" >&2
}

for pkg in $(entries | awk '{ print $2 }' | sort -u); do
    missing=$(entries | awk -v p="$pkg" '$2 == p { print $3, $4 }' | while read -r path sum; do
        present "$pkg" "$path" "$sum" || echo "$path"
    done)
    [ -z "$missing" ] || fetch "$pkg"
done
n=$(entries | wc -l)
echo "corpus.sh: $n files in $dest, every checksum as listed" >&2
