# Sourced by the scripts that run as root (scripts/run, scripts/install) from the top of the work
# tree: what they build belongs to whoever owns the work tree, not to root, so that the owner's
# own scripts/test finds build/ writable afterwards.
#   as_tree_owner <command...>   runs the command as the owner (as is when that is root or when
#                                this is not root), with the owner's home as HOME
#   give_build_to_tree_owner     hands the owner what earlier runs as root left in build/
tree_uid=$(stat -c %u .)
tree_gid=$(stat -c %g .)
as_tree_owner() {
  if [ "$(id -u)" -ne 0 ] || [ "$tree_uid" -eq 0 ]; then
    "$@"
    return
  fi
  local entry groups=--clear-groups
  entry=$(getent passwd "$tree_uid" || true)
  [ -z "$entry" ] || groups=--init-groups
  setpriv --reuid="$tree_uid" --regid="$tree_gid" "$groups" -- \
    env HOME="$(echo "$entry" | cut -d: -f6)" USER="$(echo "$entry" | cut -d: -f1)" \
    LOGNAME="$(echo "$entry" | cut -d: -f1)" "$@"
}
give_build_to_tree_owner() {
  if [ "$(id -u)" -eq 0 ] && [ "$tree_uid" -ne 0 ] && [ -e build ]; then
    # Only what root owns there, and never through a symbolic link.
    chown -R -P --from=0:0 "$tree_uid:$tree_gid" build
  fi
}
