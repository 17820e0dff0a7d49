#!/usr/bin/env bash
# The Windows release, as its users meet it: the zips that the preset
# `windows-release` makes. One step per test, in WORK_DIR:
#   windows_release_test.sh build SOURCE_DIR WORK_DIR VERSION [CMAKE_OPTION...]
#       configures the sources with the preset and builds the zips.
#   windows_release_test.sh contents SOURCE_DIR WORK_DIR VERSION
#       checks the names in both zips, in order, and their times; that
#       LICENSE.txt is the licence, NAME.md the manual pages' sources and
#       README.txt the notes for this version, all with Windows line ends.
#   windows_release_test.sh dlls SOURCE_DIR WORK_DIR VERSION
#       checks that the .exe files load only Windows' own DLLs.
#   windows_release_test.sh version SOURCE_DIR WORK_DIR VERSION
#                                   WINE_RUN WINE_PREFIX VERSION_INFO_EXE
#       reads each .exe's version resource back through Windows' version
#       API (VERSION_INFO_EXE, under wine).
#   windows_release_test.sh wine SOURCE_DIR WORK_DIR VERSION WINE_RUN
#       unzips the commands into a folder whose name has a space and, in a
#       wine prefix that has never run anything, splits and rebuilds an
#       image by their full Windows paths, from the image's folder.
#   windows_release_test.sh library SOURCE_DIR WORK_DIR VERSION WINE_RUN
#                                   WINE_PREFIX TOOLCHAIN_FILE
#       builds the example clients against the unzipped library, with its
#       CMake package, and runs one under wine.
#   windows_release_test.sh reproducible SOURCE_DIR WORK_DIR VERSION
#                                        [CMAKE_OPTION...]
#       builds the zips again, from the same sources in another directory
#       and later, and compares them byte for byte with those of `build`.
# Exits 77 (skipped) where a tool it needs is missing.
set -euo pipefail
step=$1 source_dir=$2 work_dir=$3 version=$4
shift 4
name=parse-logo-bin-$version-windows-x86_64
development_name=parse-logo-bin-devel-$version-windows-x86_64-mingw
zips=$work_dir/build
commands_zip=$zips/$name.zip
development_zip=$zips/$development_name.zip
objdump=x86_64-w64-mingw32-objdump

fail() { echo "$*" >&2; exit 1; }
need() {
  command -v "$1" > /dev/null ||
    { echo "$1 is not installed ($2): skipped"; exit 77; }
}

# The steps after the build skip with it.
built() {
  [[ -f $commands_zip && -f $development_zip ]] ||
    { echo "the zips were not built: skipped"; exit 77; }
}

# Unzips ZIP into a new DIRECTORY.
unzipped() {
  rm -rf "$2"
  mkdir -p "$2"
  unzip -q "$1" -d "$2"
}

# Configures and builds the zips in BUILD_DIR, each step's output into
# BUILD_DIR.*.log.
make_zips() {
  local build=$1
  shift
  cmake -S "$source_dir" --preset windows-release -B "$build" "$@" \
    > "$build.configure.log" ||
    { cat "$build.configure.log"; fail "configuring failed"; }
  cmake --build "$build" --target package --parallel "$(nproc)" \
    > "$build.build.log" ||
    { cat "$build.build.log"; fail "building the zips failed"; }
}

# The path of a file here as a Windows program sees it: on drive Z:, the
# root of this system in every wine prefix.
windows_path() { echo "Z:${1//\//\\}"; }

case $step in
build)
  need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
  need zip zip
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  make_zips "$zips" "$@"
  ls "$zips"/*.zip
  [[ -f $commands_zip && -f $development_zip ]] ||
    fail "no $name.zip and $development_name.zip; cpack made:" \
      "$(cd "$zips" && ls -- *.zip)"
  echo "both zips are made"
  ;;
contents)
  built
  need unzip unzip
  need "$objdump" binutils-mingw-w64-x86-64
  # Every name, in order: one folder named as its zip, and in it a folder's
  # name before those of the files in it.
  diff <(unzip -Z1 "$commands_zip") - <<EOF ||
$name/
$name/LICENSE.txt
$name/README.txt
$name/parse_logo_bin.exe
$name/parse_logo_bin.md
$name/rebuild_logo_image.exe
$name/rebuild_logo_image.md
EOF
    fail "$name.zip does not hold what it should, as it should"
  diff <(unzip -Z1 "$development_zip") - <<EOF ||
$development_name/
$development_name/LICENSE.txt
$development_name/README.txt
$development_name/include/
$development_name/include/parse_logo_bin.hpp
$development_name/lib/
$development_name/lib/cmake/
$development_name/lib/cmake/parse_logo_bin/
$development_name/lib/cmake/parse_logo_bin/parse_logo_binConfig.cmake
$development_name/lib/cmake/parse_logo_bin/parse_logo_binConfigVersion.cmake
$development_name/lib/cmake/parse_logo_bin/parse_logo_binTargets-release.cmake
$development_name/lib/cmake/parse_logo_bin/parse_logo_binTargets.cmake
$development_name/lib/libparse_logo_bin.a
$development_name/lib/pkgconfig/
$development_name/lib/pkgconfig/parse_logo_bin.pc
$development_name/parse_logo_bin.md
$development_name/rebuild_logo_image.md
EOF
    fail "$development_name.zip does not hold what it should, as it should"

  # Every entry of the time of the last commit (or SOURCE_DATE_EPOCH), in
  # UTC, to the even second above as a zip keeps it; none with another time
  # in an extra field.
  epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct \
    2> /dev/null || true)}
  for zip in "$commands_zip" "$development_zip"; do
    if [[ -n $epoch ]]; then
      expected=$(TZ=UTC0 date -d @$(((epoch + 1) / 2 * 2)) +%Y%m%d.%H%M%S)
      if unzip -Z -T "$zip" | awk -v t="$expected" \
        '/^[-d]/ && $(NF - 1) != t' | grep .; then
        fail "$zip: entries not of the sources' time $expected"
      fi
    else
      echo "no git history and no SOURCE_DATE_EPOCH: the times are not checked"
    fi
    if unzip -Z -v "$zip" | grep "length of extra field" | grep -v " 0 bytes"; then
      fail "$zip: extra fields carry times or owners"
    fi
  done

  tree=$work_dir/contents
  unzipped "$commands_zip" "$tree"
  unzip -q "$development_zip" -d "$tree"
  for folder in "$tree/$name" "$tree/$development_name"; do
    diff <(sed 's/$/\r/' "$source_dir/LICENSE") "$folder/LICENSE.txt" \
      > /dev/null || fail "$folder/LICENSE.txt is not LICENSE with CR LF"
    for command in parse_logo_bin rebuild_logo_image; do
      cmp <(sed 's/$/\r/' "$source_dir/docs/$command.1.md") \
        "$folder/$command.md" ||
        fail "$folder/$command.md is not docs/$command.1.md with CR LF"
    done
    readme=$folder/README.txt
    # Windows line ends: every line ends in CR LF, the last included.
    [[ $(tail -c 2 "$readme" | od -An -tx1 | tr -d ' ') == 0d0a ]] ||
      fail "$readme does not end in CR LF"
    if grep -n -v $'\r$' "$readme"; then
      fail "$readme has lines without CR LF"
    fi
    if tr -d '\r\n' < "$readme" | grep -q '@'; then
      fail "$readme has a placeholder left"
    fi
    for text in "parse_logo_bin $version for Windows" "C:\\Tools\\$name\\" \
      "$development_name.zip" "begin create logo header file" \
      "parse_logo_bin.md and rebuild_logo_image.md"; do
      grep -qF "$text" "$readme" || fail "$readme does not say \"$text\""
    done
  done
  for command in parse_logo_bin rebuild_logo_image; do
    exe=$tree/$name/$command.exe
    "$objdump" -f "$exe" | grep -q 'file format pei-x86-64' ||
      fail "$command.exe is not a 64-bit Windows program"
    # The time in its header: none from the link; the sources', which
    # cpack's strip writes there.
    linked=$(TZ=UTC0 "$objdump" -p "$exe" | sed -n 's/^Time\/Date\s*//p')
    if [[ $linked != "Thu Jan  1 00:00:00 1970" && ( -z $epoch ||
      $linked != "$(TZ=UTC0 date -d @"$epoch" '+%a %b %e %T %Y')" ) ]]; then
      fail "$command.exe has the time $linked in its header"
    fi
  done
  grep -qx "Version: $version" \
    "$tree/$development_name/lib/pkgconfig/parse_logo_bin.pc" ||
    fail "the .pc file is not of version $version"
  echo "both zips hold what they should"
  ;;
dlls)
  built
  need unzip unzip
  need "$objdump" binutils-mingw-w64-x86-64
  tree=$work_dir/dlls
  unzipped "$commands_zip" "$tree"
  for command in parse_logo_bin rebuild_logo_image; do
    exe=$tree/$name/$command.exe
    dlls=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    echo "$command.exe loads:" $dlls
    grep -qix kernel32.dll <<< "$dlls" ||
      fail "$command.exe: no import of KERNEL32.dll found: objdump failed?"
    # Windows' own: the system, its C runtimes and its API sets. Not the
    # compiler's (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll).
    others=$(grep -vixE '(kernel32|advapi32|msvcrt|ucrtbase|api-ms-win-.*|ntdll|user32|shell32|ole32|oleaut32|ws2_32|bcrypt|version|shlwapi|userenv|secur32|crypt32)\.dll' \
      <<< "$dlls" || true)
    [[ -z $others ]] ||
      fail "$command.exe needs DLLs that Windows does not have:" $others
  done
  echo "the commands load only Windows' own DLLs"
  ;;
version)
  built
  need unzip unzip
  need wine wine
  wine_run=$1 wine_prefix=$2 version_info=$3
  tree=$work_dir/version
  unzipped "$commands_zip" "$tree"
  copyright=$(grep -m1 '^Copyright (c) ' "$source_dir/LICENSE")
  licence=$(head -n1 "$source_dir/LICENSE")
  for command in parse_logo_bin rebuild_logo_image; do
    # The description: the manual page's NAME line, from a capital.
    description=$(sed -n "s/^$command - //p" "$source_dir/docs/$command.1.md")
    description=${description^}
    expected="FILEVERSION: $version.0
PRODUCTVERSION: $version.0
FILETYPE: application
Translation: 0409 1200
ProductName: parse_logo_bin
ProductVersion: $version
FileDescription: $description
FileVersion: $version
InternalName: $command
OriginalFilename: $command.exe
CompanyName: The parse_logo_bin authors
LegalCopyright: $copyright. $licence"
    actual=$(cd "$tree/$name" &&
      "$wine_run" "$wine_prefix" "$version_info" "$command.exe") ||
      fail "$command.exe: no version resource read back: $actual"
    diff <(echo "$actual") <(echo "$expected") ||
      fail "$command.exe: not the version resource wanted (above: < read, > wanted)"
  done
  echo "both commands carry the version resource of $version"
  ;;
wine)
  built
  need unzip unzip
  need wine wine
  wine_run=$1
  # A prefix that has never run anything, and a folder with a space.
  home=$(mktemp -d)
  prefix=$home/wine-prefix
  if [[ -x /usr/lib/wine/wineserver64 ]]; then
    wineserver=/usr/lib/wine/wineserver64
  else
    wineserver=wineserver
  fi
  trap 'WINEPREFIX="$prefix" "$wineserver" -k 2> /dev/null; rm -rf "$home"' EXIT
  tools="$home/My Tools"
  unzipped "$commands_zip" "$tools"
  images=$home/images
  mkdir "$images"
  # A header and a body with the bytes a text mode would change.
  image=$home/image
  printf 'LOGO\0\1\2\3\r\n\032\377\r\r\n\n' > "$image"
  printf 'body\r\nline\n\0\032 and more\r' >> "$image"
  cp "$image" "$images/logo_no_compressed.bin"

  # Runs COMMAND.exe by its full Windows path from the image's folder,
  # through LAUNCHER (none, as PowerShell's & starts it, or cmd /c, which
  # gets the path in quotes as one types it there), and checks its status
  # and its output, byte for byte.
  run() {
    local command=$1 expected=$2
    shift 2
    local exe
    exe=$(windows_path "$tools/$name/$command.exe")
    echo "in $images: $* $exe"
    status=0
    (cd "$images" && "$wine_run" "$prefix" "$@" "$exe" \
      > "$home/$command.out" 2> "$home/$command.err") || status=$?
    [[ $status == 0 ]] ||
      fail "$command.exe ended with status $status: $(cat "$home/$command.err")"
    cmp "$home/$command.out" <(printf '%s' "$expected") || {
      od -c "$home/$command.out"
      fail "$command.exe printed other bytes (above) than it should"
    }
    [[ ! -s $home/$command.err ]] ||
      fail "$command.exe wrote on standard error: $(cat "$home/$command.err")"
  }
  run parse_logo_bin $'begin create logo header file\r\nEnd create logo header file\r\n'
  cmp "$images/logo_no_compressed_header.bin" <(head -c 16 "$image") ||
    fail "the header file is not the image's first 16 bytes"
  cmp "$images/logo_no_compressed.bin" <(tail -c +17 "$image") ||
    fail "the image is not its body"
  [[ $(ls "$images") == $'logo_no_compressed.bin\nlogo_no_compressed_header.bin' ]] ||
    fail "the split left: $(ls "$images")"
  run rebuild_logo_image $'merge file0_name:logo_no_compressed_header.binmerge file1_name:logo_no_compressed.bin\n' \
    cmd /c
  cmp "$images/logo_no_compressed.bin" "$image" ||
    fail "the rebuilt image is not the image"
  [[ $(ls "$images") == logo_no_compressed.bin ]] ||
    fail "the rebuild left: $(ls "$images")"
  echo "the unzipped commands split and rebuilt an image under wine"
  ;;
library)
  built
  need unzip unzip
  need wine wine
  wine_run=$1 wine_prefix=$2 toolchain_file=$3
  dev="$work_dir/library/dev folder"
  unzipped "$development_zip" "$dev"
  clients=$work_dir/library/clients
  # A cross build looks for packages under the compiler's root alone: the
  # package is named by its folder. On Windows, CMAKE_PREFIX_PATH finds it.
  cmake -S "$source_dir/examples" -B "$clients" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DCMAKE_BUILD_TYPE=Release \
    -Dparse_logo_bin_DIR="$dev/$development_name/lib/cmake/parse_logo_bin" \
    > "$clients.configure.log" ||
    { cat "$clients.configure.log"; fail "configuring the clients failed"; }
  cmake --build "$clients" > "$clients.build.log" ||
    { cat "$clients.build.log"; fail "building the clients failed"; }
  mkdir -p "$work_dir/library/image"
  printf '0123456789abcdef, then the body' \
    > "$work_dir/library/image/logo_no_compressed.bin"
  (cd "$work_dir/library" &&
    "$wine_run" "$wine_prefix" "$clients/split_images.exe" image) ||
    fail "split_images.exe failed"
  [[ $(cat "$work_dir/library/image/logo_no_compressed_header.bin") == \
    0123456789abcdef ]] || fail "split_images.exe did not split the image"
  echo "clients build against the unzipped library and split an image"
  ;;
reproducible)
  built
  again=$work_dir/built-again/in/another/directory
  rm -rf "$work_dir/built-again"
  mkdir -p "$again"
  make_zips "$again/build" "$@"
  same=true
  for zip in "$commands_zip" "$development_zip"; do
    other=$again/build/$(basename "$zip")
    if ! cmp "$zip" "$other"; then
      same=false
      # What differs: the listings, the files, and the .exe headers.
      diff <(unzip -Z -v "$zip") <(unzip -Z -v "$other") || true
      unzipped "$zip" "$work_dir/built-again/first"
      unzipped "$other" "$work_dir/built-again/second"
      diff -r "$work_dir/built-again/first" "$work_dir/built-again/second" ||
        true
      for exe in "$work_dir"/built-again/first/*/*.exe; do
        [[ -f $exe ]] || continue
        diff <("$objdump" -p "$exe" | grep -i 'time') \
          <("$objdump" -p "${exe/first/second}" | grep -i 'time') || true
      done
    fi
  done
  $same || fail "two builds of the same sources made different zips"
  echo "a second build, in $again, made the same zips, byte for byte"
  ;;
*) fail "unknown step $step" ;;
esac
