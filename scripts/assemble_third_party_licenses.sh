#!/usr/bin/env bash
# Writes the complete third-party licence document of the programs: the Debian copyright file of
# every package whose shared libraries they link, then the licences of the sources built into them.
#   bash scripts/assemble_third_party_licenses.sh OUTPUT LICENSE_FOLDER PROGRAM...
set -euo pipefail
output="$1"
license_folder="$2"
shift 2

# The packages that hold the linked libraries (a merged /usr answers under either path).
libraries=$(ldd "$@" 2>/dev/null | awk '/=> \// { print $3 }' | sort -u)
candidates=$(for library in $libraries; do
  real=$(readlink -f "$library")
  printf '%s\n' "$library" "$real" "/usr$library" "/usr$real" "${real#/usr}"
done | sort -u)
# One dpkg query for all of them: "package[:arch][, package...]: path" per path it knows.
packages=$({ dpkg -S $candidates 2>/dev/null || true; } | sed 's/: \/.*//' | tr ',' '\n' | sed 's/^ *//; s/:.*//' | sort -u)

temporary="$output.part"
mkdir -p "$(dirname "$output")"
{
  echo "Zolv third-party licenses"
  echo "========================="
  echo
  echo "The programs link the shared libraries of the packages below; each section is the package's"
  echo "own copyright file. The sources built into the programs follow at the end."
  for package in $packages; do
    copyright="/usr/share/doc/${package%%:*}/copyright"
    [[ -f "$copyright" ]] || continue
    echo
    echo "------------------------------------------------------------------------------"
    echo "Package: $package"
    echo "------------------------------------------------------------------------------"
    echo
    iconv -f UTF-8 -t UTF-8 -c "$copyright"
  done
  if [[ -d "$license_folder" ]]; then
    for license in "$license_folder"/*.txt; do
      [[ -f "$license" ]] || continue
      echo
      echo "------------------------------------------------------------------------------"
      echo "Built-in source: $(basename "$license" .txt)"
      echo "------------------------------------------------------------------------------"
      echo
      iconv -f UTF-8 -t UTF-8 -c "$license"
    done
  fi
} > "$temporary"
mv "$temporary" "$output"
