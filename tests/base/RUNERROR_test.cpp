// Where an allocation that finds no memory arose: the innermost operation at
// work when it failed, carried by the error to whoever catches it.
#include <gtest/gtest.h>

#include <new>
#include <source_location>

#include "base/RUNERROR.h"

namespace talvero {
namespace {

// The line an exhausted allocation raised by `fail` says it arose at.
template <typename Fail>
unsigned LineRaisedBy(Fail fail) {
  try {
    fail();
  } catch (const std::bad_alloc& exhausted) {
    return PlaceOf(exhausted, std::source_location()).line();
  }
  ADD_FAILURE() << "nothing was raised";
  return 0;
}

TEST(AtWork, AnExhaustedAllocationCarriesTheInnermostOperationStillAtWork) {
  const AtWork outer;
  const unsigned outerLine = std::source_location::current().line() - 1;
  unsigned innerLine = 0;
  {
    const AtWork inner;
    innerLine = std::source_location::current().line() - 1;
    EXPECT_EQ(LineRaisedBy([] { RaiseOutOfMemory(); }), innerLine);
  }
  // The inner operation is over: what fails now fails in the outer one, also
  // after an error has left the inner one.
  EXPECT_EQ(LineRaisedBy([] { RaiseOutOfMemory(); }), outerLine);
  unsigned leftLine = 0;
  const unsigned raisedLine = LineRaisedBy([&leftLine] {
    const AtWork left;
    leftLine = std::source_location::current().line() - 1;
    RaiseOutOfMemory();
  });
  EXPECT_EQ(raisedLine, leftLine);
  EXPECT_EQ(LineRaisedBy([] { RaiseOutOfMemory(); }), outerLine);
  EXPECT_NE(innerLine, outerLine);
}

TEST(AtWork, WithNoOperationAtWorkThePlaceIsTheCatchersOwn) {
  const std::source_location catcher = std::source_location::current();
  const auto placeOf = [&](const std::bad_alloc& exhausted) {
    return PlaceOf(exhausted, catcher).line();
  };
  EXPECT_EQ(placeOf(std::bad_alloc()), catcher.line());
  EXPECT_EQ(placeOf(OutOfMemoryError(std::source_location())), catcher.line());
  const std::source_location raised = std::source_location::current();
  EXPECT_EQ(placeOf(OutOfMemoryError(raised)), raised.line());
  try {
    RaiseOutOfMemory(raised);
  } catch (const std::bad_alloc& exhausted) {
    EXPECT_EQ(placeOf(exhausted), raised.line());
  }
}

// The program's handler of an allocation that found no memory: it fails the
// allocation with the place of the operation at work, each time it is asked,
// also once the reserve it gives back is gone.
TEST(AtWork, TheProgramsAllocationFailureNamesTheOperationAtWork) {
  const std::new_handler before = std::get_new_handler();
  ASSERT_TRUE(PrepareForExhaustion());
  const std::new_handler handler = std::get_new_handler();
  ASSERT_NE(handler, nullptr);
  const AtWork operation;
  const unsigned line = std::source_location::current().line() - 1;
  EXPECT_EQ(LineRaisedBy(handler), line);
  EXPECT_EQ(LineRaisedBy(handler), line);
  std::set_new_handler(before);
}

}  // namespace
}  // namespace talvero
