/*
 * Checks which cause an error reports when both its kind and `with_source` can supply one.
 */
#include "tessel/error/error.hpp"

#include <gtest/gtest.h>

namespace tessel::error {
namespace {

struct Kind {
  // Not owned, so the cause must outlive the error; null lets `Error::source()` fall back to the
  // attached one.
  const Source* inner = nullptr;
  void write_text(std::string& out) const { out += "kind"; }
  void write_debug(std::string& out) const { out += "Kind"; }
  const Source* source() const { return inner; }
};

TEST(Error, KindHeldCausePrecedesAttachedOne) {
  BoxedSource<MessageSource> held(MessageSource{"held"});
  Error<Kind> e("ctx", Kind{&held});
  // `with_source` needs an rvalue and moves the error out, hence the assignment back.
  e = std::move(e).with_source(MessageSource{"attached"});
  EXPECT_EQ(report(e), "[ctx] kind, caused by: held");
  Error<Kind> plain("ctx", Kind{});
  plain = std::move(plain).with_source(MessageSource{"attached"});
  EXPECT_EQ(report(plain), "[ctx] kind, caused by: attached");
  // The inner quotes come from `MessageSource::write_debug`.
  EXPECT_EQ(plain.debug(), "Error { context: \"ctx\", kind: Kind, source: Some(\"attached\") }");
}

}  // namespace
}  // namespace tessel::error
