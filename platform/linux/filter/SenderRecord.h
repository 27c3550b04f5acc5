#pragma once

// The records the kernel programs keep for user space to read, in one layout for both: the BPF
// side includes this after vmlinux.h, the C++ side after <linux/types.h>.
#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// How many flows' senders the kernel remembers at once.
#define VELTO_SENDER_RECORDS 65536

// A new flow as its first packet shows it. Addresses are 16 bytes, IPv4 as ::ffff:a.b.c.d; the
// source address is zero for UDP, whose source the route picks after the send hook. Ports in host
// byte order.
struct velto_flow_key {
  __u64 netns;  // the network namespace's cookie
  __u8 source[16];
  __u8 destination[16];
  __u16 source_port;
  __u16 destination_port;
  __u8 protocol;
  __u8 padding[3];
};

// The process that opened the flow. Times and devices in the kernel's own units.
struct velto_sender {
  __u32 tgid;
  __u32 padding;
  __u64 start_boottime;  // of the thread-group leader, nanoseconds since boot
  __u64 exe_dev;         // the kernel's dev_t: major << 20 | minor
  __u64 exe_ino;
  __s64 exe_ctime_sec;  // the executable's status change time, as stat shows it
  __u32 exe_ctime_nsec;
  __u32 padding2;
  // The path the executable was started under, as a hash of the directory entries and mounts
  // from it to the root: a rename or move of the file or of a directory above it changes it.
  // Zero when the path could not be followed to the root.
  __u64 exe_path;
};

// How many verdicts the kernel remembers at once; the least recently used go first.
#define VELTO_VERDICTS 65536

// A verdict user space gave, for every flow of one executable (under one path, unchanged since)
// to one destination, or with a zero destination, port and protocol to every destination.
struct velto_verdict_key {
  __u64 exe_dev;
  __u64 exe_ino;
  __s64 exe_ctime_sec;
  __u32 exe_ctime_nsec;
  __u32 padding;
  __u64 exe_path;
  __u8 destination[16];  // IPv4 as ::ffff:a.b.c.d
  __u16 destination_port;
  __u8 protocol;
  __u8 padding2[5];
};

#define VELTO_ALLOW 1
#define VELTO_BLOCK 2

// Valid only while the kernel's generation equals the one it was given in.
struct velto_verdict {
  __u64 generation;
  __u32 verdict;  // VELTO_ALLOW or VELTO_BLOCK
  __u32 padding;
};

// A flow the kernel decided from a remembered verdict, for the log and the statistics.
struct velto_decision {
  struct velto_sender sender;
  __u8 destination[16];  // IPv4 as ::ffff:a.b.c.d
  __u16 destination_port;
  __u8 protocol;
  __u8 verdict;
  __u32 padding;
};

// The ring the decisions travel through; polled, never woken, so a decision costs no wake-up.
#define VELTO_DECISION_RING (16 * 1024 * 1024)

// An executable's path as the kernel's directory entries name it, recorded the first time a
// program started a flow, for the flows of processes that are gone before user space looks.
#define VELTO_EXECUTABLES 4096
#define VELTO_PATH_DEPTH 24
#define VELTO_NAME_LENGTH 64

struct velto_executable_key {
  __u64 dev;  // the kernel's dev_t
  __u64 ino;
};

// names[0] is the file's own name, names[depth - 1] the directory below the root. A path deeper
// than VELTO_PATH_DEPTH is not recorded; a longer name is cut, and so names no file.
struct velto_executable_path {
  __u32 depth;
  __u32 padding;
  char names[VELTO_PATH_DEPTH][VELTO_NAME_LENGTH];
};
