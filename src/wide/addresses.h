// SPDX-License-Identifier: MIT
// The helpers that make each socket route one row. A unix-socket address
// whose path is /dev/shm/shm-… goes to the kernel moved, on a copy (the
// caller's address is never written); an address the kernel hands back that
// holds a moved path of this instance is shown as the generic one, its
// length adjusted. Abstract and unnamed addresses and every other family cost
// a comparison or two.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "rows.h"

namespace wide {

constexpr socklen_t path_offset = offsetof(sockaddr_un, sun_path);
// Room for any unix-socket address the kernel hands back: a path may fill
// sun_path and still have its terminating zero after it.
constexpr socklen_t whole_address = sizeof(sockaddr_un) + 1;
union AddressBuffer {
  sockaddr_un un;
  char bytes[whole_address];
};

// Whether the `len` bytes at `addr` are a unix-socket address whose path
// starts with /dev/shm/shm- (however spelt) or is relative (not abstract): the only
// addresses that may move. The path's length comes from `len`; it need not
// end in a zero.
[[gnu::always_inline]] inline bool may_move(const void *addr, socklen_t len) {
  if (addr == nullptr || len <= path_offset + sizeof "shm-" - 1)
    return false;
  const auto *un = static_cast<const sockaddr_un *>(addr);
  if (un->sun_family != AF_UNIX)
    return false;
  if (un->sun_path[0] != '/')
    return un->sun_path[0] != 0;
  return len > path_offset + sizeof "/dev/shm/shm-" - 1 &&
         (shm::after_prefix(un->sun_path, "/dev/shm/shm-") != nullptr || may_spell_dev_shm(un->sun_path));
}

// Whether the `len` bytes at `addr`, written by the kernel, are a unix-socket
// address whose path starts like a moved one (/dev/shm however spelt).
[[gnu::always_inline]] inline bool may_show(const void *addr, socklen_t len) {
  if (len <= path_offset + sizeof "/dev/shm/snap." - 1)
    return false;
  const auto *un = static_cast<const sockaddr_un *>(addr);
  return un->sun_family == AF_UNIX && (shm::after_prefix(un->sun_path, "/dev/shm/snap.") != nullptr ||
                                       (un->sun_path[0] == '/' && may_spell_dev_shm(un->sun_path)));
}

// The path of the address `addr` of `len` bytes, copied into `given` (room
// for sun_path and a zero) and terminated: its length, or more than sun_path
// holds when it is longer than any path the kernel takes.
SHM_HIDDEN size_t address_path(const void *addr, socklen_t len, char *given);

// The address of the moved path `path` into `moved` and its length into
// `moved_len`, a zero counted where the caller's address counted one
// (`counted_zero`) and there is room: false, with ENAMETOOLONG, when the
// moved path does not fit sun_path.
SHM_HIDDEN bool moved_address(const char *path, bool counted_zero, AddressBuffer &moved, socklen_t &moved_len);

// Shows back, in place, the address of `*len` bytes at `addr` that the
// kernel wrote into room for at least as many; `*len` adjusted.
SHM_HIDDEN void show_address(void *addr, socklen_t *len);

// Hands the address that the kernel wrote into `taken` (of `taken_len`
// bytes) to the caller as the kernel would have: shown back, cut at the
// caller's room `given`, its whole length in `*len`.
SHM_HIDDEN void deliver_address(AddressBuffer &taken, socklen_t taken_len, void *addr, socklen_t given, socklen_t *len);

// An address that may move: its path is decided as any other path of the
// library is (wrap.h: absolute under /dev/shm/shm-, or relative to the
// working directory by the rule of moved_in.h), on a terminated copy; the
// moved path goes to the kernel in a copy of the address. A moved path that
// no longer fits sun_path fails with ENAMETOOLONG, the call not made.
template <typename Fn, typename Call>
[[gnu::noinline]] auto address_moved(const shm::Next<Fn> &next, Fn function, const void *addr, socklen_t len,
                                     Call call) {
  using Result = decltype(call(function, addr, len));
  char given[sizeof(sockaddr_un::sun_path) + 1];
  const size_t given_len = address_path(addr, len, given);
  if (given_len > sizeof(sockaddr_un::sun_path))
    return call(function, addr, len); // longer than any path the kernel takes: its own error
  return shm::pass(next, function, static_cast<const char *>(given), [&](Fn once, const char *path) {
    if (path == given)
      return call(once, addr, len);
    AddressBuffer moved;
    socklen_t moved_len = 0;
    if (!moved_address(path, given_len < len - path_offset, moved, moved_len))
      return Result{-1};
    return call(once, static_cast<const void *>(&moved), moved_len);
  });
}

// `call(function, address, length)` with the address moved when it may.
template <typename Fn, typename Call> auto address_in(shm::Next<Fn> &next, const void *addr, socklen_t len, Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return shm::unresolved<decltype(call(function, addr, len))>();
  if (!may_move(addr, len))
    return call(function, addr, len);
  return address_moved(next, function, addr, len, call);
}

// `call(function, message)` with the message's address moved when it may, on
// a copy of the message.
template <typename Fn, typename Call> auto message_in(shm::Next<Fn> &next, const msghdr *msg, Call call) {
  const void *name = msg != nullptr ? msg->msg_name : nullptr;
  return address_in(next, name, msg != nullptr ? msg->msg_namelen : 0,
                    [&](Fn function, const void *addr, socklen_t len) {
                      if (addr == name)
                        return call(function, msg);
                      msghdr copy = *msg;
                      copy.msg_name = const_cast<void *>(addr);
                      copy.msg_namelen = len;
                      return call(function, static_cast<const msghdr *>(&copy));
                    });
}

// sendmmsg: the messages up to one whose address moves go as they are, that
// one alone on a copy, and so on; the count sent so far is the result once a
// call sends less than it was given, with errno as the caller left it, as
// the kernel leaves it when it returns a count.
template <typename Fn, typename Call>
[[gnu::noinline]] int messages_moved(shm::Next<Fn> &next, Fn function, mmsghdr *vec, unsigned vlen, Call call) {
  const int saved_errno = errno;
  int sent = 0;
  for (unsigned start = 0; start < vlen;) {
    unsigned end = start;
    while (end < vlen && !may_move(vec[end].msg_hdr.msg_name, vec[end].msg_hdr.msg_namelen))
      ++end;
    int result = 0;
    unsigned wanted = end - start;
    if (wanted > 0) {
      result = call(function, vec + start, wanted);
    } else {
      wanted = 1;
      const msghdr &msg = vec[start].msg_hdr;
      result =
          address_moved(next, function, msg.msg_name, msg.msg_namelen, [&](Fn once, const void *addr, socklen_t len) {
            mmsghdr one = vec[start];
            one.msg_hdr.msg_name = const_cast<void *>(addr);
            one.msg_hdr.msg_namelen = len;
            const int got = call(once, &one, 1u);
            if (got == 1)
              vec[start].msg_len = one.msg_len;
            return got;
          });
    }
    if (result < 0 && sent == 0)
      return result;
    if (result < 0) {
      errno = saved_errno;
      return sent;
    }
    sent += result;
    if (static_cast<unsigned>(result) < wanted)
      break;
    start += wanted;
  }
  return sent;
}

template <typename Fn, typename Call> int messages_in(shm::Next<Fn> &next, mmsghdr *vec, unsigned vlen, Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return -1;
  unsigned i = 0;
  while (vec != nullptr && i < vlen && !may_move(vec[i].msg_hdr.msg_name, vec[i].msg_hdr.msg_namelen))
    ++i;
  if (vec == nullptr || i == vlen)
    return call(function, vec, vlen);
  return messages_moved(next, function, vec, vlen, call);
}

// Copies `count` bytes, fewer than an AddressBuffer holds, a word at a time:
// an address of another family is a few words. (The empty asm keeps each
// loop a loop, where a compiler would call memcpy for it.)
[[gnu::always_inline]] inline void copy_address(void *to, const void *from, socklen_t count) {
  auto *out = static_cast<char *>(to);
  const auto *in = static_cast<const char *>(from);
  for (; count >= 8; count -= 8, out += 8, in += 8) {
    unsigned long long word;
    __builtin_memcpy(&word, in, 8);
    __builtin_memcpy(out, &word, 8);
    asm("" : "+r"(out));
  }
  for (; count > 0; --count) {
    *out++ = *in++;
    asm("" : "+r"(out));
  }
}

// A call that cannot be repeated, writing an address into room smaller than
// any unix-socket address, takes it into a private buffer: once the kernel
// had cut a moved path short, its generic form could not be told.
template <typename Fn, typename Call>
[[gnu::always_inline]] inline auto address_private(Fn function, void *addr, socklen_t *len, socklen_t given,
                                                   Call call) {
  AddressBuffer taken;
  socklen_t taken_len = whole_address;
  const auto result = call(function, static_cast<void *>(&taken), &taken_len);
  if (result < 0)
    return result;
  if (taken_len > path_offset && taken.un.sun_family == AF_UNIX) { // (an unnamed sender's family is not written)
    deliver_address(taken, taken_len, addr, given, len);
  } else {
    copy_address(addr, &taken, given < taken_len ? given : taken_len);
    *len = taken_len;
  }
  return result;
}

// A call that hands an address back, into the caller's room when no cut can
// hide a moved path, else by way of a private buffer.
template <typename Fn, typename Call>
auto address_received(shm::Next<Fn> &next, void *addr, socklen_t *len, Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return shm::unresolved<decltype(call(function, addr, len))>();
  if (addr == nullptr || len == nullptr)
    return call(function, addr, len);
  const socklen_t given = *len;
  if (given < whole_address)
    return address_private(function, addr, len, given, call);
  const auto result = call(function, addr, len);
  if (result >= 0 && may_show(addr, *len))
    show_address(addr, len);
  return result;
}

// The caller's address, cut short by the kernel, read again whole by
// `repeat(result, buffer, length)` and handed over shown back.
template <typename Result, typename Repeat>
[[gnu::noinline]] void address_again(Result result, void *addr, socklen_t *len, socklen_t given, Repeat repeat) {
  const int saved_errno = errno;
  AddressBuffer taken;
  socklen_t taken_len = whole_address;
  if (repeat(result, static_cast<void *>(&taken), &taken_len) == 0 && taken_len <= whole_address)
    deliver_address(taken, taken_len, addr, given, len);
  errno = saved_errno;
}

// A call whose address can be read again (getsockname; accept's by
// getpeername on the new socket) goes into the caller's room; a unix-socket
// address that the kernel cut short there is read again whole.
template <typename Fn, typename Call, typename Repeat>
auto address_out(shm::Next<Fn> &next, void *addr, socklen_t *len, Call call, Repeat repeat) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return shm::unresolved<decltype(call(function, addr, len))>();
  if (addr == nullptr || len == nullptr)
    return call(function, addr, len);
  const socklen_t given = *len;
  const auto result = call(function, addr, len);
  if (result < 0 || *len <= path_offset + sizeof "/dev/shm/snap." - 1 ||
      (given >= sizeof(sa_family_t) && static_cast<const sockaddr *>(addr)->sa_family != AF_UNIX))
    return result;
  if (*len <= given)
    show_address(addr, len);
  else
    address_again(result, addr, len, given, repeat);
  return result;
}

// The same for a message's address, on a copy of the message when its room
// is small; what the kernel writes into the message is copied back.
template <typename Fn, typename Call> [[gnu::noinline]] auto message_private(Fn function, msghdr *msg, Call call) {
  AddressBuffer taken;
  msghdr copy = *msg;
  copy.msg_name = &taken;
  copy.msg_namelen = whole_address;
  const auto result = call(function, &copy);
  if (result >= 0) {
    deliver_address(taken, copy.msg_namelen, msg->msg_name, msg->msg_namelen, &msg->msg_namelen);
    msg->msg_controllen = copy.msg_controllen;
    msg->msg_flags = copy.msg_flags;
  }
  return result;
}

template <typename Fn, typename Call> auto message_out(shm::Next<Fn> &next, msghdr *msg, Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return shm::unresolved<decltype(call(function, msg))>();
  if (msg == nullptr || msg->msg_name == nullptr)
    return call(function, msg);
  if (msg->msg_namelen < whole_address)
    return message_private(function, msg, call);
  const auto result = call(function, msg);
  if (result >= 0 && may_show(msg->msg_name, msg->msg_namelen))
    show_address(msg->msg_name, &msg->msg_namelen);
  return result;
}

// recvmmsg: each message received has its address shown back in place where
// it fits the room the caller gave that message; one cut short by the
// kernel stays as it is. The rooms of the first `kept` messages are each
// kept for it; later messages are judged by the smallest of theirs.
template <typename Fn, typename Call> int messages_out(shm::Next<Fn> &next, mmsghdr *vec, unsigned vlen, Call call) {
  const Fn function = shm::resolve(next);
  if (function == nullptr)
    return -1;
  constexpr unsigned kept = 64;
  static_assert(whole_address <= 255, "a room is kept in a byte");
  unsigned char rooms[kept];
  socklen_t later = whole_address;
  for (unsigned i = 0; vec != nullptr && i < vlen; ++i) {
    const msghdr &msg = vec[i].msg_hdr;
    const socklen_t room = msg.msg_name != nullptr && msg.msg_namelen < whole_address ? msg.msg_namelen : whole_address;
    if (i < kept)
      rooms[i] = static_cast<unsigned char>(room);
    else if (room < later)
      later = room;
  }
  const int result = call(function, vec, vlen);
  for (int i = 0; i < result; ++i) {
    msghdr &msg = vec[i].msg_hdr;
    const socklen_t room = static_cast<unsigned>(i) < kept ? rooms[i] : later;
    if (msg.msg_name != nullptr && msg.msg_namelen <= room && may_show(msg.msg_name, msg.msg_namelen))
      show_address(msg.msg_name, &msg.msg_namelen);
  }
  return result;
}

} // namespace wide
