// The kernel path's floor: a UDP relay that does nothing but forward, the way a TURN
// relay's external-peer path does (client -> listener -> relay socket -> echo peer ->
// relay socket -> listener -> client), once waiting with epoll and reading with
// recvmmsg, once on an io_uring (multishot receives into a provided-buffer ring, sends
// queued as submissions, one io_uring_enter per loop pass for all of them). It prints
// the relay process's CPU per message for each, so what a change of system-call
// mechanism can save is measured apart from any relay logic.
//
//   udp_relay_floor [messages] [gap_us] [rounds] [relay_cpu]
//
// The relay runs pinned to relay_cpu (default 2); the clients and the echo run on any
// other CPU. Everything is on 127.0.0.1.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Compares two ways for a process to wait on and move UDP datagrams by the CPU time each costs.
// Every round opens fresh sockets, then forks an echo, a relay and a reader, while the parent
// sends the clients' messages at a fixed pace. The first byte of a message carries all the
// routing: it names the client on the way out and back, and the stop value ends the relay loop.
// Sockets are shared by inheritance, the relay's result line returns through a pipe, and the
// reader's count through shared memory, so all of these must exist before the fork that uses them.
enum { kClients = 16, kBatch = 16, kBufSize = 2048, kBufs = 256, kSlots = 1024, kStop = 0xff };
enum { kListenerTag = 100, kSendTag = 1000000 };

static int listener, relays[kClients], echo_sock;
static struct sockaddr_in echo_addr, client_addr[kClients];

// The port is left at zero, so the kernel picks a free one and rounds never collide; address_of
// reads back which one it chose. Non-blocking mode lets the relay drain a socket without hanging
// on it.
static int udp_bound(void) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("udp socket");
    exit(1);
  }
  return s;
}

static struct sockaddr_in address_of(int s) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(s, (struct sockaddr*)&a, &len);
  return a;
}

static void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Leaves the mask alone when only one CPU is allowed, since clearing it would ask for an empty
// set.
static void unpin_from(int cpu) {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  if (CPU_COUNT(&set) > 1) CPU_CLR(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// User plus system time of the calling process only, so the relay has to call this itself, before
// and after its loop.
static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The echo peer: one blocking receive and one send per datagram.
static void run_echo(void) {
  // The socket was made non-blocking by udp_bound; without this the loop below would spin on an
  // empty queue instead of sleeping.
  fcntl(echo_sock, F_SETFL, fcntl(echo_sock, F_GETFL) & ~O_NONBLOCK);
  char buf[kBufSize];
  for (;;) {
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(echo_sock, buf, sizeof buf, 0, (struct sockaddr*)&from, &len);
    if (n > 0) sendto(echo_sock, buf, (size_t)n, 0, (struct sockaddr*)&from, len);
  }
}

// Incremented in the forked relay only. The parent's copy stays zero, so each round's relay starts
// counting from zero without a reset.
static long relayed;  // answers sent back to the clients

// A client's datagram goes to the echo through the client's relay socket; 0 on the
// stop marker, which ends the round.
static int forward_from_listener(const char* data, size_t n, const struct sockaddr_in* from,
                                 void (*send)(int, const char*, size_t, const struct sockaddr_in*)) {
  // Clients send 0 to 15 in this byte, so the stop value 255 cannot be mistaken for one of them.
  if ((unsigned char)data[0] == kStop) return 0;
  int i = (unsigned char)data[0] % kClients;
  // Recorded before the forward, because the answer comes back on relays[i] and carries nothing
  // but the index to find the client by.
  client_addr[i] = *from;
  send(relays[i], data, n, &echo_addr);
  return 1;
}

// ---- epoll and recvmmsg, one send system call per datagram to the peer

static void send_now(int fd, const char* data, size_t n, const struct sockaddr_in* to) {
  sendto(fd, data, n, MSG_DONTWAIT, (const struct sockaddr*)to, sizeof *to);
}

static void relay_epoll(void) {
  int ep = epoll_create1(0);
  // Edge-triggered: an event is reported when data arrives, not while it remains, so the loop
  // below must read until the queue is empty or datagrams would be left waiting.
  struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.u32 = kListenerTag};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  for (int i = 0; i < kClients; i++) {
    ev.data.u32 = (uint32_t)i;
    epoll_ctl(ep, EPOLL_CTL_ADD, relays[i], &ev);
  }
  static char bufs[kBatch][kBufSize];
  struct mmsghdr in[kBatch], out[kBatch];
  struct iovec iov[kBatch], oiov[kBatch];
  struct sockaddr_in from[kBatch];
  for (;;) {
    struct epoll_event events[64];
    int k = epoll_wait(ep, events, 64, -1);
    for (int e = 0; e < k; e++) {
      uint32_t tag = events[e].data.u32;
      int fd = tag == kListenerTag ? listener : relays[tag];
      for (;;) {
        for (int j = 0; j < kBatch; j++) {
          // The headers are rebuilt for each call because recvmmsg overwrites the name length and
          // other result fields.
          iov[j] = (struct iovec){bufs[j], kBufSize};
          in[j].msg_hdr = (struct msghdr){.msg_name = &from[j], .msg_namelen = sizeof from[j], .msg_iov = &iov[j],
                                          .msg_iovlen = 1};
        }
        int n = recvmmsg(fd, in, kBatch, MSG_DONTWAIT, NULL);
        if (n <= 0) break;
        int queued = 0;
        for (int j = 0; j < n; j++) {
          if (tag == kListenerTag) {
            if (!forward_from_listener(bufs[j], in[j].msg_len, &from[j], send_now)) return;
            continue;
          }
          // The echo returns the bytes unchanged, so the first one still names the client.
          int i = (unsigned char)bufs[j][0] % kClients;
          oiov[queued] = (struct iovec){bufs[j], in[j].msg_len};
          out[queued].msg_hdr = (struct msghdr){.msg_name = &client_addr[i], .msg_namelen = sizeof client_addr[i],
                                                .msg_iov = &oiov[queued], .msg_iovlen = 1};
          queued++;
          relayed++;
        }
        // Answers go out as one batch through the listener, the address the clients sent to. This
        // must happen before the next recvmmsg, since the queued entries point into bufs rather
        // than at copies.
        if (queued) sendmmsg(listener, out, (unsigned)queued, MSG_DONTWAIT);
        // A short batch means the queue was drained; a datagram arriving later raises a new edge.
        // This saves the extra call that would only return EAGAIN.
        if (n < kBatch) break;
      }
    }
  }
}

// ---- io_uring: multishot receives into provided buffers, sends as submissions

static int ring;
static struct io_uring_sqe* sqes;
static unsigned *sq_tail, *sq_mask, *sq_array, *cq_head, *cq_tail, *cq_mask;
static struct io_uring_cqe* cqes;
// Entries queued since the last io_uring_enter, which is told this number to submit.
static unsigned pending;
static struct io_uring_buf_ring* buf_ring;
static char* buf_memory;
static unsigned buf_tail;
// Only the name length is set: it makes the kernel reserve 16 bytes for the sender's IPv4 address
// in every provided buffer. With no control length, the payload follows directly.
static struct msghdr recv_template = {.msg_namelen = sizeof(struct sockaddr_in)};
static struct {
  char data[kBufSize];
  struct sockaddr_in to;
} slots[kSlots];
static int free_slots[kSlots], free_count;

// Returns a zeroed entry for the caller to fill after the tail has already moved. That order works
// because this ring has no kernel polling thread: entries are read only inside io_uring_enter.
static struct io_uring_sqe* next_sqe(void) {
  unsigned tail = *sq_tail, at = tail & *sq_mask;
  sq_array[at] = at;
  memset(&sqes[at], 0, sizeof sqes[at]);
  atomic_store_explicit((_Atomic unsigned*)sq_tail, tail + 1, memory_order_release);
  pending++;
  return &sqes[at];
}

// Hands buffer id to the kernel. The index wraps by mask, so kBufs must stay a power of two: a
// buf_tail of 256 lands on entry 0 again. Fields are set one by one because the ring's tail shares
// storage with the reserved field of entry 0, which a whole-struct assignment would overwrite.
static void provide(unsigned id) {
  struct io_uring_buf* b = &buf_ring->bufs[buf_tail & (kBufs - 1)];
  b->addr = (uint64_t)(uintptr_t)(buf_memory + (size_t)id * kBufSize);
  b->len = kBufSize;
  b->bid = (uint16_t)id;
  buf_tail++;
  atomic_store_explicit((_Atomic uint16_t*)&buf_ring->tail, (uint16_t)buf_tail, memory_order_release);
}

// One submission yields a completion per datagram until the kernel ends it. No buffer is named
// here; the kernel takes one from group 0 for each datagram.
static void arm_receive(int fd, uint64_t tag) {
  struct io_uring_sqe* s = next_sqe();
  s->opcode = IORING_OP_RECVMSG;
  s->fd = fd;
  s->addr = (uint64_t)(uintptr_t)&recv_template;
  s->ioprio = IORING_RECV_MULTISHOT;
  s->flags = IOSQE_BUFFER_SELECT;
  s->buf_group = 0;
  s->user_data = tag;
}

static void send_queued(int fd, const char* data, size_t n, const struct sockaddr_in* to) {
  if (!free_count) return;  // every slot in flight: dropped, as a full socket buffer would
  int k = free_slots[--free_count];
  // The copy is needed because relay_uring gives the receive buffer back right after this returns,
  // while the send is still only queued. The slot keeps both payload and destination alive until
  // its completion.
  memcpy(slots[k].data, data, n);
  slots[k].to = *to;
  struct io_uring_sqe* s = next_sqe();
  s->opcode = IORING_OP_SEND;
  s->fd = fd;
  s->addr = (uint64_t)(uintptr_t)slots[k].data;
  s->len = (uint32_t)n;
  s->msg_flags = MSG_DONTWAIT;
  s->addr2 = (uint64_t)(uintptr_t)&slots[k].to;
  s->addr_len = sizeof slots[k].to;
  // The completion finds its slot by subtraction: slot 5 is tagged 1000005. Tags below kSendTag
  // are receives, 0 to 15 for relay sockets and 100 for the listener.
  s->user_data = kSendTag + (uint64_t)k;
}

// Runs in the relay child, since a single-issuer ring accepts submissions from one task only.
// Returns 0 or a negative errno, which the round reports as the mode being unavailable.
static int ring_setup(void) {
  struct io_uring_params p = {.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN};
  ring = (int)syscall(__NR_io_uring_setup, 1024, &p);
  if (ring < 0) return -errno;
  size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  // One mapping covers both the submission and completion rings, so it takes the larger of the two
  // sizes.
  char* rings = mmap(NULL, sq_size > cq_size ? sq_size : cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     ring, IORING_OFF_SQ_RING);
  sqes = mmap(NULL, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
              ring, IORING_OFF_SQES);
  if (rings == MAP_FAILED || sqes == MAP_FAILED) return -errno;
  sq_tail = (unsigned*)(rings + p.sq_off.tail);
  sq_mask = (unsigned*)(rings + p.sq_off.ring_mask);
  sq_array = (unsigned*)(rings + p.sq_off.array);
  cq_head = (unsigned*)(rings + p.cq_off.head);
  cq_tail = (unsigned*)(rings + p.cq_off.tail);
  cq_mask = (unsigned*)(rings + p.cq_off.ring_mask);
  cqes = (struct io_uring_cqe*)(rings + p.cq_off.cqes);
  // An anonymous mapping gives the page alignment that registration demands, and zeroed memory, so
  // the shared tail starts equal to buf_tail.
  buf_ring = mmap(NULL, kBufs * sizeof(struct io_uring_buf), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  buf_memory = malloc((size_t)kBufs * kBufSize);
  struct io_uring_buf_reg reg = {.ring_addr = (uint64_t)(uintptr_t)buf_ring, .ring_entries = kBufs, .bgid = 0};
  if (buf_ring == MAP_FAILED || !buf_memory || syscall(__NR_io_uring_register, ring, IORING_REGISTER_PBUF_RING, &reg, 1))
    return -errno;
  for (unsigned i = 0; i < kBufs; i++) provide(i);
  for (int i = 0; i < kSlots; i++) free_slots[free_count++] = i;
  return 0;
}

static void relay_uring(void) {
  arm_receive(listener, kListenerTag);
  for (int i = 0; i < kClients; i++) arm_receive(relays[i], (uint64_t)i);
  for (;;) {
    // Submits everything queued in the previous pass and waits for at least one completion. With
    // deferred task work, completions are processed in this call, so GETEVENTS is required even
    // when some are already due.
    if (syscall(__NR_io_uring_enter, ring, pending, 1, IORING_ENTER_GETEVENTS, NULL, 0) < 0 && errno != EINTR) {
      perror("io_uring_enter");
      return;
    }
    pending = 0;
    // The acquire load makes the completion entries written before this tail visible to the reads
    // below.
    unsigned head = *cq_head, tail = atomic_load_explicit((_Atomic unsigned*)cq_tail, memory_order_acquire);
    for (; head != tail; head++) {
      struct io_uring_cqe* c = &cqes[head & *cq_mask];
      uint64_t tag = c->user_data;
      if (tag >= kSendTag) {
        free_slots[free_count++] = (int)(tag - kSendTag);
        continue;
      }
      int fd = tag == kListenerTag ? listener : relays[tag];
      // Without the MORE flag the multishot receive has ended, and the socket would stay silent
      // unless armed again.
      if (!(c->flags & IORING_CQE_F_MORE)) arm_receive(fd, tag);
      if (c->res < 0) continue;  // out of buffers: re-armed above
      unsigned id = c->flags >> IORING_CQE_BUFFER_SHIFT;
      // The buffer holds a 16-byte header, the 16-byte sender address, then the payload, which
      // leaves 2016 of the 2048 bytes for data.
      struct io_uring_recvmsg_out* o = (struct io_uring_recvmsg_out*)(buf_memory + (size_t)id * kBufSize);
      const struct sockaddr_in* from = (const struct sockaddr_in*)(o + 1);
      const char* payload = (const char*)(o + 1) + sizeof(struct sockaddr_in);
      if (tag == kListenerTag) {
        if (!forward_from_listener(payload, o->payloadlen, from, send_queued)) return;
      } else {
        send_queued(listener, payload, o->payloadlen, &client_addr[(unsigned char)payload[0] % kClients]);
        relayed++;
      }
      // Only after the payload has been copied into a slot; from here the kernel may overwrite the
      // buffer.
      provide(id);
    }
    // Published once for the whole batch, after the last entry has been read, because it lets the
    // kernel reuse those entries.
    atomic_store_explicit((_Atomic unsigned*)cq_head, head, memory_order_release);
  }
}

// ---- one round: the clients send `total` messages, one every `gap_us`

static void one_round(const char* mode, long total, long gap_us, int relay_cpu) {
  listener = udp_bound();
  for (int i = 0; i < kClients; i++) relays[i] = udp_bound();
  echo_sock = udp_bound();
  echo_addr = address_of(echo_sock);
  int clients[kClients];
  for (int i = 0; i < kClients; i++) clients[i] = udp_bound();
  struct sockaddr_in to = address_of(listener);
  int report[2];
  if (pipe(report) != 0) exit(1);

  pid_t echo = fork();
  if (echo == 0) {
    unpin_from(relay_cpu);
    run_echo();
  }
  pid_t relay = fork();
  if (relay == 0) {
    pin(relay_cpu);
    int err = strcmp(mode, "io_uring") == 0 ? ring_setup() : 0;
    // Taken after ring_setup, so creating the ring and its buffers is not charged to the messages.
    double before = cpu_seconds();
    if (err == 0) strcmp(mode, "io_uring") == 0 ? relay_uring() : relay_epoll();
    double cpu = cpu_seconds() - before;
    char line[160];
    int n = err ? snprintf(line, sizeof line, "%-9s unavailable: %s\n", mode, strerror(-err))
                : snprintf(line, sizeof line, "%-9s %8ld %9.2f %11.1f", mode, relayed, cpu, relayed ? cpu / relayed * 1e6 : 0);
    if (write(report[1], line, (size_t)n) < 0) exit(1);
    exit(0);
  }
  // The clients' reader counts the answers in memory shared with this process.
  _Atomic long* received = mmap(NULL, sizeof *received, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (received == MAP_FAILED) exit(1);
  *received = 0;
  pid_t reader = fork();
  if (reader == 0) {
    unpin_from(relay_cpu);
    int ep = epoll_create1(0);
    for (int i = 0; i < kClients; i++) {
      struct epoll_event ev = {.events = EPOLLIN, .data.fd = clients[i]};
      epoll_ctl(ep, EPOLL_CTL_ADD, clients[i], &ev);
    }
    char buf[kBufSize];
    for (;;) {
      struct epoll_event events[kClients];
      int k = epoll_wait(ep, events, kClients, -1);
      for (int e = 0; e < k; e++)
        while (recv(events[e].data.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) (*received)++;
    }
  }
  unpin_from(relay_cpu);
  char msg[160];
  memset(msg, 'x', sizeof msg);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long k = 0; k < total; k++) {
    int i = (int)(k % kClients);
    msg[0] = (char)i;
    sendto(clients[i], msg, sizeof msg, 0, (struct sockaddr*)&to, sizeof to);
    // Deadlines are absolute, so a late wake-up does not push back later sends. A gap of 80 us
    // adds 80000 ns each time, and 50000 messages span 4 s.
    next.tv_nsec += gap_us * 1000;
    // clock_nanosleep rejects nanoseconds of a full second or more; a loop, since a long gap can
    // hold several seconds.
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  // Gives answers still in flight 200 ms to reach the reader before it is killed and its count
  // becomes final.
  struct timespec settle = {0, 200000000};
  nanosleep(&settle, NULL);
  kill(reader, SIGKILL);
  waitpid(reader, NULL, 0);
  // Sent after the settling time, because the relay returns at once on seeing it and forwards
  // nothing more.
  msg[0] = (char)kStop;
  sendto(clients[0], msg, sizeof msg, 0, (struct sockaddr*)&to, sizeof to);
  char line[160] = {0};
  // Blocks until the relay has written its line; the pipe holds it, so the relay can be reaped
  // afterwards.
  ssize_t n = read(report[0], line, sizeof line - 1);
  waitpid(relay, NULL, 0);
  kill(echo, SIGKILL);
  waitpid(echo, NULL, 0);
  double load[1] = {0};
  // The one-minute load average is printed beside the result so that a round disturbed by other
  // work can be recognised.
  getloadavg(load, 1);
  if (n > 0 && strstr(line, "unavailable")) fputs(line, stdout);
  else printf("%s %9ld %6.1f\n", line, *received, load[0]);
  fflush(stdout);
  munmap((void*)received, sizeof *received);
  close(report[0]);
  close(report[1]);
  close(listener);
  close(echo_sock);
  for (int i = 0; i < kClients; i++) close(relays[i]), close(clients[i]);
}

int main(int argc, char** argv) {
  long total = argc > 1 ? atol(argv[1]) : 50000;
  long gap_us = argc > 2 ? atol(argv[2]) : 80;
  int rounds = argc > 3 ? atoi(argv[3]) : 3;
  int relay_cpu = argc > 4 ? atoi(argv[4]) : 2;
  printf("%-9s %8s %9s %11s %9s %6s\n", "wait", "relayed", "cpu s", "cpu us/msg", "received", "load");
  fflush(stdout);  // before the forks, or each child prints it again
  // The modes alternate within each round, so a slow change in machine load affects both.
  for (int r = 0; r < rounds; r++) {
    one_round("epoll", total, gap_us, relay_cpu);
    one_round("io_uring", total, gap_us, relay_cpu);
  }
  return 0;
}
