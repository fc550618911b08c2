// The in-memory exchange of the GoogleTest fixtures: when it ends, an answer written as XML
// that is not a well-formed document fails the test running, naming Expat's message, the
// request and the answer. Fixtures derive from it, so every answer their tests read is checked,
// but one marked as copying raw text (rawText, see CopiesRawText).
#ifndef ORVANE_TESTS_SUPPORT_CHECKED_EXCHANGE_H
#define ORVANE_TESTS_SUPPORT_CHECKED_EXCHANGE_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/memory_exchange.h"

namespace testsupport {

class CheckedExchange : public MemoryExchange {
 public:
  using MemoryExchange::MemoryExchange;
  ~CheckedExchange() override {
    if (rawText) return;
    std::string error = answerFormError();
    if (!error.empty()) ADD_FAILURE() << error;
  }
  bool rawText = false;  // the answer copies files' or a peer's text as it is: not checked
};

}  // namespace testsupport

#endif
