// SPDX-License-Identifier: MIT
// What the command prints: a line per file and a summary, or one JSON
// document written as the files are judged.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "routes.h"
#include "stage.h"

namespace check {

// How many files got each verdict. "not covered" counts every file not
// covered, whatever the reason; those statically linked among them are also
// counted on their own.
struct Counts {
  int by_outcome[std::size(all_outcomes)] = {};
  int statically_linked = 0;
  int &operator[](Outcome outcome) { return by_outcome[static_cast<int>(outcome)]; }
  int operator[](Outcome outcome) const { return by_outcome[static_cast<int>(outcome)]; }
  // Files given a verdict: covered, not covered, or with no file routes.
  int judged() const {
    return (*this)[Outcome::covered] + (*this)[Outcome::not_covered] + (*this)[Outcome::no_file_routes];
  }
};

class Report {
public:
  Report(Library library, bool json, Detail detail = Detail::brief);
  // Text: the file's line on standard output (an error on standard error).
  // JSON: the file's entry in the document, at once; errors still go to
  // standard error.
  void add(const FileReport &file);
  // Text: the summary line, when more than one file was judged or any was
  // skipped. JSON: the counts, which end the document.
  void finish();
  const Counts &counts() const { return counts_; }

private:
  Library library_;
  bool json_;
  Detail detail_;
  bool first_ = true;
  Counts counts_;
};

// Ends the run when standard output cannot be written (a closed pipe, a
// full disk): a message, exit status 2.
[[noreturn]] void cannot_write();

// "12 files: 9 covered, 2 not covered (1 statically linked), 41 skipped"
std::string summary(const Counts &counts);

// A name as it is printed, in every report and message: every byte that is
// a control character (C0, DEL), not part of valid UTF-8 (a raw C1 byte
// among them), or part of a C1 control, a line or paragraph separator or a
// bidirectional control encoded in UTF-8, is written \xHH, and a backslash
// \\.
std::string escaped(std::string_view name);
bool valid_utf8(std::string_view text);

} // namespace check
