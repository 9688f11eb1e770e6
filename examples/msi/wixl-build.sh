#!/bin/sh
# Builds addin.wxs with Debian's wixl (msitools), taking the paths it is given
# (-D ...Dir=, -o) from the current folder, relative or absolute: wixl itself
# reads Source paths from the .wxs file's folder and refuses absolute ones.
#
#   sh examples/msi/wixl-build.sh -D ToolDir=dist/bin [-D Name=Value ...] -o demo-addin.msi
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
publisher=$(default_of Publisher)
product=
folder=
key=
set -- "$@" --end
output=demo-addin.msi
while [ "$1" != --end ]; do
  case $1 in
    -D)
      shift
      name=${1%%=*}
      value=${1#*=}
      case $name in
        *Dir) value=$(realpath -m --relative-to="$here" -- "$value") ;;
        AddinTitle) title=$value ;;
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
[ -n "$folder" ] || set -- "$@" -D "InstallFolder=$product"
[ -n "$key" ] || set -- "$@" -D "RegistryKey=Software\\$publisher\\$product"
exec wixl "$@" -o "$output" "$here/addin.wxs"
