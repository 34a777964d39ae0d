# Two hosts on one machine for the end-to-end tests that put programs on either side of a
# network link (two_hosts_test.sh, chaos_test.sh, remote_namespace_test.sh): a pair of network
# namespaces joined by a veth pair, and a cut of the link that drops everything. Sourced;
# needs root, iproute2's ip and nftables' nft. The namespaces and interfaces carry the names
# the test gives them and the test's process id, so runs at the same moment never share one.

# netns_usable: whether namespaces can be made here; if not, netns_missing says why.
netns_usable() {
  netns_missing=
  if [ "$(uname -s)" != Linux ]; then
    netns_missing="network namespaces are a Linux feature"
  elif [ "$(id -u)" -ne 0 ]; then
    netns_missing="making network namespaces needs root"
  elif ! command -v ip >/dev/null; then
    netns_missing="no ip command (iproute2)"
  elif ! command -v nft >/dev/null; then
    netns_missing="no nft command (Debian package nftables)"
  fi
  [ -z "$netns_missing" ]
}

# netns_pair NS_A NS_B ADDRESS_A ADDRESS_B: makes namespaces NS_A and NS_B, their loopback up,
# joined by a veth pair whose ends have the given addresses (/24). Status 1 when not even the
# first namespace can be made (nothing was made), 2 when a later step failed; netns_remove
# takes away whatever was made either way.
netns_made=()
netns_pair() {
  local a=$1 b=$2
  ip netns add "$a" 2>/dev/null || return 1
  netns_made+=("$a")
  ip netns add "$b" || return 2
  netns_made+=("$b")
  ip link add "qa$$" netns "$a" type veth peer name "qb$$" netns "$b" || return 2
  ip -n "$a" addr add "$3/24" dev "qa$$" && ip -n "$b" addr add "$4/24" dev "qb$$" &&
    ip -n "$a" link set lo up && ip -n "$b" link set lo up &&
    ip -n "$a" link set "qa$$" up && ip -n "$b" link set "qb$$" up || return 2
}

# netns_remove: deletes the namespaces that netns_pair made (their interfaces go with them).
netns_remove() {
  local ns
  for ns in "${netns_made[@]}"; do ip netns del "$ns" 2>/dev/null; done
  netns_made=()
}

# netns_cut NS: from now on namespace NS drops every packet in and out, as a pulled cable
# does: nothing closes, so each peer finds the loss by its own time bounds.
netns_cut() {
  ip netns exec "$1" nft -f - <<'RULES'
table inet quv_cut {
  chain input { type filter hook input priority 0; policy drop; }
  chain output { type filter hook output priority 0; policy drop; }
}
RULES
}
