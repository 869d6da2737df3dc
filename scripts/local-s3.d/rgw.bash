# shellcheck shell=bash disable=SC2034,SC2154
# The RGW engine of scripts/local-s3, sourced by it: a one-node Ceph cluster (one monitor, one
# OSD keeping its objects in memory, pools of one replica, no manager) and radosgw with its beast
# frontend. Listens on 127.0.0.1 only: radosgw on P+1, the monitor on P+2 and the OSD on ports
# it picks from P+3 to P+9. The OSD writes its objects to the state directory when it stops and
# reads them back at the next start. The region is the zonegroup's api_name, which radosgw
# answers to GET ?location; it does not check the region a request is signed for.
# Its variables are read by local-s3, and it reads local-s3's (state, port, region, ...).

readonly engine_state_variable=TARNBECK_LOCAL_RGW_DIR engine_default_state=/tmp/tarnbeck-local-rgw
readonly engine_default_port=8543 engine_port_count=10
readonly engine_packages=(radosgw ceph-mon ceph-osd ceph-common nginx openssl)
readonly access_key=tarnbeck-local user=tester
# Start order; `stop` goes backwards. nginx passes requests on to radosgw, the backend.
readonly daemons=(mon osd radosgw nginx)
declare -grA port_offset=([nginx]=0 [radosgw]=1 [mon]=2 [osd]=3)
readonly backend=radosgw
# The OSD writes every object it holds to disk before it ends.
stop_patience[osd]=600

engine_paths() {
  readonly ceph=$state/ceph ceph_conf=$etc/ceph.conf
}

# The settings that make one OSD a whole cluster: pools of one replica placed on OSDs rather
# than hosts, few placement groups (radosgw makes seven pools; the default count would exceed
# what one OSD may hold), none of them autoscaled (that needs a manager). A short paxos interval
# lets each map change commit in a few milliseconds instead of a second, which is most of a
# start's time. Authentication is off: nothing outside loopback reaches the daemons, and
# radosgw, which asks for a secure monitor connection by default, is told that crc will do.
# Only a slow shutdown makes the memory store write its objects to disk.
write_ceph_config() {
  cat >"$ceph_conf" <<CONF
[global]
fsid = $(cat "$ceph/fsid")
mon_host = v2:127.0.0.1:$(port_for mon)
public_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_port_min = $(port_for osd)
ms_bind_port_max = $((port + engine_port_count - 1))
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc
client_mount_timeout = 30
run_dir = $run
admin_socket = $run/\$name.asok
log_file = $logs/\$name.log
mon_data = $ceph/mon
osd_data = $ceph/osd
osd_objectstore = memstore
memstore_device_bytes = $((8 * 1024 * 1024 * 1024))
osd_fast_shutdown = false
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
paxos_propose_interval = 0.05

[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$(port_for radosgw)
rgw_data = $ceph/rgw
# Deleted objects' data goes at once, not hours later, so that repeated test runs do not fill
# the memory store.
rgw_gc_obj_min_wait = 5
rgw_gc_processor_period = 10
CONF
}

ceph_cli() { ceph -c "$ceph_conf" "$@"; }
rgw_admin() { radosgw-admin -c "$ceph_conf" -n client.rgw "$@" 2>>"$logs/radosgw-admin.log"; }

# The monitor's address is part of its stored map: a new port means a new map.
write_monitor_map() {
  monmaptool --create --clobber --fsid "$(cat "$ceph/fsid")" --addv a "[v2:127.0.0.1:$(port_for mon)]" \
    "$ceph/monmap" >"$logs/monmaptool.log" 2>&1 || die "could not write the monitor map (log: $logs/monmaptool.log)"
  port_for mon >"$ceph/monmap.port"
}

make_or_update_monitor() {
  if [ ! -e "$ceph/made" ]; then
    write_monitor_map
    ceph-mon -c "$ceph_conf" -i a --mkfs --monmap "$ceph/monmap" >"$logs/mon-mkfs.log" 2>&1 ||
      die "could not make the monitor (log: $logs/mon-mkfs.log)"
  elif [ "$(cat "$ceph/monmap.port" 2>/dev/null)" != "$(port_for mon)" ]; then
    write_monitor_map
    ceph-mon -c "$ceph_conf" -i a --inject-monmap "$ceph/monmap" >"$logs/mon-mkfs.log" 2>&1 ||
      die "could not move the monitor to port $(port_for mon) (log: $logs/mon-mkfs.log)"
  fi
}

make_osd() {
  local uuid id
  uuid=$(cat /proc/sys/kernel/random/uuid)
  id=$(ceph_cli osd new "$uuid" 2>>"$logs/ceph.log") || id=
  [ "$id" = 0 ] || die "the monitor did not register the OSD (log: $logs/ceph.log)"
  ceph-osd -c "$ceph_conf" -i 0 --mkfs --osd-uuid "$uuid" >"$logs/osd-mkfs.log" 2>&1 ||
    die "could not make the OSD (log: $logs/osd-mkfs.log)"
}

wait_until_osd_up() {
  local tries
  for ((tries = 0; tries < 300; tries++)); do
    [[ $(ceph_cli osd stat 2>>"$logs/ceph.log") == *" 1 up"* ]] && return 0
    process_alive "$(pid_of osd)" || break
    sleep 0.1
  done
  tail -n 20 "$logs/osd.0.log" >&2
  die "the OSD did not come up (log: $logs/osd.0.log)"
}

# The first radosgw-admin call makes the default zone and zonegroup, so the user comes first.
make_user() {
  rgw_admin user create --uid="$user" --display-name="$user" --access-key="$access_key" \
    --secret-key="$secret_key" >/dev/null || die "could not make the S3 user (log: $logs/radosgw-admin.log)"
}

set_region() {
  rgw_admin zonegroup modify --rgw-zonegroup=default --api-name="$region" >/dev/null ||
    die "could not set the region $region (log: $logs/radosgw-admin.log)"
}

engine_start() {
  # A cluster that was not made to the end is made again from nothing.
  if [ ! -e "$ceph/made" ]; then
    rm -rf "$ceph"
    mkdir -p "$ceph/osd" "$ceph/rgw"
    cat /proc/sys/kernel/random/uuid >"$ceph/fsid"
  fi
  write_ceph_config
  write_nginx_config
  make_or_update_monitor

  launch mon ceph-mon -c "$ceph_conf" -i a -f
  wait_until_listening mon "$(port_for mon)"
  [ -e "$ceph/made" ] || make_osd
  launch osd ceph-osd -c "$ceph_conf" -i 0 -f
  wait_until_osd_up
  if [ ! -e "$ceph/made" ]; then
    make_user
    touch "$ceph/made"
  fi
  set_region

  launch radosgw radosgw -c "$ceph_conf" -n client.rgw -f
  launch nginx nginx -p "$state/nginx/" -e "$logs/nginx-error.log" -c "$etc/nginx.conf"
  wait_until_listening radosgw "$(port_for radosgw)"
  wait_until_listening nginx "$port"
}

engine_stopped() { :; }
