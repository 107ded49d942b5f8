/*
 * Checks that errors keep their identity when wrapped and that the formatter expands its
 * placeholders as expected. The two meet in Errorf, which builds its text like Sprintf but also
 * records a cause when the placeholder is %w.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"

namespace {

TEST(Error, IdentityThroughWrapping) {
  base::Error sentinel = base::Error::New("use of closed network connection");
  base::Error wrapped = base::Errorf("receive: %w", sentinel);
  base::Error twice = base::Errorf("outer: %w", wrapped);
  EXPECT_EQ(twice.Message(), "outer: receive: use of closed network connection");
  EXPECT_TRUE(twice.Is(sentinel));
  // Equal text is not enough: each New makes an error of its own identity, so callers have to
  // compare against the same sentinel object or a copy of it.
  EXPECT_FALSE(twice.Is(base::Error::New("use of closed network connection")));
  // %v keeps the text but not the cause.
  EXPECT_FALSE(base::Errorf("x: %v", sentinel).Is(sentinel));
  EXPECT_EQ(base::Error().Message(), "<nil>");
}

// Has nothing but a String method, which is what %v must find and call for a type the formatter
// does not know.
struct Named {
  std::string String() const { return "peer(abcd…wxyz)"; }
};

// The calls run while the table is being built, so the loop merely compares finished strings. A
// placeholder without an argument yields a marker in the text, "%!d(MISSING)", and no failure.
TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {base::Sprintf("%d-%d", -5, 7u), "-5-7"},
      {base::Sprintf("%s|%v", std::string("a"), "b"), "a|b"},
      {base::Sprintf("%v - started", Named{}), "peer(abcd…wxyz) - started"},
      {base::Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
      {base::Sprintf("%q", 'x'), "'x'"},
      {base::Sprintf("%p", reinterpret_cast<void*>(0x1234)), "0x1234"},
      {base::Sprintf("%05d|%-3d|", 42, 1), "00042|1  |"},
      {base::Sprintf("%x", 255), "ff"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%d"), "%!d(MISSING)"},
      {base::Sprintf("%v", true), "true"},
      {base::Sprintf("%v", base::Error::New("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
