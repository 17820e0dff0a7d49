#!/usr/bin/env bash
# The packages, as a distribution and its users meet them: for this system
# (PRESET `package`) or for Linux on ARM (`package-arm64`,
# `package-armhf`). One step per test, in WORK_DIR:
#   package_test.sh build PRESET SOURCE_DIR WORK_DIR VERSION [CMAKE_OPTION...]
#       configures the sources with PRESET, builds them and makes both .deb
#       files and the tarball with CPack; checks their control fields (the
#       architecture, and dependencies computed for it), that the library
#       is in the architecture's multiarch directory, and that the tarball
#       holds the tree of both.
#   package_test.sh lintian PRESET SOURCE_DIR WORK_DIR VERSION
#       runs Debian's checker on both .deb files: no error, no warning.
#   package_test.sh use PRESET SOURCE_DIR WORK_DIR VERSION CXX_COMPILER
#                       [TOOLCHAIN_FILE EMULATOR...]
#       unpacks both into a scratch root and uses them there
#       (installed_package_test.cmake): the commands split and rebuild an
#       image, clients build against the library. For another architecture
#       the clients are built with TOOLCHAIN_FILE, and they and the
#       commands run under EMULATOR (qemu-user and its options).
#   package_test.sh reproducible PRESET SOURCE_DIR WORK_DIR VERSION
#                                [CMAKE_OPTION...]
#       builds the packages again, from the same sources in another
#       directory and later, and compares them byte for byte with those
#       of `build`.
#   package_test.sh source-date PRESET SOURCE_DIR WORK_DIR VERSION
#       picks the packages' time as cpack does, from a clone of the
#       sources of one's own and from the same clone given to another user
#       (a checkout of a build user, built by root): the same date, the
#       last commit's; and a clone whose git history cannot be read stops
#       cpack. Builds nothing.
#   package_test.sh without-go-md2man PRESET SOURCE_DIR WORK_DIR VERSION
#       hides go-md2man (in a mount namespace of its own): configuring with
#       PRESET stops, naming the Debian package; the preset `tool` goes on
#       without manual pages and says so once, and cpack then refuses to
#       pack it. Builds nothing.
# Exits 77 (skipped) where a Debian tool it needs is missing.
set -euo pipefail
step=$1 preset=$2 source_dir=$3 work_dir=$4 version=$5
shift 5
packages=$work_dir/packages
if [[ $preset == package-* ]]; then
  architecture=${preset#package-}
else
  architecture=$(dpkg --print-architecture 2> /dev/null || echo unknown)
fi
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

# Configures, builds and packs the sources with the preset in BUILD_DIR,
# the packages into PACKAGES_DIR, each step's output into BUILD_DIR.*.log.
make_packages() {
  local build=$1 out=$2
  shift 2
  cmake -S "$source_dir" --preset "$preset" -B "$build" "$@" \
    > "$build.configure.log" ||
    { cat "$build.configure.log"; fail "configuring failed"; }
  cmake --build "$build" --parallel "$(nproc)" > "$build.build.log" ||
    { cat "$build.build.log"; fail "building failed"; }
  (cd "$build" && cpack -B "$out") > "$build.cpack.log" ||
    { cat "$build.cpack.log"; fail "cpack failed"; }
}

case $step in
build)
  need go-md2man go-md2man
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  need dpkg-architecture dpkg-dev
  if [[ $architecture != "$(dpkg --print-architecture)" ]] &&
    ! dpkg-query --show "libc6:$architecture" > /dev/null 2>&1; then
    echo "libc6:$architecture is not installed (Debian multiarch:" \
      "dpkg --add-architecture $architecture): dpkg-shlibdeps cannot" \
      "compute the dependencies: skipped"
    exit 77
  fi
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  make_packages "$work_dir/build" "$packages" "$@"

  multiarch=$(dpkg-architecture -a "$architecture" -qDEB_HOST_MULTIARCH \
    2> /dev/null)
  for deb in "$commands_deb" "$development_deb"; do
    [[ -f $deb ]] || fail "no $deb; cpack made: $(ls "$packages")"
    dpkg-deb --field "$deb" Package Version Architecture Section Maintainer \
      Depends
    [[ $(dpkg-deb --field "$deb" Version) == "$version" ]] ||
      fail "$deb: not version $version"
    [[ $(dpkg-deb --field "$deb" Architecture) == "$architecture" ]] ||
      fail "$deb: not for architecture $architecture"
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
  # The library, its pkg-config file and its CMake package in the
  # architecture's multiarch directory.
  development_tree=$work_dir/tree/libparse-logo-bin-dev_${version}_$architecture
  for file in libparse_logo_bin.a pkgconfig/parse_logo_bin.pc \
    cmake/parse_logo_bin/parse_logo_binConfig.cmake; do
    [[ -f $development_tree/usr/lib/$multiarch/$file ]] ||
      fail "libparse-logo-bin-dev lacks /usr/lib/$multiarch/$file"
  done
  for command in "$work_dir/tree/parse-logo-bin_"*/usr/bin/*; do
    if readelf -S "$command" | grep -q '\.symtab'; then
      fail "$command is not stripped"
    fi
  done

  # The tarball: the tree of both packages, under /usr's place, named for
  # the architecture.
  tarball=$packages/parse-logo-bin-$version-Linux-$architecture.tar.gz
  [[ -f $tarball ]] || fail "no $tarball; cpack made: $(ls "$packages")"
  # Whoever built it, on whatever file system: its entries in name order
  # (a directory's name sorts before those of the files in it), all root's.
  tar -tzf "$tarball" | sed 's|/|\x01|g' | LC_ALL=C sort --check=quiet ||
    fail "the tarball's entries are not in name order"
  if tar --numeric-owner -tvzf "$tarball" | awk '$2 != "0/0"' | grep .; then
    fail "the tarball holds entries that root does not own"
  fi
  mkdir "$work_dir/tarball"
  tar -xzf "$tarball" -C "$work_dir/tarball" --strip-components=1
  diff <(for root in "$work_dir"/tree/*; do tree_of "$root/usr"; done | sort) \
       <(tree_of "$work_dir/tarball") ||
    fail "the tarball and the .deb files hold different trees"
  echo "both packages and the tarball are made for $architecture"
  ;;
lintian)
  built
  need lintian lintian
  # Errors and warnings fail; informational tags do not.
  lintian --fail-on error,warning "$commands_deb" "$development_deb" ||
    fail "lintian does not accept the packages"
  echo "lintian accepts both packages for $architecture"
  ;;
use)
  built
  compiler=$1 toolchain_file=${2:-}
  emulator=()
  if [[ -n $toolchain_file ]]; then
    emulator=("${@:3}")
    [[ ${#emulator[@]} -gt 0 ]] ||
      { echo "no emulator runs $architecture programs: skipped"; exit 77; }
  fi
  root=$work_dir/root
  rm -rf "$root"
  dpkg-deb -x "$commands_deb" "$root"
  dpkg-deb -x "$development_deb" "$root"
  cmake -DPREFIX="$root/usr" -DSOURCE_DIR="$source_dir" \
    -DWORK_DIR="$work_dir/use" -DCXX_COMPILER="$compiler" \
    -DTOOLCHAIN_FILE="$toolchain_file" \
    -DEMULATOR="$(IFS=';'; echo "${emulator[*]}")" \
    -DVERSION="$version" -P "$source_dir/tests/installed_package_test.cmake"
  echo "the packages' commands and library work on $architecture"
  ;;
reproducible)
  built
  again=$work_dir/built-again/in/another/directory
  rm -rf "$work_dir/built-again"
  mkdir -p "$again"
  make_packages "$again/build" "$again/packages" "$@"
  # What differs, when something does: the control fields and listings,
  # then the files, unpacked.
  show_difference() {
    local difference=$work_dir/built-again/difference
    local tree
    for tree in first second; do
      local package=$1
      shift
      mkdir -p "$difference/$tree/files"
      case $package in
      *.deb)
        dpkg-deb -I "$package" > "$difference/$tree/control"
        dpkg-deb -c "$package" > "$difference/$tree/listing"
        dpkg-deb -x "$package" "$difference/$tree/files"
        ;;
      *.tar.gz)
        tar -tvzf "$package" > "$difference/$tree/listing"
        tar -xzf "$package" -C "$difference/$tree/files"
        ;;
      esac
    done
    diff -r "$difference/first" "$difference/second" || true
    rm -rf "$difference"
  }
  same=true
  for package in "$packages"/*.deb "$packages"/*.tar.gz; do
    other=$again/packages/$(basename "$package")
    if ! cmp "$package" "$other"; then
      same=false
      show_difference "$package" "$other"
    fi
  done
  diff <(cd "$packages" && ls) <(cd "$again/packages" && ls) ||
    { same=false; echo "the second build made other files"; }
  $same || fail "two builds of the same sources made different packages"
  echo "a second build, in $again, made the same packages for" \
    "$architecture, byte for byte"
  ;;
source-date)
  need git git
  [[ $(id -u) == 0 ]] ||
    { echo "giving a tree to another user needs root: skipped"; exit 77; }
  # The sources themselves may be another user's too.
  git=(git -c safe.directory="$(realpath "$source_dir")")
  "${git[@]}" -C "$source_dir" rev-parse --git-dir > /dev/null 2>&1 ||
    { echo "the sources are not in git: skipped"; exit 77; }
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  clone=$work_dir/sources
  "${git[@]}" clone --quiet "$source_dir" "$clone"
  commit_date=$(git -C "$clone" log -1 --format=%ct)
  pick=$work_dir/pick.cmake
  echo "include($source_dir/cmake/cpack_project_config.cmake)
message(NOTICE \$ENV{SOURCE_DATE_EPOCH})" > "$pick"
  # Prints what the configuration picks for the tree, or its failure.
  date_of() {
    env -u SOURCE_DATE_EPOCH cmake -DCPACK_PARSE_LOGO_BIN_SOURCE_DIR="$1" \
      -P "$pick" 2>&1
  }
  own=$(date_of "$clone") || fail "no date for a tree of one's own: $own"
  [[ $own == "$commit_date" ]] ||
    fail "a tree of one's own gives $own, not its last commit's $commit_date"
  chown -R 65534:65534 "$clone"
  others=$(date_of "$clone") ||
    fail "no date for a tree of another user: $others"
  [[ $others == "$own" ]] ||
    fail "a tree of another user gives $others, one's own $own"
  echo "not a reference" > "$clone/.git/HEAD"
  if broken=$(date_of "$clone"); then
    fail "a tree whose git history cannot be read gives $broken"
  fi
  [[ $broken == *"git cannot read the date of the last commit"* ]] ||
    fail "a tree whose git history cannot be read fails otherwise: $broken"
  echo "the packages' time is the last commit's, $own, whoever owns the" \
    "tree; a tree whose history cannot be read stops cpack"
  ;;
without-go-md2man)
  if [[ -z ${PARSE_LOGO_BIN_GO_MD2MAN_HIDDEN:-} ]]; then
    [[ $(id -u) == 0 ]] ||
      { echo "hiding go-md2man needs root (a mount namespace): skipped"
        exit 77; }
    need unshare util-linux
    PARSE_LOGO_BIN_GO_MD2MAN_HIDDEN=1 exec unshare -m bash "$0" \
      "$step" "$preset" "$source_dir" "$work_dir" "$version"
  fi
  # Every go-md2man on the PATH or where CMake looks becomes a file that
  # cannot be run, as if the package were not installed.
  for dir in ${PATH//:/ } /usr/local/bin /usr/bin /bin; do
    if [[ -e $dir/go-md2man ]]; then
      mount --bind /dev/null "$dir/go-md2man" ||
        fail "could not hide $dir/go-md2man"
    fi
  done
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  if out=$(cmake -S "$source_dir" --preset "$preset" -B "$work_dir/package" \
    2>&1); then
    fail "the preset $preset configured without go-md2man: $out"
  fi
  [[ $out == *"go-md2man is missing"*"apt-get install"*go-md2man* ]] ||
    fail "the preset $preset failed otherwise than for go-md2man: $out"
  out=$(cmake -S "$source_dir" --preset tool -B "$work_dir/tool" 2>&1) ||
    fail "the preset tool did not configure without go-md2man: $out"
  [[ $(grep -c "go-md2man is missing" <<< "$out") == 1 ]] ||
    fail "the preset tool does not say once that go-md2man is missing: $out"
  if out=$(cd "$work_dir/tool" && cpack -B "$work_dir/packages" 2>&1); then
    fail "cpack packed a build without manual pages: $out"
  fi
  [[ $out == *"made no manual pages"* ]] ||
    fail "cpack failed otherwise than for the manual pages: $out"
  echo "without go-md2man: $preset stops, tool goes on and says so," \
    "cpack refuses to pack it"
  ;;
*) fail "unknown step $step" ;;
esac
