// SPDX-License-Identifier: MIT
#include "report.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include <nlohmann/json.hpp>

namespace check {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; both callers loop only while
  // bytes are left.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  // A lead of 0x80 to 0xbf is a continuation byte, 0xc0 and 0xc1 could start only overlong forms,
  // and 0xf5 and up would pass U+10FFFF: all give 0.
  const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
  // A sequence cut short by the end of the text is invalid. This has to come before the reads of
  // byte(1) and beyond.
  if (length == 0 || text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80)
      return 0;
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) > 0x9f) || (lead == 0xf0 && byte(1) < 0x90) ||
      (lead == 0xf4 && byte(1) > 0x8f))
    return 0;
  return length;
}

// Whether the valid UTF-8 `character` (of two bytes or more) is one that a
// terminal acts on, that ends the line, or that reorders what follows: a C1
// control (U+0080 to U+009F), the line and paragraph separators (U+2028,
// U+2029), which many terminals and viewers take for a new line, or a
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069).
bool control(std::string_view character) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]) & 0x3fu; };
  const unsigned lead = static_cast<unsigned char>(character[0]);
  // The bytes e2 80 a8 give 2 << 12 | 0 << 6 | 0x28, which is 0x2028. A four-byte character is
  // given 0x10000, which lies outside every range below, so it never counts as a control.
  const std::uint32_t point = character.size() == 2   ? (lead & 0x1fu) << 6 | byte(1)
                              : character.size() == 3 ? (lead & 0x0fu) << 12 | byte(1) << 6 | byte(2)
                                                      : 0x10000;
  return (point >= 0x80 && point <= 0x9f) || point == 0x2028 || point == 0x2029 || point == 0x61c || point == 0x200e ||
         point == 0x200f || (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// Text that JSON can carry: as it is when valid UTF-8, else escaped.
std::string json_text(std::string_view text) { return valid_utf8(text) ? std::string(text) : escaped(text); }

// Starts from an explicit array so that an empty list is written as [] and not as null.
nlohmann::json names(const std::vector<std::string> &list) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string &name : list)
    array.push_back(json_text(name));
  return array;
}

void add_routes(nlohmann::json &entry, const Routes &routes) {
  entry["moved"] = routes.moved;
  entry["missed"] = routes.missed;
  entry["elsewhere"] = routes.unmoved;
  entry["raw system calls"] = routes.raw_syscalls;
}

// Indexed by the enum's value, so the strings must stay in the order of Reason, and a new reason
// needs its string here or the read goes past the end. The empty first one is for Reason::none,
// for which add() writes no reason.
const char *reason_name(Reason reason) {
  constexpr const char *names[] = {"",
                                   "makes its system calls directly",
                                   "statically linked",
                                   "no library for this architecture",
                                   "libraries not found",
                                   "libraries the loader refuses"};
  return names[static_cast<int>(reason)];
}

} // namespace

// Steps from one sequence to the next and stops at the first invalid one. An empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence(text.substr(i));
    if (length == 0)
      return false;
    i += length;
  }
  return true;
}

// A name made of a, a line feed and b comes out as a\x0ab. Backslashes are doubled so that such an
// escape cannot be confused with the same characters in a real name; escaping a text twice would
// therefore change it again.
std::string escaped(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t length = sequence(name.substr(i));
    if (length > 1 && control(name.substr(i, length))) {
      // Each byte of a control character's encoding, so that it can be
      // told back as those bytes.
      for (const unsigned char byte : name.substr(i, length)) {
        // Room for the backslash, the x, two digits and the final NUL.
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
      }
      i += length;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (length == 0 || c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.append(name.substr(i, length));
      i += length;
      continue;
    }
    // Reached for a backslash, a one-byte control or an invalid byte. Only one byte is passed
    // over, so valid text right after a broken sequence is still kept as it is.
    ++i;
  }
  return out;
}

// Call it right after the failed write, while errno still tells the cause. Since main ignores
// SIGPIPE, a closed pipe arrives here as a failed printf. Output is buffered, so a failure may
// also show only at main's last fflush.
void cannot_write() {
  fprintf(stderr, "shm-marigold-check: cannot write the report: %s\n", strerror(errno));
  exit(2);
}

// In JSON the "files" array is left open here: add() appends to it and finish() closes it, so the
// document is complete only once finish() has run.
Report::Report(Library library, bool json, Detail detail) : library_(library), json_(json), detail_(detail) {
  if (json_ && printf("{\"library\": \"%s\",\n \"files\": [", library_name(library_)) < 0)
    cannot_write();
}

// Counts come first and in both formats, so files that get no line in text still reach the summary
// and the exit status.
void Report::add(const FileReport &file) {
  ++counts_[file.outcome];
  counts_.statically_linked += file.verdict.reason == Reason::statically_linked;
  if (file.outcome == Outcome::unreadable)
    fprintf(stderr, "shm-marigold-check: %s: %s\n", escaped(file.path).c_str(), file.error.c_str());
  if (!json_) {
    if (file.outcome != Outcome::skipped && file.outcome != Outcome::unreadable)
      // The line names libraries as the file names them: escaped too.
      if (printf("%s: %s\n", escaped(file.path).c_str(), escaped(describe(file.verdict, library_, detail_)).c_str()) <
          0)
        cannot_write();
    return;
  }
  nlohmann::json entry = {{"path", json_text(file.path)}, {"verdict", outcome_name(file.outcome)}};
  // Tells a reader that the backslashes in "path" are escapes; a valid path is written as it is,
  // even when it holds backslashes.
  if (!valid_utf8(file.path))
    entry["path escaped"] = true;
  if (file.outcome == Outcome::skipped || file.outcome == Outcome::unreadable) {
    entry["error"] = file.error;
  } else {
    const Verdict &verdict = file.verdict;
    // Without a reason the key is left out, and the "missed" lists are what show routes not moved.
    if (verdict.reason != Reason::none)
      entry["reason"] = reason_name(verdict.reason);
    add_routes(entry, verdict.own);
    nlohmann::json through = nlohmann::json::array();
    for (const Through &library : verdict.through) {
      nlohmann::json item = {{"library", json_text(library.library)}};
      add_routes(item, library.routes);
      through.push_back(std::move(item));
    }
    entry["through"] = std::move(through);
    entry["not found"] = names(verdict.not_found);
    nlohmann::json refused = nlohmann::json::array();
    for (const Refusal &refusal : verdict.refused)
      refused.push_back({{"library", json_text(refusal.library)},
                         {"path", json_text(refusal.path)},
                         {"problem", json_text(refusal.problem)}});
    entry["refused"] = std::move(refused);
    entry["Go code in"] = names(verdict.go_through);
  }
  // The comma goes before each entry but the first, so none is left trailing at the end. dump()
  // throws on a string that is not valid UTF-8, which is why names went through json_text().
  if (printf("%s\n  %s", first_ ? "" : ",", entry.dump().c_str()) < 0)
    cannot_write();
  first_ = false;
}

void Report::finish() {
  if (!json_) {
    // One covered file alone prints no summary; with one skipped file besides, it is "1 file: 1
    // covered, 0 not covered, 1 skipped".
    if ((counts_.judged() + counts_[Outcome::unreadable] > 1 || counts_[Outcome::skipped] > 0) &&
        printf("%s\n", summary(counts_).c_str()) < 0)
      cannot_write();
    return;
  }
  nlohmann::json counts = nlohmann::json::object();
  for (const Outcome outcome : all_outcomes)
    counts[outcome_name(outcome)] = counts_[outcome];
  counts["statically linked"] = counts_.statically_linked;
  // With no entry the array closes at once, as []; otherwise the bracket goes on a line of its
  // own.
  if (printf("%s],\n \"counts\": %s}\n", first_ ? "" : "\n ", counts.dump().c_str()) < 0)
    cannot_write();
}

std::string summary(const Counts &counts) {
  const auto count = [&](Outcome outcome) { return std::to_string(counts[outcome]); };
  // Skipped files stay out of the total: 3 covered, 1 not covered and 1 unreadable make "5 files",
  // however many were skipped.
  const int files = counts.judged() + counts[Outcome::unreadable];
  std::string line = std::to_string(files) + (files == 1 ? " file: " : " files: ") + count(Outcome::covered) +
                     " covered, " + count(Outcome::not_covered) + " not covered";
  if (counts.statically_linked > 0)
    line += " (" + std::to_string(counts.statically_linked) + " statically linked)";
  if (counts[Outcome::no_file_routes] > 0)
    line += ", " + count(Outcome::no_file_routes) + " no file routes";
  if (counts[Outcome::unreadable] > 0)
    line += ", " + count(Outcome::unreadable) + " unreadable";
  return line + ", " + count(Outcome::skipped) + " skipped";
}

} // namespace check
