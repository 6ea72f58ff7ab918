// SPDX-License-Identifier: MIT
// Writes diagnostic lines to descriptor 2 without stdio: the application's
// stderr stream keeps its lock, orientation and error flag to itself, and a
// line can be written from a signal handler or a thread about to be cancelled.
//
// The wrappers' own lines are pieces (the tag, fixed text, the paths
// themselves, a number formatted into a few bytes) sent with one writev: no
// copy of a path, little stack, and a line of any length in one system call,
// so lines from several threads do not interleave.
//
// The exported debug takes any printf format: the message is gathered in a
// buffer on the stack and sent in one piece when it fits. A longer one is
// sent in parts: each conversion is formatted on its own, and a %s is copied
// straight from its string however long it is.
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <wchar.h>

#include "shm_marigold.h"

namespace shm {
namespace {

constexpr char tag[] = "SHM_MARIGOLD_WRAP: ";

struct Line {
  static constexpr size_t capacity = 1024;
  char text[capacity];
  size_t used = 0;
  size_t message = 0; // bytes of the message so far, for %n
  int saved_errno;
};

// Sends every piece, retrying after a signal and after a short write; errno
// is left as it was found.
void write_all(iovec *pieces, int count) {
  const int saved_errno = errno;
  while (count > 0) {
    const ssize_t written = writev(2, pieces, count);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break; // stderr is gone or full: the line is lost
    // Skip what went out, then write the rest.
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  errno = saved_errno;
}

void write_all(const char *bytes, size_t length) {
  iovec piece{const_cast<char *>(bytes), length};
  write_all(&piece, 1);
}

// The digits of `value` in lowercase hexadecimal, as %x and %p write them,
// at the end of `digits`; returns where they start.
char *hex_digits(uintptr_t value, char *end) {
  *--end = 0;
  do {
    *--end = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  return end;
}

void flush(Line &line) {
  write_all(line.text, line.used);
  line.used = 0;
}

void append(Line &line, const char *bytes, size_t length) {
  line.message += length;
  while (length > 0) {
    if (line.used == Line::capacity)
      flush(line);
    const size_t room = Line::capacity - line.used;
    const size_t piece = length < room ? length : room;
    memcpy(line.text + line.used, bytes, piece);
    line.used += piece;
    bytes += piece;
    length -= piece;
  }
}

// One conversion, formatted by libc into the room left in the line, or into
// the whole buffer once the start of the line has been written out. A single
// conversion longer than the buffer (a huge field width) is cut to fit.
template <typename... Value> void append_formatted(Line &line, const char *directive, Value... value) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = line.saved_errno; // for %m
    const size_t room = Line::capacity - line.used;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int length = snprintf(line.text + line.used, room, directive, value...);
#pragma GCC diagnostic pop
    if (length < 0)
      return;
    if (static_cast<size_t>(length) < room || line.used == 0) {
      const size_t kept = static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room - 1;
      line.used += kept;
      line.message += kept;
      return;
    }
    flush(line);
  }
}

// A %s without a field width: copied as it is, so a long path costs no more
// than its length and is never cut.
void append_string(Line &line, const char *string, int precision) {
  if (string == nullptr)
    string = precision < 0 || precision >= 6 ? "(null)" : "";
  append(line, string, precision < 0 ? strlen(string) : strnlen(string, static_cast<size_t>(precision)));
}

// The pieces of one conversion directive (%-5.3s, %lld, ...).
struct Directive {
  char text[64]; // the directive with any '*' replaced by its value
  size_t length = 0;
  bool has_width = false;
  int precision = -1;
  char size[3] = ""; // length modifier: "", "hh", "h", "l", "ll", "L", "j", "z", "t", ...
  char conversion = 0;
  bool ok = true;
};

void directive_push(Directive &directive, char c) {
  if (directive.length + 1 < sizeof directive.text)
    directive.text[directive.length++] = c;
  else
    directive.ok = false;
  directive.text[directive.length] = 0;
}

void directive_push_number(Directive &directive, int value) {
  char digits[16];
  const int length = snprintf(digits, sizeof digits, "%d", value);
  for (int i = 0; i < length; ++i)
    directive_push(directive, digits[i]);
}

// Reads the directive that starts at `format` (just after the '%').
const char *parse_directive(const char *format, Directive &directive, va_list &args) {
  directive_push(directive, '%');
  while (*format != 0 && strchr("-+ #0'I", *format) != nullptr)
    directive_push(directive, *format++);
  if (*format == '*') {
    directive.has_width = true;
    directive_push_number(directive, va_arg(args, int));
    ++format;
  } else {
    for (; *format >= '0' && *format <= '9'; ++format) {
      directive.has_width = true;
      directive_push(directive, *format);
    }
  }
  if (*format == '.') {
    directive_push(directive, *format++);
    if (*format == '*') {
      directive.precision = va_arg(args, int);
      if (directive.precision >= 0) {
        directive_push_number(directive, directive.precision);
      } else { // as if there were none
        directive.text[--directive.length] = 0;
        directive.precision = -1;
      }
      ++format;
    } else {
      directive.precision = 0;
      for (; *format >= '0' && *format <= '9'; ++format) {
        directive.precision = directive.precision * 10 + (*format - '0');
        directive_push(directive, *format);
      }
    }
  }
  size_t size_len = 0;
  while (*format != 0 && strchr("hlLqjzZt", *format) != nullptr) {
    if (size_len + 1 < sizeof directive.size)
      directive.size[size_len++] = *format;
    directive_push(directive, *format++);
  }
  directive.size[size_len] = 0;
  directive.conversion = *format;
  if (*format != 0)
    directive_push(directive, *format++);
  return format;
}

bool size_is(const Directive &directive, const char *size) { return strcmp(directive.size, size) == 0; }

// The argument types that a length modifier stands for: of an integer
// conversion (as passed, so after promotion) and of the count that %n stores.
template <typename SignedType, typename UnsignedType, typename CountType> struct Types {
  using Signed = SignedType;
  using Unsigned = UnsignedType;
  using Count = CountType;
};

template <typename Use> void with_types(const Directive &directive, Use use) {
  if (size_is(directive, "hh"))
    use(Types<int, unsigned, signed char>{});
  else if (size_is(directive, "h"))
    use(Types<int, unsigned, short>{});
  else if (size_is(directive, "l"))
    use(Types<long, unsigned long, long>{});
  else if (size_is(directive, "ll") || size_is(directive, "q") || size_is(directive, "L"))
    use(Types<long long, unsigned long long, long long>{});
  else if (size_is(directive, "j"))
    use(Types<intmax_t, uintmax_t, intmax_t>{});
  else if (size_is(directive, "z") || size_is(directive, "Z"))
    use(Types<ssize_t, size_t, ssize_t>{});
  else if (size_is(directive, "t"))
    use(Types<ptrdiff_t, size_t, ptrdiff_t>{});
  else
    use(Types<int, unsigned, int>{});
}

void append_conversion(Line &line, const Directive &directive, va_list &args) {
  const char c = directive.conversion;
  if (strchr("diouxX", c) != nullptr) {
    with_types(directive, [&](auto types) {
      using T = decltype(types);
      if (c == 'd' || c == 'i')
        append_formatted(line, directive.text, va_arg(args, typename T::Signed));
      else
        append_formatted(line, directive.text, va_arg(args, typename T::Unsigned));
    });
  } else if (strchr("eEfFgGaA", c) != nullptr) {
    if (size_is(directive, "L"))
      append_formatted(line, directive.text, va_arg(args, long double));
    else
      append_formatted(line, directive.text, va_arg(args, double));
  } else if (c == 's' && directive.size[0] == 0) {
    const char *string = va_arg(args, const char *);
    if (!directive.has_width) // flags mean nothing to a %s without a width
      append_string(line, string, directive.precision);
    else
      append_formatted(line, directive.text, string);
  } else if (c == 'S' || (c == 's' && size_is(directive, "l"))) {
    append_formatted(line, directive.text, va_arg(args, const wchar_t *));
  } else if (c == 'C' || (c == 'c' && size_is(directive, "l"))) {
    append_formatted(line, directive.text, va_arg(args, wint_t));
  } else if (c == 'c') {
    append_formatted(line, directive.text, va_arg(args, int));
  } else if (c == 'p') {
    append_formatted(line, directive.text, va_arg(args, void *));
  } else if (c == 'n') {
    with_types(directive, [&](auto types) {
      using Count = typename decltype(types)::Count;
      *va_arg(args, Count *) = static_cast<Count>(line.message);
    });
  } else {
    append_formatted(line, directive.text); // %m, and what libc makes of anything else
  }
}

void append_message(Line &line, const char *format, va_list &args) {
  while (*format != 0) {
    const char *percent = strchr(format, '%');
    if (percent == nullptr) {
      append(line, format, strlen(format));
      return;
    }
    append(line, format, static_cast<size_t>(percent - format));
    if (percent[1] == '%') {
      append(line, "%", 1);
      format = percent + 2;
      continue;
    }
    Directive directive;
    format = parse_directive(percent + 1, directive, args);
    if (!directive.ok)
      return;
    append_conversion(line, directive, args);
  }
}

} // namespace

void write_pieces(const char *const *pieces, size_t count) {
  iovec vector[12];
  size_t used = 0;
  vector[used++] = {const_cast<char *>(tag), sizeof tag - 1};
  for (size_t i = 0; i < count && used + 1 < sizeof vector / sizeof vector[0]; ++i)
    vector[used++] = {const_cast<char *>(pieces[i]), strlen(pieces[i])};
  vector[used++] = {const_cast<char *>("\n"), 1};
  write_all(vector, static_cast<int>(used));
}

void line_pre_call(const char *entry, const char *redirected, const char *given) {
  const char *pieces[] = {"[", entry, " pre-call] redirected_path=", redirected, " (from path=", given, ")"};
  write_pieces(pieces, sizeof pieces / sizeof pieces[0]);
}

void line_post_call(const char *entry, const char *redirected, unsigned result) {
  char digits[24];
  const char *pieces[] = {
      "[", entry, " post-call] redirected_path=", redirected, " ret=0x", hex_digits(result, digits + sizeof digits)};
  write_pieces(pieces, sizeof pieces / sizeof pieces[0]);
}

void line_post_call(const char *entry, const char *redirected, const void *result) {
  char digits[24];
  const char *shown = "(nil)";
  if (result != nullptr) {
    char *start = hex_digits(reinterpret_cast<uintptr_t>(result), digits + sizeof digits);
    *--start = 'x';
    *--start = '0';
    shown = start;
  }
  const char *pieces[] = {"[", entry, " post-call] redirected_path=", redirected, " ret=", shown};
  write_pieces(pieces, sizeof pieces / sizeof pieces[0]);
}

void write_line(const char *format, va_list args) {
  Line line;
  line.saved_errno = errno;
  append(line, tag, sizeof tag - 1);
  line.message = 0;
  va_list copy;
  va_copy(copy, args);
  if (strchr(format, '$') != nullptr) {
    // Numbered arguments cannot be taken one conversion at a time: such a
    // line is formatted whole, and cut to the buffer.
    errno = line.saved_errno;
    const int length = vsnprintf(line.text + line.used, Line::capacity - line.used, format, copy);
    if (length > 0)
      line.used += static_cast<size_t>(length) < Line::capacity - line.used ? static_cast<size_t>(length)
                                                                            : Line::capacity - line.used - 1;
  } else {
    append_message(line, format, copy);
  }
  va_end(copy);
  append(line, "\n", 1);
  flush(line);
  errno = line.saved_errno;
}

} // namespace shm
