# Two hosts on one machine for the end-to-end tests that put programs on either side of a
# network link (two_hosts_test.sh, chaos_test.sh, remote_namespace_test.sh,
# vanished_hosts_test.sh): a pair of network namespaces joined by a veth pair, or a runner's
# namespace with a bridge and many hosts on it, and a cut of a link that drops everything. Sourced;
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

# netns_hosts NS COUNT: makes namespace NS holding a bridge at 10.214.0.1/24 (netns_runner_address)
# and COUNT host namespaces NS-h1 ... (netns_host[I]), each joined to the bridge by a veth pair
# and at 10.214.0.(I+1) (netns_address[I]). Statuses as netns_pair's.
netns_runner_address=10.214.0.1
netns_host=() netns_address=()
netns_hosts() {
  local ns=$1 i
  ip netns add "$ns" 2>/dev/null || return 1
  netns_made+=("$ns")
  ip -n "$ns" link set lo up && ip -n "$ns" link add "qs$$" type bridge &&
    ip -n "$ns" addr add "$netns_runner_address/24" dev "qs$$" &&
    ip -n "$ns" link set "qs$$" up || return 2
  for ((i = 1; i <= $2; i++)); do
    netns_host[i]=$ns-h$i netns_address[i]=10.214.0.$((i + 1))
    ip netns add "${netns_host[i]}" || return 2
    netns_made+=("${netns_host[i]}")
    ip link add "qr$$h$i" netns "$ns" type veth peer name "qh$$h$i" netns "${netns_host[i]}" &&
      ip -n "$ns" link set "qr$$h$i" master "qs$$" up &&
      ip -n "${netns_host[i]}" addr add "${netns_address[i]}/24" dev "qh$$h$i" &&
      ip -n "${netns_host[i]}" link set lo up &&
      ip -n "${netns_host[i]}" link set "qh$$h$i" up || return 2
  done
}

# netns_host_link NS I down|up: sets host I's link at the bridge of netns_hosts NS down (nothing
# closes: packets to and from it are lost) or up again.
netns_host_link() { ip -n "$1" link set "qr$$h$2" "$3"; }

# netns_remove: deletes the namespaces that netns_pair or netns_hosts made (their interfaces go with them).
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
