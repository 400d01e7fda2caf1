# Sourced by scripts/install from the top of the work tree.
#   library_packages <program...>   prints the Debian packages that hold the shared libraries
#                                   the programs link, as "a, b, c"
# A library that no package holds (one built and installed by hand) is named on standard error
# and left out: the package will not depend on it, so it has to stay installed. A library that
# is not found at all is named too, and the function fails: the program could not start.
library_packages() {
  local program needed library found missing=0
  local -a packages=()
  for program in "$@"; do
    for needed in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      # "name => /path (address)", "name => not found", or the loader's "/path (address)".
      library=$(ldd "$program" | awk -v name="$needed" '
        $1 == name { print $3; exit }
        substr($1, length($1) - length(name)) == "/" name { print $1; exit }')
      if [ "${library#/}" = "$library" ]; then
        echo "scripts/install: $program needs the library $needed, which is not found" >&2
        missing=1
        continue
      fi
      if found=$(dpkg-query -S "$library" 2>/dev/null) ||
        found=$(dpkg-query -S "$(readlink -f "$library")" 2>/dev/null); then
        while read -r package; do
          packages+=("$package")
        done < <(grep -v '^diversion ' <<<"$found" | cut -d: -f1)
      else
        echo "scripts/install: warning: $library (linked by $program) belongs to no package;" \
          "the package will not depend on it, so keep it installed" >&2
      fi
    done
  done
  [ "$missing" -eq 0 ] || return 1
  printf '%s\n' "${packages[@]}" | sort -u | paste -sd, | sed 's/,/, /g'
}
