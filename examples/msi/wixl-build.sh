#!/bin/sh
# Builds addin.wxs with Debian's wixl (msitools), taking the paths it is given
# (-D ...Dir=, -o) from the current folder, relative or absolute: wixl itself
# reads Source paths from the .wxs file's folder and refuses absolute ones.
#
#   sh examples/msi/wixl-build.sh -D ToolDir=dist/bin [-D Name=Value ...] -o demo-addin.msi
set -eu
here=$(cd "$(dirname "$0")" && pwd)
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
exec wixl "$@" -o "$output" "$here/addin.wxs"
