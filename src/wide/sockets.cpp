// SPDX-License-Identifier: MIT
// Routes that name a unix socket by its path: binding, connecting and
// sending to an address move it; the calls that hand an address back show
// a moved path as the generic one (see addresses.h).
#include <sys/socket.h>

#include "wide/addresses.h"

// libc's own name for connect, its fortified recvfrom, and the forms of
// 32-bit programs built with 64-bit time; current headers declare none.
extern "C" {
// Declared here with C linkage, which the definitions further down keep, so they carry libc's
// plain symbol names and not C++ ones.
int __connect(int, const struct sockaddr *, socklen_t);
ssize_t __recvfrom_chk(int, void *, size_t, size_t, int, struct sockaddr *, socklen_t *);
ssize_t __sendmsg64(int, const struct msghdr *, int);
int __sendmmsg64(int, struct mmsghdr *, unsigned, int);
ssize_t __recvmsg64(int, struct msghdr *, int);
// The timeout is untyped because the route only hands the pointer on and never reads the structure
// behind it.
int __recvmmsg64(int, struct mmsghdr *, unsigned, int, void *);
}

namespace {
using address_in_fn = int (*)(int, const sockaddr *, socklen_t);
using address_out_fn = int (*)(int, sockaddr *, socklen_t *);
using sendmsg_fn = ssize_t (*)(int, const msghdr *, int);
using sendmmsg_fn = int (*)(int, mmsghdr *, unsigned, int);
using recvmsg_fn = ssize_t (*)(int, msghdr *, int);

// One slot for each libc symbol: a route goes on to the function of its own name, so a call to
// __connect reaches libc's __connect and not connect. Routes of the same signature share a
// function type but not a slot.
SHM_CONSTINIT shm::Next<address_in_fn> next_bind SHM_NEXT("bind");
SHM_CONSTINIT shm::Next<address_in_fn> next_connect SHM_NEXT("connect");
SHM_CONSTINIT shm::Next<address_in_fn> next___connect SHM_NEXT("__connect");
SHM_CONSTINIT shm::Next<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>
    next_sendto SHM_NEXT("sendto");
SHM_CONSTINIT shm::Next<sendmsg_fn> next_sendmsg SHM_NEXT("sendmsg");
SHM_CONSTINIT shm::Next<sendmmsg_fn> next_sendmmsg SHM_NEXT("sendmmsg");
SHM_CONSTINIT shm::Next<address_out_fn> next_getsockname SHM_NEXT("getsockname");
SHM_CONSTINIT shm::Next<address_out_fn> next_getpeername SHM_NEXT("getpeername");
SHM_CONSTINIT shm::Next<address_out_fn> next_accept SHM_NEXT("accept");
SHM_CONSTINIT shm::Next<int (*)(int, sockaddr *, socklen_t *, int)> next_accept4 SHM_NEXT("accept4");
SHM_CONSTINIT shm::Next<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>
    next_recvfrom SHM_NEXT("recvfrom");
SHM_CONSTINIT shm::Next<ssize_t (*)(int, void *, size_t, size_t, int, sockaddr *, socklen_t *)>
    next_recvfrom_chk SHM_NEXT("__recvfrom_chk");
SHM_CONSTINIT shm::Next<recvmsg_fn> next_recvmsg SHM_NEXT("recvmsg");
SHM_CONSTINIT shm::Next<int (*)(int, mmsghdr *, unsigned, int, timespec *)> next_recvmmsg SHM_NEXT("recvmmsg");
#ifdef SHM_TIME64_ROUTES
SHM_CONSTINIT shm::Next<sendmsg_fn> next_sendmsg64 SHM_NEXT("__sendmsg64");
SHM_CONSTINIT shm::Next<sendmmsg_fn> next_sendmmsg64 SHM_NEXT("__sendmmsg64");
SHM_CONSTINIT shm::Next<recvmsg_fn> next_recvmsg64 SHM_NEXT("__recvmsg64");
SHM_CONSTINIT shm::Next<int (*)(int, mmsghdr *, unsigned, int, void *)> next_recvmmsg64 SHM_NEXT("__recvmmsg64");
#endif

// The address helpers work on untyped pointers, while libc's functions take sockaddr. The pair
// keeps constness: an address being sent stays const, and only one being filled in comes back
// writable.
const sockaddr *as_address(const void *addr) { return static_cast<const sockaddr *>(addr); }
sockaddr *as_address(void *addr) { return static_cast<sockaddr *>(addr); }

// The address of an accepted socket's peer, read again.
int peer_of(int accepted, void *into, socklen_t *room) {
  // This resolves libc's getpeername itself, as a program may call accept without ever having
  // called getpeername. When there is none, -1 reads like a failed call.
  const auto next = shm::resolve(next_getpeername);
  return next != nullptr ? next(accepted, as_address(into), room) : -1;
}
} // namespace

using wide::address_in, wide::address_out, wide::address_received, wide::message_in, wide::message_out,
    wide::messages_in, wide::messages_out;

// The lambda must pass moved_len with moved, never the caller's len, as a moved path is longer.
// For an instance named foo, /dev/shm/shm-x (14 bytes) becomes /dev/shm/snap.foo.shm-x (23 bytes),
// and the old length would cut the name short.
SHM_EXPORT int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  return address_in(next_bind, addr, len, [=](auto next, const void *moved, socklen_t moved_len) {
    return next(fd, as_address(moved), moved_len);
  });
}
SHM_EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  return address_in(next_connect, addr, len, [=](auto next, const void *moved, socklen_t moved_len) {
    return next(fd, as_address(moved), moved_len);
  });
}
SHM_EXPORT int __connect(int fd, const struct sockaddr *addr, socklen_t len) {
  return address_in(next___connect, addr, len, [=](auto next, const void *moved, socklen_t moved_len) {
    return next(fd, as_address(moved), moved_len);
  });
}
// Only the address and its length are swapped; the payload, its size and the flags go on as the
// caller gave them.
SHM_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr, socklen_t len) {
  return address_in(next_sendto, addr, len, [=](auto next, const void *moved, socklen_t moved_len) {
    return next(fd, buf, n, flags, as_address(moved), moved_len);
  });
}
// The address sits inside the header (msg_name, msg_namelen), so a whole header is handed to the
// lambda, which must send that one and not msg.
SHM_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  return message_in(next_sendmsg, msg, [=](auto next, const msghdr *moved) { return next(fd, moved, flags); });
}
SHM_EXPORT int sendmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags) {
  // The lambda works on the part and count it is given, not on vec and vlen, so it stays right for
  // a call that covers only some of the messages. Its result is the number of messages sent, not
  // bytes.
  return messages_in(next_sendmmsg, vec, vlen,
                     [=](auto next, mmsghdr *part, unsigned count) { return next(fd, part, count, flags); });
}

SHM_EXPORT int getsockname(int fd, struct sockaddr *addr, socklen_t *len) {
  // Asking a socket for its address changes nothing, so the second lambda can simply ask again
  // with another buffer. It ignores its first argument, the call's result, because the address
  // belongs to fd itself. The length is read and written: room on the way in, the address's full
  // size on the way out, even when the address was cut to fit.
  return address_out(
      next_getsockname, addr, len,
      [=](auto next, void *into, socklen_t *room) { return next(fd, as_address(into), room); },
      [=](int, void *into, socklen_t *room) { return shm::resolve(next_getsockname)(fd, as_address(into), room); });
}
SHM_EXPORT int getpeername(int fd, struct sockaddr *addr, socklen_t *len) {
  return address_out(
      next_getpeername, addr, len,
      [=](auto next, void *into, socklen_t *room) { return next(fd, as_address(into), room); },
      [=](int, void *into, socklen_t *room) { return shm::resolve(next_getpeername)(fd, as_address(into), room); });
}
// The peer's address that accept gives is the new socket's peer's.
SHM_EXPORT int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  // Accepting again would take another connection, so a second read of the address goes to the new
  // descriptor through peer_of.
  return address_out(
      next_accept, addr, len, [=](auto next, void *into, socklen_t *room) { return next(fd, as_address(into), room); },
      peer_of);
}
SHM_EXPORT int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  // The flags matter only to the accepting call; peer_of reads the address without them.
  return address_out(
      next_accept4, addr, len,
      [=](auto next, void *into, socklen_t *room) { return next(fd, as_address(into), room, flags); }, peer_of);
}
SHM_EXPORT ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *addr, socklen_t *len) {
  // Unlike address_out, this helper gets no second lambda: receiving normally takes the datagram
  // off the queue, so the sender's address cannot be asked for again and must come from the one
  // call.
  return address_received(next_recvfrom, addr, len, [=](auto next, void *into, socklen_t *room) {
    return next(fd, buf, n, flags, as_address(into), room);
  });
}
SHM_EXPORT ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buf_size, int flags, struct sockaddr *addr,
                                  socklen_t *len) {
  // buf_size is the size of buf known to the compiler. Handing it on unchanged keeps libc's own
  // check of n against it working.
  return address_received(next_recvfrom_chk, addr, len, [=](auto next, void *into, socklen_t *room) {
    return next(fd, buf, n, buf_size, flags, as_address(into), room);
  });
}
SHM_EXPORT ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  // The header is not const here: the kernel writes the sender's address, its length and the
  // message flags back into it.
  return message_out(next_recvmsg, msg, [=](auto next, msghdr *into) { return next(fd, into, flags); });
}
SHM_EXPORT int recvmmsg(int fd, struct mmsghdr *vec, unsigned vlen, int flags, struct timespec *timeout) {
  // As in sendmmsg, the lambda uses the vector and count it is given. The timeout goes straight to
  // libc.
  return messages_out(next_recvmmsg, vec, vlen,
                      [=](auto next, mmsghdr *into, unsigned count) { return next(fd, into, count, flags, timeout); });
}

#ifdef SHM_TIME64_ROUTES
SHM_EXPORT ssize_t __sendmsg64(int fd, const struct msghdr *msg, int flags) {
  // The same helper serves both forms, since only the slot differs: this route must end in libc's
  // __sendmsg64.
  return message_in(next_sendmsg64, msg, [=](auto next, const msghdr *moved) { return next(fd, moved, flags); });
}
SHM_EXPORT int __sendmmsg64(int fd, struct mmsghdr *vec, unsigned vlen, int flags) {
  return messages_in(next_sendmmsg64, vec, vlen,
                     [=](auto next, mmsghdr *part, unsigned count) { return next(fd, part, count, flags); });
}
SHM_EXPORT ssize_t __recvmsg64(int fd, struct msghdr *msg, int flags) {
  return message_out(next_recvmsg64, msg, [=](auto next, msghdr *into) { return next(fd, into, flags); });
}
SHM_EXPORT int __recvmmsg64(int fd, struct mmsghdr *vec, unsigned vlen, int flags, void *timeout) {
  // The lambda matches recvmmsg's except that timeout stays an untyped pointer, passed to libc's
  // function of the same 64-bit time form.
  return messages_out(next_recvmmsg64, vec, vlen,
                      [=](auto next, mmsghdr *into, unsigned count) { return next(fd, into, count, flags, timeout); });
}
#endif
