#!/usr/bin/env bash
# The packages, as a distribution and its users meet them. Three steps, one
# per test, in WORK_DIR:
#   package_test.sh build   SOURCE_DIR WORK_DIR VERSION [CMAKE_OPTION...]
#       configures the sources with the preset `package`, builds them and
#       makes both .deb files and the tarball with CPack; checks their
#       control fields, and that the tarball holds the tree of both.
#   package_test.sh lintian SOURCE_DIR WORK_DIR VERSION
#       runs Debian's checker on both .deb files: no error, no warning.
#   package_test.sh use     SOURCE_DIR WORK_DIR VERSION CXX_COMPILER
#       unpacks both into a scratch root and uses them there
#       (installed_package_test.cmake): the commands split and rebuild an
#       image, clients build against the library.
# Exits 77 (skipped) where a Debian tool it needs is missing.
set -euo pipefail
step=$1 source_dir=$2 work_dir=$3 version=$4
shift 4
packages=$work_dir/packages
architecture=$(dpkg --print-architecture 2> /dev/null || echo unknown)
commands_deb=$packages/parse-logo-bin_${version}_$architecture.deb
development_deb=$packages/libparse-logo-bin-dev_${version}_$architecture.deb

fail() { echo "$*" >&2; exit 1; }
need() {
  command -v "$1" > /dev/null ||
    { echo "$1 is not installed ($2): skipped"; exit 77; }
}

# The steps after the build skip with it.
built() {
  [[ -f $commands_deb && -f $development_deb ]] ||
    { echo "the packages were not built: skipped"; exit 77; }
}

# Prints the paths of the files and links in a tree, one per line, sorted.
tree_of() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }

case $step in
build)
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  build=$work_dir/build
  cmake -S "$source_dir" --preset package -B "$build" "$@" \
    > "$work_dir/configure.log" ||
    { cat "$work_dir/configure.log"; fail "configuring failed"; }
  cmake --build "$build" --parallel "$(nproc)" > "$work_dir/build.log" ||
    { cat "$work_dir/build.log"; fail "building failed"; }
  (cd "$build" && cpack -B "$packages") > "$work_dir/cpack.log" ||
    { cat "$work_dir/cpack.log"; fail "cpack failed"; }

  for deb in "$commands_deb" "$development_deb"; do
    [[ -f $deb ]] || fail "no $deb; cpack made: $(ls "$packages")"
    dpkg-deb --field "$deb" Package Version Section Maintainer Depends
    [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] ||
      fail "$deb: not version $version"
    [[ $(dpkg-deb --field "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
      fail "$deb: the Maintainer needs a name and an address"
    if dpkg-deb --field "$deb" Description | awk 'length > 80' | grep -q .; then
      fail "$deb: a description line is longer than 80 columns"
    fi
    root=$work_dir/tree/$(basename "$deb" .deb)
    mkdir -p "$root"
    dpkg-deb -x "$deb" "$root"
    package=$(dpkg-deb --field "$deb" Package)
    for doc in copyright changelog.gz; do
      [[ -f $root/usr/share/doc/$package/$doc ]] ||
        fail "$deb lacks /usr/share/doc/$package/$doc"
    done
    # The licence's terms, word for word, in the copyright file.
    diff <(sed -n '/^Permission/,$p' "$source_dir/LICENSE" | tr -s ' \n' '  ') \
         <(sed -n '/^ Permission/,$p' "$root/usr/share/doc/$package/copyright" |
           sed 's/^ \.$//; s/^ //' | tr -s ' \n' '  ') > /dev/null ||
      fail "$deb: the copyright file does not hold the licence"
  done
  [[ $(dpkg-deb --field "$commands_deb" Section) == utils ]] ||
    fail "parse-logo-bin is not in section utils"
  [[ $(dpkg-deb --field "$commands_deb" Depends) == *libc6* ]] ||
    fail "parse-logo-bin's dependencies were not computed"
  [[ $(dpkg-deb --field "$development_deb" Section) == libdevel ]] ||
    fail "libparse-logo-bin-dev is not in section libdevel"
  for command in "$work_dir/tree/parse-logo-bin_"*/usr/bin/*; do
    if readelf -S "$command" | grep -q '\.symtab'; then
      fail "$command is not stripped"
    fi
  done

  # The tarball: the tree of both packages, under /usr's place.
  tarball=$(echo "$packages"/parse-logo-bin-"$version"-*.tar.gz)
  mkdir "$work_dir/tarball"
  tar -xzf "$tarball" -C "$work_dir/tarball" --strip-components=1
  diff <(for root in "$work_dir"/tree/*; do tree_of "$root/usr"; done | sort) \
       <(tree_of "$work_dir/tarball") ||
    fail "the tarball and the .deb files hold different trees"
  echo "both packages and the tarball are made"
  ;;
lintian)
  built
  need lintian lintian
  # Errors and warnings fail; informational tags do not.
  lintian --fail-on error,warning "$commands_deb" "$development_deb" ||
    fail "lintian does not accept the packages"
  echo "lintian accepts both packages"
  ;;
use)
  built
  compiler=$1
  root=$work_dir/root
  rm -rf "$root"
  dpkg-deb -x "$commands_deb" "$root"
  dpkg-deb -x "$development_deb" "$root"
  cmake -DPREFIX="$root/usr" -DSOURCE_DIR="$source_dir" \
    -DWORK_DIR="$work_dir/use" -DCXX_COMPILER="$compiler" \
    -DVERSION="$version" -P "$source_dir/tests/installed_package_test.cmake"
  echo "the packages' commands and library work"
  ;;
*) fail "unknown step $step" ;;
esac
