/*
 * Tests the throw-site recorder. Exceptions are thrown through chains of noinline functions and
 * caught in catch-all handlers. The frames that ThrownFrames answers are symbolized, so the tests
 * can look for the thrower's demangled name at the start of the text. Further cases cover a throw
 * inside the C++ library, an inner throw handled while the outer exception is still active, and an
 * exception rethrown from another thread, which has no record. They also cover the cut of
 * SymbolizeFrames and DoRecover's report, both from the throw site and from the catch site when no
 * record exists.
 */
#include "flow/throw_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "flow/flow.h"

namespace velmor::flow {

// Outside the anonymous namespace, so that the executable exports their
// symbols and SymbolizeFrames can name them.
// The empty asm after each call keeps it from being a tail call, so every
// level keeps its frame in optimised builds too.
[[gnu::noinline]] void ThrowStackTestThrower(int depth) {
  // With depth 3 the recursion makes four frames of this function, and only the innermost one
  // throws; the count in RecordsTheThrowingFunctionFirst relies on that.
  if (depth > 0) {
    ThrowStackTestThrower(depth - 1);
    asm volatile("");
    return;
  }
  throw std::logic_error("thrown by the thrower");
}

[[gnu::noinline]] int ThrowStackTestOutOfRange(const std::vector<int>& v) {
  // v.at(5) throws std::out_of_range from inside the C++ library whenever v holds fewer than six
  // elements; the test passes two.
  int x = v.at(5);
  asm volatile("");
  return x;
}

[[gnu::noinline]] std::vector<void*> ThrowStackTestHere() {
  // Frame #0 of the result is this function, the caller of CurrentFrames, which
  // SymbolizedTextIsCut checks.
  std::vector<void*> frames = CurrentFrames();
  asm volatile("");
  return frames;
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Symbolizes inside the catch-all handler, where ThrownFrames still sees the active exception. The
// 1 MiB limit keeps the text from being cut. A fixed text is answered when body returns normally.
std::string ThrownText(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return SymbolizeFrames(ThrownFrames(), 1 << 20);
  }
  return "nothing thrown";
}

TEST(ThrowStackTest, RecordsTheThrowingFunctionFirst) {
  std::string text = ThrownText([] { ThrowStackTestThrower(3); });
  EXPECT_THAT(text, StartsWith("#0 velmor::flow::ThrowStackTestThrower(int)+0x"));
  // The three recursive callers follow.
  std::size_t count = 0;
  // Each match advances the search start one past it, so every occurrence is counted: frame #0
  // plus the three recursive callers gives 4.
  for (std::size_t at = 0; (at = text.find("ThrowStackTestThrower(int)", at)) != std::string::npos;
       at++) {
    count++;
  }
  EXPECT_EQ(count, 4u);
  // The record starts at the thrower, so no frame of __cxa_throw itself appears in the text.
  EXPECT_THAT(text, Not(HasSubstr("__cxa_throw")));
}

TEST(ThrowStackTest, RecordsThrowsInsideTheCxxLibrary) {
  std::vector<int> v(2);
  std::string text = ThrownText([&] { ThrowStackTestOutOfRange(v); });
  // The C++ library's throwing helper (a symbol dladdr may not name) comes first.
  EXPECT_THAT(text, StartsWith("#0 "));
  // Only the first line is checked, because its module part names libstdc++ even when no function
  // name can be found there.
  EXPECT_THAT(text.substr(0, text.find('\n')), HasSubstr("libstdc++"));
  EXPECT_THAT(text, HasSubstr("velmor::flow::ThrowStackTestOutOfRange("));
}

TEST(ThrowStackTest, KeepsTheOuterRecordAcrossAThrowHandledMeanwhile) {
  // The runtime_error is thrown and handled while the logic_error is still being handled. The bare
  // rethrow must still find the logic_error's record, since records are keyed by the thrown
  // object.
  std::string text = ThrownText([] {
    try {
      ThrowStackTestThrower(0);
    } catch (const std::logic_error&) {
      try {
        throw std::runtime_error("inner");
      } catch (const std::runtime_error&) {
      }
      throw;  // the outer exception again
    }
  });
  EXPECT_THAT(text, StartsWith("#0 velmor::flow::ThrowStackTestThrower(int)+0x"));
}

TEST(ThrowStackTest, NothingRecordedForAnExceptionFromAnotherThread) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      ThrowStackTestThrower(0);
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    // The record lives in the other thread's ring, so the answer here is empty, inside the handler
    // and after it.
    EXPECT_TRUE(ThrownFrames().empty());
  }
  EXPECT_TRUE(ThrownFrames().empty());  // outside any handler
}

TEST(ThrowStackTest, SymbolizedTextIsCut) {
  std::vector<void*> frames = ThrowStackTestHere();
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(SymbolizeFrames(frames, 1 << 20),
              StartsWith("#0 velmor::flow::ThrowStackTestHere()+0x"));
  // A 10-byte limit cuts the text to exactly 10 bytes, mid-line.
  EXPECT_EQ(SymbolizeFrames(frames, 10).size(), 10u);
  // A null frame has no module, so its line shows ? and the raw address in brackets.
  EXPECT_EQ(SymbolizeFrames({nullptr}, 100), "#0 ? [0x0]\n");
}

TEST(ThrowStackTest, DoRecoverReportsTheThrowSiteWithinTheLimit) {
  std::string value, stack;
  bool ok = DoRecover(
      [&](const std::string& v, const std::string& s) {
        value = v;
        stack = s;
      },
      [] { ThrowStackTestThrower(2000); }, "deep");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "thrown by the thrower");
  EXPECT_THAT(stack, StartsWith("failure of type std::logic_error in deep\nthrown at:\n"
                                "#0 velmor::flow::ThrowStackTestThrower(int)+0x"));
  EXPECT_LE(stack.size(), kMaxStackText);
  EXPECT_GT(stack.size(), kMaxStackText / 2);
}

TEST(ThrowStackTest, DoRecoverFallsBackToTheCatchSite) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      ThrowStackTestThrower(0);
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  std::string stack;
  // The exception was thrown on another thread, so DoRecover finds no record and falls back to the
  // frames where it caught the exception, which include DoRecover itself.
  DoRecover([&](const std::string&, const std::string& s) { stack = s; },
            [&] { std::rethrow_exception(failure); }, "elsewhere");
  EXPECT_THAT(stack, StartsWith("failure of type std::logic_error in elsewhere\n"
                                "caught at (where it was thrown is not known):\n#0 "));
  EXPECT_THAT(stack, HasSubstr("velmor::flow::DoRecover("));
}

}  // namespace
}  // namespace velmor::flow
