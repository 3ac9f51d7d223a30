# Reads and starts guests on the stand-in cluster through Debian's Python
# client of the same API, with the same token and CA, and prints "done".
# Arguments: host:port, the secret file, the CA file.
import sys

from proxmoxer import ProxmoxAPI

hostport, secret_file, ca_file = sys.argv[1:4]
secret = open(secret_file).read().strip()
api = ProxmoxAPI(hostport, user="test@pve", token_name="vantrel", token_value=secret, verify_ssl=ca_file)

status = api.cluster.status.get()
assert any(r["type"] == "cluster" for r in status), status
resources = api.cluster.resources.get()
guests = [r for r in resources if r["type"] in ("qemu", "lxc")]
print("guests", len(guests))
rows = api.nodes("pve1").qemu(100).rrddata.get(timeframe="hour", cf="AVERAGE")
print("rrd rows", len(rows))
stopped = next(g for g in guests if g["status"] == "stopped")
kind = api.nodes(stopped["node"]).lxc if stopped["type"] == "lxc" else api.nodes(stopped["node"]).qemu
upid = kind(stopped["vmid"]).status.start.post()
while True:
    task = api.nodes(stopped["node"]).tasks(upid).status.get()
    if task["status"] == "stopped":
        break
assert task["exitstatus"] == "OK", task
now = kind(stopped["vmid"]).status.current.get()
assert now["status"] == "running", now
print("done")
