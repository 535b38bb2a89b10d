/*
 * Checks from a table which lines problems returns for an answer made of an optional transport
 * error, a status and a list of Access-Control-Allow-Origin values. A transport error gives one
 * line by itself, while a bad status and a bad header add a line each. An answer the page can use
 * gives an empty list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/probe.hpp"

namespace {

using app_lib::backend::probe::Answer;
using app_lib::backend::probe::problems;

TEST(BackendProbe, EachFaultThatKeepsThePageOutIsOneLine) {
  const std::string origin = "velmor://app";
  struct Case {
    Answer answer;
    std::vector<std::string> expected;
  };
  // Status 0 and the empty header list add nothing when the error is set. The same origin sent
  // twice is still refused, since the number of headers counts.
  const std::vector<Case> cases = {
      {{std::nullopt, 200, {"velmor://app"}}, {}},
      {{std::nullopt, 204, {"*"}}, {}},
      {{std::string("Couldn't connect to server"), 0, {}},
       {"/api/version on port 8765 gave no answer: Couldn't connect to server; the page waits "
        "for a 2xx answer there"}},
      {{std::nullopt, 404, {"velmor://app"}},
       {"/api/version on port 8765 answered 404 Not Found; the page waits for a 2xx status"}},
      {{std::nullopt, 200, {}},
       {"/api/version on port 8765 answered without Access-Control-Allow-Origin; the page at "
        "velmor://app cannot read it without Access-Control-Allow-Origin: velmor://app"}},
      {{std::nullopt, 200, {"http://127.0.0.1:8765"}},
       {"/api/version on port 8765 answered Access-Control-Allow-Origin: http://127.0.0.1:8765; "
        "the page at velmor://app needs Access-Control-Allow-Origin: velmor://app"}},
      {{std::nullopt, 200, {"velmor://app", "velmor://app"}},
       {"/api/version on port 8765 answered 2 Access-Control-Allow-Origin headers; the page at "
        "velmor://app needs one"}},
      {{std::nullopt, 503, {}},
       {"/api/version on port 8765 answered 503 Service Unavailable; the page waits for a 2xx "
        "status",
        "/api/version on port 8765 answered without Access-Control-Allow-Origin; the page at "
        "velmor://app cannot read it without Access-Control-Allow-Origin: velmor://app"}},
  };
  for (const Case& c : cases) {
    // The vectors are compared in order, so for 503 without a header the status line must come
    // first.
    EXPECT_EQ(problems(c.answer, 8765, origin), c.expected);
  }
}

}  // namespace
