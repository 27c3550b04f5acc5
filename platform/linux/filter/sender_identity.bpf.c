// Kernel half of the sender identity: records, at the moment a process connects or sends, which
// process instance and executable opened each new flow, keyed by the flow's addresses as the
// netfilter queue will see them. Runs in the sending task, so a socket that is closed, handed
// over or driven through io_uring is still charged to the process that started the flow.
//
// It also decides the flows whose verdict user space has handed down: a remembered block refuses
// the connect or send at once; a remembered allow of a TCP connect marks the socket with the
// filter chain's allow bit, so its packets pass without queueing. Every such decision goes to user
// space through a ring, for the log and the statistics.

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
#define SOL_SOCKET 1
#define SO_MARK 36
#define ECONNREFUSED 111

char LICENSE[] SEC("license") = "GPL";

// Set by user space through the mapped data section.
// Remembered verdicts of this generation hold; zero: none does.
volatile __u64 generation;
// The network namespace the filter's chain works in: flows elsewhere are none of its business.
volatile __u64 filtered_netns;
// The chain's allow bit; zero when the chain is someone else's and may not honour it.
volatile __u32 allow_mark;
// Decisions left to user space because the ring was full (nothing is lost: the chain queues them).
volatile __u64 ring_full;

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, VELTO_VERDICTS);
  __type(key, struct velto_verdict_key);
  __type(value, struct velto_verdict);
} verdicts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, VELTO_DECISION_RING);
} decisions SEC(".maps");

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

static __always_inline __u64 mix(__u64 hash, __u64 value) {
  return (hash ^ value) * 0x100000001b3ULL;
}

// A hash of the directory entries (each with its name) and mounts from the file to the root of
// its mount tree; zero when the walk does not reach the root.
static __always_inline __u64 path_hash(struct file* exe) {
  __u64 hash = 0xcbf29ce484222325ULL;
  struct dentry* dentry = BPF_CORE_READ(exe, f_path.dentry);
  struct vfsmount* vfsmnt = BPF_CORE_READ(exe, f_path.mnt);
  struct mount* mnt = (void*)vfsmnt - bpf_core_field_offset(struct mount, mnt);
  for (int step = 0; step < 2 * VELTO_PATH_DEPTH; step++) {
    if (dentry == BPF_CORE_READ(vfsmnt, mnt_root)) {
      struct mount* up = BPF_CORE_READ(mnt, mnt_parent);
      hash = mix(hash, (__u64)mnt);
      if (up == mnt) return hash ? hash : 1;
      dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
      mnt = up;
      vfsmnt = (void*)mnt + bpf_core_field_offset(struct mount, mnt);
      continue;
    }
    struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == parent) return 0;
    hash = mix(mix(hash, (__u64)dentry), BPF_CORE_READ(dentry, d_name.hash_len));
    dentry = parent;
  }
  return 0;
}

static __always_inline void current_sender(struct velto_sender* sender) {
  struct task_struct* task = bpf_get_current_task_btf();
  struct file* exe = task->mm ? task->mm->exe_file : 0;
  sender->tgid = task->tgid;
  sender->start_boottime = task->group_leader->start_boottime;
  if (exe) {
    struct inode* inode = exe->f_inode;
    sender->exe_dev = inode->i_sb->s_dev;
    sender->exe_ino = inode->i_ino;
    if (bpf_core_field_exists(inode->i_ctime_sec)) {
      sender->exe_ctime_sec = BPF_CORE_READ(inode, i_ctime_sec);
      // The top bit is a flag of the kernel's, not part of the time.
      sender->exe_ctime_nsec = BPF_CORE_READ(inode, i_ctime_nsec) & 0x3fffffff;
      sender->exe_path = path_hash(exe);
    }
    note_executable(exe, sender->exe_dev, sender->exe_ino);
  }
}

static __always_inline void map_ipv4(__u8 address[16], __u32 ipv4) {
  __builtin_memset(address, 0, 10);
  address[10] = 0xff;
  address[11] = 0xff;
  __builtin_memcpy(address + 12, &ipv4, 4);
}

static __always_inline void record(struct velto_flow_key* key, const struct velto_sender* sender) {
  bpf_map_update_elem(&senders, key, sender, BPF_ANY);
}

// The hook's destination, IPv4 as ::ffff:a.b.c.d.
static __always_inline void hook_destination(struct bpf_sock_addr* ctx, bool ipv4, __u8 out[16]) {
  if (ipv4) {
    map_ipv4(out, ctx->user_ip4);
  } else {
    __u32 words[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
    __builtin_memcpy(out, words, 16);
  }
}

// The verdict user space handed down for the sender's flows to this destination, or for all of
// them; zero when none holds now.
static __always_inline __u32 remembered(const struct velto_sender* sender,
                                        const __u8 destination[16], __u16 port, __u8 protocol) {
  __u64 current = generation;
  if (!current || !sender->exe_path) return 0;
  struct velto_verdict_key key = {
      .exe_dev = sender->exe_dev,
      .exe_ino = sender->exe_ino,
      .exe_ctime_sec = sender->exe_ctime_sec,
      .exe_ctime_nsec = sender->exe_ctime_nsec,
      .exe_path = sender->exe_path,
      .destination_port = port,
      .protocol = protocol,
  };
  __builtin_memcpy(key.destination, destination, 16);
  struct velto_verdict* found = bpf_map_lookup_elem(&verdicts, &key);
  if (found && found->generation == current) return found->verdict;
  __builtin_memset(key.destination, 0, 16);
  key.destination_port = 0;
  key.protocol = 0;
  found = bpf_map_lookup_elem(&verdicts, &key);
  if (found && found->generation == current) return found->verdict;
  return 0;
}

// Room for the decision in the ring; nothing when it is full, and the flow is then left to user
// space, which logs it itself.
static __always_inline struct velto_decision* reserve_decision(void) {
  struct velto_decision* decision = bpf_ringbuf_reserve(&decisions, sizeof *decision, 0);
  if (!decision) __sync_fetch_and_add(&ring_full, 1);
  return decision;
}

static __always_inline void announce(struct velto_decision* decision,
                                     const struct velto_sender* sender, const __u8 destination[16],
                                     __u16 port, __u8 protocol, __u32 verdict) {
  decision->sender = *sender;
  __builtin_memcpy(decision->destination, destination, 16);
  decision->destination_port = port;
  decision->protocol = protocol;
  decision->verdict = verdict;
  decision->padding = 0;
  bpf_ringbuf_submit(decision, BPF_RB_NO_WAKEUP);
}

// Refuses a flow with a remembered block: 0 from the hook, with `error` where the kernel lets a
// program choose it (else EPERM). 1 when it is left to user space after all.
static __always_inline int refuse(const struct velto_sender* sender, const __u8 destination[16],
                                  __u16 port, __u8 protocol, int error) {
  struct velto_decision* decision = reserve_decision();
  if (!decision) return 1;
  announce(decision, sender, destination, port, protocol, VELTO_BLOCK);
  if (error && bpf_core_enum_value_exists(enum bpf_func_id, BPF_FUNC_set_retval))
    bpf_set_retval(-error);
  return 0;
}

static __always_inline bool in_filtered_namespace(struct bpf_sock_addr* ctx) {
  return bpf_get_netns_cookie(ctx) == filtered_netns;
}

// A UDP flow from the given port to the hook's destination. Its source address is chosen later, by
// the route, so UDP keys leave it out.
static __always_inline int record_udp(struct bpf_sock_addr* ctx, __u16 port,
                                      const __u8 destination[16],
                                      const struct velto_sender* sender) {
  struct velto_flow_key key = {};
  key.netns = bpf_get_netns_cookie(ctx);
  key.protocol = IPPROTO_UDP;
  key.source_port = port;
  key.destination_port = bpf_ntohs(ctx->user_port);
  __builtin_memcpy(key.destination, destination, 16);
  record(&key, sender);
  return 1;
}

// Unconnected UDP: the socket already has its port (sends bind it first). A remembered allow
// changes nothing here: the socket's mark would also carry its datagrams to other destinations.
static __always_inline int record_send(struct bpf_sock_addr* ctx, bool ipv4) {
  struct bpf_sock* sk = ctx->sk;
  if (!sk || ctx->protocol != IPPROTO_UDP) return 1;
  struct velto_sender sender = {};
  current_sender(&sender);
  __u8 destination[16];
  hook_destination(ctx, ipv4, destination);
  __u16 port = bpf_ntohs(ctx->user_port);
  if (in_filtered_namespace(ctx) &&
      remembered(&sender, destination, port, IPPROTO_UDP) == VELTO_BLOCK &&
      !refuse(&sender, destination, port, IPPROTO_UDP, 0))
    return 0;
  return record_udp(ctx, sk->src_port, destination, &sender);
}

SEC("cgroup/sendmsg4")
int velto_sendmsg4(struct bpf_sock_addr* ctx) { return record_send(ctx, true); }

SEC("cgroup/sendmsg6")
int velto_sendmsg6(struct bpf_sock_addr* ctx) { return record_send(ctx, false); }

// TCP, once the source port is chosen and before the SYN leaves, in the connecting task. An IPv6
// socket connecting to an IPv4-mapped address already holds both addresses in mapped form.
SEC("sockops")
int velto_sockops(struct bpf_sock_ops* ops) {
  __u32 mark = 0;
  // A connect the connect hook allowed is never queued, so no one looks for its sender.
  if (ops->op == BPF_SOCK_OPS_TCP_CONNECT_CB && allow_mark &&
      bpf_getsockopt(ops, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 && (mark & allow_mark))
    return 1;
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
    struct velto_sender sender = {};
    current_sender(&sender);
    record(&key, &sender);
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

// A TCP connect: a remembered block refuses it; a remembered allow puts the chain's allow bit on
// the socket, whose packets then pass unqueued. Otherwise the bit comes off (a socket may connect
// again after a failed attempt), so the chain queues the SYN for user space.
static __always_inline int decide_tcp(struct bpf_sock_addr* ctx, struct bpf_sock* sk, bool ipv4) {
  if (!in_filtered_namespace(ctx)) return 1;
  struct velto_sender sender = {};
  current_sender(&sender);
  __u8 destination[16];
  hook_destination(ctx, ipv4, destination);
  __u16 port = bpf_ntohs(ctx->user_port);
  __u32 verdict = remembered(&sender, destination, port, IPPROTO_TCP);
  __u32 mark = sk->mark;
  if (verdict == VELTO_BLOCK && !refuse(&sender, destination, port, IPPROTO_TCP, ECONNREFUSED))
    return 0;
  if (verdict == VELTO_ALLOW && allow_mark) {
    struct velto_decision* decision = reserve_decision();
    if (decision) {
      __u32 marked = mark | allow_mark;
      if (bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &marked, sizeof marked) == 0) {
        announce(decision, &sender, destination, port, IPPROTO_TCP, VELTO_ALLOW);
        return 1;
      }
      bpf_ringbuf_discard(decision, BPF_RB_NO_WAKEUP);
    }
  }
  if (mark & allow_mark) {
    __u32 cleared = mark & ~allow_mark;
    bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &cleared, sizeof cleared);
  }
  return 1;
}

static __always_inline int record_connect(struct bpf_sock_addr* ctx, bool ipv4) {
  struct bpf_sock* sk = ctx->sk;
  if (!sk) return 1;
  if (ctx->protocol == IPPROTO_TCP) return decide_tcp(ctx, sk, ipv4);
  if (ctx->protocol != IPPROTO_UDP) return 1;
  struct velto_sender sender = {};
  current_sender(&sender);
  __u8 destination[16];
  hook_destination(ctx, ipv4, destination);
  __u16 destination_port = bpf_ntohs(ctx->user_port);
  if (in_filtered_namespace(ctx) &&
      remembered(&sender, destination, destination_port, IPPROTO_UDP) == VELTO_BLOCK &&
      !refuse(&sender, destination, destination_port, IPPROTO_UDP, ECONNREFUSED))
    return 0;
  __u16 port = sk->src_port;
  if (!port) port = bind_port(ctx, sk->family);
  return port ? record_udp(ctx, port, destination, &sender) : 1;
}

SEC("cgroup/connect4")
int velto_connect4(struct bpf_sock_addr* ctx) { return record_connect(ctx, true); }

SEC("cgroup/connect6")
int velto_connect6(struct bpf_sock_addr* ctx) { return record_connect(ctx, false); }
