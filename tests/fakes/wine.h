// Whether this test process runs under Wine rather than Windows, for the few checks that
// Wine's libraries cannot show (the caller skips them and says why).
#pragma once

namespace fakes {

bool UnderWine();

}  // namespace fakes
