#!/bin/sh
# Builds addin.wxs with Debian's wixl (msitools), taking the paths it is given
# (-D ...Dir=, -o) from the current folder, relative or absolute: wixl itself
# reads Source paths from the .wxs file's folder and refuses absolute ones.
#
#   sh examples/msi/wixl-build.sh -D ToolDir=bin [-D Name=Value ...] -o demo-addin.msi
#
# (from the root of the unzipped release; in a source tree, ToolDir=dist/bin)
#
# wixl does not expand variables inside a <?define?> value, as WiX's candle
# does, so the defaults that addin.wxs derives from other variables
# (ProductName, InstallFolder, RegistryKey) are worked out here and given.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# A default as addin.wxs defines it.
default_of() {
  sed -n "s/^ *<?define $1 = \"\\(.*\\)\"?>\$/\\1/p" "$here/addin.wxs"
}
title=$(default_of AddinTitle)
version=$(default_of Version)
upgrade=
product_code=
publisher=$(default_of Publisher)
product=
folder=
key=
file_given=
file_named=
addin_guid=
files=
xll32=
xll64=
addin_dir=
identity=
set -- "$@" --end
output=
while [ "$1" != --end ]; do
  case $1 in
    -D)
      shift
      name=${1%%=*}
      value=${1#*=}
      case $name in
        *Dir) value=$(realpath -m --relative-to="$here" -- "$value")
              [ "$name" != AddinDir ] || addin_dir=$value ;;
        AddinTitle) title=$value ;;
        AddinFile) file_given=$value file_named=yes ;;
        AddinFile[23] | DataFile | DataFile[23]) files="$files$name=$value
" ;;
        Xll32File) xll32=$value ;;
        Xll64File) xll64=$value ;;
        UpgradeCode | ToolGuid | AddinGuid) identity="$identity $name"
                                            [ "$name" != UpgradeCode ] || upgrade=$value
                                            [ "$name" != AddinGuid ] || addin_guid=$value ;;
        Version) version=$value ;;
        ProductCode) product_code=$value ;;
        Publisher) publisher=$value ;;
        ProductName) product=$value ;;
        InstallFolder) folder=$value ;;
        RegistryKey) key=$value ;;
      esac
      set -- "$@" -D "$name=$value"
      ;;
    -o)
      shift
      output=$1
      ;;
    *)
      set -- "$@" "$1"
      ;;
  esac
  shift
done
shift
if [ -z "$product" ]; then
  product=$title
  set -- "$@" -D "ProductName=$product"
fi
# A product of only an .xll pair has no AddinFile.
if [ -z "$file_named" ] && [ -n "$xll32$xll64" ]; then
  file_given=
else
  file_given=${file_given-Demo Add-in.xlam}
  [ -n "$file_named" ] || file_given="Demo Add-in.xlam"
fi
# Excel switches on workbook add-ins and .xll's alone: a data file given as
# an add-in would fail every install at the switch-on.
kind_error() {
  echo "wixl-build.sh: $1 is no $2: give a data file as DataFile=..., an .xll pair as Xll32File and Xll64File" >&2
  exit 2
}
case $file_given in '' | *.[xX][lL][aA][mM] | *.[xX][lL][aA] | *.[xX][lL][lL]) ;; *) kind_error AddinFile "add-in (.xlam, .xla or .xll)" ;; esac
for entry in $(printf %s "$files" | sed -n 's/^\(AddinFile[23]\)=.*/\1/p'); do
  name=$(printf %s "$files" | sed -n "s/^$entry=//p")
  case $name in *.[xX][lL][aA][mM] | *.[xX][lL][aA]) ;; *) kind_error "$entry" "workbook add-in (.xlam or .xla)" ;; esac
done
if [ -n "$xll32" ] && [ -z "$xll64" ] || [ -z "$xll32" ] && [ -n "$xll64" ]; then
  echo "wixl-build.sh: Xll32File and Xll64File are a pair: give both, or neither" >&2
  exit 2
fi
# The demo alone builds with the demo's name and GUIDs: another product built
# with them would show up in Apps as the demo, and remove the demo, or
# another vendor's product built from this recipe, as it installs.
demo=
[ "$file_given|$xll32|$files|$title|$product" != "Demo Add-in.xlam|||Demo Add-in|Demo Add-in" ] || demo=yes
named=$product
# The title is ProductName's default, and the product name is what Apps shows.
if [ -z "$demo" ] && [ "$product" = "Demo Add-in" ]; then
  named=${file_given:-$xll32}
  if [ "$title" = "Demo Add-in" ]; then
    echo "wixl-build.sh: missing AddinTitle: give $named a title of its own, -D AddinTitle=...," \
         "which ProductName (what Apps shows) takes by default" >&2
  else
    echo "wixl-build.sh: missing ProductName: give $named a product name of its own, -D ProductName=...," \
         "what Apps shows" >&2
  fi
  missing=yes
fi
for name in UpgradeCode ToolGuid AddinGuid; do
  case " $identity " in *" $name "*) continue ;; esac
  if [ -n "$demo" ]; then
    case $name in
      UpgradeCode) set -- "$@" -D "UpgradeCode=7D0C3B52-6A1E-4F57-9C2B-3E8A41D6F0A7"
                   upgrade=7D0C3B52-6A1E-4F57-9C2B-3E8A41D6F0A7 ;;
      ToolGuid) set -- "$@" -D "ToolGuid=3B8E5F1A-2C4D-4E6F-8A9B-0C1D2E3F4A5B" ;;
      AddinGuid) set -- "$@" -D "AddinGuid=5C9F6A2B-3D4E-4F70-9B0C-1D2E3F4A5B6C"
                 addin_guid=5C9F6A2B-3D4E-4F70-9B0C-1D2E3F4A5B6C ;;
    esac
  else
    echo "wixl-build.sh: missing $name: give $named its own, -D $name=GUID, and keep it for every version" \
         "(make one with uuidgen, or [guid]::NewGuid() in PowerShell)" >&2
    missing=yes
  fi
done
[ -z "${missing:-}" ] || exit 2
# A vendor's package is named after its product, not the demo.
if [ -z "$output" ]; then
  if [ -n "$demo" ]; then output=demo-addin.msi; else output="$product.msi"; fi
fi
# The add-in's content, not only its names: a vendor's build that forgot
# AddinDir or AddinFile would ship the demo's add-in under the vendor's name.
addin=$here/${addin_dir:-../demo-addin}/$file_given
if [ -z "$demo" ] && [ -n "$file_given" ] && cmp -s -- "$addin" "$here/../demo-addin/Demo Add-in.xlam"; then
  echo "wixl-build.sh: $addin is the demo's add-in (Demo Add-in.xlam) by its content:" \
       "give the folder and file of yours, -D AddinDir=... -D AddinFile=..." >&2
  exit 2
fi
# A name-based UUID (RFC 4122, version 5: SHA-1) of a text in a GUID's
# namespace.
uuid5() {
  namespace=$(printf %s "$1" | tr -d '{}-')
  digest=$({ perl -e 'print pack("H*", shift)' "$namespace"; printf %s "$2"; } | sha1sum | cut -c1-32)
  variant=$(printf %s "$digest" | cut -c17)
  case $variant in
    [048cC]) variant=8 ;; [159dD]) variant=9 ;; [26aAeE]) variant=a ;; *) variant=b ;;
  esac
  printf %s "$digest" | sed "s/^\(.\{8\}\)\(.\{4\}\).\(.\{3\}\).\(.\{3\}\)\(.\{12\}\)\$/\1-\2-5\3-$variant\4-\5/" |
    tr a-f A-F
}
# Each file of the product is a component of its own, whose GUID follows
# from AddinGuid and the file's name (in lower case: Windows' names ignore
# it): the same file keeps its component across versions, a renamed one is
# another component, as Windows Installer's component rules require.
[ -z "$file_given" ] ||
  set -- "$@" -D "AddinFileGuid=$(uuid5 "$addin_guid" "$(printf %s "$file_given" | tr A-Z a-z)")"
for entry in $(printf %s "$files" | sed -n 's/^\([A-Za-z0-9]*\)=.*/\1/p') Xll32File Xll64File; do
  case $entry in
    Xll32File) name=$xll32 ;; Xll64File) name=$xll64 ;; *) name=$(printf %s "$files" | sed -n "s/^$entry=//p") ;;
  esac
  [ -z "$name" ] || set -- "$@" -D "${entry}Guid=$(uuid5 "$addin_guid" "$(printf %s "$name" | tr A-Z a-z)")"
done
# The product's code, from its family's code and its version: the same
# version builds the same code (detection rules and reproducible builds
# rely on it), each new version gets a new one, as a major upgrade needs.
# A name-based UUID (RFC 4122, version 5: SHA-1) of the version in the
# UpgradeCode's namespace.
if [ -z "$product_code" ]; then
  product_code=$(uuid5 "$upgrade" "$version")
  set -- "$@" -D "ProductCode=$product_code"
fi
[ -n "$folder" ] || set -- "$@" -D "InstallFolder=$product"
[ -n "$key" ] || set -- "$@" -D "RegistryKey=Software\\$publisher\\$product"
wixl "$@" -o "$output" "$here/addin.wxs"
# wixl writes a custom action with Execute="rollback" as an immediate one,
# which would run as the sequence reaches it: given the type that WiX writes
# (an exe named by a property, run in the script as the user, on rollback
# only, its status ignored).
for action in SwitchEarlierOnAgain SwitchOnUndo SwitchOffUndo; do
  msibuild "$output" -q "UPDATE CustomAction SET Type = 1394 WHERE Action = '$action'"
done
