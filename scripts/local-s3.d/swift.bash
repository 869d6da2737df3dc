# shellcheck shell=bash disable=SC2034,SC2154
# The Swift engine of scripts/local-s3, sourced by it: a single-node OpenStack Swift with its S3
# API layer and temporary auth. Listens on 127.0.0.1 only: the Swift proxy on P+1, the account,
# container and object servers on P+2, P+3, P+4 and memcached on P+5.
# The object server keeps metadata in user xattrs; where the state directory's file system holds
# too little of them (or TARNBECK_LOCAL_S3_LOOP=1), the data goes to a loop-mounted ext4 image,
# which needs root and which `stop` unmounts again.
# Its variables are read by local-s3, and it reads local-s3's (state, port, region, ...).

readonly engine_state_variable=TARNBECK_LOCAL_S3_DIR engine_default_state=/tmp/tarnbeck-local-s3
readonly engine_default_port=8443 engine_port_count=6
readonly engine_packages=(swift swift-proxy swift-account swift-container swift-object python3-swift nginx memcached openssl)
readonly account=test user=tester access_key=test:tester
# Start order; `stop` goes backwards. Each daemon listens on P plus its offset; the proxy is the
# plain-HTTP backend that nginx passes requests to.
readonly daemons=(memcached account container object proxy nginx)
declare -grA port_offset=([nginx]=0 [proxy]=1 [account]=2 [container]=3 [object]=4 [memcached]=5)
readonly backend=proxy

engine_paths() {
  readonly devices=$state/srv
}

# Swift splits an object's metadata over xattrs of 254 bytes; an object with a canned ACL and a
# long name needs a few kilobytes of them.
holds_enough_xattrs() {
  python3 - "$1" <<'PYTHON'
import os, sys
probe = os.path.join(sys.argv[1], ".xattr-probe")
open(probe, "w").close()
try:
    for index in range(12):
        os.setxattr(probe, "user.probe%d" % index, b"x" * 254)
except OSError:
    sys.exit(1)
finally:
    os.unlink(probe)
PYTHON
}

prepare_devices() {
  mkdir -p "$devices"
  if mountpoint -q "$devices"; then
    :
  elif [ "${TARNBECK_LOCAL_S3_LOOP:-0}" = 1 ] || ! holds_enough_xattrs "$devices"; then
    [ "$(id -u)" -eq 0 ] || die "$devices holds too few user xattrs for Swift and only root can loop-mount an image"
    install_packages e2fsprogs
    if [ ! -e "$state/srv.img" ]; then
      truncate -s 8G "$state/srv.img"
      mkfs.ext4 -q -F -I 1024 -N 65536 "$state/srv.img"
    fi
    mount -o loop "$state/srv.img" "$devices"
    touch "$run/loop-mounted"
  fi
  mkdir -p "$devices/d0"
}

# Settings every Swift server shares: loopback only, one process each, everything in the state dir.
# /etc/swift/swift.conf (the package's) is still read for the hash path prefix and storage policy.
swift_defaults() {
  cat <<CONF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $(port_for "$1")
workers = 0
user = $(id -un)
swift_dir = $etc
devices = $devices
mount_check = false
recon_cache_path = $state/cache
log_level = INFO
CONF
}

write_storage_server_config() {
  local kind=$1
  { swift_defaults "$kind"
    cat <<CONF

[pipeline:main]
pipeline = $kind-server

[app:$kind-server]
use = egg:swift#$kind
CONF
  } >"$etc/$kind-server.conf"
}

# The S3 layer must come before tempauth, which checks its signatures, and slo after both, or
# multipart uploads are switched off. tempauth keeps its tokens in memcached and fails every
# signed request without it. With one device, error suppression would take it out of service for
# a minute after a single failed write.
write_proxy_config() {
  { swift_defaults proxy
    cat <<CONF

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo versioned_writes proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
error_suppression_interval = 0

[filter:s3api]
use = egg:swift#s3api
location = $region
s3_acl = true

[filter:tempauth]
use = egg:swift#tempauth
user_${account}_${user} = $secret_key .admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$(port_for memcached)

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo

[filter:versioned_writes]
use = egg:swift#versioned_writes
CONF
  } >"$etc/proxy-server.conf"
}

# One device, one replica, one zone. Rings only change when the ports do.
build_rings() {
  local layout
  layout="account=$(port_for account) container=$(port_for container) object=$(port_for object)"
  [ "$(cat "$etc/rings.layout" 2>/dev/null)" = "$layout" ] && [ -s "$etc/object.ring.gz" ] && return 0
  local kind builder builders=()
  for kind in account container object; do
    (cd "$etc" && rm -f "$kind.builder" "$kind.ring.gz" &&
     swift-ring-builder "$kind.builder" create 6 1 1 &&
     swift-ring-builder "$kind.builder" add "r1z1-127.0.0.1:$(port_for "$kind")/d0" 1 &&
     swift-ring-builder "$kind.builder" rebalance) >"$logs/ring-$kind.log" 2>&1 &
    builders+=($!)
  done
  for builder in "${builders[@]}"; do
    wait "$builder" || die "could not build the rings (logs: $logs/ring-*.log)"
  done
  echo "$layout" >"$etc/rings.layout"
}

engine_start() {
  [ -e /etc/swift/swift.conf ] || die "/etc/swift/swift.conf (from the swift package) is missing"
  mkdir -p "$state/cache"
  prepare_devices
  write_storage_server_config account
  write_storage_server_config container
  write_storage_server_config object
  write_proxy_config
  write_nginx_config
  build_rings

  local memcached_user=() name
  [ "$(id -u)" -ne 0 ] || memcached_user=(-u "$(id -un)")
  launch memcached memcached -l 127.0.0.1 -p "$(port_for memcached)" -U 0 "${memcached_user[@]}" \
    -P "$run/memcached.pid"
  for name in account container object proxy; do
    launch "$name" "swift-$name-server" "$etc/$name-server.conf" -v
  done
  launch nginx nginx -p "$state/nginx/" -e "$logs/nginx-error.log" -c "$etc/nginx.conf"
  for name in "${daemons[@]}"; do
    wait_until_listening "$name" "$(port_for "$name")"
  done
}

engine_stopped() {
  if [ -e "$run/loop-mounted" ]; then
    umount "$devices" || die "could not unmount $devices"
    rm -f "$run/loop-mounted"
  fi
}
