// Kernel half of the sender identity: records, at the moment a process connects or sends, which
// process instance and executable opened each new flow, keyed by the flow's addresses as the
// netfilter queue will see them. Runs in the sending task, so a socket that is closed, handed
// over or driven through io_uring is still charged to the process that started the flow.

// The kernel's types first: the helper headers and the shared records use them.
// clang-format off
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include "platform/linux/filter/SenderRecord.h"
// clang-format on

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

char LICENSE[] SEC("license") = "GPL";

// Bounded: the oldest flows' records go first, long after their first packet was decided.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, VELTO_SENDER_RECORDS);
  __type(key, struct velto_flow_key);
  __type(value, struct velto_sender);
} senders SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, VELTO_EXECUTABLES);
  __type(key, struct velto_executable_key);
  __type(value, struct velto_executable_path);
} executables SEC(".maps");

// Room to build a path in, too large for the stack.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct velto_executable_path);
} path_scratch SEC(".maps");

// Walks from the file up to the root of the mount tree, crossing mount points, once per
// executable.
static __always_inline void note_executable(struct file* exe, __u64 dev, __u64 ino) {
  struct velto_executable_key key = {.dev = dev, .ino = ino};
  __u32 zero = 0;
  if (bpf_map_lookup_elem(&executables, &key)) return;
  struct velto_executable_path* path = bpf_map_lookup_elem(&path_scratch, &zero);
  if (!path) return;
  path->depth = 0;
  struct dentry* dentry = BPF_CORE_READ(exe, f_path.dentry);
  struct vfsmount* vfsmnt = BPF_CORE_READ(exe, f_path.mnt);
  struct mount* mnt = (void*)vfsmnt - bpf_core_field_offset(struct mount, mnt);
  bool complete = false;
  // Each step either names a directory or crosses a mount point.
  for (int step = 0; step < 2 * VELTO_PATH_DEPTH; step++) {
    struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == BPF_CORE_READ(vfsmnt, mnt_root)) {
      struct mount* up = BPF_CORE_READ(mnt, mnt_parent);
      if (up == mnt) {
        complete = true;
        break;
      }
      dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
      mnt = up;
      vfsmnt = (void*)mnt + bpf_core_field_offset(struct mount, mnt);
      continue;
    }
    if (dentry == parent) break;  // a detached tree: no path from the root
    __u32 depth = path->depth;
    if (depth >= VELTO_PATH_DEPTH) break;
    bpf_probe_read_kernel_str(path->names[depth], VELTO_NAME_LENGTH,
                              BPF_CORE_READ(dentry, d_name.name));
    path->depth = depth + 1;
    dentry = parent;
  }
  if (complete) bpf_map_update_elem(&executables, &key, path, BPF_NOEXIST);
}

static __always_inline void current_sender(struct velto_sender* sender) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct file* exe = task->mm ? task->mm->exe_file : 0;
  sender->tgid = task->tgid;
  sender->start_boottime = task->group_leader->start_boottime;
  if (exe) {
    sender->exe_dev = exe->f_inode->i_sb->s_dev;
    sender->exe_ino = exe->f_inode->i_ino;
    note_executable(exe, sender->exe_dev, sender->exe_ino);
  }
}

static __always_inline void map_ipv4(__u8 address[16], __u32 ipv4) {
  __builtin_memset(address, 0, 10);
  address[10] = 0xff;
  address[11] = 0xff;
  __builtin_memcpy(address + 12, &ipv4, 4);
}

static __always_inline void record(struct velto_flow_key* key) {
  struct velto_sender sender = {};
  current_sender(&sender);
  bpf_map_update_elem(&senders, key, &sender, BPF_ANY);
}

// A UDP flow from the given port to the hook's destination. Its source address is chosen later, by
// the route, so UDP keys leave it out.
static __always_inline int record_udp(struct bpf_sock_addr* ctx, __u16 port, bool ipv4) {
  struct velto_flow_key key = {};
  key.netns = bpf_get_netns_cookie(ctx);
  key.protocol = IPPROTO_UDP;
  key.source_port = port;
  key.destination_port = bpf_ntohs(ctx->user_port);
  if (ipv4) {
    map_ipv4(key.destination, ctx->user_ip4);
  } else {
    __u32 words[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    __builtin_memcpy(key.destination, words, 16);
  }
  record(&key);
  return 1;
}

// Unconnected UDP: the socket already has its port (sends bind it first).
static __always_inline int record_send(struct bpf_sock_addr* ctx, bool ipv4) {
  struct bpf_sock* sk = ctx->sk;
  if (!sk || ctx->protocol != IPPROTO_UDP) return 1;
  return record_udp(ctx, sk->src_port, ipv4);
}

SEC("cgroup/sendmsg4")
int velto_sendmsg4(struct bpf_sock_addr* ctx) { return record_send(ctx, true); }

SEC("cgroup/sendmsg6")
int velto_sendmsg6(struct bpf_sock_addr* ctx) { return record_send(ctx, false); }

// TCP, once the source port is chosen and before the SYN leaves, in the connecting task. An IPv6
// socket connecting to an IPv4-mapped address already holds both addresses in mapped form.
SEC("sockops")
int velto_sockops(struct bpf_sock_ops* ops) {
  if (ops->op == BPF_SOCK_OPS_TCP_CONNECT_CB) {
    struct velto_flow_key key = {};
    key.netns = bpf_get_netns_cookie(ops);
    key.protocol = IPPROTO_TCP;
    key.source_port = ops->local_port;
    key.destination_port = bpf_ntohl(ops->remote_port);
    if (ops->family == AF_INET) {
      map_ipv4(key.destination, ops->remote_ip4);
      map_ipv4(key.source, ops->local_ip4);
    } else {
      __u32 remote[4] = {ops->remote_ip6[0], ops->remote_ip6[1], ops->remote_ip6[2],
                         ops->remote_ip6[3]};
      __u32 local[4] = {ops->local_ip6[0], ops->local_ip6[1], ops->local_ip6[2], ops->local_ip6[3]};
      __builtin_memcpy(key.destination, remote, 16);
      __builtin_memcpy(key.source, local, 16);
    }
    record(&key);
  }
  return 1;
}

// Connected UDP: its sends pass no hook, and connect runs its hook before the socket has a port.
// So the hook binds the socket first, to the wildcard address and a random port of the usual
// ephemeral range (what the connect would do itself), and records the flow under that port.
#define EPHEMERAL_FIRST 32768
#define EPHEMERAL_COUNT 28232
#define BIND_TRIES 8

static __always_inline __u16 bind_port(struct bpf_sock_addr* ctx, __u32 family) {
  for (int i = 0; i < BIND_TRIES; i++) {
    __u16 port = EPHEMERAL_FIRST + bpf_get_prandom_u32() % EPHEMERAL_COUNT;
    int bound;
    if (family == AF_INET) {
      struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = bpf_htons(port)};
      bound = bpf_bind(ctx, (struct sockaddr*)&any, sizeof any);
    } else {
      struct sockaddr_in6 any = {.sin6_family = AF_INET6, .sin6_port = bpf_htons(port)};
      bound = bpf_bind(ctx, (struct sockaddr*)&any, sizeof any);
    }
    if (bound == 0) return port;
  }
  return 0;
}

static __always_inline int record_connect(struct bpf_sock_addr* ctx, bool ipv4) {
  struct bpf_sock* sk = ctx->sk;
  if (!sk || ctx->protocol != IPPROTO_UDP) return 1;
  __u16 port = sk->src_port;
  if (!port) port = bind_port(ctx, sk->family);
  return port ? record_udp(ctx, port, ipv4) : 1;
}

SEC("cgroup/connect4")
int velto_connect4(struct bpf_sock_addr* ctx) { return record_connect(ctx, true); }

SEC("cgroup/connect6")
int velto_connect6(struct bpf_sock_addr* ctx) { return record_connect(ctx, false); }
