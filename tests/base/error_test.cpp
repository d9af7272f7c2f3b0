/*
 * Checks how errors carry text, cause, kind and detail through wrapping, and that a Result holds
 * either a value or an error. Wrapping keeps the cause chain and the kind, while detail stays with
 * the error that was created with it.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace inverter {
namespace {

// An empty Error is false as a condition, true for ok(), and matches no sentinel.
TEST(Error, DefaultIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is(ErrEndOfStream()));
}

// Is() follows the causes from outer through inner to sentinel and compares identity, so the
// lookalike with equal text does not match.
TEST(Error, WrappedCauseIsFoundByIdentityNotText) {
  const Error sentinel = Error::New("skippable misread");
  const Error lookalike = Error::New("skippable misread");
  Error inner = Error::Wrap(fmt::format("{}: frequency_2 is {}", sentinel, 42), sentinel);
  Error outer = WrapPrefix("outer", inner);

  EXPECT_EQ(outer.message(), "outer: skippable misread: frequency_2 is 42");
  EXPECT_TRUE(outer.Is(sentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(lookalike));
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_EQ(outer.cause().cause(), sentinel);

  // Embedding the text ("%v") keeps no cause.
  Error embedded = Errorf("read input registers 5001-5024: {}", inner);
  EXPECT_FALSE(embedded.Is(sentinel));
  EXPECT_EQ(embedded.message(), "read input registers 5001-5024: skippable misread: frequency_2 is 42");
}

// The kind of the innermost error can be asked of the wrapped one, so callers need not unwrap it
// to spot a time-out.
TEST(Error, KindsSurviveWrapping) {
  Error timeout = Error::New("read tcp: i/o timeout", ErrorKind::kTimeout);
  EXPECT_TRUE(WrapPrefix("obtaining key", timeout).IsTimeout());
  EXPECT_TRUE(WrapPrefix("obtaining key", ErrUnexpectedEnd()).IsUnexpectedEnd());
  EXPECT_EQ(WrapPrefix("obtaining key", ErrUnexpectedEnd()).message(), "obtaining key: unexpected EOF");
  EXPECT_TRUE(ErrEndOfStream().IsEndOfStream());
  EXPECT_EQ(ErrEndOfStream().message(), "EOF");
  EXPECT_FALSE(Errorf("x").IsTimeout());
}

TEST(Error, DetailBelongsToItsOwnErrorAndDomainsCompareByIdentity) {
  // Equal names on purpose: only the addresses tell the two domains apart. Being static gives both
  // a fixed address.
  static constexpr ErrorDomain kOne{"same"};
  static constexpr ErrorDomain kOther{"same"};
  const Error e = Error::New("refused", ErrorDetail{&kOne, -7});
  EXPECT_EQ(e.detail().domain, &kOne);
  EXPECT_NE(e.detail().domain, &kOther);
  EXPECT_EQ(e.detail().code, -7);
  EXPECT_EQ(e.kind(), ErrorKind::kOther);

  const Error wrapped = WrapPrefix("dialing", e);
  EXPECT_EQ(wrapped.detail().domain, nullptr) << "a wrap has no detail of its own";
  EXPECT_EQ(wrapped.cause().detail().code, -7);
  EXPECT_EQ(Error().detail().domain, nullptr);
  EXPECT_EQ(Errorf("x").detail().domain, nullptr);
}

// A Result is built implicitly from a plain value or from an Error, which lets functions return
// either one directly.
TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Errorf("nope {}", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope 1");
}

}  // namespace
}  // namespace inverter
