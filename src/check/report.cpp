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
  ++counts_[file.outcome];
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
    if (counts_.judged() + counts_[Outcome::unreadable] > 1 || counts_[Outcome::skipped] > 0)
      printf("%s\n", summary(counts_).c_str());
    return;
  }
  nlohmann::json counts = nlohmann::json::object();
  for (const Outcome outcome : all_outcomes)
    counts[outcome_name(outcome)] = counts_[outcome];
  const nlohmann::json document = {
      {"library", library_name(library_)}, {"files", document_->files}, {"counts", counts}};
  // Paths are bytes, not always UTF-8: what is not valid is replaced.
  printf("%s\n", document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

std::string summary(const Counts &counts) {
  const auto count = [&](Outcome outcome) { return std::to_string(counts[outcome]); };
  const int files = counts.judged() + counts[Outcome::unreadable];
  std::string line = std::to_string(files) + (files == 1 ? " file: " : " files: ") + count(Outcome::covered) +
                     " covered, " + std::to_string(counts[Outcome::not_covered] + counts[Outcome::statically_linked]) +
                     " not covered";
  if (counts[Outcome::statically_linked] > 0)
    line += " (" + count(Outcome::statically_linked) + " statically linked)";
  if (counts[Outcome::unreadable] > 0)
    line += ", " + count(Outcome::unreadable) + " unreadable";
  return line + ", " + count(Outcome::skipped) + " skipped";
}

} // namespace check
