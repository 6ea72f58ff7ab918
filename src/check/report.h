// SPDX-License-Identifier: MIT
// What the command prints: a line per file and a summary, or one JSON document.
#pragma once

#include <iterator>
#include <memory>
#include <string>

#include "routes.h"
#include "stage.h"

namespace check {

// How many files got each verdict.
struct Counts {
  int by_outcome[std::size(all_outcomes)] = {};
  int &operator[](Outcome outcome) { return by_outcome[static_cast<int>(outcome)]; }
  int operator[](Outcome outcome) const { return by_outcome[static_cast<int>(outcome)]; }
  int judged() const {
    return (*this)[Outcome::covered] + (*this)[Outcome::not_covered] + (*this)[Outcome::statically_linked];
  }
};

class Report {
public:
  Report(Library library, bool json);
  ~Report();
  // Text: the file's line on standard output (an error on standard error) at
  // once. JSON: kept for the document; errors still go to standard error.
  void add(const FileReport &file);
  // Text: the summary line, when more than one file was judged or any was
  // skipped. JSON: the whole document.
  void finish();
  const Counts &counts() const { return counts_; }

private:
  struct Json;
  Library library_;
  bool json_;
  Counts counts_;
  std::unique_ptr<Json> document_;
};

// "12 files: 9 covered, 2 not covered (1 statically linked), 41 skipped"
std::string summary(const Counts &counts);

} // namespace check
