// SPDX-License-Identifier: MIT
#include "report.h"

#include <stdio.h>

#include <nlohmann/json.hpp>

namespace check {

struct Report::Json {
  nlohmann::json files = nlohmann::json::array();
};

Report::Report(Library library, bool json)
    : library_(library), json_(json), document_(json ? std::make_unique<Json>() : nullptr) {}

Report::~Report() = default;

void Report::add(const FileReport &file) {
  switch (file.outcome) {
  case Outcome::covered:
    ++counts_.covered;
    break;
  case Outcome::not_covered:
    ++counts_.not_covered;
    break;
  case Outcome::statically_linked:
    ++counts_.statically_linked;
    break;
  case Outcome::skipped:
    ++counts_.skipped;
    break;
  case Outcome::unreadable:
    ++counts_.unreadable;
    break;
  }
  if (file.outcome == Outcome::unreadable)
    fprintf(stderr, "shm-marigold-check: %s: %s\n", file.path.c_str(), file.error.c_str());
  if (json_) {
    nlohmann::json entry = {{"path", file.path},
                            {"verdict", outcome_name(file.outcome)},
                            {"moved", file.verdict.moved},
                            {"missed", file.verdict.missed},
                            {"elsewhere", file.verdict.unmoved}};
    if (!file.error.empty())
      entry["error"] = file.error;
    document_->files.push_back(std::move(entry));
  } else if (file.outcome != Outcome::skipped && file.outcome != Outcome::unreadable) {
    printf("%s\n", describe(file.path, file.verdict, library_).c_str());
  }
}

void Report::finish() {
  if (!json_) {
    if (counts_.judged() + counts_.unreadable > 1 || counts_.skipped > 0)
      printf("%s\n", summary(counts_).c_str());
    return;
  }
  const nlohmann::json document = {{"library", library_name(library_)},
                                   {"files", document_->files},
                                   {"counts",
                                    {{outcome_name(Outcome::covered), counts_.covered},
                                     {outcome_name(Outcome::not_covered), counts_.not_covered},
                                     {outcome_name(Outcome::statically_linked), counts_.statically_linked},
                                     {outcome_name(Outcome::skipped), counts_.skipped},
                                     {outcome_name(Outcome::unreadable), counts_.unreadable}}}};
  // Paths are bytes, not always UTF-8: what is not valid is replaced.
  printf("%s\n", document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

std::string summary(const Counts &counts) {
  const int files = counts.judged() + counts.unreadable;
  std::string line = std::to_string(files) + (files == 1 ? " file: " : " files: ") + std::to_string(counts.covered) +
                     " covered, " + std::to_string(counts.not_covered + counts.statically_linked) + " not covered";
  if (counts.statically_linked > 0)
    line += " (" + std::to_string(counts.statically_linked) + " statically linked)";
  if (counts.unreadable > 0)
    line += ", " + std::to_string(counts.unreadable) + " unreadable";
  return line + ", " + std::to_string(counts.skipped) + " skipped";
}

} // namespace check
