# Sourced by scripts/install: which members of a group may use it in the sessions they have now. A
# user's service manager (user@UID.service, the user's `systemd --user`) keeps the groups its user
# had when it started for as long as any session of the user lives, and the services it starts
# get those: a member added since it started gets the group only with a new one.
#   members_by_service_manager <group> [<proc folder>]
#       sets two arrays of the group's members (as the group database lists them) whose service
#       manager runs: members_with_group, whose manager has the group's id among its groups (the
#       Groups: line of <proc folder>/<pid>/status, /proc by default), and members_without_group,
#       whose manager lacks it. A member with no service manager running is in neither.
members_by_service_manager() {
  local group=$1 proc=${2:-/proc} entry gid user uid pid
  members_with_group=()
  members_without_group=()
  entry=$(getent group "$group") || return 0
  gid=$(echo "$entry" | cut -d: -f3)
  for user in $(echo "$entry" | cut -d: -f4 | tr ',' ' '); do
    uid=$(getent passwd "$user" | cut -d: -f3) || continue
    pid=$(systemctl show --property=MainPID --value "user@$uid.service" 2>/dev/null) || continue
    [ -n "$uid" ] && [ -n "$pid" ] && [ "$pid" != 0 ] && [ -r "$proc/$pid/status" ] || continue
    if awk -v gid="$gid" '$1 == "Groups:" { for (i = 2; i <= NF; i++) if ($i == gid) found = 1 }
        END { exit !found }' "$proc/$pid/status"; then
      members_with_group+=("$user")
    else
      members_without_group+=("$user")
    fi
  done
}
